// KernelLog: turns the kernel-log matches the watcher remembered into one
// record per match and rule, and a zero record for a rule without match.
#include "agent/toolkits/sys/kernel_log.h"

#include <mutex>
#include <shared_mutex>
#include <string>

#include "agent/config/klog_conf.h"
#include "agent/funcs/collectors.h"
#include "agent/funcs/gauges.h"
#include "agent/funcs/metric_value.h"

namespace agent::funcs {

CollectorResult KernelLog() {
  auto& alarm = sys::KernelLogCollector;
  // Held for the whole run: a match the watcher adds meanwhile waits for the
  // next run instead of being cleared unreported.
  std::unique_lock<std::shared_mutex> lk(alarm.mu);
  auto rules = config::KlogConfPointer->GetItems();
  MetricList out;
  for (const auto& rule : *rules) {
    const std::string tag = "type=" + ValidUtf8(rule->ShortName);
    uint64_t matches = 0;
    for (const auto& [name, count] : alarm.Items)
      if (name == rule->Name) matches += count;
    if (matches == 0) out.push_back(GaugeValue("sys.host.kernel.log", 0, {tag}));
    for (uint64_t i = 0; i < matches; ++i) out.push_back(GaugeValue("sys.host.kernel.log", 1, {tag}));
    ProKernelLogWarn.WithLabelValues({rule->ShortName}).Set(matches > 0 ? 1 : 0);
  }
  // Also forgets matches of rules that are no longer in the list.
  alarm.Items.clear();
  return out;
}

}  // namespace agent::funcs
