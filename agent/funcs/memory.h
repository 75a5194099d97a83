#pragma once
// Memory, swap and load collectors over a root directory (tests use fixture
// trees; the collectors of collectors.h read the host).
#include <string>

#include "agent/funcs/mappers.h"
#include "agent/toolkits/sys/meminfo.h"

namespace agent::funcs {

// The eight memory and swap records of one sample, and the four memory
// gauges set from it.
MetricList MemRecords(const agent::sys::Mem& m);

// MemMetrics over root + "/proc/meminfo". The first run that reads the file
// registers the four memory gauges for exposition, once for the process.
CollectorResult MemMetricsFrom(const std::string& root);

// LoadAvgMetrics over root + "/proc/loadavg".
CollectorResult LoadAvgMetricsFrom(const std::string& root);

}  // namespace agent::funcs
