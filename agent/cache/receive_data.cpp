/*
 * Moves metric records from producers through a bounded MetricQueue to one consumer thread, which
 * appends them to a batch and delivers it once it reaches package.size; a scheduler job also
 * delivers any non-empty batch every period. A delivery sends the same batch on the ordinary path
 * and, when a gray transfer is configured, on the gray path, each with up to three attempts. The
 * batch goes to a resend file while that path is pausing, or when its attempts fail and resend is
 * enabled. Shared atomic counters form windows of ten or more deliveries, and a window with
 * failures and no success starts or lengthens a pause of 30, 60, 120, then 300 seconds.
 */
#include "agent/cache/receive_data.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include "agent/cache/resend_store.h"
#include "agent/config/config.h"
#include "agent/grpc/transfer.h"
#include "basekit/common/duration.h"
#include "basekit/common/fmt.h"
#include "basekit/common/scheduler.h"
#include "basekit/log/log.h"

namespace agent::cache {

namespace blog = basekit::log;

std::atomic<int64_t> ReqCount{0};
std::atomic<int64_t> SuccessCount{0};
std::atomic<int64_t> FailedCount{0};
std::atomic<int64_t> SuccessCountGray{0};
std::atomic<int64_t> FailedCountGray{0};
std::atomic<int64_t> StartSleepTime{0};
std::atomic<int64_t> SleepTime{0};
std::atomic<int64_t> StartSleepTimeGray{0};
std::atomic<int64_t> SleepTimeGray{0};

std::atomic<ReceiveData*> ReceiveDataCache{nullptr};

namespace {

void printLine(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// Steps the pause length: 0 to 30, 30 to 60, 60 to 120, anything else to 300, so from 120 on it
// stays at 300 seconds.
int64_t nextSleepStep(int64_t cur) {
  switch (cur) {
    case 0:
      return 30;
    case 30:
      return 60;
    case 60:
      return 120;
    default:
      return 300;
  }
}

// A pause runs while fewer than length seconds have passed since start. For start 1000 and length
// 30, it is running at 1029 and over at 1030; a zero start or length means no pause.
bool backoffRunning(int64_t startTime, int64_t start, int64_t length) {
  return start > 0 && length > 0 && startTime - start < length;
}

// One path's back-off decision at the end of a window.
void evaluatePath(int64_t startTime, std::atomic<int64_t>& failed, std::atomic<int64_t>& success,
                  std::atomic<int64_t>& start, std::atomic<int64_t>& length) {
  // Decides only after the current pause has ended and the window had failures. For start 1000,
  // length 30, now 1031, with failures and no success, the pause restarts at 1031 for 60 seconds.
  // Any success clears both values to 0.
  if (failed.load() > 0 && length.load() < startTime - start.load()) {
    if (success.load() == 0) {
      start.store(startTime);
      length.store(nextSleepStep(length.load()));
    } else {
      start.store(0);
      length.store(0);
    }
  }
}

// Window evaluation, on the way out of every delivery (queue mutex held).
void SetSleepTime(int64_t startTime) {
  // Below ten deliveries the counts keep accumulating. Once the window is evaluated, every count
  // is zeroed while the pause values stay.
  if (ReqCount.load() < 10) return;
  evaluatePath(startTime, FailedCount, SuccessCount, StartSleepTime, SleepTime);
  evaluatePath(startTime, FailedCountGray, SuccessCountGray, StartSleepTimeGray, SleepTimeGray);
  ReqCount.store(0);
  SuccessCount.store(0);
  FailedCount.store(0);
  SuccessCountGray.store(0);
  FailedCountGray.store(0);
}

const char kFailOrdinary[] =
    "[cache][sendData] ReceiveData"
    "\xEF\xBC\x8C"
    " sender to transfer failed, retry ";
const char kFailGray[] = "[grpc][sendData] sender to transfer gray failed, retry ";

// Three attempts with random waits; true on the first success.
template <class Call>
bool attempts(const Env& env, Call&& call, std::atomic<int64_t>& retryNum, std::atomic<int64_t>& success,
              std::atomic<int64_t>& failed, const char* failText) {
  // Attempt 0 goes at once, attempt 1 after 0 to 4 seconds, attempt 2 after 0 to 29 seconds. Each
  // failed attempt adds to failed, so one batch can add three failures but at most one success.
  for (int retry = 0; retry < 3; ++retry) {
    if (retry == 1) {
      retryNum.fetch_add(1);
      env.sleepMillis(env.randInt(5) * 1000);
    } else if (retry == 2) {
      retryNum.fetch_add(1);
      env.sleepMillis(env.randInt(30) * 1000);
    }
    basekit::common::Status st = call(retry);
    if (st.ok()) {
      success.fetch_add(1);
      return true;
    }
    failed.fetch_add(1);
    blog::ERROR(failText, retry);
  }
  return false;
}

}  // namespace

void ResetBackoffForTest() {
  for (auto* c : {&ReqCount, &SuccessCount, &FailedCount, &SuccessCountGray, &FailedCountGray,
                  &StartSleepTime, &SleepTime, &StartSleepTimeGray, &SleepTimeGray})
    c->store(0);
}

// Looks up GetEnv on each call, so a randInt installed later by SetEnv is used.
int64_t RandInt(int64_t rangeNum) { return GetEnv()->randInt(rangeNum); }

// ---- MetricQueue -----------------------------------------------------------

MetricQueue::MetricQueue(int64_t capacity) : capacity_(capacity < 0 ? 0 : capacity) {}

bool MetricQueue::Put(MetricPtr v) {
  std::unique_lock<std::mutex> lk(mu_);
  if (closed_) return false;
  // A record goes straight into buf_ only when nobody is waiting, so it cannot pass producers
  // already queued.
  if (waiters_.empty() && static_cast<int64_t>(buf_.size()) < capacity_) {
    buf_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }
  Waiter w;
  // The waiter lives on this stack frame and points at v. Take moves v out and sets done under
  // mu_, so the frame must outlive that; the wait below ensures it.
  w.value = &v;
  waiters_.push_back(&w);
  notEmpty_.notify_one();  // with capacity 0 the consumer takes from waiters directly
  w.cv.wait(lk, [&] { return w.done || closed_; });
  // Closed before a consumer took v: the waiter is unlinked so that Take never reaches this frame
  // after return, and v is dropped.
  if (!w.done) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it)
      if (*it == &w) {
        waiters_.erase(it);
        break;
      }
    return false;
  }
  return true;
}

