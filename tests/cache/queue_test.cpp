// The metric queue: the consumer and timer tasks, delivery attempts, the
// ten-delivery window and its back-off, with a fake clock, sleeper, random
// generator and uploader.
#include <future>
#include <optional>

#include "tests/cache/cache_fixture.h"

namespace cachetest {
namespace {

using agent::cache::ReceiveData;

// ---- window and back-off table ---------------------------------------------

struct Step {
  int batches = 1;
  int failOrd = 0;   // attempts of each batch that fail on the ordinary path (3 = all)
  int failGray = 0;  // the same on the grey path
  int64_t advance = 1;  // seconds the clock moves before each batch
};

struct Case {
  const char* name;
  bool resend = false;
  bool gray = false;
  // Back-off in force before the first batch: length and how long ago it began.
  int64_t presetSleep = 0, presetAgo = 0;
  int64_t presetSleepGray = 0, presetAgoGray = 0;
  std::vector<Step> steps;
  // Expected end state; start seconds as offsets from kT0 (nullopt: 0).
  int64_t wantSleep = 0;
  std::optional<int64_t> wantStart{};
  int64_t wantSleepGray = 0;
  std::optional<int64_t> wantStartGray{};
  size_t wantCalls = 0, wantGrayCalls = 0;
  int64_t wantRetry = 0, wantGrayRetry = 0;
  size_t wantStored = 0, wantStoredGray = 0;  // lines in the two resend directories
  size_t wantTrace = 0;                       // grey back-off lines on standard output
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

const Case kCases[] = {
    {.name = "all_fail_resend_off",
     .steps = {{.batches = 1, .failOrd = 3}},
     .wantCalls = 3, .wantRetry = 2},
    {.name = "all_fail_resend_on",
     .resend = true,
     .steps = {{.batches = 1, .failOrd = 3}},
     .wantCalls = 3, .wantRetry = 2, .wantStored = 2},
    {.name = "success_at_third_attempt",
     .resend = true,
     .steps = {{.batches = 1, .failOrd = 2}},
     .wantCalls = 3, .wantRetry = 2},
    // Ten all-failed batches start a 30-second back-off at the tenth's start
    // second; batches within it go to disk untried, also with resend off.
    {.name = "ten_failed_then_backoff",
     .steps = {{.batches = 10, .failOrd = 3}, {.batches = 3, .failOrd = 3, .advance = 5}},
     .wantSleep = 30, .wantStart = 10,
     .wantCalls = 30, .wantRetry = 20, .wantStored = 6},
    // Nine failed batches are no window yet.
    {.name = "nine_failed_no_backoff",
     .steps = {{.batches = 9, .failOrd = 3}},
     .wantCalls = 27, .wantRetry = 18},
    // After the back-off lapses, attempts are made again; a second all-failed
    // window raises the step to 60.
    {.name = "lapse_then_60",
     .steps = {{.batches = 10, .failOrd = 3},
               {.batches = 1, .failOrd = 3, .advance = 31},
               {.batches = 9, .failOrd = 3}},
     .wantSleep = 60, .wantStart = 50,
     .wantCalls = 60, .wantRetry = 40},
    // The step stays at 300 and its start moves to the closing delivery.
    {.name = "cap_300",
     .presetSleep = 300, .presetAgo = 301,
     .steps = {{.batches = 10, .failOrd = 3}},
     .wantSleep = 300, .wantStart = 10,
     .wantCalls = 30, .wantRetry = 20},
    {.name = "step_120_to_300",
     .presetSleep = 120, .presetAgo = 121,
     .steps = {{.batches = 10, .failOrd = 3}},
     .wantSleep = 300, .wantStart = 10,
     .wantCalls = 30, .wantRetry = 20},
    // A lapsed 60 is cleared by a window whose batches all succeed late,
    // although it counted twenty failures.
    {.name = "lapsed_60_cleared_by_late_successes",
     .presetSleep = 60, .presetAgo = 61,
     .steps = {{.batches = 10, .failOrd = 2}},
     .wantSleep = 0,
     .wantCalls = 30, .wantRetry = 20},
    // A window without failures leaves lapsed values; the next all-failed
    // window continues from them.
    {.name = "lapsed_60_kept_then_120",
     .presetSleep = 60, .presetAgo = 61,
     .steps = {{.batches = 10}, {.batches = 10, .failOrd = 3}},
     .wantSleep = 120, .wantStart = 20,
     .wantCalls = 40, .wantRetry = 20},
    // At exactly SleepTime seconds after its start the back-off no longer
    // holds batches back, yet it is not lapsed for the evaluation.
    {.name = "backoff_boundary_second",
     .presetSleep = 30, .presetAgo = 20,
     .steps = {{.batches = 10, .failOrd = 3}},
     .wantSleep = 30, .wantStart = -20,
     .wantCalls = 3, .wantRetry = 2, .wantStored = 18},
    // While a back-off runs its windows change nothing.
    {.name = "running_backoff_windows_change_nothing",
     .presetSleep = 120, .presetAgo = 0,
     .steps = {{.batches = 10, .failOrd = 3}},
     .wantSleep = 120, .wantStart = 0,
     .wantStored = 20},
    // Grey nodes fail while the ordinary ones answer: only the grey back-off
    // rises, and grey batches during it print the trace and go to datadirgray.
    {.name = "gray_failing_alone",
     .gray = true,
     .steps = {{.batches = 10, .failGray = 3}, {.batches = 2, .failGray = 3}},
     .wantSleep = 0, .wantSleepGray = 30, .wantStartGray = 10,
     .wantCalls = 12, .wantGrayCalls = 30, .wantGrayRetry = 20,
     .wantStoredGray = 4, .wantTrace = 2},
    {.name = "gray_all_fail_resend_on",
     .resend = true, .gray = true,
     .steps = {{.batches = 1, .failOrd = 3, .failGray = 3}},
     .wantCalls = 3, .wantGrayCalls = 3, .wantRetry = 2, .wantGrayRetry = 2,
     .wantStored = 2, .wantStoredGray = 2},
    {.name = "gray_unset_never_called",
     .steps = {{.batches = 10}},
     .wantCalls = 10},
};

class WindowTable : public CacheTest, public ::testing::WithParamInterface<Case> {};

TEST_P(WindowTable, Run) {
  const Case& c = GetParam();
  cfg.resend.enabled = c.resend;
  cfg.transfer.gray = c.gray ? "transfergray" : "";
  Apply();
  world.randZero = false;
  if (c.presetSleep) {
    agent::cache::SleepTime = c.presetSleep;
    agent::cache::StartSleepTime = kT0 - c.presetAgo;
  }
  if (c.presetSleepGray) {
    agent::cache::SleepTimeGray = c.presetSleepGray;
    agent::cache::StartSleepTimeGray = kT0 - c.presetAgoGray;
  }
  int failOrd = 0, failGray = 0, grayAttempt = 0;
  world.script = [&](const Call& call) {
    if (call.gray) return grayAttempt++ < failGray ? Status::Error("grey down") : Status();
    return call.retry < failOrd ? Status::Error("transfer down") : Status();
  };

  ReceiveData rd(100);
  ::testing::internal::CaptureStdout();
  int n = 0;
  for (const Step& s : c.steps) {
    for (int b = 0; b < s.batches; ++b) {
      world.now += s.advance;
      failOrd = s.failOrd;
      failGray = s.failGray;
      grayAttempt = 0;
      rd.appendData(Rec("m" + std::to_string(n) + "a"));
      rd.appendData(Rec("m" + std::to_string(n) + "b"));
      ++n;
      rd.sendData();
      EXPECT_EQ(rd.BatchLen(), 0u) << "the batch is never kept";
    }
  }
  std::string out = ::testing::internal::GetCapturedStdout();

  size_t calls = 0, grayCalls = 0;
  for (const auto& call : world.Calls()) (call.gray ? grayCalls : calls)++;
  EXPECT_EQ(calls, c.wantCalls);
  EXPECT_EQ(grayCalls, c.wantGrayCalls);
  EXPECT_EQ(agent::rpc::TransferRetryNum.load(), c.wantRetry);
  EXPECT_EQ(agent::rpc::TransferGrayRetryNum.load(), c.wantGrayRetry);
  EXPECT_EQ(agent::cache::SleepTime.load(), c.wantSleep);
  EXPECT_EQ(agent::cache::StartSleepTime.load(),
            c.wantStart ? kT0 + *c.wantStart : (c.presetSleep && c.wantSleep ? kT0 - c.presetAgo : 0));
  EXPECT_EQ(agent::cache::SleepTimeGray.load(), c.wantSleepGray);
  EXPECT_EQ(agent::cache::StartSleepTimeGray.load(), c.wantStartGray ? kT0 + *c.wantStartGray : 0);
  EXPECT_EQ(StoredLines(cfg.resend.datadir).size(), c.wantStored);
  EXPECT_EQ(StoredLines(cfg.resend.datadirgray).size(), c.wantStoredGray);
  size_t trace = 0;
  for (const auto& l : Lines(out))
    if (l.rfind("===>[gray] reqNum: ", 0) == 0) ++trace;
  EXPECT_EQ(trace, c.wantTrace) << out;
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- attempts: waits, retry numbers and log lines --------------------------

TEST_F(CacheTest, AllAttemptsFailLogsThreeLinesWithWaitsBetween) {
  world.script = [](const Call&) { return Status::Error("down"); };
  LogCapture logs;
  ReceiveData rd(10);
  rd.appendData(Rec("a"));
  rd.sendData();
  auto calls = world.Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[i].retry, i);
  // Random waits of RandInt(5) and RandInt(30) seconds before attempts 1 and 2.
  EXPECT_EQ(world.Sleeps(), (std::vector<int64_t>{4000, 29000}));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(logs.Count("[cache][sendData] ReceiveData\xEF\xBC\x8C sender to transfer failed, retry  " +
                         std::to_string(i) + "\n"),
              1u)
        << logs.Text();
}

TEST_F(CacheTest, GrayFailureLogLine) {
  cfg.transfer.gray = "transfergray";
  Apply();
  world.script = [](const Call& c) { return c.gray ? Status::Error("down") : Status(); };
  LogCapture logs;
  ReceiveData rd(10);
  rd.appendData(Rec("a"));
  rd.sendData();
  EXPECT_EQ(logs.Count("[grpc][sendData] sender to transfer gray failed, retry  2\n"), 1u) << logs.Text();
}

TEST_F(CacheTest, GrayTraceLineText) {
  cfg.transfer.gray = "transfergray";
  Apply();
  agent::cache::SleepTimeGray = 60;
  agent::cache::StartSleepTimeGray = kT0 - 5;
  agent::cache::ReqCount = 3;
  ReceiveData rd(10);
  rd.appendData(Rec("a"));
  ::testing::internal::CaptureStdout();
  rd.sendData();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "===>[gray] reqNum: 4, success: 0, failed: 0, StartSleepTime: " + std::to_string(kT0 - 5) +
                     ", sleep time: 60\n");
}

// ---- consumer and timer tasks ------------------------------------------------

// An uploader that holds its first call until released.
struct Gate {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
};

TEST_F(CacheTest, SizeThreeDeliversOnConsumerAndFourthWaits) {
  cfg.package.size = 3;
  Apply();
  Gate gate;
  std::thread::id consumerThread;
  world.script = [&](const Call&) {
    consumerThread = std::this_thread::get_id();
    if (gate.held++ == 0) gate.released.wait();
    return Status();
  };
  ::testing::internal::CaptureStdout();
  ReceiveData rd(10);
  rd.StoreMetricValue(10);
  for (const char* m : {"r1", "r2", "r3"}) rd.AddData(Rec(m));
  ASSERT_TRUE(world.WaitCalls(1));
  rd.AddData(Rec("r4"));
  // The consumer is inside the delivery: the fourth record waits in the queue.
  EXPECT_EQ(rd.receiveQueue.Len(), 1);
  gate.release.set_value();
  ASSERT_TRUE(Eventually([&] { return rd.BatchLen() == 1; }));
  EXPECT_EQ(rd.receiveQueue.Len(), 0);
  rd.Stop();
  std::string out = ::testing::internal::GetCapturedStdout();
  auto calls = world.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].metrics, (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_NE(consumerThread, std::this_thread::get_id());
  EXPECT_EQ(out, "[cache][PackageDataTimer] start consumer data.\n");
  // The start delay is a draw of 0 to 9 seconds.
  EXPECT_EQ(world.Sleeps().at(0), 9000);
}

TEST_F(CacheTest, SizeOneDeliversEachRecordAlone) {
  for (int64_t size : {1, 0}) {
    cfg.package.size = size;
    Apply();
    world.ClearRecorded();
    ReceiveData rd(10);
    ::testing::internal::CaptureStdout();
    rd.StoreMetricValue(10);
    for (const char* m : {"a", "b", "c"}) rd.AddData(Rec(m));
    ASSERT_TRUE(world.WaitCalls(3));
    rd.Stop();
    ::testing::internal::GetCapturedStdout();
    auto calls = world.Calls();
    ASSERT_EQ(calls.size(), 3u) << "size " << size;
    EXPECT_EQ(calls[0].metrics, std::vector<std::string>{"a"});
    EXPECT_EQ(calls[2].metrics, std::vector<std::string>{"c"});
  }
}

TEST_F(CacheTest, TimerDeliversPartialBatchAndNeverAnEmptyOne) {
  cfg.package.size = 100;
  Apply();
  ::testing::internal::CaptureStdout();
  ReceiveData rd(10);
  rd.StoreMetricValue(10);
  rd.PackageDataTimer(1);
  rd.AddData(Rec("a"));
  rd.AddData(Rec("b"));
  ASSERT_TRUE(world.WaitCalls(1, std::chrono::seconds(5)));
  // Two more ticks pass with an empty batch.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  rd.Stop();
  ::testing::internal::GetCapturedStdout();
  auto calls = world.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].metrics, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(agent::cache::ReqCount.load(), 1);
}

TEST_F(CacheTest, NonPositiveTimerPeriodStillTicks) {
  cfg.package.size = 100;
  Apply();
  ReceiveData rd(10);
  rd.PackageDataTimer(0);
  rd.appendData(Rec("a"));
  ASSERT_TRUE(world.WaitCalls(1, std::chrono::seconds(5)));
  rd.Stop();
}

// A period too long for the clock arithmetic must not make the timer fire at
// once, over and over.
TEST_F(CacheTest, HugeTimerPeriodDoesNotFire) {
  cfg.package.size = 100;
  Apply();
  ReceiveData rd(10);
  rd.PackageDataTimer(INT64_MAX);
  rd.appendData(Rec("a"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  rd.Stop();
  EXPECT_TRUE(world.Calls().empty());
  EXPECT_EQ(rd.BatchLen(), 1u);
}

TEST_F(CacheTest, RecordTakenWhileProducerWaitsIsDropped) {
  cfg.package.size = 1;
  Apply();
  Gate gate;
  world.script = [&](const Call&) {
    if (gate.held++ == 0) gate.released.wait();
    return Status();
  };
  LogCapture logs;
  ::testing::internal::CaptureStdout();
  ReceiveData rd(2);
  rd.StoreMetricValue(2);
  rd.AddData(Rec("r1"));
  ASSERT_TRUE(world.WaitCalls(1));  // the consumer is held inside the delivery of r1
  rd.AddData(Rec("r2"));
  rd.AddData(Rec("r3"));  // the queue is full now
  std::thread producer([&] { rd.AddData(Rec("r4")); });
  ASSERT_TRUE(Eventually([&] { return rd.receiveQueue.Waiting() == 1; }));
  gate.release.set_value();
  producer.join();
  ASSERT_TRUE(world.WaitCalls(3));
  rd.Stop();
  ::testing::internal::GetCapturedStdout();
  std::vector<std::string> delivered;
  for (const auto& c : world.Calls()) delivered.insert(delivered.end(), c.metrics.begin(), c.metrics.end());
  // r2 was taken while r4's producer waited: dropped. Once nobody waits, records are appended again.
  EXPECT_EQ(delivered, (std::vector<std::string>{"r1", "r3", "r4"}));
  EXPECT_EQ(logs.Count("[cache][StoreMetricValue] receiveQueue len exceed!\n"), 1u);
}

TEST_F(CacheTest, QueueLengthZeroDropsEveryRecord) {
  cfg.package.size = 1;
  Apply();
  LogCapture logs;
  ::testing::internal::CaptureStdout();
  ReceiveData rd(0);
  rd.StoreMetricValue(0);
  for (const char* m : {"a", "b", "c"}) rd.AddData(Rec(m));  // each waits for the consumer
  EXPECT_EQ(logs.Count("[cache][StoreMetricValue] receiveQueue len exceed!\n", 3), 3u);
  rd.Stop();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(world.Calls().empty());
  EXPECT_EQ(rd.receiveQueue.Len(), 0);
}

// Producers blocked on a full queue get their places in arrival order.
TEST(MetricQueue, WaitingProducersKeepArrivalOrder) {
  agent::cache::MetricQueue q(1);
  ASSERT_TRUE(q.Put(Rec("first")));
  std::vector<std::thread> producers;
  for (int i = 0; i < 3; ++i) {
    producers.emplace_back([&q, i] { q.Put(Rec("p" + std::to_string(i))); });
    ASSERT_TRUE(Eventually([&] { return q.Waiting() == i + 1; }));
  }
  std::vector<std::string> got;
  std::vector<int64_t> lens;
  for (int i = 0; i < 4; ++i) {
    int64_t len = -1;
    auto v = q.Take(&len);
    ASSERT_TRUE(v);
    got.push_back(v->metric());
    lens.push_back(len);
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(got, (std::vector<std::string>{"first", "p0", "p1", "p2"}));
  // Full again right after each take while someone waited; empty after the last.
  EXPECT_EQ(lens, (std::vector<int64_t>{1, 1, 1, 0}));
}

TEST(MetricQueue, CloseReleasesConsumerAndProducers) {
  agent::cache::MetricQueue q(0);
  std::thread producer([&] { EXPECT_FALSE(q.Put(Rec("x"))); });
  ASSERT_TRUE(Eventually([&] { return q.Waiting() == 1; }));
  q.Close();
  producer.join();
  int64_t len = 0;
  EXPECT_EQ(q.Take(&len), nullptr);
}

// An exception thrown by the uploader does not end the consumer task.
TEST_F(CacheTest, ExceptionInDeliveryDoesNotEndConsumer) {
  cfg.package.size = 1;
  Apply();
  std::atomic<int> n{0};
  world.script = [&](const Call&) -> Status {
    if (n++ == 0) throw std::runtime_error("boom");
    return Status();
  };
  LogCapture logs;
  ::testing::internal::CaptureStdout();
  ReceiveData rd(10);
  rd.StoreMetricValue(10);
  rd.AddData(Rec("a"));
  rd.AddData(Rec("b"));
  ASSERT_TRUE(world.WaitCalls(2));
  rd.Stop();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(world.Calls().back().metrics, std::vector<std::string>{"b"});
  EXPECT_GE(logs.Count("boom"), 1u);
}

}  // namespace
}  // namespace cachetest
