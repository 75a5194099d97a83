#pragma once
// Memory sample of the host, in kibibytes as the kernel reports them.
#include <cstdint>

#include "basekit/common/status.h"

namespace agent::sys {

struct Mem {
  uint64_t Buffers = 0;
  uint64_t Cached = 0;
  uint64_t MemTotal = 0;
  uint64_t MemFree = 0;
  uint64_t MemAvailable = 0;
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;
  uint64_t SwapFree = 0;
};

// Reads the host's memory sample from /proc/meminfo.
basekit::common::Result<Mem> MemInfo();

}  // namespace agent::sys
