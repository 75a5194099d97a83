#include "basekit/common/scheduler.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "basekit/common/duration.h"
#include "basekit/common/ticker.h"
#include "basekit/log/log.h"

namespace basekit::common {

struct Scheduler::Job {
  JobId id = 0;
  std::string name;
  bool every = false;  // Every (fixed boundaries) or Repeat (delay after each run)
  Duration period{};
  std::function<void()> tick;  // Every
  std::function<Next()> turn;  // Repeat
  TimePoint due{};             // the next run while queued
  Duration lastDelay{};        // Repeat: what it asked for last
  bool running = false;        // handed to a worker (or waiting in ready_)
  bool ended = false;          // cancelled or finished for good
};

struct Scheduler::Worker {
  std::condition_variable cv;
  std::shared_ptr<Job> job;  // set by Dispatch, taken by the worker
};

namespace {

constexpr Scheduler::Duration kMax = std::chrono::duration_cast<Scheduler::Duration>(kMaxPeriod);
// The timer never sleeps longer than this in one wait, whatever is due.
constexpr auto kLongestWait = std::chrono::hours(1);
// A due job that finds every worker busy waits this long for one to finish
// before a worker of its own is made: short jobs that fall due together
// then share one thread, and a job behind a long one is late by this much.
constexpr auto kGrace = std::chrono::milliseconds(20);
// Jobs due within this of the earliest one are handed out with it.
constexpr auto kCoalesce = std::chrono::milliseconds(10);
// How soon the timer tries again when no worker thread could be made.
constexpr auto kRetryStart = std::chrono::seconds(1);

thread_local Scheduler::JobId t_current = 0;  // the job this worker thread runs

Scheduler::Duration Bounded(Scheduler::Duration d) {
  return d < Scheduler::Duration::zero() ? Scheduler::Duration::zero() : std::min(d, kMax);
}

// t + d without passing the latest point the clock holds.
Scheduler::TimePoint Plus(Scheduler::TimePoint t, Scheduler::Duration d) {
  if (t.time_since_epoch() > Scheduler::Duration::max() - d) return Scheduler::TimePoint::max();
  return t + d;
}

void NameThread(const std::string& base, const char* suffix) {
  std::string n = base + suffix;
  if (n.size() > 15) n.resize(15);
  ::pthread_setname_np(::pthread_self(), n.c_str());
}

}  // namespace

Scheduler::Scheduler() : Scheduler(Options{}) {}

Scheduler::Scheduler(Options opts) : opts_(std::move(opts)) {
  if (!opts_.report) opts_.report = [](const std::string& line) { basekit::log::ERROR(line); };
  timer_ = std::thread([this] { TimerLoop(); });
}

Scheduler::~Scheduler() {
  // What the jobs hold goes after the lock is released: a job's state may
  // call back into the scheduler when it is destroyed.
  std::map<JobId, std::shared_ptr<Job>> jobs;
  std::vector<Ready> ready;
  {
    std::unique_lock<std::mutex> lk(mu_);
    stopping_ = true;
    for (auto& [id, job] : jobs_) job->ended = true;
    jobs.swap(jobs_);
    ready.swap(ready_);
    running_ -= static_cast<int>(ready.size());
    queue_.clear();
    for (Worker* w : idle_) w->cv.notify_one();
    timerCv_.notify_all();
    doneCv_.wait(lk, [&] { return workers_ == 0; });
  }
  if (timer_.joinable()) timer_.join();
}

Scheduler::TimePoint Scheduler::Now() const { return opts_.now ? opts_.now() : Clock::now(); }

Scheduler::JobId Scheduler::Every(std::string name, Duration period, Duration first,
                                  std::function<void()> fn) {
  auto job = std::make_shared<Job>();
  job->name = std::move(name);
  job->every = true;
  job->period = period <= Duration::zero() ? Duration(std::chrono::seconds(60)) : std::min(period, kMax);
  job->tick = std::move(fn);
  return Add(std::move(job), first);
}

Scheduler::JobId Scheduler::Repeat(std::string name, Duration first, std::function<Next()> fn) {
  auto job = std::make_shared<Job>();
  job->name = std::move(name);
  job->turn = std::move(fn);
  job->lastDelay = Bounded(first);
  return Add(std::move(job), first);
}

Scheduler::JobId Scheduler::After(std::string name, Duration delay, std::function<void()> fn) {
  return Repeat(std::move(name), delay, [fn = std::move(fn)]() -> Next {
    fn();
    return std::nullopt;
  });
}

Scheduler::JobId Scheduler::Add(std::shared_ptr<Job> job, Duration first) {
  std::lock_guard<std::mutex> lk(mu_);
  job->id = nextId_++;
  job->due = Plus(Now(), Bounded(first));
  if (stopping_) return job->id;  // never runs
  jobs_[job->id] = job;
  Enqueue(job);
  return job->id;
}

void Scheduler::Enqueue(const std::shared_ptr<Job>& job) {
  queue_.emplace(job->due, job->id);
  // The timer is woken only when it would otherwise sleep past this job.
  if (job->due < timerUntil_) timerCv_.notify_one();
}

std::shared_ptr<Scheduler::Job> Scheduler::Forget(JobId id) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return nullptr;
  std::shared_ptr<Job> job = it->second;
  jobs_.erase(it);
  job->ended = true;
  if (auto r = std::find_if(ready_.begin(), ready_.end(), [&](const Ready& x) { return x.job == job; });
      r != ready_.end()) {
    ready_.erase(r);
    job->running = false;
    --running_;
  } else if (!job->running) {
    queue_.erase({job->due, job->id});
  }
  doneCv_.notify_all();
  return job;
}

