#pragma once
// Disk I/O: a two-sample history per block device refreshed every second,
// the differences over it, and the collector of per-device rates.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/funcs/mappers.h"
#include "agent/toolkits/sys/diskstats.h"
#include "basekit/common/status.h"

namespace agent::funcs {

// [newest, previous]; the previous is absent until the device was sampled in
// two different seconds.
using DiskStatsPair = std::array<std::optional<sys::DiskStats>, 2>;
using DiskStatsHistory = std::map<std::string, DiskStatsPair>;

// A difference over one device's pair (newest, previous). Counters that went
// backwards (a reset device) give 0 rather than a wrapped huge value.
using DiskDeltaFn = uint64_t (*)(const sys::DiskStats& newest, const sys::DiskStats& previous);
uint64_t IOReadSectors(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOWriteSectors(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOMsecTotal(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOReadRequests(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOWriteRequests(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOReadMerged(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOWriteMerged(const sys::DiskStats& n, const sys::DiskStats& p);
// Milliseconds per completed request (reads and writes); 0 without requests.
uint64_t IOAwait(const sys::DiskStats& n, const sys::DiskStats& p);
// Whole milliseconds between the samples; 0 when the clock went backwards.
uint64_t TS(const sys::DiskStats& n, const sys::DiskStats& p);

// The history. The process has one (refresher, collector, cache route);
// tests make their own.
class DiskHistory {
 public:
  // Reads root's /proc/diskstats for the given kernel release and pushes it.
  // On a failed reading the error is logged and returned, the history unchanged.
  basekit::common::Status Update(const std::string& root, std::string_view release);
  // Pushes one reading. A device sampled again within the same whole second
  // keeps its pair; devices missing from the reading are dropped, so a disk
  // that went away is not reported with its last rates for ever.
  void Push(const std::vector<sys::DiskStats>& reading);
  // A copy taken under the lock.
  DiskStatsHistory Get() const;
  // f over the device's pair, 0 unless both samples are present.
  uint64_t IODelta(const std::string& device, DiskDeltaFn f) const;
  // The collector over this history with the given lists; see IOStatsMetrics.
  CollectorResult Metrics(const std::vector<std::string>& whitelist,
                          const std::vector<std::string>& blacklist) const;
  void Reset();

 private:
  mutable std::shared_mutex dsLock;
  DiskStatsHistory diskStatsMap;
};

DiskHistory& GlobalDiskHistory();

// IODelta over the process-wide history.
uint64_t IODelta(const std::string& device, DiskDeltaFn f);

// The process-wide history's copy, for the cache route.
DiskStatsHistory GetDiskStats();

// JSON of a history: device -> [newest, previous] (null for an absent one);
// a sample's keys are its field names, TS an RFC 3339 time with fraction and
// zone offset.
std::string DiskStatsJson(const DiskStatsHistory& h);
std::string DiskStatsSampleJson(const sys::DiskStats& d);

}  // namespace agent::funcs
