/*
 * Reads kernel text files and splits them into words. UnderRoot builds paths under an optional
 * root, and ReadWholeText reads a file to its end with a growing buffer. ReadKernelText keeps up
 * to kMaxKept descriptors in a mutex-guarded map and rereads them with pread from offset 0.
 * SplitFields cuts a line into views of its words.
 */
#include "agent/toolkits/sys/proc_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace agent::sys {

using basekit::common::PathError;
using basekit::common::Result;

std::string UnderRoot(const std::string& root, std::string_view rel) {
  std::string p = root;
  while (!p.empty() && p.back() == '/') p.pop_back();
  p.append(rel);
  return p;
}

Result<std::string> ReadWholeText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string out(8192, '\0');
  size_t len = 0;
  for (;;) {
    // The buffer doubles when it is full (8192, then 16384, and so on), since a read of 0 bytes is
    // the only sign of the end.
    if (len == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return PathError("read", path, e);
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(len);
  return out;
}

namespace {

// The kept descriptors, by path; a handful of fixed paths.
constexpr size_t kMaxKept = 16;
std::mutex keptMu;  // guards kept
std::map<std::string, int> kept;

}  // namespace

Result<std::string> ReadKernelText(const std::string& path) {
  std::lock_guard lk(keptMu);
  auto it = kept.find(path);
  if (it == kept.end()) {
    // Once kMaxKept distinct paths are held, any new path is opened, read and closed on each call
    // instead of being kept.
    if (kept.size() >= kMaxKept) return ReadWholeText(path);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return PathError("open", path, errno);
    it = kept.emplace(path, fd).first;
  }
  std::string out(4096, '\0');
  size_t len = 0;
  for (;;) {
    if (len == out.size()) out.resize(out.size() * 2);
    // pread at offset len never moves the kept descriptor's file position, so every call starts
    // over at 0 without a seek.
    ssize_t n = ::pread(it->second, out.data() + len, out.size() - len, static_cast<off_t>(len));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(it->second);
      kept.erase(it);
      return PathError("read", path, e);
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  out.resize(len);
  return out;
}

namespace {
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !IsSpace(line[j])) ++j;
    // The j > i test skips the empty tail after trailing white space, so "  a  b " gives {"a",
    // "b"}.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace agent::sys