MetricPtr MetricQueue::Take(int64_t* lenAfter) {
  std::unique_lock<std::mutex> lk(mu_);
  // Once closed, Take returns nullptr even while buf_ still holds records.
  notEmpty_.wait(lk, [&] { return closed_ || !buf_.empty() || !waiters_.empty(); });
  if (closed_) return nullptr;
  MetricPtr out;
  if (!buf_.empty()) {
    out = std::move(buf_.front());
    buf_.pop_front();
    if (!waiters_.empty()) {
      // The freed place goes to the longest-waiting producer at once.
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      buf_.push_back(std::move(*w->value));
      w->done = true;
      w->cv.notify_one();
    }
  } else {
    // An empty buffer with waiters, as with capacity 0: the record passes from the producer
    // straight to the consumer.
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    out = std::move(*w->value);
    w->done = true;
    w->cv.notify_one();
  }
  // After a take from a full queue with a producer waiting, this length is back at capacity.
  if (lenAfter) *lenAfter = static_cast<int64_t>(buf_.size());
  return out;
}

void MetricQueue::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  notEmpty_.notify_all();
  // Each waiter wakes, sees closed_ and unlinks itself under mu_.
  for (Waiter* w : waiters_) w->cv.notify_one();
}

int64_t MetricQueue::Len() const {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<int64_t>(buf_.size());
}

int64_t MetricQueue::Waiting() const {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<int64_t>(waiters_.size());
}

// ---- ReceiveData -----------------------------------------------------------

ReceiveData::ReceiveData(int64_t queueLen) : receiveQueue(queueLen) {}

ReceiveData::~ReceiveData() { Stop(); }

