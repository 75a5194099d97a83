#pragma once
// A bounded pool of worker threads made on demand: a job runs on an idle
// worker, or on a new one while fewer than `max_threads` exist, or waits in
// order, up to `max_waiting` jobs. A worker with nothing to do for `idle`
// ends, so an unused pool holds no thread.
//
//   WorkerPool pool("http-quick", 4, 128, std::chrono::seconds(5));
//   if (pool.Post([] { ... }) != WorkerPool::Posted::kQueued) ...;
//
// The destructor drops the jobs still waiting and waits for the running ones.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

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

  // Anything but kQueued drops the job. Never throws.
  Posted Post(std::function<void()> job);
  // Workers alive now.
  int Threads() const;

  struct State;  // shared with the worker threads

 private:
  std::shared_ptr<State> st_;
};

}  // namespace agent::http
