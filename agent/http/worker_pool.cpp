#include "agent/http/worker_pool.h"

#include <condition_variable>
#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "basekit/common/stdlog.h"
#include "basekit/common/task.h"

namespace agent::http {

struct WorkerPool::State {
  std::string name;
  int max_threads = 1;
  size_t max_waiting = 1;
  std::chrono::milliseconds idle{5000};

  mutable std::mutex mu;  // guards everything below
  std::condition_variable work;
  std::condition_variable gone;
  struct Job {
    std::function<void()> run, late;
    WorkerPool::Clock::time_point since;
  };
  std::deque<Job> jobs;
  int threads = 0;
  int waiting = 0;  // workers blocked waiting for a job
  int busy = 0;     // workers running a job
  bool stopping = false;
};

namespace {

void Work(const std::shared_ptr<WorkerPool::State>& st) {
  basekit::common::NameThisThread(st->name);
  std::unique_lock lk(st->mu);
  while (true) {
    if (!st->jobs.empty()) {
      auto job = std::move(st->jobs.front().run);
      st->jobs.pop_front();
      ++st->busy;
      lk.unlock();
      // A job should let nothing escape; one that does is logged (when
      // even that can be done) and the worker goes on.
      try {
        try {
          job();
        } catch (const std::exception& e) {
          PLAIN_LOG("[http]", st->name, "job ended by an exception:", e.what());
        } catch (...) {
          PLAIN_LOG("[http]", st->name, "job ended by an exception of unknown type");
        }
      } catch (...) {
      }
      job = nullptr;  // whatever the job holds goes before the next one
      lk.lock();
      --st->busy;
      continue;
    }
    if (st->stopping) break;
    ++st->waiting;
    const bool got = st->work.wait_for(lk, st->idle, [&] { return !st->jobs.empty() || st->stopping; });
    --st->waiting;
    if (!got) break;  // idle for the whole time
  }
  --st->threads;
  st->gone.notify_all();
}

}  // namespace

WorkerPool::WorkerPool(std::string name, int max_threads, int max_waiting, std::chrono::milliseconds idle)
    : st_(std::make_shared<State>()) {
  st_->name = std::move(name);
  st_->max_threads = max_threads < 1 ? 1 : max_threads;
  st_->max_waiting = max_waiting < 1 ? 1 : static_cast<size_t>(max_waiting);
  st_->idle = idle;
}

WorkerPool::~WorkerPool() {
  std::unique_lock lk(st_->mu);
  st_->stopping = true;
  st_->jobs.clear();
  st_->work.notify_all();
  st_->gone.wait(lk, [&] { return st_->threads == 0; });
}

WorkerPool::Posted WorkerPool::Post(std::function<void()> job, std::function<void()> late) {
  std::unique_lock lk(st_->mu);
  if (st_->stopping) return Posted::kNoWorker;
  // Jobs that workers not busy (idle, starting, or still to be made) will
  // take at once do not wait.
  const size_t takers = static_cast<size_t>(st_->max_threads - st_->busy);
  if (st_->jobs.size() >= st_->max_waiting + takers) return Posted::kFull;
  try {
    st_->jobs.push_back({std::move(job), std::move(late), Clock::now()});
  } catch (...) {
    return Posted::kNoWorker;
  }
  // Every waiting worker takes one job; a new one is made for the rest.
  if (static_cast<int>(st_->jobs.size()) > st_->waiting && st_->threads < st_->max_threads) {
    ++st_->threads;
    try {
      std::thread([st = st_] { Work(st); }).detach();
    } catch (const std::exception& e) {
      --st_->threads;
      try {
        PLAIN_LOG("[http]", st_->name, "cannot start a worker:", e.what());
      } catch (...) {
      }
      if (st_->threads == 0) {
        // Nobody would ever take the job.
        st_->jobs.pop_back();
        return Posted::kNoWorker;
      }
    }
  }
  st_->work.notify_one();
  return Posted::kQueued;
}

std::vector<std::function<void()>> WorkerPool::TakeLate(Clock::time_point before) {
  std::vector<std::function<void()>> late;
  std::deque<State::Job> dropped;  // destroyed outside the lock
  {
    std::lock_guard lk(st_->mu);
    // Jobs wait in order: the late ones are at the front. Those that a
    // worker not busy is about to take are not late, whatever their age.
    const size_t takers = static_cast<size_t>(std::max(0, st_->max_threads - st_->busy));
    while (st_->jobs.size() > takers && st_->jobs.front().since < before) {
      dropped.push_back(std::move(st_->jobs.front()));
      st_->jobs.pop_front();
    }
  }
  late.reserve(dropped.size());
  for (auto& j : dropped)
    if (j.late) late.push_back(std::move(j.late));
  return late;
}

WorkerPool::Clock::time_point WorkerPool::OldestWaiting() const {
  std::lock_guard lk(st_->mu);
  const size_t takers = static_cast<size_t>(std::max(0, st_->max_threads - st_->busy));
  return st_->jobs.size() > takers ? st_->jobs.front().since : Clock::time_point::max();
}

int WorkerPool::Threads() const {
  std::lock_guard lk(st_->mu);
  return st_->threads;
}

}  // namespace agent::http
