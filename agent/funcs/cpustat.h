#pragma once
// Processor counters of /proc/stat, a two-sample history refreshed every
// second, the per-processor percentages over it, and the CPU collector.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "agent/funcs/mappers.h"
#include "basekit/common/status.h"

namespace agent::funcs {

// The counters of one "cpu" line, in clock ticks.
struct CpuUsage {
  uint64_t User = 0, Nice = 0, System = 0, Idle = 0, Iowait = 0, Irq = 0, SoftIrq = 0, Steal = 0, Guest = 0;
  uint64_t Total = 0;  // every number of the line that parses, guest_nice included
  std::string String() const;
  bool operator==(const CpuUsage&) const = default;
};

// One sample of /proc/stat.
struct ProcStat {
  std::map<std::string, CpuUsage> Cpus;  // "cpu", "cpu0", "cpu1", ...
  uint64_t Ctxt = 0, Processes = 0, ProcsRunning = 0, ProcsBlocked = 0;
  std::string String() const;
};

// Parses the text of /proc/stat.
ProcStat ParseProcStat(std::string_view text);
// Reads root + "/proc/stat" ("/" when root is empty).
basekit::common::Result<ProcStat> CurrentProcStat(const std::string& root = "");

// Newest first; either may be absent.
using ProcStats = std::array<std::optional<ProcStat>, 2>;

// The ten percentages of one processor over the last two samples.
struct CpuPercents {
  double usage, idle, iowait, irq, softirq, user, nice, system, steal, guest;
  bool AllFinite() const;
};

// The two-sample history. The process has one (used by the refresher, the
// collector and the cache route); tests make their own.
class CpuHistory {
 public:
  // Reads a sample from root and pushes it; on a read error the history is
  // unchanged and the error is returned.
  basekit::common::Status Update(const std::string& root = "");
  // Pushes a sample. A processor whose Total did not move keeps the pair of
  // its last moving interval, so its percentages stay those of that interval.
  void Push(ProcStat sample);
  bool Prepared() const;
  // Copies taken under the lock: later updates never change them.
  ProcStats Get() const;
  // The percentages of cpu, or nothing when the processor is missing from
  // one of the two samples (brought on or off line between them) or when
  // there is no second sample.
  std::optional<CpuPercents> Percents(const std::string& cpu) const;
  // The cpu names of the newest sample.
  std::vector<std::string> CpuNames() const;
  uint64_t NewestTotal(const std::string& cpu) const;
  void Reset();

 private:
  mutable std::shared_mutex psLock;
  ProcStats procStatHistory;
};

CpuHistory& GlobalCpuHistory();

// The process-wide history's operations.
basekit::common::Status UpdateCpuStat();
bool CpuPrepared();
ProcStats GetProcStats();

// The CPU collector over a history: empty until two samples exist; ten
// records per processor with finite percentages (tag cpu=<name>) and the four
// softirq counts; sets the CPU gauges.
MetricList CpuMetricsOf(const CpuHistory& history);

// JSON form of a sample and of the history ([newest, previous], null for an
// absent one).
std::string ProcStatJson(const ProcStat& ps);
std::string ProcStatsJson(const ProcStats& stats);

}  // namespace agent::funcs
