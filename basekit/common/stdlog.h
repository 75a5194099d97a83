#pragma once
// The plain standard-error log: "2006/01/02 15:04:05 file.cpp:123: message".
// Used before the levelled logger exists and for the lines that must reach
// standard error (configuration loading, address resolution, the stop).
//
//   PLAIN_LOG("[INFO][config][LoadConfig] read config file:", path, "success");
//   PLAIN_LOGF("[main] stop begin.Signal: %v\n", sig);
#include <string>
#include <string_view>

#include "basekit/common/fmt.h"

namespace basekit::common {

// Writes one line (a newline is added when missing) to descriptor 2.
void PlainLogAt(const char* file, int line, std::string_view message);

}  // namespace basekit::common

#define PLAIN_LOG(...) ::basekit::common::PlainLogAt(__FILE__, __LINE__, ::basekit::common::Sprint(__VA_ARGS__))
#define PLAIN_LOGF(...) ::basekit::common::PlainLogAt(__FILE__, __LINE__, ::basekit::common::Sprintf(__VA_ARGS__))
