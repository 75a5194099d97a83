/*
 * Path functions that work on the text alone. Clean splits on slashes, drops empty and "."
 * elements, and resolves ".." against the element kept before it. Join, Dir and Abs each build a
 * text and pass it through Clean, so their results follow its rules. Base trims the raw text
 * itself. Abs asks for the working directory only when the path is relative.
 */
#include "common/file/path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace common::file {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view el = path.substr(i, j - i);
    i = j;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." removes only a real element before it. On a rooted path a ".." with nothing before
      // it is dropped, because "/.." is "/". Traced: "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  // A relative path that cancels out, such as "a/..", leaves nothing, and it is shown as ".".
  if (out.empty()) return ".";
  return out;
}

std::string Join(const std::vector<std::string_view>& elems) {
  std::string joined;
  bool any = false;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined.append(e);
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash is kept so that "/x" cleans to "/". With no slash the empty view cleans to ".".
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return Clean(dir);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

basekit::common::Result<std::string> Abs(std::string_view path) {
  if (!path.empty() && path[0] == '/') return Clean(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return basekit::common::Status::Error("getwd: " + basekit::common::ErrnoText(errno));
  }
  // Joining with the working directory also cleans the relative part.
  return Join(buf, path);
}

}  // namespace common::file
