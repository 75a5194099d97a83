#pragma once
// The collection tasks (one per collector group) and the history task that
// keeps the collectors' two-sample histories fresh.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/funcs/mappers.h"
#include "basekit/common/scheduler.h"

namespace agent::cron {

// Built-in statistics, read by the statistics route.
extern std::atomic<int64_t> BuiltInProcesNum;       // records returned by all collectors since start
extern std::atomic<int64_t> BuiltInCurrentLatency;  // ms of the latest tick's collector calls
extern std::atomic<int64_t> BuiltInMaxLatency;      // largest BuiltInCurrentLatency so far
extern std::atomic<int64_t> LastUploadTime;         // Unix s of the last non-empty tick queued; 0 before

// Main task, once everything else is started: waits 1 second, then starts one
// collection task per group of funcs::Mappers (none when transfer.enabled is
// false) and returns.
void Collect();

// Starts the history task and returns at once: the CPU and disk refresh every
// second, the interface, agent-process and watched-process refreshers, each a
// job of the shared scheduler that runs for the life of the process, and the
// kernel-log watcher, which waits on the scheduler for the first keyword list
// and then follows the system log on a thread of its own.
void InitDataHistory();

// Where the records of a tick go: the metric queue in the agent.
using Sink = std::function<void(funcs::MetricValue)>;

// Starts the collection task of one group on the scheduler (the shared one
// when nullptr) and returns: after a random offset below the period and one
// whole period, the group ticks once every period, at most one tick pending
// while a tick is still being handled; a tick that comes late (the process
// was stopped, a tick before it took longer than the period) is followed by
// the next one a whole period later. sink: the metric queue when empty.
basekit::common::Scheduler::JobId collect(int64_t sec, std::vector<funcs::Collector> fns, Sink sink = nullptr,
                                          basekit::common::Scheduler* scheduler = nullptr);

// One tick of a group: calls the collectors in order, counts and stamps the
// records (Endpoint ip, Timestamp the tick's second, Frequency sec) and hands
// them to sink. Returns the number of records.
int64_t RunTick(const std::vector<funcs::Collector>& fns, int64_t sec,
                std::chrono::system_clock::time_point tick, const Sink& sink);

// Stores the milliseconds since startTimeNs (ns since the epoch) as the current
// latency and raises the maximum when it is larger.
void updateBuildInLatency(int64_t startTimeNs);

// The last field of the collector's qualified name split at runs of the
// characters of seps; with no separators the whole name; "" when no field.
std::string GetFunctionName(const funcs::Collector& fn, std::string_view seps);

// The period of a collection task whose group interval is sec: 60 seconds
// when below 1, and never beyond basekit::common::kMaxPeriod, so that a huge
// interval means "very long" instead of wrapping the ticker.
std::chrono::seconds CollectPeriod(int64_t sec);
// The pause of a refresher after a turn that asked for secs: at least 1
// second, at most basekit::common::kMaxPeriod.
std::chrono::seconds RefreshPause(int64_t secs);

// One turn of each refresher: refreshes, writes the default back into the
// configuration record when the key is below 1, and returns the seconds to
// sleep (never below 1).
int64_t ifaceRefreshTurn();
int64_t agentRefreshTurn();
int64_t watchedRefreshTurn();

}  // namespace agent::cron
