/*
 * Turns the busiest-process rows from Top into three gauges per process (CPU, memory and open
 * files) and sets Prometheus gauges to the same values.
 */
#include "agent/funcs/top_processes.h"

#include <string>

#include "agent/funcs/collectors.h"
#include "agent/funcs/gauges.h"
#include "agent/toolkits/sys/top.h"
#include "basekit/common/fmt.h"
#include "basekit/log/log.h"

namespace agent::funcs {

namespace blog = basekit::log;

CollectorResult TopOf(const agent::sys::ShellRunner& run) {
  auto top = agent::sys::Top(run);
  if (!top.ok()) {
    blog::ERROR("[funcs][Top] get top5 info failed:", top.status());
    // Unlike the socket summary, a failure here gives an empty list, not an absent result.
    return MetricList{};
  }
  MetricList out;
  for (const agent::sys::TopUsage& u : *top) {
    // The metric tag is one text that holds pid, process and user, while the Prometheus labels are
    // only the process and the pid.
    const std::vector<std::string> tag{
        basekit::common::Sprintf("pid=%d,process=%s,user=%s", u.Pid, u.Process, u.User)};
    out.push_back(GaugeValue("sys.host.topprocess.cpu.usage", u.Cpu, tag));
    out.push_back(GaugeValue("sys.host.topprocess.memory.usage", u.Mem, tag));
    out.push_back(GaugeValue("sys.host.topprocess.open.file", u.File, tag));
    const std::vector<std::string> labels{u.Process, std::to_string(u.Pid)};
    ProTopProcessCpu.WithLabelValues(labels).Set(u.Cpu);
    ProTopProcessMem.WithLabelValues(labels).Set(u.Mem);
    ProTopProcessOpenFile.WithLabelValues(labels).Set(u.File);
  }
  return out;
}

CollectorResult Top() { return TopOf(agent::sys::HostShell()); }

}  // namespace agent::funcs
