#pragma once
// Decimal numbers in command output and kernel files.
#include <string_view>

#include "basekit/common/status.h"

namespace agent::sys {

// The whole text as a double ("12", "0.3", "1e3", "inf"); anything else,
// the empty text included, is the error `parsing "<text>": invalid syntax`.
basekit::common::Result<double> ParseFloat(std::string_view text);

// text without ASCII white space at either end.
std::string_view TrimBlank(std::string_view text);

}  // namespace agent::sys
