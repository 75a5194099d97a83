#pragma once
// One reading of /proc/diskstats: a sample per block device.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "basekit/common/status.h"

namespace agent::sys {

struct DiskStats {
  int64_t Major = 0;
  int64_t Minor = 0;
  std::string Device;
  uint64_t ReadRequests = 0;  // reads completed
  uint64_t ReadMerged = 0;
  uint64_t ReadSectors = 0;  // 512-byte units
  uint64_t MsecRead = 0;
  uint64_t WriteRequests = 0;  // writes completed
  uint64_t WriteMerged = 0;
  uint64_t WriteSectors = 0;  // 512-byte units
  uint64_t MsecWrite = 0;
  uint64_t IosInProgress = 0;
  uint64_t MsecTotal = 0;  // time spent doing I/O
  uint64_t MsecWeightedTotal = 0;
  std::chrono::system_clock::time_point TS;  // when the reading began; shared by its samples
};

// Parses the text of /proc/diskstats for a kernel of the given release.
// Lines whose reads-completed field is "0" are skipped, and so are lines whose
// field count does not fit the release (each logged by the release check).
// A number that does not parse on a kept line fails the whole reading.
basekit::common::Result<std::vector<DiskStats>> ParseDiskStats(std::string_view text,
                                                               std::string_view release,
                                                               std::chrono::system_clock::time_point ts);

// Reads root + "/proc/diskstats" (the host's when root is empty), stamped
// with the time the reading began.
basekit::common::Result<std::vector<DiskStats>> ListDiskStats(const std::string& root,
                                                              std::string_view release);

}  // namespace agent::sys
