// Collection ticks, built-in statistics and the history refreshers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "agent/config/config.h"
#include "agent/config/klog_conf.h"
#include "agent/cron/collect.h"
#include "agent/funcs/cpustat.h"
#include "agent/funcs/metric_value.h"
#include "basekit/common/random.h"
#include "basekit/common/scheduler.h"
#include "test_support.h"
#include "tests/support/wait.h"

namespace {

using namespace agent::cron;
using agent::funcs::Collector;
using agent::funcs::CollectorResult;
using agent::funcs::GaugeValue;
using agent::funcs::MetricList;
using agent::funcs::MetricValue;
using collect_test::Count;
using ::testing::HasSubstr;
using Clock = std::chrono::system_clock;

// Zeroes the built-in statistics before a test relies on them. They are process-wide atomics, so
// values from an earlier test would otherwise carry over.
void ResetStats() {
  BuiltInProcesNum = 0;
  BuiltInCurrentLatency = 0;
  BuiltInMaxLatency = 0;
  LastUploadTime = 0;
}

void UseConfig(const std::function<void(agent::config::GlobalConfig&)>& f) {
  agent::config::GlobalConfig cfg;
  cfg.ip = "10.1.2.3";
  cfg.transfer.interval = 60;
  cfg.interval.net = 5;
  cfg.interval.agent = 5;
  f(cfg);
  agent::config::SetConfig(cfg);
}

// The cases show the expected result: the last non-empty field when the name is split at any of
// the separator characters. Trailing separators are ignored, all-separator input gives "", and an
// empty separator set returns the name whole.
TEST(GetFunctionName, LastFieldAtRunsOfSeparators) {
  struct Case {
    std::string name, seps, want;
  } cases[] = {
      {"agent/funcs.CpuMetrics", "", "agent/funcs.CpuMetrics"},
      {"agent/funcs.CpuMetrics", ".", "CpuMetrics"},
      {"agent/funcs.CpuMetrics", "/", "funcs.CpuMetrics"},
      {"agent/funcs.CpuMetrics..", "./", "CpuMetrics"},
      {"...", ".", ""},
      {"", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetFunctionName(Collector{c.name, nullptr}, c.seps), c.want) << c.name;
}

// updateBuildInLatency takes a start time in nanoseconds since the epoch and stores the elapsed
// time as the current latency. A start 1500 ms back must give at least 1500, so the unit checked
// here is milliseconds.
TEST(Latency, MaximumNeverGoesDown) {
  ResetStats();
  auto ns = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  updateBuildInLatency(ns(Clock::now() - std::chrono::milliseconds(1500)));
  EXPECT_GE(BuiltInCurrentLatency.load(), 1500);
  const int64_t max = BuiltInMaxLatency.load();
  EXPECT_EQ(max, BuiltInCurrentLatency.load());
  updateBuildInLatency(ns(Clock::now()));
  EXPECT_LT(BuiltInCurrentLatency.load(), 1500);
  EXPECT_EQ(BuiltInMaxLatency.load(), max);

  // Several groups finishing at once never lower the maximum.
  std::vector<std::thread> ts;
  // The eight threads use start offsets of 0 to 700 ms, all below the 1500 already recorded.
  // Racing with each other, they still must leave the maximum unchanged.
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] { updateBuildInLatency(ns(Clock::now() - std::chrono::milliseconds(100 * i))); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(BuiltInMaxLatency.load(), max);
}

// Each of these collectors drives one branch of RunTick: no result, an empty list, an exception,
// two records and one record.
CollectorResult Nil() { return std::nullopt; }
CollectorResult Empty() { return MetricList{}; }
CollectorResult Throws() { throw std::runtime_error("boom"); }
CollectorResult Two() {
  MetricList l;
  l.push_back(GaugeValue("m.a", 1.25, {"k=v"}));
  l.push_back(GaugeValue("m.b", 2));
  return l;
}
CollectorResult One() {
  MetricList l;
  l.push_back(GaugeValue("m.c", 3));
  return l;
}

TEST(RunTick, NothingEmptyThrowingAndRecords) {
  UseConfig([](auto&) {});
  ResetStats();
  collect_test::LogCapture log;
  ASSERT_TRUE(log.ok());
  std::vector<Collector> fns = {{"agent/funcs.Nil", Nil},
                                {"agent/funcs.Two", Two},
                                {"agent/funcs.Empty", Empty},
                                {"agent/funcs.Throws", Throws},
                                {"agent/funcs.One", One}};
  std::vector<MetricValue> got;
  // A tick taken a while ago: the stamp is the tick's second, not the time
  // the collectors ran.
  const auto tick = Clock::now() - std::chrono::seconds(90);
  // The expected stamp is the tick's own second, 90 s in the past, not the time when the
  // collectors ran.
  const int64_t tickSec = std::chrono::duration_cast<std::chrono::seconds>(tick.time_since_epoch()).count();
  const int64_t before =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  int64_t n = RunTick(fns, 30, tick, [&](MetricValue mv) { got.push_back(std::move(mv)); });

  // Two gives 2 records and One gives 1, so 3 in all. The records keep the collectors' order, and
  // the same count lands in BuiltInProcesNum.
  EXPECT_EQ(n, 3);
  EXPECT_EQ(BuiltInProcesNum.load(), 3);
  EXPECT_GE(LastUploadTime.load(), before);
  // The tick was 90 s ago, so a latency of at least 90000 shows it is measured from the tick time
  // in milliseconds.
  EXPECT_GE(BuiltInCurrentLatency.load(), 90000);  // measured from the tick time
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].metric(), "m.a");
  EXPECT_EQ(got[1].metric(), "m.b");
  EXPECT_EQ(got[2].metric(), "m.c");
  EXPECT_EQ(got[0].tags(), "k=v");
  // The collector's 1.25 arrives as 1.2, so values are rounded to one decimal on the way out.
  EXPECT_EQ(got[0].value(), 1.2);
  for (const auto& mv : got) {
    EXPECT_EQ(mv.endpoint(), "10.1.2.3");
    EXPECT_EQ(mv.timestamp(), tickSec);
    EXPECT_EQ(mv.frequency(), 30);
    EXPECT_EQ(mv.metrictype(), "gauge");
  }
  std::string lines = log.Take();
  EXPECT_EQ(Count(lines, "[ERROR][cron][collect] items is nil, func name: agent/funcs.Nil\n"), 1) << lines;
  EXPECT_EQ(Count(lines, "[ERROR][cron][collect] items is nil, func name: agent/funcs.Throws\n"), 1) << lines;
  EXPECT_THAT(lines, HasSubstr("boom"));
  EXPECT_EQ(Count(lines, "[INFO][cron][collect] items length is 0, func name: agent/funcs.Empty\n"), 1)
      << lines;
  // Nil and Throws both log "items is nil", and the exception's message also appears. Empty logs
  // only an INFO line.
  EXPECT_EQ(Count(lines, "items is nil"), 2);
  EXPECT_EQ(Count(lines, "items length is 0"), 1);
}

