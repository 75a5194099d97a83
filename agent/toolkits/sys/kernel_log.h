#pragma once
// The kernel-log watcher: follows the system log, picks out the kernel lines,
// matches their messages against the keyword rules and remembers the matches
// for the KernelLog collector. A position file "kernel.record" in the log
// directory holds the second of the last kernel line handled, so a restarted
// agent does not report older lines again.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "basekit/common/scheduler.h"
#include "basekit/common/status.h"
#include "common/file/follower.h"

namespace agent::sys {

// One parsed kernel line of the system log.
struct klogInfo {
  int64_t timeStamp = 0;  // Unix seconds
  std::string facility;   // always "kernel"
  std::string message;
};

// The matches remembered between two collector runs. Every match of a rule
// is kept as one more count under the rule's name (names in first-arrival
// order): the collector reports one record per match, and a host whose
// matches are never collected does not grow without bound.
class kernelLogAlarm {
 public:
  void appendData(const std::string& name);

  std::shared_mutex mu;  // guards Items
  std::vector<std::pair<std::string, uint64_t>> Items;
};

// The one kernelLogAlarm of the process, empty at start.
extern kernelLogAlarm& KernelLogCollector;

// A system-log line in the traditional layout (month, day, clock, host,
// facility with a colon, message) when its facility is "kernel"; nothing
// for any other line. year is the calendar year given to the line's time.
std::optional<klogInfo> analysisKlogString(std::string_view line);
std::optional<klogInfo> analysisKlogString(std::string_view line, int year);

// "Mar", "5" or " 5", "12:34:56" read as local time of the host's zone in the
// current (or the given) calendar year; Unix seconds.
basekit::common::Result<int64_t> formatTime(std::string_view month, std::string_view day,
                                            std::string_view clock);
basekit::common::Result<int64_t> formatTime(std::string_view month, std::string_view day,
                                            std::string_view clock, int year);

// The first keyword rule, in list order, whose expression matches anywhere
// in the message: (true, its Name); (false, "") when none does. A rule that
// does not compile, or whose search gives up (match limits), never matches.
std::pair<bool, std::string> errorKeywordMatch(std::string_view message);

// mode 0 reads the position file, mode 1 writes value to it (and gives it
// back); any other mode fails with "bad option".
basekit::common::Result<int64_t> readOrWriteData(int64_t value, int mode, const std::string& path);
// Writes text at the start of the file (created when missing) and cuts the
// file after it.
basekit::common::Status writeDateToFile(const std::string& path, const std::string& text);

struct KernelLogWatchOptions {
  std::string messagesPath = "/var/log/messages";
  std::chrono::milliseconds readyPoll{3000};  // how often the keyword flag is looked at
  common::file::FollowOptions follow;
};

// The watcher behind CollectKernelLog, stoppable so that it can be driven
// against temporary files.
class KernelLogWatcher {
 public:
  explicit KernelLogWatcher(std::string logdir, KernelLogWatchOptions opts = {});
  // Stops it (see Stop).
  ~KernelLogWatcher();
  // Waits for the first keyword list, then handles the followed lines. Returns
  // after Stop(), when the follower's stream ends, or when the follower
  // cannot be started (its error printed on standard output).
  void Run();
  // Starts following now (the keyword list is expected to be there) as a
  // job of s woken by the follower's descriptor: no thread waits for the
  // log. False when the follower cannot be started (its error printed on
  // standard output) or after Stop().
  bool Schedule(basekit::common::Scheduler& s);
  // Ends Run, or the job, waiting until its run in progress is over. Never
  // call it from that job.
  void Stop();
  // Lines the follower delivered and that were handled (or skipped) so far.
  int64_t LinesSeen() const { return linesSeen_.load(); }
  int64_t ResumeTime() const { return resume_.load(); }

 private:
  // The follower, the position file read; false when it cannot start.
  std::unique_ptr<common::file::Follower> Open();
  void Handle(const std::string& line);
  // The job's run: the lines there are now, a bounded number of them; when
  // to look again, nullopt once the stream ended.
  basekit::common::Scheduler::Next Turn();

  std::string logdir_;
  std::string record_;  // the position file
  KernelLogWatchOptions opts_;
  std::mutex mu_;  // guards follower_, stopped_, sched_ and job_ for Stop
  std::condition_variable cv_;
  bool stopped_ = false;
  common::file::Follower* follower_ = nullptr;
  std::unique_ptr<common::file::Follower> scheduled_;  // the job's follower
  basekit::common::Scheduler* sched_ = nullptr;
  basekit::common::Scheduler::JobId job_ = 0;
  std::atomic<int64_t> linesSeen_{0};
  std::atomic<int64_t> resume_{0};
};

// Starts the watcher of the agent once the keyword list is there, with
// log.logdir, on "/var/log/messages", as a job of the shared scheduler: it has
// no thread of its own, and the rotated files it lets go are closed by jobs
// of the same scheduler. Returns at once; false when the follower cannot be
// started. The watcher lives until the process ends (the scheduler's jobs are
// cancelled then).
bool CollectKernelLog(const std::string& logdir);

}  // namespace agent::sys
