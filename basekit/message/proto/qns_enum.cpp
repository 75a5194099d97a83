/*
 * Converts ZEVENT values to and from text: a known value becomes its enum name, an unknown one its
 * decimal number, and JSON is read as either a quoted name or a bare integer.
 */
#include "basekit/message/proto/qns_enum.h"

#include <charconv>

namespace zephra::qns {

std::string ZEVENTString(int v) {
  if (ZEVENT_IsValid(v)) return ZEVENT_Name(static_cast<ZEVENT>(v));
  return std::to_string(v);
}

basekit::common::Result<int> ZEVENTFromJson(std::string_view json) {
  if (json.size() >= 2 && json.front() == '"' && json.back() == '"') {
    std::string name(json.substr(1, json.size() - 2));
    ZEVENT v;
    if (ZEVENT_Parse(name, &v)) return static_cast<int>(v);
    return basekit::common::Status::Error("unrecognized enum ZEVENT value \"" + name + "\"");
  }
  int v = 0;
  auto [end, ec] = std::from_chars(json.data(), json.data() + json.size(), v);
  // The whole text must be one integer, so "12x" and "" fail; any integer parses, whether ZEVENT
  // lists it or not.
  if (json.empty() || ec != std::errc() || end != json.data() + json.size())
    return basekit::common::Status::Error("unrecognized enum ZEVENT value " + std::string(json));
  return v;
}

}  // namespace zephra::qns
