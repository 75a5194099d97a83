/*
 * Turns one memory sample and one load-average sample into records and gauges. MemRecords derives
 * the free and used figures and sets the four memory gauges. MemMetricsFrom reads the memory info
 * under a root and, after its first successful run, exposes those gauges through
 * RegisterMemGauges, so they appear only once they hold a value. LoadAvgMetricsFrom passes the
 * three averages through.
 */
#include "agent/funcs/memory.h"

#include <atomic>

#include "agent/funcs/collectors.h"
#include "agent/funcs/gauges.h"
#include "agent/toolkits/sys/loadavg.h"
#include "agent/toolkits/sys/memory.h"
#include "basekit/log/log.h"

namespace agent::funcs {

namespace blog = basekit::log;

namespace {

// Set once the four memory gauges are registered. Only the group-4 task runs
// MemMetrics; atomic so that tests calling it from elsewhere stay sound.
std::atomic<bool> registerMem{false};

// A zero whole, such as a host without swap, gives 0; 3 of 8 gives 37.5.
double Percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return 0;
  return RoundOneDecimal(static_cast<double>(part) * 100 / static_cast<double>(whole));
}

}  // namespace

MetricList MemRecords(const agent::sys::Mem& m) {
  // MemAvailable is preferred; when it is 0, free falls back to MemFree + Buffers + Cached.
  // Example: total 8000, free 1000, buffers 500, cached 2500 give free 4000, used 4000, 50.0
  // percent each.
  const uint64_t free = m.MemAvailable != 0 ? m.MemAvailable : m.MemFree + m.Buffers + m.Cached;
  // More free than total only comes from a broken sample; 0 rather than a
  // wrapped-around count.
  const uint64_t used = m.MemTotal >= free ? m.MemTotal - free : 0;
  const double freePercent = Percent(free, m.MemTotal);
  const double usedPercent = Percent(used, m.MemTotal);
  // Swap figures come straight from the sample's SwapFree and SwapUsed, not derived like the
  // memory ones.
  const double swapFreePercent = Percent(m.SwapFree, m.SwapTotal);
  const double swapUsedPercent = Percent(m.SwapUsed, m.SwapTotal);

  ProMemUsed.Set(static_cast<double>(used));
  ProMemFree.Set(static_cast<double>(free));
  ProMemUsedPercent.Set(usedPercent);
  ProMemFreePercent.Set(freePercent);

  return MetricList{
      GaugeValue("sys.host.memory.used", static_cast<double>(used)),
      GaugeValue("sys.host.memory.free", static_cast<double>(free)),
      GaugeValue("sys.host.memory.swap.used", static_cast<double>(m.SwapUsed)),
      GaugeValue("sys.host.memory.swap.free", static_cast<double>(m.SwapFree)),
      GaugeValue("sys.host.memory.free.percent", freePercent),
      GaugeValue("sys.host.memory.used.percent", usedPercent),
      GaugeValue("sys.host.memory.swap.free.percent", swapFreePercent),
      GaugeValue("sys.host.memory.swap.used.percent", swapUsedPercent),
  };
}

CollectorResult MemMetricsFrom(const std::string& root) {
  auto mem = agent::sys::ReadMemInfo(root);
  if (!mem.ok()) {
    blog::ERROR("[funcs][MemMetrics] get memory info failed:", mem.status());
    return std::nullopt;
  }
  MetricList out = MemRecords(*mem);
  // Registration follows a successful read and the setting of the gauges, so they already hold
  // values when first exposed.
  if (!registerMem.load()) {
    RegisterMemGauges();
    registerMem.store(true);
  }
  return out;
}

CollectorResult LoadAvgMetricsFrom(const std::string& root) {
  // A failed reading is logged and yields no list.
  auto la = agent::sys::LoadAvg(root);
  if (!la.ok()) {
    blog::ERROR("[funcs][LoadAvgMetrics] get loadavg failed:", la.status());
    return std::nullopt;
  }
  // The gauges keep the kernel's figures; only the records are rounded.
  ProLoadAvg1Min.Set(la->Avg1min);
  ProLoadAvg5Min.Set(la->Avg5min);
  ProLoadAvg15Min.Set(la->Avg15min);
  return MetricList{
      GaugeValue("sys.host.loadavg1min", la->Avg1min),
      GaugeValue("sys.host.loadavg5min", la->Avg5min),
      GaugeValue("sys.host.loadavg15min", la->Avg15min),
  };
}

// An empty root means the host's own files.
CollectorResult MemMetrics() { return MemMetricsFrom(""); }
CollectorResult LoadAvgMetrics() { return LoadAvgMetricsFrom(""); }

}  // namespace agent::funcs
