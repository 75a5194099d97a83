#pragma once
// Reader of /proc/meminfo: the memory and swap sample (Mem, meminfo.h).
#include <array>
#include <string>
#include <string_view>

#include "agent/toolkits/sys/meminfo.h"
#include "basekit/common/status.h"

namespace agent::sys {

// The keys of /proc/meminfo that a sample takes, colon included.
extern const std::array<std::string_view, 7> WANT;

// A sample from the text of /proc/meminfo. Only lines of exactly three words
// (key, number, unit) whose key is wanted count; a number that does not parse
// leaves its field alone; a repeated key keeps its last value. SwapUsed is
// SwapTotal - SwapFree, and 0 when the kernel reports more free than total.
Mem ParseMemInfo(std::string_view text);

// Reads root + "/proc/meminfo" (the host's when root is empty).
basekit::common::Result<Mem> ReadMemInfo(const std::string& root = "");

}  // namespace agent::sys
