#pragma once
// Network interfaces: a two-sample history per interface refreshed every
// interval.net seconds, the differences over it, and the collector of
// per-second rates, link-use and drop percents.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/funcs/mappers.h"
#include "agent/toolkits/sys/netdev.h"
#include "basekit/common/status.h"

namespace agent::funcs {

// [newest, previous]; the previous is absent after the first refresh that
// saw the interface.
using NetIfPair = std::array<std::optional<sys::NetIf>, 2>;
using NetIfHistory = std::map<std::string, NetIfPair>;

// Differences newest minus previous. A counter that went backwards (an
// interface re-created, a driver reset) gives 0 for that interval.
using NetDeltaFn = int64_t (*)(const sys::NetIf& newest, const sys::NetIf& previous);
using NetDeltaPctFn = double (*)(const sys::NetIf& newest, const sys::NetIf& previous);
int64_t NetInBytes(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetOutBytes(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetInPackages(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetOutPackages(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetInErrors(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetOutErrors(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetInDropped(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetOutDropped(const sys::NetIf& n, const sys::NetIf& p);
// Whole seconds between the samples, truncated; 0 when the clock went backwards.
int64_t NetTS(const sys::NetIf& n, const sys::NetIf& p);
double NetInPercent(const sys::NetIf& n, const sys::NetIf& p);
double NetOutPercent(const sys::NetIf& n, const sys::NetIf& p);

class NetHistory {
 public:
  // Reads one sample of the interfaces admitted by onlyPrefix under root and
  // pushes it; on a failed reading the error is logged and returned, the
  // history unchanged.
  basekit::common::Status Update(const std::vector<std::string>& onlyPrefix, const std::string& root = "");
  // Each sampled interface's entry becomes [sample, its stored newest].
  // Interfaces missing from the reading are dropped, so one that went away
  // (or no longer passes the prefixes) is not reported with stale rates.
  void Push(const std::vector<sys::NetIf>& reading);
  NetIfHistory Get() const;
  // f over the interface's pair, 0 unless both samples are present.
  int64_t NetDelta(const std::string& iface, NetDeltaFn f) const;
  double NetDelta(const std::string& iface, NetDeltaPctFn f) const;
  // The collector over this history; see NetMetrics.
  CollectorResult Metrics() const;
  void Reset();

 private:
  mutable std::shared_mutex isLock;
  NetIfHistory ifaceStatsMap;
};

NetHistory& GlobalNetHistory();

// NetDelta over the process-wide history.
int64_t NetDelta(const std::string& iface, NetDeltaFn f);
double NetDelta(const std::string& iface, NetDeltaPctFn f);

}  // namespace agent::funcs