// When no collector yields records, the process count and last upload time keep their earlier
// values (7 and 1234), but the latency is still recorded.
TEST(RunTick, AllEmptyQueuesNothing) {
  UseConfig([](auto&) {});
  ResetStats();
  BuiltInProcesNum = 7;
  LastUploadTime = 1234;
  bool called = false;
  std::vector<Collector> fns = {{"agent/funcs.Empty", Empty}, {"agent/funcs.Empty2", Empty}};
  int64_t n = RunTick(fns, 10, Clock::now() - std::chrono::seconds(2), [&](MetricValue) { called = true; });
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(called);
  EXPECT_EQ(BuiltInProcesNum.load(), 7);
  EXPECT_EQ(LastUploadTime.load(), 1234);
  EXPECT_GE(BuiltInCurrentLatency.load(), 2000);  // the latency is still recorded
}

// Intervals of zero or below fall back to 60 for net, 10 for agent and 60 for transfer. The
// watched sleep is half the transfer interval but at least 1: 60 gives 30, 3 gives 1, 9 gives 4,
// and 1 halves to 0, which becomes 1.
TEST(Refreshers, WriteBackDefaultsAndSleepTimes) {
  struct Case {
    int64_t net, agent, transfer;
    int64_t wantNet, wantAgent, wantTransfer, wantWatchedSleep;
  } cases[] = {
      {0, 0, 0, 60, 10, 60, 30}, {-3, -1, -2, 60, 10, 60, 30},
      {5, 7, 3, 5, 7, 3, 1},     {5, 7, 1, 5, 7, 1, 1},  // half of 1 is 0: never run without pause
      {1, 1, 9, 1, 1, 9, 4},
  };
  for (const auto& c : cases) {
    UseConfig([&](auto& cfg) {
      cfg.interval.net = c.net;
      cfg.interval.agent = c.agent;
      cfg.transfer.interval = c.transfer;
    });
    // Each turn call returns the interval and also writes the resolved value back into the shared
    // config, which the checks below read.
    EXPECT_EQ(ifaceRefreshTurn(), c.wantNet);
    EXPECT_EQ(agentRefreshTurn(), c.wantAgent);
    EXPECT_EQ(watchedRefreshTurn(), c.wantWatchedSleep);
    auto cfg = agent::config::Config();
    EXPECT_EQ(cfg->interval.net, c.wantNet);
    EXPECT_EQ(cfg->interval.agent, c.wantAgent);
    EXPECT_EQ(cfg->transfer.interval, c.wantTransfer);
    EXPECT_EQ(cfg->ip, "10.1.2.3");  // the rest of the record stays
  }
}

