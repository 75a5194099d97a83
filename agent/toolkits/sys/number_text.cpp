/*
 * Turns kernel and command text into numbers: ParseFloat reads the whole text as a double, and
 * TrimBlank strips ASCII white space so callers can drop a file's trailing newline before parsing.
 */
#include "agent/toolkits/sys/number_text.h"

#include <charconv>
#include <string>

#include "basekit/common/fmt.h"

namespace agent::sys {

basekit::common::Result<double> ParseFloat(std::string_view text) {
  std::string_view t = text;
  // std::from_chars takes no leading '+', so one is stripped first; the error still quotes the
  // text as given.
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t.front() == '-') t = {};  // "+-5" is no number
  }
  double v = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (t.empty() || res.ec != std::errc() || res.ptr != t.data() + t.size())
    return basekit::common::Status::Error(basekit::common::Sprintf("parsing %q: invalid syntax", std::string(text)));
  return v;
}

std::string_view TrimBlank(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace agent::sys
