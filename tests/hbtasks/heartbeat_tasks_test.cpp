// The heartbeat-alive and keyword jobs as the agent schedules them, on a
// scheduler whose clock the test moves, driven by a fake heartbeat service;
// the pauses are the steps of that clock.
#include "agent/cron/heartbeat_tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/config/klog_conf.h"
#include "tests/support/log_capture.h"
#include "tests/support/stepped_scheduler.h"

namespace agent::cron {
namespace {

using basekit::common::Result;
using basekit::common::Status;
using tests::support::SteppedScheduler;
using namespace std::chrono_literals;
constexpr auto& Logs = tests::support::BinaryLogs<"hbtasks">;

void Configure(int64_t alive_interval, const std::string& ip) {
  config::GlobalConfig cfg;
  cfg.ip = ip;
  cfg.heartbeat.alive_interval = alive_interval;
  config::SetConfig(cfg);
}

void SetIp(const std::string& ip) {
  config::GlobalConfig cfg = *config::Config();
  cfg.ip = ip;
  config::SetConfig(cfg);
}

std::string Pause(std::optional<SteppedScheduler::Duration> d) {
  return d ? "sleep " + std::to_string(std::chrono::nanoseconds(*d).count()) : "ended";
}

// What the alive job did, in order: "sleep <ns>" for each pause before a
// signal (and the one after the last) and "call <count> <ip>".
struct AliveRun {
  std::vector<std::string> events;
  std::vector<int64_t> counts;
  std::vector<std::chrono::nanoseconds> sleeps;
};

// Runs the alive job for `signals` pauses. fail(count) gives the error of
// that call, or throws; empty: a reply. on_sleep(n) runs at the n-th pause,
// before the clock moves.
AliveRun RunAlive(int signals, int64_t start_count, std::function<Status(int64_t)> fail = nullptr,
                  std::function<void(int)> on_sleep = nullptr) {
  AliveRun run;
  SteppedScheduler s;
  AliveJob job;
  job.count = start_count;
  job.scheduler = s.get();
  job.call = [&](int64_t count, const std::string& ip) -> Result<vigil3::HeartbeatAliveResponse> {
    run.events.push_back("call " + std::to_string(count) + " " + ip);
    run.counts.push_back(count);
    if (fail) {
      Status st = fail(count);
      if (!st.ok()) return st;
    }
    vigil3::HeartbeatAliveResponse r;
    r.set_count(count);
    r.set_timestamp(1800000000 + count);
    return r;
  };
  UpdateHeartbeatAlive(std::move(job));
  for (int i = 0; i <= signals; ++i) {
    auto pause = s.Pending();
    run.events.push_back(Pause(pause));
    if (!pause) break;
    run.sleeps.push_back(*pause);
    if (on_sleep) on_sleep(static_cast<int>(run.sleeps.size()));
    if (i < signals) {
      EXPECT_TRUE(s.Step()) << "signal " << i + 1;
    }
  }
  return run;
}
TEST(HeartbeatAlive, SleepsOnePeriodBeforeEachNumberedSignal) {
  struct Case {
    int64_t interval;
    std::chrono::seconds period;
  };
  for (const Case& tc : {Case{0, 60s}, Case{-3, 60s}, Case{1, 1s}, Case{45, 45s}}) {
    SCOPED_TRACE(tc.interval);
    const std::string ip = "10.1.0." + std::to_string(tc.interval + 10);
    Configure(tc.interval, ip);
    AliveRun run = RunAlive(3, 0);
    const std::string sleep = "sleep " + std::to_string(std::chrono::nanoseconds(tc.period).count());
    EXPECT_EQ(run.events, (std::vector<std::string>{sleep, "call 1 " + ip, sleep, "call 2 " + ip, sleep,
                                                    "call 3 " + ip, sleep}));
    EXPECT_TRUE(Logs().Has("[INFO]",
                           "[cron][UpdateHeartbeatAlive] Count 3 alive signal got response, "
                           "timestamp: 1800000003, duration:" +
                               std::to_string(std::chrono::nanoseconds(tc.period).count())));
  }
}

TEST(HeartbeatAlive, PeriodIsReadOnceAndIpAtEveryCall) {
  Configure(7, "10.2.0.1");
  AliveRun run = RunAlive(3, 0, nullptr, [](int sleeps) {
    config::GlobalConfig cfg = *config::Config();
    cfg.heartbeat.alive_interval = 99;
    cfg.ip = "10.2.0." + std::to_string(sleeps + 1);
    config::SetConfig(cfg);
  });
  for (auto d : run.sleeps) EXPECT_EQ(d, 7s);
  EXPECT_EQ(run.events[1], "call 1 10.2.0.2");
  EXPECT_EQ(run.events[3], "call 2 10.2.0.3");
}

TEST(HeartbeatAlive, CountStartsAgainAtOneAfterTheLastOfTheYear) {
  Configure(60, "10.3.0.1");
  const size_t resets_before = Logs().Count(
      "[INFO]", "[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
  AliveRun run = RunAlive(3, kAliveCountMax - 1);
  EXPECT_EQ(run.counts, (std::vector<int64_t>{kAliveCountMax, 1, 2}));
  EXPECT_EQ(run.sleeps.size(), 4u);  // the reset loop still waits a whole period
  EXPECT_EQ(
      Logs().Count("[INFO]",
                   "[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!"),
      resets_before + 1);
}

TEST(HeartbeatAlive, FailedOrThrowingSignalIsLoggedAndNotRepeated) {
  Configure(60, "10.4.0.1");
  AliveRun run = RunAlive(9, 0, [](int64_t count) {
    if (count == 7) return Status::Error("hbs said no to seven");
    if (count == 4) throw std::runtime_error("broken four");
    return Status();
  });
  EXPECT_EQ(run.counts, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(Logs().Has(
      "[ERROR]",
      "[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count 7: hbs said no to seven"));
  EXPECT_TRUE(
      Logs().Has("[ERROR]", "[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count 4:"));
  EXPECT_TRUE(Logs().Has("[ERROR]", "broken four"));
  EXPECT_FALSE(Logs().Has("[INFO]", "Count 7 alive signal got response"));
  EXPECT_TRUE(Logs().Has("[INFO]", "Count 8 alive signal got response"));
}

// ---- keyword task ----

vigil3::KernelLogConfResponse Rules(const std::string& session, std::vector<std::string> names) {
  vigil3::KernelLogConfResponse r;
  r.set_sessionid(session);
  int64_t id = 1;
  for (const auto& n : names) {
    auto* k = r.add_klogconfs();
    k->set_id(id++);
    k->set_name(n);
    k->set_shortname("short-" + n);
  }
  return r;
}

// One scripted answer of the fake service: a reply, an error or a throw.
struct Answer {
  enum Kind { kReply, kError, kThrow } kind = kReply;
  vigil3::KernelLogConfResponse reply;
};

// What the holder and the flag showed after one request.
struct Seen {
  bool inited;
  std::vector<std::string> names;
  bool operator==(const Seen&) const = default;
};

struct KlogRun {
  std::vector<std::string> events;  // "call <ip>" and the wait after it
  std::vector<Seen> seen;           // after each request
};

// Runs the keyword job until every answer has been given: the request made
// at once, then one at each step of the clock; after each, the pause the job
// waits and what the holder and the flag show.
KlogRun RunKlog(const std::vector<Answer>& answers, config::KlogConfCache* holder) {
  KlogRun run;
  size_t next = 0;
  SteppedScheduler s;
  KlogJob job;
  job.holder = holder;
  job.scheduler = s.get();
  job.call = [&](const std::string& ip) -> Result<vigil3::KernelLogConfResponse> {
    run.events.push_back("call " + ip);
    const Answer& a = answers.at(next++);
    if (a.kind == Answer::kError) return Status::Error("hbs unreachable " + std::to_string(next));
    if (a.kind == Answer::kThrow) throw std::runtime_error("keyword call threw");
    return a.reply;
  };
  UpdateKlogConf(std::move(job));
  EXPECT_TRUE(s.RunDue());
  for (;;) {
    run.events.push_back(Pause(s.Pending()));
    Seen seen{config::KlogConfInited.load(), {}};
    for (const auto& k : *holder->GetItems()) seen.names.push_back(k->Name);
    run.seen.push_back(seen);
    if (next >= answers.size()) break;
    if (!s.Step()) {
      ADD_FAILURE() << "the job hung or ended";
      break;
    }
  }
  return run;
}

TEST(KlogConfTask, FlagRisesAtTheFirstAnswerWithRulesAndNeverFalls) {
  Configure(60, "10.5.0.1");
  config::KlogConfInited.store(true);  // left from before: the task clears it when it starts
  config::KlogConfCache holder;
  std::vector<Answer> answers = {
      {Answer::kReply, Rules("first-empty", {})},
      {Answer::kReply, Rules("two", {"oom", "panic"})},
      {Answer::kError, {}},
      {Answer::kReply, Rules("later-empty", {})},
      {Answer::kThrow, {}},
  };
  KlogRun run = RunKlog(answers, &holder);

  // At once, then every 300 seconds.
  const std::string wait = "sleep 300000000000";
  EXPECT_EQ(run.events,
            (std::vector<std::string>{"call 10.5.0.1", wait, "call 10.5.0.1", wait, "call 10.5.0.1", wait,
                                      "call 10.5.0.1", wait, "call 10.5.0.1", wait}));
  const std::vector<std::string> two = {"oom", "panic"};
  EXPECT_EQ(run.seen, (std::vector<Seen>{{false, {}}, {true, two}, {true, two}, {true, two}, {true, two}}));
  EXPECT_EQ((*holder.GetItems())[1]->ShortName, "short-panic");

  EXPECT_TRUE(Logs().Has("[DEBUG]", "[cron][UpdataKlogConf] 2 klog config updated, count:2"));
  EXPECT_TRUE(Logs().Has("[ERROR]",
                         "[cron][UpdataKlogConf] klog config update failed in count 3: hbs unreachable 3"));
  EXPECT_TRUE(Logs().Has("[ERROR]", "[cron][UpdataKlogConf] klog config update failed in count 5:"));
  EXPECT_TRUE(Logs().Has("[ERROR]", "keyword call threw"));
  // The empty answers: the holder's line with the session, and one line of
  // the task's naming the request count.
  EXPECT_TRUE(Logs().Has("[ERROR]", "KernelLogConfResponse is none,SessionId: first-empty"));
  EXPECT_TRUE(Logs().Has("[ERROR]", "KernelLogConfResponse is none,SessionId: later-empty"));
  EXPECT_EQ(Logs().Count("[ERROR]", "[cron][UpdataKlogConf] klog config answer held no rule in count 1,"),
            1u);
  EXPECT_EQ(Logs().Count("[ERROR]", "[cron][UpdataKlogConf] klog config answer held no rule in count 4,"),
            1u);
}

TEST(KlogConfTask, EachRequestAsksWithTheCurrentIp) {
  Configure(60, "10.6.0.1");
  config::KlogConfCache holder;
  std::vector<std::string> ips;
  int calls = 0;
  SteppedScheduler s;
  KlogJob job;
  job.holder = &holder;
  job.scheduler = s.get();
  job.call = [&](const std::string& ip) -> Result<vigil3::KernelLogConfResponse> {
    ips.push_back(ip);
    return Rules("s", {"r" + std::to_string(++calls)});
  };
  UpdateKlogConf(std::move(job));
  ASSERT_TRUE(s.RunDue());
  while (calls < 3) {
    SetIp("10.6.0." + std::to_string(calls + 1));
    ASSERT_TRUE(s.Step());
  }
  EXPECT_EQ(ips, (std::vector<std::string>{"10.6.0.1", "10.6.0.2", "10.6.0.3"}));
  ASSERT_EQ(holder.GetItems()->size(), 1u);
  EXPECT_EQ((*holder.GetItems())[0]->Name, "r3");
  EXPECT_TRUE(config::KlogConfInited.load());
}

}  // namespace
}  // namespace agent::cron