bool Scheduler::Cancel(JobId id) {
  std::shared_ptr<Job> job;  // released after the lock
  std::lock_guard<std::mutex> lk(mu_);
  job = Forget(id);
  return job != nullptr;
}

void Scheduler::CancelAndWait(JobId id) {
  std::shared_ptr<Job> job;  // released after the lock
  std::unique_lock<std::mutex> lk(mu_);
  job = Forget(id);
  if (!job || t_current == id) return;
  doneCv_.wait(lk, [&] { return !job->running; });
}

void Scheduler::Wake() {
  std::lock_guard<std::mutex> lk(mu_);
  timerCv_.notify_all();
}

bool Scheduler::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const bool due = !queue_.empty() && queue_.begin()->first <= Now();
    if (!due && running_ == 0 && ready_.empty()) return true;
    if (due) timerCv_.notify_all();
    // A run that ends notifies; an injected clock is looked at again now and then.
    if (doneCv_.wait_until(lk, std::min(deadline, Clock::now() + std::chrono::milliseconds(10))) ==
            std::cv_status::timeout &&
        Clock::now() >= deadline)
      return false;
  }
}

size_t Scheduler::Jobs() const {
  std::lock_guard<std::mutex> lk(mu_);
  return jobs_.size();
}

int Scheduler::Workers() const {
  std::lock_guard<std::mutex> lk(mu_);
  return workers_;
}

int Scheduler::Running() const {
  std::lock_guard<std::mutex> lk(mu_);
  return running_;
}

void Scheduler::TimerLoop() {
  NameThread(opts_.name, "-timer");
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    const TimePoint now = Now();
    while (!queue_.empty() && queue_.begin()->first <= now) {
      const auto [due, id] = *queue_.begin();
      queue_.erase(queue_.begin());
      auto it = jobs_.find(id);
      if (it == jobs_.end()) continue;
      std::shared_ptr<Job> job = it->second;
      // The tick taken now: the next one is the first boundary after now,
      // so a late run is followed by one more at once at most.
      if (job->every) job->due = Ticker::NextDue(due, now, job->period);
      job->running = true;
      ++running_;
      if (Dispatch(job)) continue;
      // With no worker at all there is none to wait for.
      if (workers_ == 0 && StartWorker(job)) continue;
      ready_.push_back(Ready{job, Clock::now() + kGrace});
    }
    // The first job that no worker took in time gets a worker of its own;
    // the others wait once more, for that one too.
    const TimePoint real = Clock::now();
    TimePoint retry = TimePoint::max();
    bool started = false;
    for (auto it = ready_.begin(); it != ready_.end();) {
      if (it->deadline <= real) {
        if (!started && StartWorker(it->job)) {
          started = true;
          it = ready_.erase(it);
          continue;
        }
        it->deadline = real + (started ? Duration(kGrace) : Duration(kRetryStart));
      }
      retry = std::min(retry, it->deadline);
      ++it;
    }
    Duration wait = kLongestWait;
    if (!queue_.empty()) {
      // Jobs due a moment apart are handed out in one wake-up, the first of
      // them late by kCoalesce at most.
      const TimePoint first = queue_.begin()->first;
      TimePoint until = first;
      for (auto it = queue_.begin(); it != queue_.end() && it->first - first <= kCoalesce; ++it)
        until = it->first;
      wait = std::min<Duration>(wait, until - now);
    }
    if (retry != TimePoint::max()) wait = std::min<Duration>(wait, retry - real);
    timerUntil_ = Plus(now, wait);
    timerCv_.wait_for(lk, wait);
    timerUntil_ = TimePoint::min();
  }
}