void ReceiveData::Stop() {
  // A tick in progress finishes its delivery first.
  if (uint64_t id = timerJob_.exchange(0)) basekit::common::SharedScheduler().CancelAndWait(id);
  // Closing wakes a consumer blocked in Take, so the join below returns.
  receiveQueue.Close();
  if (consumer_.joinable()) consumer_.join();
}

size_t ReceiveData::appendData(MetricPtr metricValue) {
  std::lock_guard<std::mutex> lk(mu);
  items.push_back(std::move(metricValue));
  itemsLen.store(items.size());
  return items.size();
}

size_t ReceiveData::BatchLen() const { return itemsLen.load(); }

void ReceiveData::sendData() {
  std::lock_guard<std::mutex> lk(mu);
  sendDataLocked();
}

// Runs with mu held, since it reads items directly.
void ReceiveData::startToStore(const std::string& dataFileAddr) {
  agent::rpc::MetricRefs refs;
  refs.reserve(items.size());
  for (const auto& p : items) refs.push_back(p.get());
  StoreBatch(dataFileAddr, refs);
}

void ReceiveData::sendDataLocked() {
  // Env and config are read once per delivery, so a SetEnv during it does not change the calls
  // midway.
  auto env = GetEnv();
  auto cfg = agent::config::Config();
  const int64_t startTime = env->nowUnix();
  ReqCount.fetch_add(1);

  agent::rpc::MetricRefs refs;
  refs.reserve(items.size());
  for (const auto& p : items) refs.push_back(p.get());
  // The batch is never kept for a later delivery, also when a step throws.
  struct Clear {
    // refs hold raw pointers into items, so Clear frees the records only after both paths have
    // used them.
    ReceiveData* self;
    ~Clear() {
      self->items.clear();
      self->itemsLen.store(0);
    }
  } clear{this};

  // Ordinary path.
  if (backoffRunning(startTime, StartSleepTime.load(), SleepTime.load())) {
    // While the ordinary path pauses, the batch is stored without a try, whether or not resend is
    // enabled.
    startToStore(cfg->resend.datadir);
  } else {
    bool ok = attempts(
        *env, [&](int retry) { return env->update(refs, retry); }, agent::rpc::TransferRetryNum, SuccessCount,
        FailedCount, kFailOrdinary);
    // Only a non-empty batch that was delivered counts as an acceptance.
    if (ok && !refs.empty()) NoteAccepted("");  // the store's records refused with everything else may go now
    if (!ok && cfg->resend.enabled) startToStore(cfg->resend.datadir);
  }

  // Grey-release path, with the same batch.
  if (backoffRunning(startTime, StartSleepTimeGray.load(), SleepTimeGray.load())) {
    // Pausing on the gray path prints the window counts, then stores the batch in the gray
    // directory.
    printLine(basekit::common::Sprintf(
        "===>[gray] reqNum: %d, success: %d, failed: %d, StartSleepTime: %d, sleep time: %d\n",
        ReqCount.load(), SuccessCountGray.load(), FailedCountGray.load(), StartSleepTimeGray.load(),
        SleepTimeGray.load()));
    startToStore(cfg->resend.datadirgray);
  } else if (!cfg->transfer.gray.empty()) {
    // The gray path is tried only with a gray transfer configured, though its pause check above
    // does not depend on that.
    bool ok = attempts(
        *env, [&](int) { return env->updateGray(refs); }, agent::rpc::TransferGrayRetryNum, SuccessCountGray,
        FailedCountGray, kFailGray);
    if (ok && !refs.empty()) NoteAccepted("gray");
    if (!ok && cfg->resend.enabled) startToStore(cfg->resend.datadirgray);
  }

  // Runs after both paths have added their counts, with this delivery's start time.
  SetSleepTime(startTime);
}

bool ReceiveData::ConsumeOne(int64_t queueLen) {
  int64_t lenAfter = 0;
  MetricPtr v = receiveQueue.Take(&lenAfter);
  if (!v) return false;
  // The record is kept only when the queue holds fewer than queueLen after this take. With
  // queueLen equal to the capacity of 100 and a producer waiting, the take refills the queue, so
  // lenAfter is 100 and the record is logged and not kept.
  if (lenAfter < queueLen) {
    std::lock_guard<std::mutex> lk(mu);
    items.push_back(std::move(v));
    itemsLen.store(items.size());
    // Reaching package.size delivers at once on the consumer thread, under the same mutex that
    // Tick takes.
    if (static_cast<int64_t>(items.size()) >= agent::config::Config()->package.size) sendDataLocked();
  } else {
    blog::ERROR("[cache][StoreMetricValue] receiveQueue len exceed!");
  }
  return true;
}

