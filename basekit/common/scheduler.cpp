#include "basekit/common/scheduler.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "basekit/common/duration.h"
#include "basekit/common/task.h"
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
  bool running = false;        // handed out: waiting in ready_ or in a run
  int fd = -1;                 // WhenReadable: the descriptor that makes it due
  bool armed = false;          // fd is watched: the job waits and has not been woken by it yet
  bool ended = false;          // cancelled or finished for good
};

struct Scheduler::Worker {
  std::condition_variable cv;  // an idle thread's wait for a role
  Role role = Role::kIdle;
  bool assigned = false;  // given a role while idle
};

namespace {

constexpr Scheduler::Duration kMax = std::chrono::duration_cast<Scheduler::Duration>(kMaxPeriod);
// The leader never sleeps longer than this in one wait, whatever is due.
constexpr auto kLongestWait = std::chrono::hours(1);
// A due job that finds nobody leading (the leader is running a job) waits
// this long before the spare takes the lead for it.
constexpr auto kGrace = std::chrono::milliseconds(20);
// Jobs due within this of the earliest one are run in the same wake-up.
constexpr auto kCoalesce = std::chrono::milliseconds(10);
// A periodic run that starts at most this late (and never more than a
// quarter of its period) keeps its boundaries; a later one is the start of
// new ones.
constexpr auto kOnTime = std::chrono::milliseconds(50);

thread_local Scheduler::JobId t_current = 0;  // the job this thread runs

Scheduler::Duration Bounded(Scheduler::Duration d) {
  return d < Scheduler::Duration::zero() ? Scheduler::Duration::zero() : std::min(d, kMax);
}

// t + d without passing the latest point the clock holds.
Scheduler::TimePoint Plus(Scheduler::TimePoint t, Scheduler::Duration d) {
  if (t.time_since_epoch() > Scheduler::Duration::max() - d) return Scheduler::TimePoint::max();
  return t + d;
}

// The next run of a periodic job whose run due at `due` starts at `start`.
// On time, the next boundary. Late (a stall of the whole process, a run
// before it that took longer than a period, no thread to be had), one whole
// period after this run: the missed boundaries are not caught up, and no
// two runs come within one period, as they would if a late run were
// followed by the boundary that happens to come next.
Scheduler::TimePoint NextEvery(Scheduler::TimePoint due, Scheduler::TimePoint start,
                               Scheduler::Duration period) {
  const Scheduler::Duration onTime = std::min<Scheduler::Duration>(kOnTime, period / 4);
  if (start - due <= onTime) return Plus(due, period);
  return Plus(start, period);
}

}  // namespace

Scheduler::Scheduler() : Scheduler(Options{}) {}

Scheduler::Scheduler(Options opts) : opts_(std::move(opts)) {
  if (!opts_.report) opts_.report = [](const std::string& line) { basekit::log::ERROR(line); };
  // steady_clock is CLOCK_MONOTONIC.
  rescueFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  stopFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (rescueFd_ < 0 || stopFd_ < 0 || wakeFd_ < 0) {
    // Without them a due job could wait for ever behind a long one, and the
    // end could not reach the spare: say so rather than run on stalled.
    std::perror("scheduler: timerfd/eventfd");
    std::abort();
  }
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
    leadCv_.notify_all();
    const uint64_t one = 1;
    ssize_t ignored = ::write(stopFd_, &one, sizeof one);
    (void)ignored;
    doneCv_.wait(lk, [&] { return threads_ == 0; });
  }
  ::close(rescueFd_);
  ::close(stopFd_);
  ::close(wakeFd_);
}

Scheduler::TimePoint Scheduler::Now() const { return opts_.now ? opts_.now() : Clock::now(); }

Scheduler::TimePoint Scheduler::Real(TimePoint t) const {
  if (!opts_.now) return t;
  const TimePoint now = Now();
  return t <= now ? Clock::now() : Plus(Clock::now(), t - now);
}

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

Scheduler::JobId Scheduler::WhenReadable(std::string name, int fd, Duration first, std::function<Next()> fn) {
  auto job = std::make_shared<Job>();
  job->name = std::move(name);
  job->turn = std::move(fn);
  job->lastDelay = Bounded(first);
  job->fd = fd;
  return Add(std::move(job), first);
}

