#pragma once
// The statistics document answered by "/api/stats": the agent's own counters,
// its connections, and its process figures, rebuilt for every request.
#include <cstdint>
#include <string>

#include "basekit/common/status.h"

namespace agent::http {

// Builds the document (JSON text, keys sorted) from the live counters.
std::string setStatsuntime();

// Figures of the agent's own process, read from /proc.
// Resident memory in MiB, truncated.
basekit::common::Result<int32_t> GetMemUsage();
// User plus system CPU time since start over the wall time since start, in
// percent.
basekit::common::Result<double> GetCPUPercent();
// Start time in milliseconds since the epoch.
basekit::common::Result<int64_t> GetCreateTime();
// Tasks (threads) running in the process now.
basekit::common::Result<int64_t> GetNumTasks();

// "2006-01-02T15:04:05+08:00": local time, whole seconds, the zone's offset.
std::string Rfc3339Local(int64_t unix_seconds);

}  // namespace agent::http
