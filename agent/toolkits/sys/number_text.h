#pragma once
// Decimal numbers in command output and kernel files.
#include <charconv>
#include <string>
#include <string_view>

#include "basekit/common/fmt.h"
#include "basekit/common/status.h"

namespace agent::sys {

// The whole text as a double ("12", "0.3", "1e3", "inf"); anything else,
// the empty text included, is the error `parsing "<text>": invalid syntax`.
basekit::common::Result<double> ParseFloat(std::string_view text);

// text without ASCII white space at either end.
std::string_view TrimBlank(std::string_view text);

// The whole text as a base-10 integer into *out; the errors read
// `parsing "<text>": value out of range` or `parsing "<text>": invalid syntax`
// (the empty text included).
template <class T>
basekit::common::Status ParseDecimal(std::string_view s, T* out) {
  auto res = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
  if (res.ec == std::errc::result_out_of_range)
    return basekit::common::Status::Error(basekit::common::Sprintf("parsing %q: value out of range", std::string(s)));
  if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size())
    return basekit::common::Status::Error(basekit::common::Sprintf("parsing %q: invalid syntax", std::string(s)));
  return {};
}

}  // namespace agent::sys
