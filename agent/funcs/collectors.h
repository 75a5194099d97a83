#pragma once
// Every built-in collector and the history refresh operations they rest on.
// The CPU collector lives in cpustat.h; the others are filled in module by
// module (see later_collectors.cpp for the ones that report nothing yet).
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
