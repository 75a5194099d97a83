#pragma once
// Path texts in the usual slash-separated rules: one slash between
// elements, "." and ".." resolved lexically, no trailing slash.
//
//   Join("log/", "fatal.log") == "log/fatal.log";  Join("", "fatal.log") == "fatal.log"
//   Dir("/opt/agent/bin/agent") == "/opt/agent/bin"
#include <string>
#include <string_view>
#include <vector>

#include "basekit/common/status.h"

namespace common::file {

std::string Clean(std::string_view path);
// Joins the non-empty elements with one slash and cleans the result; "" when all are empty.
std::string Join(const std::vector<std::string_view>& elems);
inline std::string Join(std::string_view a, std::string_view b) { return Join({a, b}); }
// Everything but the last element, cleaned; "." when there is no slash.
std::string Dir(std::string_view path);
// The last element; "." for an empty path, "/" for a path of slashes.
std::string Base(std::string_view path);
// The path made absolute against the working directory, cleaned.
basekit::common::Result<std::string> Abs(std::string_view path);

}  // namespace common::file
