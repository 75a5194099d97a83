// Collectors and refreshers whose sampling is not written yet. They are in
// the table under their real names so the groups, intervals and log lines are
// already right; until then each collector reports an empty list (logged at
// INFO by the collection task) and each refresher succeeds without sampling.
#include "agent/funcs/collectors.h"

namespace agent::funcs {

namespace {
CollectorResult NothingYet() { return MetricList{}; }
}  // namespace

CollectorResult PortMetrics() { return NothingYet(); }
CollectorResult ProcessMetricsSafe() { return NothingYet(); }
CollectorResult IOStatsMetrics() { return NothingYet(); }
CollectorResult Top() { return NothingYet(); }
CollectorResult SocketStatSummaryMetrics() { return NothingYet(); }
CollectorResult LoadAvgMetrics() { return NothingYet(); }
// Registers the four memory gauges (RegisterMemGauges) on its first
// successful run once it samples; it samples nothing yet, so they stay unexposed.
CollectorResult MemMetrics() { return NothingYet(); }
CollectorResult NetMetrics() { return NothingYet(); }
CollectorResult DfMetrics() { return NothingYet(); }
CollectorResult AgentMetrics() { return NothingYet(); }
CollectorResult ProcessPercent() { return NothingYet(); }
CollectorResult AgentAddrResolution() { return NothingYet(); }
CollectorResult AgentRetry() { return NothingYet(); }
CollectorResult FilledDataMetrics() { return NothingYet(); }
CollectorResult KernelLog() { return NothingYet(); }
CollectorResult OpenFileNum() { return NothingYet(); }

basekit::common::Status UpdateDiskStats() { return {}; }
basekit::common::Status UpdateIfStats() { return {}; }
basekit::common::Status UpdateProcessStat() { return {}; }
basekit::common::Status UpdateCommonProcessStat() { return {}; }

}  // namespace agent::funcs
