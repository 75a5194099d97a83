// Collection ticks, built-in statistics and the history refreshers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "agent/config/config.h"
#include "agent/cron/collect.h"
#include "agent/funcs/cpustat.h"
#include "agent/funcs/metric_value.h"
#include "test_support.h"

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
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] { updateBuildInLatency(ns(Clock::now() - std::chrono::milliseconds(100 * i))); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(BuiltInMaxLatency.load(), max);
}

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
  const int64_t tickSec = std::chrono::duration_cast<std::chrono::seconds>(tick.time_since_epoch()).count();
  const int64_t before =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  int64_t n = RunTick(fns, 30, tick, [&](MetricValue mv) { got.push_back(std::move(mv)); });

  EXPECT_EQ(n, 3);
  EXPECT_EQ(BuiltInProcesNum.load(), 3);
  EXPECT_GE(LastUploadTime.load(), before);
  EXPECT_GE(BuiltInCurrentLatency.load(), 90000);  // measured from the tick time
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].metric(), "m.a");
  EXPECT_EQ(got[1].metric(), "m.b");
  EXPECT_EQ(got[2].metric(), "m.c");
  EXPECT_EQ(got[0].tags(), "k=v");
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
  EXPECT_EQ(Count(lines, "items is nil"), 2);
  EXPECT_EQ(Count(lines, "items length is 0"), 1);
}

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

TEST(Collect, DisabledTransferStartsNothing) {
  UseConfig([](auto& cfg) { cfg.transfer.enabled = false; });
  collect_test::LogCapture log;
  ASSERT_TRUE(log.ok());
  bool called = false;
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
  agent::funcs::Mappers.clear();
}

// Last: the history task's loops run until the test process ends.
TEST(InitDataHistory, RefreshesCpuAndWritesDefaultsBack) {
  UseConfig([](auto& cfg) {
    cfg.interval.net = 0;
    cfg.interval.agent = 0;
    cfg.transfer.interval = 0;
  });
  InitDataHistory();  // returns at once
  bool done = false;
  for (int i = 0; i < 200 && !done; ++i) {
    auto cfg = agent::config::Config();
    done = agent::funcs::CpuPrepared() && cfg->interval.net == 60 && cfg->interval.agent == 10 &&
           cfg->transfer.interval == 60;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(done);
  EXPECT_TRUE(agent::funcs::GetProcStats()[1].has_value());
}

}  // namespace
