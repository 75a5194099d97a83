#pragma once
// Periodic and delayed jobs on shared threads. The thread that leads sleeps
// until the earliest job is due and runs it itself; a spare thread waits on
// a kernel timer that is armed only while nobody leads, so a short job costs
// one wake-up and no hand-over, and waiting costs no thread per job. A job
// that blocks for long (a queue put, a plugin run, a call up to its deadline)
// keeps its thread while the spare takes the lead and another spare is made:
// no job waits for another more than a few milliseconds, and at most one
// thread per job is ever needed, since a job never runs twice at once.
// Threads beyond the leader and the spare end after a few idle seconds; with
// no job at all none is kept.
//
//   auto& s = basekit::common::SharedScheduler();
//   // On start + first + k*period while the runs start on time. A run
//   // that starts late (a stall, a run before it that took longer than a
//   // period) comes at once, and the next one a whole period after it, on
//   // boundaries counted from there: never a burst, never two runs within
//   // one period.
//   s.Every("batch timer", period, period, [] { Tick(); });
//   // first, then each time the delay the run returns, counted from its end;
//   // std::nullopt ends the job.
//   s.Repeat("LogTicker", 0s, [] { Log(); return Scheduler::Next(1s); });
//   s.After("ReinitLocalIp", 600s, [] { ... });  // once
//   // Like Repeat, and also at once when fd becomes readable: a reader of a
//   // descriptor that needs no thread of its own (the spare watches it).
//   s.WhenReadable("follow", fd, 0s, [] { Drain(); return Scheduler::Next(1s); });
//
// A job that throws is logged with its name and stays scheduled (a Repeat
// job then runs again after the delay it last asked for, at least 1 second).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace basekit::common {

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;
  using TimePoint = Clock::time_point;
  using JobId = uint64_t;
  // The delay before the next run of a Repeat job; nullopt ends the job.
  using Next = std::optional<Duration>;

  struct Options {
    // Thread name: "<name>-work" (at most 15 bytes).
    std::string name = "sched";
    // A worker that has had no job for this long ends.
    std::chrono::milliseconds idle{5000};
    // The clock. A test that injects one calls Wake after moving it; the
    // timer otherwise sleeps on the real clock for the difference.
    std::function<TimePoint()> now;
    // Where a job's exception is reported; the ERROR log when empty.
    std::function<void(const std::string&)> report;
  };

  Scheduler();
  explicit Scheduler(Options opts);
  // Cancels every job and waits for the runs in progress. Never call it from a job.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs fn at now + first and then on every period boundary after it; a
  // run that starts more than a little late (50 ms, or a quarter of the
  // period when that is less) is followed by the next one a whole period
  // after its start. A period below one tick of the clock is 60 seconds;
  // periods and delays are taken at most as kMaxPeriod, and a negative first
  // as 0.
  JobId Every(std::string name, Duration period, Duration first, std::function<void()> fn);
  // Runs fn at now + first, then each time the returned delay after the run
  // ended, until it returns nullopt.
  JobId Repeat(std::string name, Duration first, std::function<Next()> fn);
  // Runs fn once, at now + delay.
  JobId After(std::string name, Duration delay, std::function<void()> fn);
  // As Repeat, and a run also comes as soon as fd is readable while the job
  // waits: fd is watched by the spare thread, no thread waits for it alone.
  // The job must take what makes fd readable (or return a delay), or it runs
  // again at once. fd must stay open until the job ended (CancelAndWait).
  // Without a spare (no thread can be made) the job still runs at its delays.
  JobId WhenReadable(std::string name, int fd, Duration first, std::function<Next()> fn);

  // The job runs no more; a run in progress finishes. False when the job is
  // unknown or has already ended.
  bool Cancel(JobId id);
  // Cancel, then wait until no run of the job is in progress (at once when
  // called from that run itself).
  void CancelAndWait(JobId id);

  // Cancels every job and waits up to timeout for the runs in progress to
  // finish; false when some still run then. Never call it from a job.
  bool CancelAllAndWait(std::chrono::milliseconds timeout);

  // Looks at the clock again (tests that move an injected clock).
  void Wake();
  // Waits until nothing is due at the clock's current time and no run is in
  // progress; false when that did not happen within the time (tests).
  bool WaitIdle(std::chrono::milliseconds timeout);
  // When the earliest waiting job is due, on the scheduler's clock; nullopt
  // when none waits (tests that move an injected clock from run to run).
  std::optional<TimePoint> NextDue() const;

  size_t Jobs() const;  // jobs not ended
  int Workers() const;  // threads alive
  int Running() const;  // runs in progress

  struct Job;
  struct Worker;

 private:
  enum class Role { kLead, kSpare, kIdle };
  struct Ready {
    std::shared_ptr<Job> job;
    TimePoint since;  // real clock: when it fell due
  };
  TimePoint Now() const;
  // The real-clock point of a time of the scheduler's clock.
  TimePoint Real(TimePoint t) const;
  JobId Add(std::shared_ptr<Job> job, Duration first);
  void ThreadLoop(Worker* w);
  // Everything below with mu_ held.
  void MoveDue(TimePoint now);  // due jobs from queue_ to ready_
  // Keeps the promise that a due job gets a thread: while nobody leads, the
  // spare is woken kGrace after the first job falls due.
  void Rescue();
  void Arm(TimePoint realAt);  // the rescue timer; TimePoint::max() disarms
  bool EnsureSpare();
  void WakeSpare();  // the spare looks at the descriptors to watch again
  // Due now: a job whose descriptor became readable while it waited.
  void Readable(JobId id);
  bool StartThread(Role role);
  // Runs one job outside the lock; the next delay of a Repeat job.
  Next RunJob(Job& job);
  // After a run: schedules the job again or forgets it.
  void Finish(const std::shared_ptr<Job>& job, Next next);
  void Enqueue(const std::shared_ptr<Job>& job);
  // Ends a job: out of jobs_, queue_ and ready_; nullptr when unknown.
  std::shared_ptr<Job> Forget(JobId id);

  Options opts_;
  mutable std::mutex mu_;           // guards everything below
  std::condition_variable leadCv_;  // the leader's wait for the next due job
  std::condition_variable doneCv_;  // a run or a thread ended
  std::map<JobId, std::shared_ptr<Job>> jobs_;
  std::set<std::pair<TimePoint, JobId>> queue_;  // jobs waiting for their time
  std::vector<Ready> ready_;                     // due, waiting for a thread, in order
  std::vector<Worker*> idle_;                    // threads with no role, the most recent last
  // The thread that leads sleeps until the next job is due and then runs it
  // itself; while it runs nobody leads, and the spare, blocked on the rescue
  // timer, takes the lead if a job has waited kGrace. So a short job costs
  // one wake-up, and a long one never holds up the others.
  bool hasLeader_ = false;
  TimePoint leadUntil_ = TimePoint::min();  // until when the leader sleeps
  bool hasSpare_ = false;
  int rescueFd_ = -1;                      // timerfd the spare waits on
  int stopFd_ = -1;                        // eventfd that ends the spare's wait
  int wakeFd_ = -1;                        // eventfd: the descriptors to watch changed
  int watchers_ = 0;                       // WhenReadable jobs not ended
  TimePoint rescueAt_ = TimePoint::max();  // real clock; max: not armed
  JobId nextId_ = 1;
  int threads_ = 0;
  int busy_ = 0;     // threads inside a run
  int running_ = 0;  // jobs handed out (ready or in a run)
  bool stopping_ = false;
  bool startFailed_ = false;  // a thread could not be made; logged once until one can
};

// The process-wide scheduler of the agent's periodic tasks; never destroyed.
// A process that ends through exit() cancels its jobs first and gives the
// runs in progress a few seconds, so that none runs on into the statics that
// exit() destroys afterwards: those made before the first call, which are
// namespace-scope ones (the agent itself ends with _exit; its tests return
// from main). A function-local static first made later is destroyed before.
Scheduler& SharedScheduler();
// s, or the shared scheduler when s is nullptr (tasks that tests start on a
// scheduler of their own).
inline Scheduler& SchedulerOrShared(Scheduler* s) { return s ? *s : SharedScheduler(); }

}  // namespace basekit::common
