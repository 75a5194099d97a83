/*
 * Keeps, per block device, the newest /proc/diskstats reading and one from an earlier whole
 * second, and turns each pair into per-second rates. Update reads through sys::ListDiskStats and
 * hands the list to Push, which rebuilds the map under the exclusive lock. Get, IODelta and
 * Metrics read the map under the shared lock. The free functions route to one process-wide history
 * that is never freed, and the JSON writers render a history or a single sample for the cache
 * route.
 */
#include "agent/funcs/diskstats.h"

#include <ctime>
#include <mutex>

#include "agent/cgroup/cgroup.h"
#include "agent/config/config.h"
#include "agent/define/metric.h"
#include "agent/funcs/collectors.h"
#include "agent/funcs/gauges.h"
#include "agent/funcs/regexp_list.h"
#include "basekit/common/fmt.h"
#include "basekit/log/log.h"
#include "common/json/json.h"

namespace agent::funcs {

namespace blog = basekit::log;
namespace def = agent::define;
using basekit::common::Status;
using sys::DiskStats;

namespace {

// Clamps to 0 when a counter is lower than before: 40 then 100 gives 60, but 100 then 40 gives 0
// instead of a wrapped value near 2^64.
uint64_t Delta(uint64_t newer, uint64_t older) { return newer >= older ? newer - older : 0; }

// Whole seconds since the epoch; Push compares samples at this grain, not at the clock's full
// precision.
int64_t UnixSecond(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

uint64_t IOReadSectors(const DiskStats& n, const DiskStats& p) { return Delta(n.ReadSectors, p.ReadSectors); }
uint64_t IOWriteSectors(const DiskStats& n, const DiskStats& p) {
  return Delta(n.WriteSectors, p.WriteSectors);
}
uint64_t IOMsecTotal(const DiskStats& n, const DiskStats& p) { return Delta(n.MsecTotal, p.MsecTotal); }
uint64_t IOReadRequests(const DiskStats& n, const DiskStats& p) {
  return Delta(n.ReadRequests, p.ReadRequests);
}
uint64_t IOWriteRequests(const DiskStats& n, const DiskStats& p) {
  return Delta(n.WriteRequests, p.WriteRequests);
}
uint64_t IOReadMerged(const DiskStats& n, const DiskStats& p) { return Delta(n.ReadMerged, p.ReadMerged); }
uint64_t IOWriteMerged(const DiskStats& n, const DiskStats& p) { return Delta(n.WriteMerged, p.WriteMerged); }

// Example: 6 reads and 4 writes taking 50 and 30 ms in all give (50 + 30) / 10 = 8 ms; the
// division truncates.
uint64_t IOAwait(const DiskStats& n, const DiskStats& p) {
  const uint64_t requests = IOReadRequests(n, p) + IOWriteRequests(n, p);
  if (requests == 0) return 0;
  return (Delta(n.MsecRead, p.MsecRead) + Delta(n.MsecWrite, p.MsecWrite)) / requests;
}

// A zero or negative gap gives 0, which Metrics treats as too short to rate.
uint64_t TS(const DiskStats& n, const DiskStats& p) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(n.TS - p.TS).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

Status DiskHistory::Update(const std::string& root, std::string_view release) {
  auto reading = sys::ListDiskStats(root, release);
  if (!reading.ok()) {
    blog::ERROR("[func][UpdateDiskStats] collect disk stats failed:", reading.status());
    return reading.status();
  }
  Push(*reading);
  return {};
}

// The new map is built from this reading alone and then swapped in, so any device absent from the
// reading leaves the history. Example: a device sampled at 10.2 s and again at 10.9 s keeps its
// old pair; at 11.1 s, 11.1 becomes newest and 10.2 becomes previous.
void DiskHistory::Push(const std::vector<DiskStats>& reading) {
  std::unique_lock lk(dsLock);
  DiskStatsHistory next;
  for (const DiskStats& d : reading) {
    if (next.count(d.Device)) continue;  // a name listed twice: the first line wins
    auto it = diskStatsMap.find(d.Device);
    // No newest sample yet: start a pair with no previous one.
    if (it == diskStatsMap.end() || !it->second[0]) {
      next[d.Device] = DiskStatsPair{d, std::nullopt};
    } else if (UnixSecond(d.TS) != UnixSecond(it->second[0]->TS)) {
      next[d.Device] = DiskStatsPair{d, it->second[0]};
    } else {
      next[d.Device] = it->second;  // a second reading within the same second
    }
  }
  diskStatsMap = std::move(next);
}

DiskStatsHistory DiskHistory::Get() const {
  std::shared_lock lk(dsLock);
  return diskStatsMap;
}

// f sees the pair as (newest, previous); a missing device or a half-filled pair yields 0 without
// calling f.
uint64_t DiskHistory::IODelta(const std::string& device, DiskDeltaFn f) const {
  std::shared_lock lk(dsLock);
  auto it = diskStatsMap.find(device);
  if (it == diskStatsMap.end() || !it->second[0] || !it->second[1]) return 0;
  return f(*it->second[0], *it->second[1]);
}

CollectorResult DiskHistory::Metrics(const std::vector<std::string>& whitelist,
                                     const std::vector<std::string>& blacklist) const {
  MetricList out;
  std::shared_lock lk(dsLock);
  // The shared lock is held for the whole loop, gauge setting included, so Push waits until the
  // collector finishes.
  for (const auto& [device, pair] : diskStatsMap) {
    // A device is skipped unless it passes both the white list check and the black list check.
    if (!CheckRegexpList(device, whitelist, true) || !CheckRegexpList(device, blacklist, false)) continue;
    if (!pair[0] || !pair[1]) continue;
    const DiskStats& n = *pair[0];
    const DiskStats& p = *pair[1];
    const uint64_t rSec = IOReadSectors(n, p), wSec = IOWriteSectors(n, p), use = IOMsecTotal(n, p);
    const uint64_t rReq = IOReadRequests(n, p), wReq = IOWriteRequests(n, p), await = IOAwait(n, p);
    const uint64_t rMerge = IOReadMerged(n, p), wMerge = IOWriteMerged(n, p), ms = TS(n, p);
    // The gap is cut to whole seconds before dividing. Example: 1000 read sectors over 2500 ms
    // give s = 2, then 1000 / 2 = 500 sectors, and 500 * 512 = 256000 bytes per second.
    const uint64_t s = ms / 1000;
    if (s == 0) continue;  // under a second apart, or the clock went backwards

    // Sectors count as 512 bytes; the division comes before the multiplication, so the remainder
    // of rSec / s is lost.
    const double readBytes = static_cast<double>(rSec / s * 512);
    const double writeBytes = static_cast<double>(wSec / s * 512);
    const std::vector<std::string> tag{"device=" + device};
    out.push_back(GaugeValue(def::DiskIoRead.Name, readBytes, tag));
    out.push_back(GaugeValue(def::DiskIoWrite.Name, writeBytes, tag));
    out.push_back(GaugeValue(def::DiskIoReadReq.Name, static_cast<double>(rReq / s), tag));
    out.push_back(GaugeValue(def::DiskIoWriteReq.Name, static_cast<double>(wReq / s), tag));
    // Divided by the gap like the rates: the central service's thresholds
    // were set on this figure.
    out.push_back(GaugeValue(def::DiskIoWait.Name, static_cast<double>(await / s), tag));
    out.push_back(GaugeValue(def::DiskIoRrqm.Name, static_cast<double>(rMerge / s), tag));
    out.push_back(GaugeValue(def::DiskIoWrqm.Name, static_cast<double>(wMerge / s), tag));

    // The share of the millisecond gap the device was busy, capped at 100: 400 busy ms over a 1000
    // ms gap give 40.
    const double util = use > ms ? 100.0 : static_cast<double>(use) / static_cast<double>(ms) * 100.0;
    // The exposed request gauges take the raw deltas over the whole gap, while the records above
    // carry per-second figures.
    const std::vector<std::string> label{device};
    ProIoReadRequests.WithLabelValues(label).Set(static_cast<double>(rReq));
    ProIoWriteRequests.WithLabelValues(label).Set(static_cast<double>(wReq));
    ProIoUtil.WithLabelValues(label).Set(util);
    ProIoReadBytes.WithLabelValues(label).Set(readBytes);
    ProIoWriteBytes.WithLabelValues(label).Set(writeBytes);
    out.push_back(GaugeValue(def::DiskIoUtil.Name, util, tag));
  }
  // When no kept device has a full pair and a gap of at least a second, the result is nullopt, not
  // an empty list.
  if (out.empty()) return std::nullopt;
  return out;
}

void DiskHistory::Reset() {
  std::unique_lock lk(dsLock);
  diskStatsMap.clear();
}

DiskHistory& GlobalDiskHistory() {
  // Never deleted, so no destructor runs at exit while a task may still read it.
  static DiskHistory* h = new DiskHistory();  // used by detached tasks until exit
  return *h;
}

uint64_t IODelta(const std::string& device, DiskDeltaFn f) { return GlobalDiskHistory().IODelta(device, f); }

DiskStatsHistory GetDiskStats() { return GlobalDiskHistory().Get(); }

// Reads with an empty root and the kernel release held in agent::cgroup::ReleaseVersion.
Status UpdateDiskStats() { return GlobalDiskHistory().Update("", agent::cgroup::ReleaseVersion); }

CollectorResult IOStatsMetrics() {
  // cfg keeps the configuration alive while lists, a reference into it, is in use.
  auto cfg = agent::config::Config();
  const auto& lists = cfg->collector.diskstats.deviceName;
  return GlobalDiskHistory().Metrics(lists.whitelist.items, lists.blacklist.items);
}

namespace {

// RFC 3339 with nanoseconds (trailing zeros dropped) and the local zone's
// offset, "Z" for UTC.
std::string Rfc3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Splits into seconds and a non-negative fraction. Division truncates toward zero, so a time 1
  // ns before the epoch gives sec 0 and frac -1, which the next step turns into sec -1 and frac
  // 999999999.
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --sec;
  }
  time_t tt = static_cast<time_t>(sec);
  struct tm tm;
  // The wall-clock fields and tm_gmtoff come from the local zone.
  localtime_r(&tt, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  // The offset is in seconds east of UTC: 19800 becomes +05:30 and -18000 becomes -05:00.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char z[32];
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    snprintf(z, sizeof z, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += z;
  }
  return out;
}

void WriteSample(common::json::Writer& w, const DiskStats& d) {
  w.BeginObject();
  w.Key("Major");
  w.Int(d.Major);
  w.Key("Minor");
  w.Int(d.Minor);
  w.Key("Device");
  w.String(d.Device);
  // Counters are written unsigned, in this fixed order, after the signed Major and Minor.
  const std::pair<const char*, uint64_t> counters[] = {{"ReadRequests", d.ReadRequests},
                                                       {"ReadMerged", d.ReadMerged},
                                                       {"ReadSectors", d.ReadSectors},
                                                       {"MsecRead", d.MsecRead},
                                                       {"WriteRequests", d.WriteRequests},
                                                       {"WriteMerged", d.WriteMerged},
                                                       {"WriteSectors", d.WriteSectors},
                                                       {"MsecWrite", d.MsecWrite},
                                                       {"IosInProgress", d.IosInProgress},
                                                       {"MsecTotal", d.MsecTotal},
                                                       {"MsecWeightedTotal", d.MsecWeightedTotal}};
  for (const auto& [k, v] : counters) {
    w.Key(k);
    w.Uint(v);
  }
  w.Key("TS");
  w.String(Rfc3339Nano(d.TS));
  w.EndObject();
}

}  // namespace

std::string DiskStatsSampleJson(const DiskStats& d) {
  std::string out;
  common::json::Writer w(out);
  WriteSample(w, d);
  return out;
}

// Devices come out in the map's name order; each array holds the newest sample, then the previous
// one.
std::string DiskStatsJson(const DiskStatsHistory& h) {
  std::string out;
  common::json::Writer w(out);
  w.BeginObject();
  for (const auto& [device, pair] : h) {
    w.Key(device);
    w.BeginArray();
    for (const auto& s : pair) {
      if (s)
        WriteSample(w, *s);
      else
        w.Null();
    }
    w.EndArray();
  }
  w.EndObject();
  return out;
}

}  // namespace agent::funcs
