/*
 * Parses the example configuration into a JSON tree and applies each set in turn: the key path is
 * split on dots, each part found or appended in the current object, and the last part's member
 * replaced by the parsed value. A missing or null section along the way becomes an object, while
 * any other kind ends with an error. The tree is then written back whole, with a trailing newline.
 */
#include "tests/demo/config_patch.h"

#include "common/json/json.h"

namespace tests::demo {

namespace bc = basekit::common;
namespace json = common::json;

namespace {

// Empty parts are kept, so "a..b" or a leading or trailing dot yields an empty part that
// PatchConfig rejects as a bad key path.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// The member a decoder would read for `name` (the last match wins), or a new
// null member appended at the end.
json::Value* MemberFor(json::Value& obj, const std::string& name) {
  json::Value* found = nullptr;
  for (auto& [k, v] : obj.members) {
    if (k == name) found = &v;
  }
  // A case-folded match counts only when no exact one exists, and again the last one wins.
  if (found == nullptr) {
    for (auto& [k, v] : obj.members) {
      if (json::KeyEqualFold(k, name)) found = &v;
    }
  }
  if (found != nullptr) return found;
  obj.members.emplace_back(name, json::Value{});
  return &obj.members.back().second;
}

}  // namespace

bc::Status PatchConfig(std::string_view example, const std::vector<ConfigSet>& sets, std::string* out) {
  json::Value root;
  if (auto st = json::Parse(example, &root); !st.ok())
    return bc::Status::Error("example config: " + st.message());
  if (root.kind != json::Kind::Object) return bc::Status::Error("example config: not a JSON object");
  for (const auto& [path, value_text] : sets) {
    json::Value value;
    if (auto st = json::Parse(value_text, &value); !st.ok()) {
      return bc::Status::Error("value of " + path + ": " + st.message());
    }
    std::vector<std::string> parts = SplitPath(path);
    json::Value* cur = &root;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].empty()) return bc::Status::Error("bad key path " + path);
      json::Value* m = MemberFor(*cur, parts[i]);
      if (i + 1 == parts.size()) {
        *m = std::move(value);
        break;
      }
      if (m->kind != json::Kind::Object) {
        // A missing or null section becomes an object holding the key.
        if (m->kind != json::Kind::Null)
          return bc::Status::Error(path + ": " + parts[i] + " is not a section");
        m->kind = json::Kind::Object;
      }
      cur = m;
    }
  }
  // Cleared only after every set succeeded, so on any error out keeps its earlier contents.
  out->clear();
  json::AppendValue(*out, root);
  out->push_back('\n');
  return {};
}

std::string JsonString(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

}  // namespace tests::demo
