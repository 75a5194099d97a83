// Every period, age and time-out that comes from the configuration or from
// the central service, over the same values: zero, negative, small, and
// values so large that seconds wrap once they meet nanoseconds. A huge value
// means "very long" (capped at 100 years), never negative, never wrapped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "agent/cache/receive_data.h"
#include "agent/cache/resend_store.h"
#include "agent/config/config.h"
#include "agent/cron/collect.h"
#include "agent/cron/heartbeat_tasks.h"
#include "agent/cron/log_cleaner.h"
#include "agent/cron/plugin_sync.h"
#include "agent/funcs/push_client.h"
#include "agent/grpc/rpc_error.h"
#include "agent/plugins/scheduler.h"
#include "basekit/common/duration.h"
#include "basekit/common/random.h"
#include "basekit/common/ticker.h"
#include "tests/support/log_dir.h"
#include "tests/support/stepped_scheduler.h"
#include "tests/support/temp_files.h"

namespace {

namespace fs = std::filesystem;
namespace bc = basekit::common;
using namespace std::chrono_literals;
using agent::config::GlobalConfig;
using ns = std::chrono::nanoseconds;

constexpr int64_t kValues[] = {
    0, -1, 1, int64_t{1} << 31, int64_t{1} << 40, int64_t{1} << 62, std::numeric_limits<int64_t>::max()};

// What a period setting should become: its default below 1, the value itself
// up to the cap, the cap beyond.
ns Expected(int64_t v, std::chrono::seconds belowOne) {
  if (v < 1) return belowOne;
  return std::chrono::seconds(v < bc::kMaxPeriodSeconds ? v : bc::kMaxPeriodSeconds);
}

void UseConfig(const std::function<void(GlobalConfig&)>& f) {
  GlobalConfig c;
  c.ip = "10.1.2.3";
  c.transfer.interval = 60;
  c.interval.net = 5;
  c.interval.agent = 5;
  f(c);
  agent::config::SetConfig(c);
}

// The first wait a job started on a scheduler of the test's asks for, after
// the runs due at once.
ns FirstPause(const std::function<void(bc::Scheduler*)>& start) {
  tests::support::SteppedScheduler s;
  start(s.get());
  EXPECT_TRUE(s.RunDue());
  auto pause = s.Pending();
  EXPECT_TRUE(pause.has_value());
  return pause ? ns(*pause) : ns(-1);
}

void SetMtime(const std::string& path, std::chrono::system_clock::time_point t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = us / 1000000;
  tv[0].tv_usec = tv[1].tv_usec = us % 1000000;
  ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
}

struct Setting {
  const char* name;
  std::function<void(int64_t v)> check;
};

const std::vector<Setting>& Settings() {
  static const std::vector<Setting> settings = {
      {"interval.* and transfer.interval: collection ticker",
       [](int64_t v) { EXPECT_EQ(ns(agent::cron::CollectPeriod(v)), Expected(v, 60s)); }},
      {"interval.net: interface refresher",
       [](int64_t v) {
         UseConfig([v](GlobalConfig& c) { c.interval.net = v; });
         EXPECT_EQ(ns(agent::cron::RefreshPause(agent::cron::ifaceRefreshTurn())), Expected(v, 60s));
       }},
      {"interval.agent: agent-process refresher",
       [](int64_t v) {
         UseConfig([v](GlobalConfig& c) { c.interval.agent = v; });
         EXPECT_EQ(ns(agent::cron::RefreshPause(agent::cron::agentRefreshTurn())), Expected(v, 10s));
       }},
      {"transfer.interval: watched-process refresher sleeps half",
       [](int64_t v) {
         UseConfig([v](GlobalConfig& c) { c.transfer.interval = v; });
         const ns want = v < 1 ? ns(30s) : v == 1 ? ns(1s) : Expected(v / 2, 1s);
         EXPECT_EQ(ns(agent::cron::RefreshPause(agent::cron::watchedRefreshTurn())), want);
       }},
      {"heartbeat.alive_interval: alive task",
       [](int64_t v) {
         UseConfig([v](GlobalConfig& c) { c.heartbeat.alive_interval = v; });
         EXPECT_EQ(FirstPause([](bc::Scheduler* s) {
                     agent::cron::AliveJob job;
                     job.call = [](int64_t,
                                   const std::string&) -> bc::Result<vigil3::HeartbeatAliveResponse> {
                       return vigil3::HeartbeatAliveResponse{};
                     };
                     job.scheduler = s;
                     agent::cron::UpdateHeartbeatAlive(std::move(job));
                   }),
                   Expected(v, 60s));
       }},
      {"heartbeat.interval: plugin-list sync",
       [](int64_t v) {
         UseConfig([v](GlobalConfig& c) { c.heartbeat.interval = v; });
         EXPECT_EQ(FirstPause([](bc::Scheduler* s) {
                     agent::cron::SyncJob job;
                     job.scheduler = s;
                     agent::cron::syncMinePlugins(std::move(job));
                   }),
                   Expected(v, 60s));
       }},
      {"heartbeat.interval: plugin statistics export",
       [](int64_t v) {
         UseConfig([v](GlobalConfig& c) { c.heartbeat.interval = v; });
         EXPECT_EQ(FirstPause([](bc::Scheduler* s) { agent::cron::pluginsToPrometheus(s); }),
                   Expected(v, 60s));
       }},
      {"plugin Frequency: scheduler ticker and start offset",
       [](int64_t v) {
         EXPECT_EQ(agent::plugins::SchedulePeriod(v, 1s), Expected(v, 60s));
         // The largest draw: the offset stays below the period.
         bc::SetRandSourceForTest([](int64_t n) { return n > 0 ? n - 1 : 0; });
         const int64_t offset = agent::plugins::ScheduleOffset(v);
         bc::SetRandSourceForTest(nullptr);
         EXPECT_EQ(offset, v < 1 ? 0 : Expected(v, 0s) / 1s - 1);
       }},
      {"package.frequency: batch timer",
       [](int64_t v) { EXPECT_EQ(ns(agent::cache::TimerPeriod(v)), Expected(v, 1s)); }},
      {"transfer.timeout and heartbeat.timeout: call deadline",
       [](int64_t v) {
         const auto before = std::chrono::system_clock::now();
         const auto deadline = agent::rpc::CallDeadline(v);
         const auto after = std::chrono::system_clock::now();
         const ns want = v < 1 ? ns(0) : Expected(v, 0s);
         EXPECT_GE(deadline, before + want);
         EXPECT_LE(deadline, after + want);
       }},
      {"transfer.timeout: one-shot push answer",
       [](int64_t v) {
         const auto t = agent::funcs::PushAnswerTimeout(v);
         EXPECT_GE(t, 62s);
         EXPECT_LE(t, 2 * 3600s + 60s);
       }},
      {"log.logretention: the cleaner keeps the current file",
       [](int64_t v) {
         tests::support::TempDir d;
         const auto now = std::chrono::system_clock::now();
         const std::string current = d.path() + "/agent202401010.log";
         const std::string old = d.path() + "/agent202312310.log";
         std::ofstream(current) << "x";
         std::ofstream(old) << "x";
         SetMtime(old, now - 2h);
         UseConfig([&](GlobalConfig& c) {
           c.log.logdir = d.path();
           c.log.logprefix = "agent";
           c.log.logsize = 50;
           c.log.logtotalsize = 5000;
           c.log.logretention = v;
         });
         agent::cron::cleanLog(now);
         EXPECT_TRUE(fs::exists(current));
         // Below an hour the retention is an hour, so the two-hour-old file goes.
         EXPECT_EQ(fs::exists(old), v >= 7200);
       }},
      {"resend.retentiontime and resend.splittime: the reader's ages",
       [](int64_t v) {
         tests::support::TempDir d;
         constexpr int64_t kNow = 1700000000;
         const std::string file = d.path() + "/" + std::to_string(kNow - 100);  // 100 seconds old
         std::ofstream(file) << "{}\n";
         UseConfig([&](GlobalConfig& c) {
           c.resend.retentiontime = 1000;
           c.resend.splittime = v;
         });
         // Eligible once older than the split time; a huge one never makes it so.
         EXPECT_EQ(agent::cache::getFileNameArr(kNow, d.path()).size(), v < 100 ? 1u : 0u);
         UseConfig([&](GlobalConfig& c) {
           c.resend.retentiontime = v;
           c.resend.splittime = 10;
         });
         // Removed once older than the retention; a huge one keeps it.
         (void)agent::cache::getFileNameArr(kNow, d.path());
         EXPECT_EQ(fs::exists(file), v >= 100);
       }},
  };
  return settings;
}

TEST(Periods, EverySettingOverTheSameValues) {
  for (const Setting& s : Settings()) {
    for (int64_t v : kValues) {
      SCOPED_TRACE(std::string(s.name) + " = " + std::to_string(v));
      s.check(v);
    }
  }
}

TEST(Periods, ConversionsSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(bc::SecondsToDuration(-5), 0s);
  EXPECT_EQ(bc::SecondsToDuration(kMax), bc::kMaxPeriod);
  // Meeting nanoseconds no longer wraps.
  EXPECT_EQ(ns(bc::SecondsToDuration(kMax)).count(), ns(bc::kMaxPeriod).count());
  EXPECT_EQ(bc::ScaledDuration(kMax, 1s), ns(bc::kMaxPeriod));
  EXPECT_EQ(bc::ScaledDuration(18446744074, 1s), ns(bc::kMaxPeriod));
  EXPECT_EQ(bc::ScaledDuration(3, 1ms), ns(3ms));
  EXPECT_EQ(bc::ScaledDuration(-3, 1ms), ns(0));

  using Sys = std::chrono::system_clock;
  const Sys::time_point now = Sys::now();
  EXPECT_EQ(bc::MinusAge(now, -10), now);
  EXPECT_EQ(bc::MinusAge(now, 3600), now - 1h);
  EXPECT_LT(bc::MinusAge(now, kMax), now);
  EXPECT_EQ(bc::MinusAge(Sys::time_point::min(), 1), Sys::time_point::min());
  EXPECT_GT(bc::PlusPeriod(now, kMax), now);
  EXPECT_EQ(bc::PlusPeriod(Sys::time_point::max(), 1), Sys::time_point::max());
}

// A ticker given a period beyond the cap (a wrapped one would tick at once)
// waits: it has not ticked when it is stopped.
TEST(Periods, HugeTickerPeriodDoesNotTick) {
  bc::Ticker t(bc::Ticker::Duration::max());
  EXPECT_EQ(t.Period(), bc::kMaxPeriod);
  std::atomic<bool> ticked{false};
  std::thread th([&] { ticked = t.Wait(); });
  std::this_thread::sleep_for(200ms);
  t.Stop();
  th.join();
  EXPECT_FALSE(ticked.load());
}

// The plugin case from the field: a Frequency of 18446744074 seconds once
// wrapped to a run every 0.29 s. Now the plugin is not run at all while it
// is watched for two seconds.
TEST(Periods, HugePluginFrequencyDoesNotRun) {
  bc::SetRandSourceForTest([](int64_t) -> int64_t { return 0; });  // no start offset
  std::atomic<int> runs{0};
  auto item = std::make_shared<agent::plugins::PluginItem>();
  item->set_scriptname("huge.sh");
  item->set_frequency(18446744074);
  agent::plugins::PluginScheduler s(item, [&](const agent::plugins::PluginItem&) { ++runs; });
  s.Schedule();
  std::this_thread::sleep_for(2s);
  s.Stop();
  EXPECT_TRUE(s.WaitStopped(5s));
  bc::SetRandSourceForTest(nullptr);
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
