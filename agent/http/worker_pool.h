#pragma once
// A bounded pool of worker threads made on demand: a job runs on an idle
// worker, or on a new one while fewer than `max_threads` exist, or waits in
// order, up to `max_waiting` jobs. A worker with nothing to do for `idle`
// ends, so an unused pool holds no thread. A job that waits too long can be
// taken back (TakeLate): its `late` part runs instead, on the caller's
// thread.
//
//   WorkerPool pool("http-quick", 4, 128, std::chrono::seconds(5));
//   if (pool.Post([] { ... }, [] { answer 503 }) != WorkerPool::Posted::kQueued) ...;
//   for (auto& late : pool.TakeLate(now - 1s)) late();
//
// The destructor drops the jobs still waiting and waits for the running ones.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace agent::http {

class WorkerPool {
 public:
  enum class Posted {
    kQueued,    // it runs now or once a worker is free
    kFull,      // max_waiting jobs wait already
    kNoWorker,  // stopping, or no worker and none can be started, or out of memory
  };

  WorkerPool(std::string name, int max_threads, int max_waiting, std::chrono::milliseconds idle);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  using Clock = std::chrono::steady_clock;

  // Anything but kQueued drops the job (and `late`). Never throws.
  Posted Post(std::function<void()> job, std::function<void()> late = nullptr);
  // The jobs that have waited since before `before`, taken out of the queue
  // (no worker will run them); their `late` parts, to be run by the caller.
  std::vector<std::function<void()>> TakeLate(Clock::time_point before);
  // Since when the oldest job waits (Clock::time_point::max() when none).
  Clock::time_point OldestWaiting() const;
  // Workers alive now.
  int Threads() const;

  struct State;  // shared with the worker threads

 private:
  std::shared_ptr<State> st_;
};

}  // namespace agent::http
