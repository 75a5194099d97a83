#pragma once
// The metric queue: collection tasks put records with AddData (blocking while
// the queue is full); the consumer batches them and delivers.
//
// Start-up:
//   CreateReceiveDataCache(cfg->package.queuelen);
//   StoreMetricValue(cfg->package.queuelen);
//   PackageDataTimer(cfg->package.frequency);
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/cache/env.h"
#include "vigil3.pb.h"

namespace agent::cache {

using MetricValue = ::vigil3::TransferRequest_MetricValue;
using MetricPtr = std::unique_ptr<MetricValue>;

// Blocks while the queue is full.
void AddData(::vigil3::TransferRequest_MetricValue value);
void AddData(MetricPtr value);

// Start-up (step 13): create ReceiveDataCache with this capacity.
void CreateReceiveDataCache(int64_t queuelen);
// Start the consumer task and the batch timer task.
void StoreMetricValue(int64_t queuelen);
void PackageDataTimer(int64_t frequency);

// A uniform draw in 0 .. rangeNum-1 from the process-wide generator, reseeded
// from the clock first (0 when rangeNum <= 0). Goes through the injected Env.
int64_t RandInt(int64_t rangeNum);

// Back-off state shared by every delivery; see SetSleepTime.
extern std::atomic<int64_t> ReqCount;
extern std::atomic<int64_t> SuccessCount;
extern std::atomic<int64_t> FailedCount;
extern std::atomic<int64_t> SuccessCountGray;
extern std::atomic<int64_t> FailedCountGray;
extern std::atomic<int64_t> StartSleepTime;
extern std::atomic<int64_t> SleepTime;
extern std::atomic<int64_t> StartSleepTimeGray;
extern std::atomic<int64_t> SleepTimeGray;
// Tests: back to the start-up state (no back-off, empty window).
void ResetBackoffForTest();

// Bounded first-in-first-out queue with blocking puts. Producers that find it
// full wait in arrival order; a take from a full queue hands the freed place
// to the longest-waiting producer at once (so the queue is full again right
// after the take). Capacity 0 passes each record from a producer straight to
// the consumer.
class MetricQueue {
 public:
  explicit MetricQueue(int64_t capacity);
  MetricQueue(const MetricQueue&) = delete;
  MetricQueue& operator=(const MetricQueue&) = delete;

  // Waits while the queue is full; returns false (dropping v) once closed.
  bool Put(MetricPtr v);
  // Waits while nothing is there; *lenAfter is the queue length right after
  // the take. nullptr once closed.
  MetricPtr Take(int64_t* lenAfter);
  void Close();
  int64_t Len() const;
  int64_t Waiting() const;  // producers blocked in Put
  int64_t Capacity() const { return capacity_; }

 private:
  struct Waiter {
    MetricPtr* value;
    bool done = false;
    std::condition_variable cv;
  };
  const int64_t capacity_;
  mutable std::mutex mu_;  // guards buf_, waiters_, closed_
  std::condition_variable notEmpty_;
  std::deque<MetricPtr> buf_;
  std::deque<Waiter*> waiters_;
  bool closed_ = false;
};

// The queue holder: the current batch and the bounded queue feeding it.
// The batch timer's period for package.frequency: 1 second when below 1, at
// most basekit::common::kMaxPeriod.
std::chrono::seconds TimerPeriod(int64_t interval);

class ReceiveData {
 public:
  explicit ReceiveData(int64_t queueLen);
  ~ReceiveData();  // stops its tasks and waits for them (tests; the process-wide one lives for ever)
  ReceiveData(const ReceiveData&) = delete;
  ReceiveData& operator=(const ReceiveData&) = delete;

  void AddData(MetricPtr value) { receiveQueue.Put(std::move(value)); }
  // Start the consumer / the timer task of this holder.
  void StoreMetricValue(int64_t queueLen);
  void PackageDataTimer(int64_t interval);
  // Stop both tasks and wait for them; records still queued are lost.
  void Stop();

  // Appends one record to the batch under the mutex; returns the new length.
  size_t appendData(MetricPtr metricValue);
  // Delivers the current batch (takes the mutex for the whole delivery).
  void sendData();
  size_t BatchLen() const;

  // One consumer step (take, drop rule, append, maybe deliver); false once
  // the queue is closed. The consumer task loops over it.
  bool ConsumeOne(int64_t queueLen);
  // One timer tick: delivers the batch when it is not empty.
  void Tick();

  MetricQueue receiveQueue;

 private:
  void sendDataLocked();  // mu held
  // Appends the batch to the current resend file of dataFileAddr (mu held).
  void startToStore(const std::string& dataFileAddr);
  void consumerLoop(int64_t queueLen);

  mutable std::mutex mu;  // guards items; held across a whole delivery
  std::vector<MetricPtr> items;
  std::atomic<size_t> itemsLen{0};

  // The consumer waits on the queue on a thread of its own; the timer is a
  // job of the shared scheduler (0 while not started).
  std::thread consumer_;
  std::atomic<uint64_t> timerJob_{0};
};

// The process-wide queue holder; nullptr until CreateReceiveDataCache.
extern std::atomic<ReceiveData*> ReceiveDataCache;
std::unique_ptr<ReceiveData> NewReceiveData(int64_t queueLen);

}  // namespace agent::cache