Scheduler::JobId Scheduler::Add(std::shared_ptr<Job> job, Duration first) {
  std::lock_guard<std::mutex> lk(mu_);
  job->id = nextId_++;
  job->due = Plus(Now(), Bounded(first));
  if (stopping_) return job->id;  // never runs
  jobs_[job->id] = job;
  Enqueue(job);
  if (job->fd >= 0) {
    ++watchers_;
    job->armed = true;
    EnsureSpare();  // the one that watches
    WakeSpare();
  }
  return job->id;
}

void Scheduler::WakeSpare() {
  const uint64_t one = 1;
  ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
  (void)ignored;  // a full counter wakes it as well
}

void Scheduler::Readable(JobId id) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  std::shared_ptr<Job> job = it->second;
  if (job->ended || !job->armed) return;
  // Watched again after its next run, which takes what is there: until
  // then the descriptor stays readable and would wake the spare at once.
  job->armed = false;
  if (job->running) return;
  const TimePoint now = Now();
  if (job->due <= now) return;  // due anyway
  queue_.erase({job->due, job->id});
  job->due = now;
  Enqueue(job);
}

void Scheduler::Enqueue(const std::shared_ptr<Job>& job) {
  queue_.emplace(job->due, job->id);
  if (hasLeader_) {
    // The leader is woken only when it would sleep past this job by more
    // than jobs are ever kept waiting anyway.
    if (Plus(job->due, kCoalesce) < leadUntil_) leadCv_.notify_one();
  } else {
    Rescue();
  }
}

void Scheduler::MoveDue(TimePoint now) {
  const TimePoint real = Clock::now();
  while (!queue_.empty() && queue_.begin()->first <= now) {
    const JobId id = queue_.begin()->second;
    queue_.erase(queue_.begin());
    auto it = jobs_.find(id);
    if (it == jobs_.end()) continue;
    const std::shared_ptr<Job>& job = it->second;
    job->running = true;
    ++running_;
    ready_.push_back(Ready{job, real});
  }
}

void Scheduler::Arm(TimePoint realAt) {
  if (realAt == rescueAt_) return;
  itimerspec spec{};
  if (realAt != TimePoint::max()) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(realAt.time_since_epoch()).count();
    // 0 would disarm: a point at the very start of the clock fires at once anyway.
    spec.it_value.tv_sec = ns / 1000000000;
    spec.it_value.tv_nsec = ns % 1000000000;
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  }
  if (::timerfd_settime(rescueFd_, TFD_TIMER_ABSTIME, &spec, nullptr) == 0) rescueAt_ = realAt;
}

void Scheduler::Rescue() {
  if (jobs_.empty() && !stopping_) {
    // The leader and the spare wait without a time-out while there are
    // jobs; with none left they are woken to wait for them a while, and
    // then to end.
    Arm(hasSpare_ ? Clock::now() : TimePoint::max());
    if (hasLeader_) leadCv_.notify_one();
    return;
  }
  if (hasLeader_ || stopping_ || (ready_.empty() && queue_.empty())) {
    Arm(TimePoint::max());
    return;
  }
  if (busy_ == 0) {
    // Nobody runs and nobody leads: a thread must lead now.
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->role = Role::kLead;
      w->assigned = true;
      hasLeader_ = true;
      w->cv.notify_one();
      Arm(TimePoint::max());
      return;
    }
    if (!hasSpare_) {
      if (StartThread(Role::kLead)) {
        hasLeader_ = true;
        Arm(TimePoint::max());
        return;
      }
      Arm(TimePoint::max());
      return;  // tried again at the next change
    }
    Arm(Clock::now());  // the spare takes the lead at once
    return;
  }
  const TimePoint waiting = ready_.empty() ? Real(queue_.begin()->first) : ready_.front().since;
  if (!EnsureSpare()) {
    Arm(TimePoint::max());
    return;
  }
  Arm(Plus(waiting, kGrace));
}

bool Scheduler::EnsureSpare() {
  if (hasSpare_) return true;
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->role = Role::kSpare;
    w->assigned = true;
    hasSpare_ = true;
    w->cv.notify_one();
    return true;
  }
  if (!StartThread(Role::kSpare)) return false;
  hasSpare_ = true;
  return true;
}

