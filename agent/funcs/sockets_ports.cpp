/*
 * Counts TCP connection states and checks watched ports by reading ss output through a
 * ShellRunner, and sets matching Prometheus gauges beside the metric list it returns. Connection
 * states come from SocketStatSummary. Ports come from one kPortListingCmd run per collection,
 * which CountPortSockets scans once for each port. The plain collectors at the end use the host
 * shell and, for ports, the current watched list.
 */
#include "agent/funcs/sockets_ports.h"

#include <vector>

#include "agent/funcs/collectors.h"
#include "agent/funcs/gauges.h"
#include "agent/toolkits/sys/proc_text.h"
#include "agent/toolkits/sys/sockets.h"
#include "basekit/log/log.h"

namespace agent::funcs {

namespace blog = basekit::log;

int64_t CountPortSockets(std::string_view listing, uint32_t port) {
  const std::string tail = ":" + std::to_string(port);
  int64_t n = 0;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t nl = listing.find('\n', pos);
    if (nl == std::string_view::npos) nl = listing.size();
    std::string_view line = listing.substr(pos, nl - pos);
    pos = nl + 1;
    // awk's fields: runs of blanks separate them.
    const std::vector<std::string_view> f = agent::sys::SplitFields(line);
    if (f.empty()) break;  // $(NF-1) of an empty line is a fatal error for awk
    std::string_view col = f.size() == 1 ? line : f[f.size() - 2];
    if (col.size() >= tail.size() && col.substr(col.size() - tail.size()) == tail) ++n;
  }
  return n;
}

CollectorResult SocketStatSummaryMetricsOf(const agent::sys::ShellRunner& run) {
  auto s = agent::sys::SocketStatSummary(run);
  if (!s.ok()) {
    blog::ERROR("[funcs][SocketStatSummaryMetrics] get ss info failed:", s.status());
    // A failed summary gives no result at all, not an empty list.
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
  // With no watched ports, no shell runs and the list is empty.
  if (ports.empty()) return out;
  const std::string cmd = kPortListingCmd;
  agent::sys::ShellOutcome r = run(cmd, std::chrono::seconds(5));
  if (r.killed) blog::ERRORF("[sys][PortMetrics] exec cmd:%s timeout, killed", cmd);
  if (!r.err.ok()) {
    // The ports wait for the next run.
    blog::ERRORF("[sys][PortMetrics] exec cmd:%s failed, error:%s", cmd, r.err.message());
    return out;
  }
  for (uint32_t port : ports) {
    // A killed listing counts nothing, as its killed counter printed nothing.
    const double n = r.killed ? 0 : static_cast<double>(CountPortSockets(r.out, port));
    const std::string portText = std::to_string(port);
    // sys.host.port.alive is 1 for any count above zero, while the Prometheus gauge gets the count
    // itself, so 3 sockets give 1 and 3.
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
