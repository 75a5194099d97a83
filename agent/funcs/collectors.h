#pragma once
// Every built-in collector and the history refresh operations they rest on.
// Each collector lives in the file of its concern (cpustat, memory,
// filesystem, diskstats, ifstats, ...).
#include "agent/funcs/mappers.h"
#include "basekit/common/status.h"

namespace agent::funcs {

CollectorResult PortMetrics();
CollectorResult ProcessMetricsSafe();
CollectorResult IOStatsMetrics();
CollectorResult Top();
CollectorResult SocketStatSummaryMetrics();
CollectorResult LoadAvgMetrics();
CollectorResult MemMetrics();
CollectorResult CpuMetrics();
CollectorResult NetMetrics();
CollectorResult DfMetrics();
CollectorResult AgentMetrics();
CollectorResult ProcessPercent();
CollectorResult AgentAddrResolution();
CollectorResult AgentRetry();
CollectorResult FilledDataMetrics();
CollectorResult KernelLog();
CollectorResult OpenFileNum();

// History refreshers driven by the history task; each logs its own failures.
basekit::common::Status UpdateCpuStat();
basekit::common::Status UpdateDiskStats();
basekit::common::Status UpdateIfStats();
basekit::common::Status UpdateProcessStat();
basekit::common::Status UpdateCommonProcessStat();

}  // namespace agent::funcs