bool Scheduler::StartThread(Role role) {
  auto* w = new Worker;
  w->role = role;
  try {
    std::thread([this, w] { ThreadLoop(w); }).detach();
  } catch (const std::system_error& e) {
    delete w;
    if (!startFailed_) {
      startFailed_ = true;
      opts_.report("[scheduler] cannot start a thread: " + std::string(e.what()));
    }
    return false;
  }
  startFailed_ = false;
  ++threads_;
  return true;
}

std::shared_ptr<Scheduler::Job> Scheduler::Forget(JobId id) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return nullptr;
  std::shared_ptr<Job> job = it->second;
  jobs_.erase(it);
  job->ended = true;
  if (job->fd >= 0) {
    --watchers_;
    job->armed = false;
    WakeSpare();  // its descriptor is not watched any more
  }
  if (auto r = std::find_if(ready_.begin(), ready_.end(), [&](const Ready& x) { return x.job == job; });
      r != ready_.end()) {
    ready_.erase(r);
    job->running = false;
    --running_;
  } else if (!job->running) {
    queue_.erase({job->due, job->id});
  }
  Rescue();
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

bool Scheduler::CancelAllAndWait(std::chrono::milliseconds timeout) {
  std::vector<std::shared_ptr<Job>> ended;  // released after the lock
  std::unique_lock<std::mutex> lk(mu_);
  std::vector<JobId> ids;
  ids.reserve(jobs_.size());
  for (const auto& [id, job] : jobs_) ids.push_back(id);
  for (JobId id : ids) {
    if (auto job = Forget(id)) ended.push_back(std::move(job));
  }
  const bool quiet = doneCv_.wait_for(lk, timeout, [&] { return busy_ == 0; });
  lk.unlock();
  ended.clear();
  return quiet;
}

void Scheduler::Wake() {
  std::lock_guard<std::mutex> lk(mu_);
  leadCv_.notify_all();
}

bool Scheduler::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const bool due = !queue_.empty() && queue_.begin()->first <= Now();
    if (!due && busy_ == 0 && ready_.empty()) return true;
    if (due) leadCv_.notify_all();
    // A run that ends notifies; an injected clock is looked at again now and then.
    if (doneCv_.wait_until(lk, std::min(deadline, Clock::now() + std::chrono::milliseconds(10))) ==
            std::cv_status::timeout &&
        Clock::now() >= deadline)
      return false;
  }
}

std::optional<Scheduler::TimePoint> Scheduler::NextDue() const {
  std::lock_guard<std::mutex> lk(mu_);
  if (queue_.empty()) return std::nullopt;
  return queue_.begin()->first;
}

size_t Scheduler::Jobs() const {
  std::lock_guard<std::mutex> lk(mu_);
  return jobs_.size();
}

int Scheduler::Workers() const {
  std::lock_guard<std::mutex> lk(mu_);
  return threads_;
}

int Scheduler::Running() const {
  std::lock_guard<std::mutex> lk(mu_);
  return running_;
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
      if (job->fd >= 0) {
        --watchers_;
        WakeSpare();
      }
      if (jobs_.empty()) Rescue();  // lets the spare end
    } else {
      if (!job->every) job->due = Plus(Now(), Bounded(*next));
      queue_.emplace(job->due, job->id);
      // Whoever leads sees it; a thread that will lead after this run
      // looks at the queue first.
      if (hasLeader_ && Plus(job->due, kCoalesce) < leadUntil_) leadCv_.notify_one();
      if (job->fd >= 0) {
        job->armed = true;
        WakeSpare();
      }
    }
  }
  doneCv_.notify_all();
}

