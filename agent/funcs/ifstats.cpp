/*
 * Keeps a two-sample history per network interface and turns it into per-second rates.
 * UpdateIfStats reads the configured interfaces, and Push shifts each interface's newest sample
 * into the previous slot under an exclusive lock; Get, NetDelta and Metrics read under a shared
 * lock. Metrics reports an interface only after two refreshes at least a whole second apart, and
 * until then returns no list. The process-wide history is one instance that is never destroyed.
 */
#include "agent/funcs/ifstats.h"

#include <mutex>

#include "agent/config/config.h"
#include "agent/funcs/collectors.h"
#include "agent/funcs/gauges.h"
#include "basekit/log/log.h"

namespace agent::funcs {

namespace blog = basekit::log;
using basekit::common::Status;
using sys::NetIf;

namespace {

// The subtraction runs on unsigned values so it cannot overflow a signed type; with newer >= older
// it is the plain difference (1500 and 1200 give 300), and a counter that went backwards gives 0
// instead of a negative rate.
int64_t Delta(int64_t newer, int64_t older) {
  return newer >= older ? static_cast<int64_t>(static_cast<uint64_t>(newer) - static_cast<uint64_t>(older))
                        : 0;
}

// dropped * 100 / packets in whole numbers; 0 without packets.
int64_t DropPercent(int64_t dropped, int64_t packets) {
  if (packets <= 0) return 0;
  // The 128-bit product keeps dropped * 100 from overflowing; the division truncates, so 20 drops
  // in 1000 packets give 2 and 5 in 1000 give 0.
  return static_cast<int64_t>(static_cast<__int128>(dropped) * 100 / packets);
}

}  // namespace

int64_t NetInBytes(const NetIf& n, const NetIf& p) { return Delta(n.InBytes, p.InBytes); }
int64_t NetOutBytes(const NetIf& n, const NetIf& p) { return Delta(n.OutBytes, p.OutBytes); }
int64_t NetInPackages(const NetIf& n, const NetIf& p) { return Delta(n.InPackages, p.InPackages); }
int64_t NetOutPackages(const NetIf& n, const NetIf& p) { return Delta(n.OutPackages, p.OutPackages); }
int64_t NetInErrors(const NetIf& n, const NetIf& p) { return Delta(n.InErrors, p.InErrors); }
int64_t NetOutErrors(const NetIf& n, const NetIf& p) { return Delta(n.OutErrors, p.OutErrors); }
int64_t NetInDropped(const NetIf& n, const NetIf& p) { return Delta(n.InDropped, p.InDropped); }
int64_t NetOutDropped(const NetIf& n, const NetIf& p) { return Delta(n.OutDropped, p.OutDropped); }

int64_t NetTS(const NetIf& n, const NetIf& p) {
  // duration_cast truncates toward zero: 2.9 seconds give 2, 0.9 seconds give 0.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(n.TS - p.TS).count();
  return s > 0 ? s : 0;
}

// The percents follow the byte counters: a counter that went backwards
// counts as 0, as do its percents. Otherwise the plain difference, negative
// for a link of negative (unknown) speed.
double NetInPercent(const NetIf& n, const NetIf& p) {
  // The bytes counter decides: the percent difference is taken only when the counter did not go
  // backwards.
  return n.InBytes >= p.InBytes ? n.InPercent - p.InPercent : 0;
}
double NetOutPercent(const NetIf& n, const NetIf& p) {
  return n.OutBytes >= p.OutBytes ? n.OutPercent - p.OutPercent : 0;
}

// A failed reading leaves the stored history untouched.
Status NetHistory::Update(const std::vector<std::string>& onlyPrefix, const std::string& root) {
  auto reading = sys::NetIfs(onlyPrefix, root);
  if (!reading.ok()) {
    blog::ERROR("[funcs][UpdateIfStats] collect iface stats failed:", reading.status());
    return reading.status();
  }
  Push(*reading);
  return {};
}

void NetHistory::Push(const std::vector<NetIf>& reading) {
  std::unique_lock lk(isLock);
  // Built fresh, so any interface absent from this reading is dropped rather than carried over.
  NetIfHistory next;
  for (const NetIf& s : reading) {
    if (next.count(s.Iface)) continue;  // a name listed twice: the first line wins
    auto it = ifaceStatsMap.find(s.Iface);
    // The new sample takes slot 0 and the stored newest moves to slot 1, discarding the older one;
    // an interface seen for the first time gets no previous sample.
    next[s.Iface] = NetIfPair{s, it == ifaceStatsMap.end() ? std::nullopt : it->second[0]};
  }
  ifaceStatsMap = std::move(next);
}

NetIfHistory NetHistory::Get() const {
  std::shared_lock lk(isLock);
  // Returns a copy, so the caller reads it without holding the lock.
  return ifaceStatsMap;
}

int64_t NetHistory::NetDelta(const std::string& iface, NetDeltaFn f) const {
  std::shared_lock lk(isLock);
  auto it = ifaceStatsMap.find(iface);
  // An unknown interface and one with a single sample both give 0.
  if (it == ifaceStatsMap.end() || !it->second[0] || !it->second[1]) return 0;
  return f(*it->second[0], *it->second[1]);
}

double NetHistory::NetDelta(const std::string& iface, NetDeltaPctFn f) const {
  std::shared_lock lk(isLock);
  auto it = ifaceStatsMap.find(iface);
  if (it == ifaceStatsMap.end() || !it->second[0] || !it->second[1]) return 0;
  return f(*it->second[0], *it->second[1]);
}

CollectorResult NetHistory::Metrics() const {
  MetricList out;
  std::shared_lock lk(isLock);
  for (const auto& [name, pair] : ifaceStatsMap) {
    // Interfaces with only one sample yet are skipped.
    if (!pair[0] || !pair[1]) continue;
    const NetIf& n = *pair[0];
    const NetIf& p = *pair[1];
    const int64_t gap = NetTS(n, p);
    if (gap <= 0) continue;  // under a second apart, or the clock went backwards
    const double g = static_cast<double>(gap);
    const int64_t dInBytes = NetInBytes(n, p), dOutBytes = NetOutBytes(n, p);
    const int64_t dInPk = NetInPackages(n, p), dOutPk = NetOutPackages(n, p);
    const int64_t dInErr = NetInErrors(n, p), dOutErr = NetOutErrors(n, p);
    const int64_t dInDrop = NetInDropped(n, p), dOutDrop = NetOutDropped(n, p);
    const double dInPct = NetInPercent(n, p), dOutPct = NetOutPercent(n, p);
    auto d = [](int64_t v) { return static_cast<double>(v); };

    const std::vector<std::string> tag{"iface=" + name};
    out.push_back(GaugeValue("sys.host.net.in.bytes", d(dInBytes) / g, tag));
    out.push_back(GaugeValue("sys.host.net.out.bytes", d(dOutBytes) / g, tag));
    out.push_back(GaugeValue("sys.host.net.in.packets", d(dInPk) / g, tag));
    out.push_back(GaugeValue("sys.host.net.out.packets", d(dOutPk) / g, tag));
    out.push_back(GaugeValue("sys.host.net.in.errors", d(dInErr) / g, tag));
    out.push_back(GaugeValue("sys.host.net.out.errors", d(dOutErr) / g, tag));
    // The dropped counts are the raw totals over the interval, not divided by the gap like the
    // other counters.
    out.push_back(GaugeValue("sys.host.net.in.dropped", d(dInDrop), tag));
    out.push_back(GaugeValue("sys.host.net.out.dropped", d(dOutDrop), tag));
    // Interfaces whose name contains "vent" get no percent records, though their percent gauges
    // below are still set.
    if (name.find("vent") == std::string::npos) {
      out.push_back(GaugeValue("sys.host.net.in.percent", dInPct / g, tag));
      out.push_back(GaugeValue("sys.host.net.out.percent", dOutPct / g, tag));
    }
    // Based on the interval's counts; 20 drops among 1000 packets give 2.
    out.push_back(GaugeValue("sys.host.net.in.dropped.percent", d(DropPercent(dInDrop, dInPk)), tag));
    out.push_back(GaugeValue("sys.host.net.out.dropped.percent", d(DropPercent(dOutDrop, dOutPk)), tag));

    // Gauges are labelled by the bare interface name, records by the "iface=" tag.
    const std::vector<std::string> label{name};
    ProNetInBytes.WithLabelValues(label).Set(d(dInBytes) / g);
    ProNetOutBytes.WithLabelValues(label).Set(d(dOutBytes) / g);
    ProNetInPercent.WithLabelValues(label).Set(dInPct / g);
    ProNetOutPercent.WithLabelValues(label).Set(dOutPct / g);
  }
  // No list when no interface had two usable samples, which the collection task logs differently
  // from an empty list.
  if (out.empty()) return std::nullopt;
  return out;
}

void NetHistory::Reset() {
  std::unique_lock lk(isLock);
  ifaceStatsMap.clear();
}

NetHistory& GlobalNetHistory() {
  // Never deleted, so it outlives every task still using it at exit.
  static NetHistory* h = new NetHistory();  // used by detached tasks until exit
  return *h;
}

int64_t NetDelta(const std::string& iface, NetDeltaFn f) { return GlobalNetHistory().NetDelta(iface, f); }
double NetDelta(const std::string& iface, NetDeltaPctFn f) { return GlobalNetHistory().NetDelta(iface, f); }

Status UpdateIfStats() {
  // The prefix list comes from the configuration snapshot taken here; the root is the host's.
  auto cfg = agent::config::Config();
  return GlobalNetHistory().Update(cfg->collector.ifaceprefix.items);
}

CollectorResult NetMetrics() { return GlobalNetHistory().Metrics(); }

}  // namespace agent::funcs
