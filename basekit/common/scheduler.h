#pragma once
// Periodic and delayed jobs on shared threads. One timer thread sleeps until
// the earliest job is due and hands it to a worker; workers are made on
// demand and end after a few idle seconds, so waiting costs no thread. A job
// that blocks for long (a queue put, a plugin run, a call up to its deadline)
// holds one worker while another is made for whatever falls due meanwhile:
// no job waits for another, and at most one worker per job is ever needed,
// since a job never runs twice at once.
//
//   auto& s = basekit::common::SharedScheduler();
//   // On start + first + k*period, like a ticker: a run that is late by
//   // several periods is followed by one run at once, then by the next
//   // boundary, never by a burst.
//   s.Every("batch timer", period, period, [] { Tick(); });
//   // first, then each time the delay the run returns, counted from its end;
//   // std::nullopt ends the job.
//   s.Repeat("LogTicker", 0s, [] { Log(); return Scheduler::Next(1s); });
//   s.After("ReinitLocalIp", 600s, [] { ... });  // once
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
#include <thread>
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
    // Thread names: "<name>-timer" and "<name>-work" (at most 15 bytes).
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

  // Runs fn at now + first and then on every period boundary after it. A
  // period below one tick of the clock is 60 seconds; periods and delays are
  // taken at most as kMaxPeriod, and a negative first as 0.
  JobId Every(std::string name, Duration period, Duration first, std::function<void()> fn);
  // Runs fn at now + first, then each time the returned delay after the run
  // ended, until it returns nullopt.
  JobId Repeat(std::string name, Duration first, std::function<Next()> fn);
  // Runs fn once, at now + delay.
  JobId After(std::string name, Duration delay, std::function<void()> fn);

  // The job runs no more; a run in progress finishes. False when the job is
  // unknown or has already ended.
  bool Cancel(JobId id);
  // Cancel, then wait until no run of the job is in progress (at once when
  // called from that run itself).
  void CancelAndWait(JobId id);

  // Looks at the clock again (tests that move an injected clock).
  void Wake();
  // Waits until nothing is due at the clock's current time and no run is in
  // progress; false when that did not happen within the time (tests).
  bool WaitIdle(std::chrono::milliseconds timeout);

  size_t Jobs() const;  // jobs not ended
  int Workers() const;  // worker threads alive
  int Running() const;  // runs in progress

  struct Job;
  struct Worker;

 private:
  TimePoint Now() const;
  JobId Add(std::shared_ptr<Job> job, Duration first);
  void TimerLoop();
  void WorkerLoop(Worker* w);
  // Hands a due job to an idle worker; false when none is idle. mu_ held.
  bool Dispatch(const std::shared_ptr<Job>& job);
  bool StartWorker(const std::shared_ptr<Job>& job);  // mu_ held
  // Runs one job outside the lock; the next delay of a Repeat job.
  Next RunJob(Job& job);
  // After a run: schedules the job again or forgets it. mu_ held.
  void Finish(const std::shared_ptr<Job>& job, Next next);
  void Enqueue(const std::shared_ptr<Job>& job);  // mu_ held
  // Ends a job: out of jobs_, queue_ and ready_; nullptr when unknown. mu_ held.
  std::shared_ptr<Job> Forget(JobId id);

  Options opts_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable timerCv_;
  std::condition_variable doneCv_;  // a run or a worker ended
  std::map<JobId, std::shared_ptr<Job>> jobs_;
  std::set<std::pair<TimePoint, JobId>> queue_;  // jobs waiting for their time
  std::vector<Worker*> idle_;                    // the most recently idle last
  // Due jobs that found no idle worker: the next worker to finish takes the
  // first; by its deadline the timer makes a worker for it.
  struct Ready {
    std::shared_ptr<Job> job;
    TimePoint deadline;  // on the real clock
  };
  std::vector<Ready> ready_;
  JobId nextId_ = 1;
  int workers_ = 0;
  int running_ = 0;
  bool stopping_ = false;
  // Until when the timer sleeps; the earliest point while it is awake (it
  // looks at the queue before it sleeps again).
  TimePoint timerUntil_ = TimePoint::min();
  bool startFailed_ = false;  // a worker could not be made; logged once until one can
  std::thread timer_;
};

// The process-wide scheduler of the agent's periodic tasks; never destroyed.
Scheduler& SharedScheduler();

}  // namespace basekit::common
