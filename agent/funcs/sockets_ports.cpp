#include "agent/funcs/sockets_ports.h"

#include "agent/funcs/collectors.h"
#include "agent/funcs/gauges.h"
#include "agent/toolkits/sys/number_text.h"
#include "agent/toolkits/sys/sockets.h"
#include "basekit/log/log.h"

namespace agent::funcs {

namespace blog = basekit::log;

std::string PortProbeCmd(uint32_t port) {
  return "ss -tlnua 2>/dev/null|awk '$(NF-1)~/:" + std::to_string(port) + "$/'|wc -l";
}

CollectorResult SocketStatSummaryMetricsOf(const agent::sys::ShellRunner& run) {
  auto s = agent::sys::SocketStatSummary(run);
  if (!s.ok()) {
    blog::ERROR("[funcs][SocketStatSummaryMetrics] get ss info failed:", s.status());
    return std::nullopt;
  }
  const double estab = (*s)["ESTAB"], timeWait = (*s)["TIME-WAIT"], closeWait = (*s)["CLOSE-WAIT"];
  ProTcpConnCount.WithLabelValues({"ESTAB"}).Set(estab);
  ProTcpConnCount.WithLabelValues({"TIME-WAIT"}).Set(timeWait);
  ProTcpConnCount.WithLabelValues({"CLOSE-WAIT"}).Set(closeWait);
  return MetricList{
      GaugeValue("sys.host.tcp.establish.count", estab),
      GaugeValue("sys.host.tcp.timewait.count", timeWait),
      GaugeValue("sys.host.tcp.closewait.count", closeWait),
  };
}

CollectorResult PortMetricsOf(const PortList& ports, const agent::sys::ShellRunner& run) {
  MetricList out;
  for (uint32_t port : ports) {
    const std::string cmd = PortProbeCmd(port);
    agent::sys::ShellOutcome r = run(cmd, std::chrono::seconds(5));
    if (r.killed) blog::ERRORF("[sys][PortMetrics] exec cmd:%s timeout, killed", cmd);
    if (!r.err.ok()) {
      // The ports not probed yet wait for the next run.
      blog::ERRORF("[sys][PortMetrics] exec cmd:%s failed, error:%s", cmd, r.err.message());
      break;
    }
    auto v = agent::sys::ParseFloat(agent::sys::TrimBlank(r.out));
    const double n = v.ok() ? *v : 0;
    const std::string portText = std::to_string(port);
    out.push_back(GaugeValue("sys.host.port.alive", n != 0 ? 1 : 0, {"port=" + portText}));
    ProPortAlive.WithLabelValues({portText}).Set(n);
  }
  return out;
}

CollectorResult SocketStatSummaryMetrics() { return SocketStatSummaryMetricsOf(agent::sys::HostShell()); }

CollectorResult PortMetrics() {
  // One snapshot per run: a replacement meanwhile is seen at the next run.
  std::shared_ptr<const PortList> ports = Ports();
  return PortMetricsOf(*ports, agent::sys::HostShell());
}

}  // namespace agent::funcs