void ReceiveData::Tick() {
  std::lock_guard<std::mutex> lk(mu);
  if (!items.empty()) sendDataLocked();
}

void ReceiveData::consumerLoop(int64_t queueLen) {
  try {
    // A random start delay of 0 to 9 seconds. If it fails, the failure is logged and consuming
    // starts anyway.
    GetEnv()->sleepMillis(RandInt(10) * 1000);
  } catch (const std::exception& e) {
    blog::ERROR("[cache][StoreMetricValue] start delay failed:", e.what());
  } catch (...) {
    blog::ERROR("[cache][StoreMetricValue] start delay failed: unknown exception");
  }
  printLine("[cache][PackageDataTimer] start consumer data.\n");
  // A failing step is logged and the loop goes on; only a closed queue ends it.
  for (;;) {
    try {
      if (!ConsumeOne(queueLen)) return;
    } catch (const std::exception& e) {
      blog::ERROR("[cache][StoreMetricValue] consumer error:", e.what());
    } catch (...) {
      blog::ERROR("[cache][StoreMetricValue] consumer error: unknown exception");
    }
  }
}

// For example, 0 or -5 gives 1 second and 60 gives 60.
std::chrono::seconds TimerPeriod(int64_t interval) {
  // The configuration keeps the period positive; tick every second rather
  // than spin. A huge period means "very long": unbounded, the clock
  // arithmetic would wrap and the timer fire at once, again and again.
  return basekit::common::SecondsToDuration(interval < 1 ? 1 : interval);
}

void ReceiveData::StoreMetricValue(int64_t queueLen) {
  // The thread uses this; Stop, also run by the destructor, joins it before the holder goes away.
  consumer_ = std::thread([this, queueLen] {
    try {
      consumerLoop(queueLen);
    } catch (...) {  // last guard: nothing may leave a task's top
    }
  });
}

void ReceiveData::PackageDataTimer(int64_t interval) {
  if (interval < 1) blog::ERRORF("[cache][PackageDataTimer] invalid interval %d, using 1 second\n", interval);
  const auto period = TimerPeriod(interval);
  // A tick on every boundary from now on; after a long delivery the missed
  // tick fires at once, the ones before it are lost, as with a ticker.
  const uint64_t id = basekit::common::SharedScheduler().Every("[cache][PackageDataTimer]", period, period,
                                                               [this] { Tick(); });
  // Calling again replaces the earlier timer job instead of adding a second one. The old job is
  // cancelled without waiting for a tick in progress.
  if (uint64_t old = timerJob_.exchange(id)) basekit::common::SharedScheduler().Cancel(old);
}

std::unique_ptr<ReceiveData> NewReceiveData(int64_t queueLen) {
  return std::make_unique<ReceiveData>(queueLen);
}

// ---- process-wide entry points --------------------------------------------

void CreateReceiveDataCache(int64_t queuelen) {
  // Lives for the life of the process; its tasks never end.
  ReceiveDataCache.store(NewReceiveData(queuelen).release());
}

void StoreMetricValue(int64_t queuelen) {
  // These entry points do nothing before CreateReceiveDataCache has stored a holder.
  if (auto* r = ReceiveDataCache.load()) r->StoreMetricValue(queuelen);
}

void PackageDataTimer(int64_t frequency) {
  if (auto* r = ReceiveDataCache.load()) r->PackageDataTimer(frequency);
}

void AddData(MetricPtr value) {
  if (auto* r = ReceiveDataCache.load()) r->AddData(std::move(value));
}

void AddData(::vigil3::TransferRequest_MetricValue value) {
  // Wraps the record and, like the pointer form, blocks while the queue is full.
  AddData(std::make_unique<MetricValue>(std::move(value)));
}

}  // namespace agent::cache
