/*
 * Builds the table of collector groups the collection tasks run; each group lists its collectors
 * with their qualified names and the period they share. MakeMappers turns the given intervals into
 * 15 groups in a fixed order, and BuildMappers feeds it the current configuration and overwrites
 * Mappers.
 */
#include "agent/funcs/mappers.h"

#include "agent/config/config.h"
#include "agent/funcs/collectors.h"
#include "basekit/log/log.h"

namespace agent::funcs {

std::vector<FuncsAndInterval> Mappers;

namespace {

// Prefixes the module path, so C("Top", Top) is named "agent/funcs.Top".
Collector C(const char* name, CollectorResult (*fn)()) {
  return Collector{std::string("agent/funcs.") + name, fn};
}

// Silent fallback: 0 or -5 become 60, while 30 stays 30.
int64_t OrDefault(int64_t v) { return v < 1 ? 60 : v; }

}  // namespace

std::vector<FuncsAndInterval> MakeMappers(int64_t transferInterval, int64_t diskio, int64_t load, int64_t mem,
                                          int64_t cpu, int64_t net, int64_t agent) {
  // A task cannot tick at a period below one second: the random start offset
  // and the ticker both need a positive period.
  if (transferInterval < 1) {
    basekit::log::WARNF("[funcs][BuildMappers] transfer.interval %d is below 1, use 60\n", transferInterval);
    transferInterval = 60;
  }
  // The period of every group that has no interval key of its own.
  const int64_t t = transferInterval;
  return {
      {{C("PortMetrics", PortMetrics), C("ProcessMetricsSafe", ProcessMetricsSafe)}, t},
      {{C("IOStatsMetrics", IOStatsMetrics)}, OrDefault(diskio)},
      {{C("Top", Top), C("SocketStatSummaryMetrics", SocketStatSummaryMetrics)}, t},
      {{C("LoadAvgMetrics", LoadAvgMetrics)}, OrDefault(load)},
      {{C("MemMetrics", MemMetrics)}, OrDefault(mem)},
      {{C("CpuMetrics", CpuMetrics)}, OrDefault(cpu)},
      {{C("NetMetrics", NetMetrics)}, OrDefault(net)},
      {{C("DfMetrics", DfMetrics)}, t},
      {{C("AgentMetrics", AgentMetrics)}, OrDefault(agent)},
      {{C("ProcessPercent", ProcessPercent)}, t},
      {{C("AgentAddrResolution", AgentAddrResolution)}, t},
      {{C("AgentRetry", AgentRetry)}, t},
      {{C("FilledDataMetrics", FilledDataMetrics)}, t},
      {{C("KernelLog", KernelLog)}, t},
      {{C("OpenFileNum", OpenFileNum)}, t},
  };
}

void BuildMappers() {
  // One configuration snapshot supplies every interval, so all groups come from the same record.
  auto cfg = agent::config::Config();
  const auto& iv = cfg->interval;
  Mappers = MakeMappers(cfg->transfer.interval, iv.diskio, iv.load, iv.mem, iv.cpu, iv.net, iv.agent);
}

}  // namespace agent::funcs