void Scheduler::ThreadLoop(Worker* w) {
  NameThisThread(opts_.name + "-work");
  std::unique_ptr<Worker> own(w);
  std::unique_lock<std::mutex> lk(mu_);
  Role role = w->role;
  while (!stopping_) {
    if (role == Role::kLead) {
      const TimePoint now = Now();
      MoveDue(now);
      if (!ready_.empty()) {
        std::shared_ptr<Job> job = std::move(ready_.front().job);
        ready_.erase(ready_.begin());
        // Counted from when the run starts, not from when it fell due: a
        // stall in between is a late start like any other.
        if (job->every) job->due = NextEvery(job->due, Now(), job->period);
        // Nobody leads while this runs; the spare stands by for the others.
        hasLeader_ = false;
        ++busy_;
        Rescue();
        Next next;
        if (!job->ended) {
          lk.unlock();
          next = RunJob(*job);
          lk.lock();
        }
        --busy_;
        Finish(job, next);
        // The last reference to an ended job goes without the lock.
        lk.unlock();
        job.reset();
        lk.lock();
        if (!hasLeader_) {
          hasLeader_ = true;
          Rescue();
        } else if (!hasSpare_) {
          hasSpare_ = true;
          role = Role::kSpare;
        } else {
          role = Role::kIdle;
        }
        continue;
      }
      // Descriptors are watched by the spare: one must be there while the
      // leader sleeps (without one, such jobs still run at their delays).
      if (watchers_ > 0 && !hasSpare_) EnsureSpare();
      Duration wait = kLongestWait;
      if (!queue_.empty()) {
        // Jobs due a moment apart run in one wake-up, the first of them late
        // by kCoalesce at most.
        const TimePoint first = queue_.begin()->first;
        TimePoint until = first;
        for (auto it = queue_.begin(); it != queue_.end() && it->first - first <= kCoalesce; ++it)
          until = it->first;
        wait = std::min<Duration>(wait, until - now);
      } else if (jobs_.empty()) {
        wait = opts_.idle;  // nothing to wait for: end when it stays so
      }
      leadUntil_ = Plus(now, wait);
      const bool timedOut = leadCv_.wait_for(lk, wait) == std::cv_status::timeout;
      leadUntil_ = TimePoint::min();
      if (timedOut && jobs_.empty() && queue_.empty() && ready_.empty() && busy_ == 0) {
        hasLeader_ = false;
        break;
      }
      continue;
    }
    if (role == Role::kSpare) {
      const int timeout = jobs_.empty() ? static_cast<int>(opts_.idle.count()) : -1;
      // The timer, the end, a change of what to watch, and the descriptors
      // of the jobs that wait for them.
      std::vector<pollfd> fds = {{rescueFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      std::vector<JobId> watched;
      if (watchers_ > 0) {
        for (const auto& [id, job] : jobs_) {
          if (job->fd < 0 || !job->armed) continue;
          fds.push_back({job->fd, POLLIN, 0});
          watched.push_back(id);
        }
      }
      lk.unlock();
      const int r = ::poll(fds.data(), fds.size(), timeout);
      lk.lock();
      if (stopping_) break;
      if (r > 0) {
        uint64_t changes = 0;
        if (fds[2].revents & POLLIN) {
          ssize_t ignored = ::read(wakeFd_, &changes, sizeof changes);
          (void)ignored;
        }
        for (size_t i = 0; i < watched.size(); ++i) {
          const short ev = fds[i + 3].revents;
          if (ev & POLLNVAL) {
            // Closed under the job: watched again only after its next run.
            if (auto it = jobs_.find(watched[i]); it != jobs_.end()) it->second->armed = false;
          } else if (ev & (POLLIN | POLLHUP | POLLERR)) {
            Readable(watched[i]);
          }
        }
      }
      uint64_t fired = 0;
      // Read under the lock: a timer re-armed or disarmed since it fired
      // reads nothing.
      if (r > 0 && (fds[0].revents & POLLIN) &&
          ::read(rescueFd_, &fired, sizeof fired) == sizeof fired && fired > 0) {
        rescueAt_ = TimePoint::max();  // a fired one-shot timer is disarmed
        if (!hasLeader_) {
          hasSpare_ = false;
          hasLeader_ = true;
          role = Role::kLead;
        }
        continue;
      }
      if (r == 0 && jobs_.empty() && busy_ == 0) {
        hasSpare_ = false;
        break;  // no job at all for a while
      }
      continue;
    }
    // No role: wait to be given one, or end.
    w->assigned = false;
    idle_.push_back(w);
    w->cv.wait_for(lk, opts_.idle, [&] { return w->assigned || stopping_; });
    if (w->assigned) {
      role = w->role;
      continue;
    }
    idle_.erase(std::remove(idle_.begin(), idle_.end(), w), idle_.end());
    break;
  }
  if (role == Role::kLead && hasLeader_ && stopping_) hasLeader_ = false;
  --threads_;
  doneCv_.notify_all();
}

Scheduler& SharedScheduler() {
  // Never destroyed: jobs run until the process ends with _exit.
  static Scheduler* s = [] {
    auto* made = new Scheduler();
    std::atexit([] { SharedScheduler().CancelAllAndWait(std::chrono::seconds(5)); });
    return made;
  }();
  return *s;
}

}  // namespace basekit::common
