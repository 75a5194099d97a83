#pragma once
// A bounded pool of worker threads made on demand: a job runs on an idle
// worker, or on a new one while fewer than `max_threads` exist, or waits in
// order. A worker with nothing to do for `idle` ends, so an unused pool holds
// no thread.
//
//   WorkerPool pool("http-quick", 4, std::chrono::seconds(5));
//   pool.Post([] { ... });
//
// The destructor drops the jobs still waiting and waits for the running ones.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace agent::http {

class WorkerPool {
 public:
  WorkerPool(std::string name, int max_threads, std::chrono::milliseconds idle);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False, with the job dropped, when the pool is stopping or has no worker
  // and cannot start one.
  bool Post(std::function<void()> job);
  // Workers alive now.
  int Threads() const;

  struct State;  // shared with the worker threads

 private:
  std::shared_ptr<State> st_;
};

}  // namespace agent::http