// A group's task on a scheduler with a clock of the test's: the first tick
// after the start offset and one whole period, then one every period, each
// record stamped with the group's interval.
TEST(CollectTask, FirstTickAfterOffsetAndPeriodThenEveryPeriod) {
  UseConfig([](auto&) {});
  collect_test::LogCapture log;
  ASSERT_TRUE(log.ok());
  struct Case {
    int64_t sec;
    // With the largest offset drawn for a 10 s interval, the offset is 9 and the first tick falls
    // at 9 + 10 = 19. For a 1 s interval the draw is 0, so ticks fall at 1, 2, 3.
    bool largestOffset;          // the draw: the largest offset, or none
    std::vector<int64_t> ticks;  // seconds after the start
    int64_t frequency;
  } cases[] = {
      {10, true, {19, 29, 39}, 10},
      {10, false, {10, 20, 30}, 10},
      {0, false, {60, 120}, 60},  // below 1: a minute, and the records say so
      {1, true, {1, 2, 3}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sec);
    // A fake clock in milliseconds. The scheduler reads it through o.now, so time advances only
    // when the loop below assigns ms.
    std::atomic<int64_t> ms{5000000};
    const int64_t start = ms.load();
    basekit::common::Scheduler::Options o;
    o.now = [&] { return basekit::common::Scheduler::TimePoint(std::chrono::milliseconds(ms.load())); };
    basekit::common::Scheduler s(o);
    std::mutex mu;
    std::vector<int64_t> ran;
    std::vector<int64_t> freqs;
    // The offset must be drawn inside collect, since the source is restored right after collect
    // returns and the expected ticks depend on the draw.
    basekit::common::SetRandSourceForTest(c.largestOffset ? [](int64_t n) { return n > 0 ? n - 1 : 0; }
                                                          : [](int64_t) { return int64_t{0}; });
    collect(
        c.sec,
        {{"agent/funcs.One",
          [&]() -> CollectorResult {
            std::lock_guard<std::mutex> lk(mu);
            ran.push_back((ms.load() - start) / 1000);
            return One();
          }}},
        [&](MetricValue mv) {
          std::lock_guard<std::mutex> lk(mu);
          freqs.push_back(mv.frequency());
        },
        &s);
    basekit::common::SetRandSourceForTest(nullptr);
    // Every second up to the last expected tick.
    for (int64_t t = 0; t <= c.ticks.back(); ++t) {
      ms = start + t * 1000;
      s.Wake();
      ASSERT_TRUE(s.WaitIdle(std::chrono::seconds(5)));
    }
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(ran, c.ticks);
    EXPECT_EQ(freqs, std::vector<int64_t>(c.ticks.size(), c.frequency));
  }
  // Only the interval-0 case warns, and it warns once.
  EXPECT_EQ(Count(log.Take(), "[WARN][cron][collect] interval 0 is below 1, use 60\n"), 1);
}

TEST(Collect, DisabledTransferStartsNothing) {
  UseConfig([](auto& cfg) { cfg.transfer.enabled = false; });
  collect_test::LogCapture log;
  ASSERT_TRUE(log.ok());
  bool called = false;
  // The probe flips `called` if any task ever runs it. Waiting 1500 ms gives a started group time
  // to fire.
  agent::funcs::Mappers = {{{{"agent/funcs.Probe",
                              [&called]() -> CollectorResult {
                                called = true;
                                return MetricList{};
                              }}},
                            1}};
  Collect();
  EXPECT_THAT(log.Take(), HasSubstr("[WARN][cron][Collect] transfer is disable\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(called);
  // Mappers is global, so it is emptied for the tests that follow.
  agent::funcs::Mappers.clear();
}

// Last: the history task's loops run until the test process ends.
TEST(InitDataHistory, RefreshesCpuAndWritesDefaultsBack) {
  // The kernel-log watcher keeps its position file there for the rest of the run.
  static collect_test::TempDir logdir("cron-logdir");
  UseConfig([](auto& cfg) {
    cfg.log.logdir = logdir.path();
    cfg.interval.net = 0;
    cfg.interval.agent = 0;
    cfg.transfer.interval = 0;
  });
  collect_test::LogCapture log;
  ASSERT_TRUE(log.ok());
  // Holding this flag false keeps the kernel-log watcher from starting, so the test can check that
  // it has not started yet.
  agent::config::KlogConfInited = false;
  InitDataHistory();  // returns at once
  bool done = false;
  // Polls for up to 200 × 50 ms = 10 s until the CPU history holds two samples and the zero
  // intervals have been written back as 60, 10 and 60.
  for (int i = 0; i < 200 && !done; ++i) {
    auto cfg = agent::config::Config();
    done = agent::funcs::CpuPrepared() && cfg->interval.net == 60 && cfg->interval.agent == 10 &&
           cfg->transfer.interval == 60;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(done);
  EXPECT_TRUE(agent::funcs::GetProcStats()[1].has_value());

  // The kernel-log watcher waits for the first keyword list, then starts.
  const std::string started = "[sys][CollectKernelLog] Klog Config init finished,start to collect!";
  std::string lines = log.Take();
  EXPECT_EQ(Count(lines, started), 0);
  // Setting the flag releases the watcher. The start message must then appear exactly once.
  agent::config::KlogConfInited = true;
  tests::support::WaitUntil([&] {
    lines += log.Take();
    return Count(lines, started) > 0;
  });
  EXPECT_EQ(Count(lines, started), 1) << "within the 3 seconds between two looks";
}

}  // namespace
