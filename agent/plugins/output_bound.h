#pragma once
// What one plugin run may hand to the decoder and to one upload. The runner
// already bounds the output at 16 MiB; within that, a text of many tiny
// values would still cost many times its size once decoded (every value is a
// node of the parsed tree, every record a message) and make one upload too
// big to finish in time. The check counts without decoding anything.
#include <cstddef>
#include <string_view>

#include "basekit/common/status.h"

namespace agent::plugins {

inline constexpr size_t kMaxPluginRecords = 10000;  // elements of the top-level array
inline constexpr size_t kMaxPluginValues = 200000;  // JSON values of the whole output

// An error naming the bound when the output holds more records or values
// than one run may produce.
basekit::common::Status CheckOutputBound(std::string_view text);

}  // namespace agent::plugins