bool Scheduler::Dispatch(const std::shared_ptr<Job>& job) {
  if (idle_.empty()) return false;
  // The most recently idle worker: the others stay idle long enough to end.
  Worker* w = idle_.back();
  idle_.pop_back();
  w->job = job;
  w->cv.notify_one();
  return true;
}

bool Scheduler::StartWorker(const std::shared_ptr<Job>& job) {
  auto* w = new Worker;
  w->job = job;
  try {
    std::thread([this, w] { WorkerLoop(w); }).detach();
  } catch (const std::system_error& e) {
    delete w;
    if (!startFailed_) {
      startFailed_ = true;
      opts_.report("[scheduler] cannot start a worker: " + std::string(e.what()));
    }
    return false;
  }
  startFailed_ = false;
  ++workers_;
  return true;
}

Scheduler::Next Scheduler::RunJob(Job& job) {
  t_current = job.id;
  std::string error;
  Next next;
  try {
    if (job.every) {
      job.tick();
    } else {
      next = job.turn();
      if (next) job.lastDelay = Bounded(*next);
    }
    t_current = 0;
    return next;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown exception";
  }
  t_current = 0;
  opts_.report("[scheduler] job " + job.name + " ended by an exception: " + error);
  // The schedule goes on; a Repeat job never runs again without a pause.
  return std::max<Duration>(job.lastDelay, std::chrono::seconds(1));
}

void Scheduler::Finish(const std::shared_ptr<Job>& job, Next next) {
  job->running = false;
  --running_;
  if (!job->ended) {
    if (!job->every && !next) {
      job->ended = true;
      jobs_.erase(job->id);
    } else {
      if (!job->every) job->due = Plus(Now(), Bounded(*next));
      Enqueue(job);
    }
  }
  doneCv_.notify_all();
}

void Scheduler::WorkerLoop(Worker* w) {
  NameThread(opts_.name, "-work");
  std::unique_ptr<Worker> own(w);
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    // A due job that found no idle worker comes first.
    if (!w->job && !ready_.empty()) {
      w->job = ready_.front().job;
      ready_.erase(ready_.begin());
    }
    if (std::shared_ptr<Job> job = std::move(w->job)) {
      Next next;
      if (!job->ended) {
        lk.unlock();
        next = RunJob(*job);
        lk.lock();
      }
      Finish(job, next);
      // The last reference to an ended job goes without the lock.
      lk.unlock();
      job.reset();
      lk.lock();
      continue;
    }
    if (stopping_) break;
    idle_.push_back(w);
    w->cv.wait_for(lk, opts_.idle, [&] { return w->job != nullptr || stopping_; });
    if (w->job) continue;  // Dispatch took it off the idle list
    idle_.erase(std::remove(idle_.begin(), idle_.end(), w), idle_.end());
    break;  // idle for the whole time, or stopping
  }
  --workers_;
  doneCv_.notify_all();
}

Scheduler& SharedScheduler() {
  // Never destroyed: jobs run until the process ends with _exit.
  static Scheduler* s = new Scheduler();
  return *s;
}

}  // namespace basekit::common
