/*
 * Keeps three process-wide maps from script name to a number: latest run time, largest run time
 * and failed-run count, each behind a shared mutex of its own. Writers take the exclusive lock;
 * readers receive a whole copy made under the shared lock and can iterate it without holding any
 * lock.
 */
#include "agent/plugins/stats.h"

#include <chrono>
#include <mutex>

#include "basekit/log/log.h"

namespace agent::plugins {

std::atomic<int64_t> PluginProcesNum{0};

namespace {

// Each map under a lock of its own; updateLatency takes current, then maximum.
std::shared_mutex PluginLatencyMapLocker;
StatMap PluginLatencyMap;
std::shared_mutex PluginMaxLatencyLocker;
StatMap PluginMaxLatencyMap;
std::shared_mutex PluginFailedLatencyLocker;
StatMap PluginFailedLatencyMap;

StatMap CopyOf(std::shared_mutex& mu, const StatMap& m) {
  std::shared_lock<std::shared_mutex> lk(mu);
  return m;
}

// Wall-clock nanoseconds, the same clock and epoch as start_ns.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

StatMap GetCurrentLatencyMap() { return CopyOf(PluginLatencyMapLocker, PluginLatencyMap); }
StatMap GetMaxLantencyMap() { return CopyOf(PluginMaxLatencyLocker, PluginMaxLatencyMap); }
StatMap GetFailedNumMap() { return CopyOf(PluginFailedLatencyLocker, PluginFailedLatencyMap); }

// Both locks are held so the latest and largest values change together; any code taking both must
// take them in this order. Example: a run begun 1,500,000,000 ns before NowNs gives 1500 ms, which
// becomes the maximum only when the stored maximum is below 1500 or absent.
void updateLatency(int64_t start_ns, const PluginItem& plugin) {
  const std::string& name = plugin.scriptname();
  int64_t latency = 0;
  {
    std::unique_lock<std::shared_mutex> cur(PluginLatencyMapLocker);
    std::unique_lock<std::shared_mutex> max(PluginMaxLatencyLocker);
    latency = (NowNs() - start_ns) / 1000000;
    PluginLatencyMap[name] = latency;
    auto it = PluginMaxLatencyMap.find(name);
    if (it == PluginMaxLatencyMap.end() || it->second < latency) PluginMaxLatencyMap[name] = latency;
  }
  basekit::log::INFOF("[scheduler][updateLatency] run plugin:%s, latency time:%d\n", name, latency);
}

void updateFailedNum(const PluginItem& plugin) {
  std::unique_lock<std::shared_mutex> lk(PluginFailedLatencyLocker);
  // operator[] creates a missing entry at 0, so the first failure records 1.
  PluginFailedLatencyMap[plugin.scriptname()] += 1;
}

}  // namespace agent::plugins
