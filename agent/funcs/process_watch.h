#pragma once
// Watched processes: the per-pid CPU map shared with the self monitor, its
// refresher, and the collector that reports each watched name with a small
// per-name history (a name that keeps producing new pids is reported under
// pid -1 until its pid set is stable again).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/funcs/expiring_cache.h"
#include "agent/funcs/mappers.h"
#include "agent/toolkits/sys/procstat.h"
#include "basekit/common/status.h"

namespace agent::funcs {

// ---- per-pid CPU map -------------------------------------------------------

// pid -> last measured CPU share (percent of one processor). Entries are
// overwritten by later measurements and never removed.
extern std::shared_mutex GProcessCPUMapLocker;  // guards GProcessCPUMap
extern std::map<int32_t, double> GProcessCPUMap;

void addProcessStat(int32_t pid, double cpu);
basekit::common::Result<double> getProcessStat(int32_t pid);

// The CPU share of pid over the measuring window (1 second); 0 after any
// failure, which it logs.
double GetPIDCPUPercent(int32_t pid);
// Resident memory of the process in MiB, truncated.
basekit::common::Result<int32_t> GetMemUsage(const agent::sys::ProcessReader& process);

// ---- matching ----------------------------------------------------------------

// The processes whose name or any argument contains name, each once, in list
// order. A process that has ended since the list was taken is passed over;
// one that still exists but cannot be read fails the whole name.
basekit::common::Result<std::vector<agent::sys::ProcessReader>> getInfoByProcName(
    const std::string& name, const std::vector<agent::sys::ProcessReader>& processes);
// The lines of output that contain name.
std::vector<std::string> getProcessBytes(const std::string& output, const std::string& name);

// ---- per-name history ----------------------------------------------------------

struct ProcHistoryWithName {
  std::string Name;
  std::string Tag;
  // pids seen for this name; each lives an hour from its last sighting
  std::shared_ptr<ExpiringCache<int32_t, bool>> ThreadsMap;
  int64_t sleepTime = 0;  // Unix seconds the sleep state was last entered or renewed
  int newThreadNum = 0;   // new pids counted while awake, since the last recovery
  bool status = true;     // awake
  bool newCreate = true;  // first run: pids are learnt, not counted
};
using ProcHistoryPtr = std::shared_ptr<ProcHistoryWithName>;

// The stored history of name (renewing the sleep state when due) or a new,
// unstored one.
ProcHistoryPtr getProcRecordByName(const std::string& name);
void setProcRecord(ProcHistoryWithName& record, int& stable, int32_t pid);
bool isRecoveryProcState(ProcHistoryWithName& record, int stable, int total);

// ---- collector and refresher -----------------------------------------------------

CollectorResult ProcessMetricsSafe();
basekit::common::Status UpdateCommonProcessStat();

// ---- test seams ------------------------------------------------------------------

// Where the process readings come from and what time it is. The defaults
// read the host with the wall clock and a real 1-second CPU window.
struct ProcWatchEnv {
  std::string root;                  // process-reader root; empty: the host
  std::function<int64_t()> unixNow;  // Unix seconds
  agent::sys::CpuWindow window;      // the CPU measuring window
};
void SetProcWatchEnvForTest(ProcWatchEnv env);
// Back to the defaults, with the CPU map and every history forgotten.
void ResetProcWatchForTest();
// Unix seconds as the watched-process module sees them.
int64_t ProcWatchNow();

}  // namespace agent::funcs
