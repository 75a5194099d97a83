// The plugin-list sync and the statistics export as the agent schedules
// them, on a scheduler whose clock the test moves, with the heartbeat call
// and the standard-output lines replaced; the plugin directory is a real
// temporary one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/cron/plugin_sync.h"
#include "agent/funcs/gauges.h"
#include "agent/funcs/watched.h"
#include "agent/plugins/stats.h"
#include "tests/plugins/script_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/stepped_scheduler.h"

namespace agent::cron {
namespace {

namespace fs = std::filesystem;
using basekit::common::Result;
using basekit::common::Status;
using namespace std::chrono_literals;
// This is the captured "plugins" log, which the tests check for sync messages.
constexpr auto& Logs = tests::support::BinaryLogs<"plugins">;
using tests::plugins::TempDir;
using tests::support::SteppedScheduler;

// Every item gets the same ModifyTime, 1 by default, so two default Replies count as the same
// assignment and PluginSet keeps its schedulers.
vigil3::AgentPluginsResponse Reply(std::vector<std::pair<int64_t, std::string>> items, int64_t modify = 1) {
  vigil3::AgentPluginsResponse r;
  for (const auto& [id, name] : items) {
    auto* it = r.add_items();
    it->set_id(id);
    it->set_scriptname(name);
    it->set_frequency(100000);  // no run during a test
    it->set_modifytime(modify);
  }
  return r;
}

// This creates or truncates the file and leaves one byte in it.
void Touch(const fs::path& p) { std::ofstream(p) << "x"; }

// Only the top-level names are listed; the walk does not descend into subdirectories.
std::set<std::string> Entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Runs the sync for as many answers as `replies` holds (a Status is a failed
// call); returns what it printed and the pauses it asked for: one before each
// answer and, while the job goes on, the one after the last.
struct SyncRun {
  std::vector<std::string> printed;
  // These are the pauses the job asked of the stepped scheduler, in order.
  std::vector<std::chrono::nanoseconds> sleeps;
  // This counts calls to job.call and is also the index of the next reply.
  int calls = 0;
  // Each call's address, which the job takes from the configured ip.
  std::vector<std::string> ips;
};
// For each reply it records the pending pause and steps once, which runs one sync; after the last
// reply it records the pending pause again without stepping. One reply from a job that goes on
// therefore gives 2 sleeps, and a job that ended leaves nothing pending, so the loop stops early.
SyncRun RunSync(const std::vector<Result<vigil3::AgentPluginsResponse>>& replies, plugins::PluginSet& set,
                std::function<void(int)> before_call = nullptr) {
  SyncRun run;
  SteppedScheduler s;
  SyncJob job;
  job.set = &set;
  job.scheduler = s.get();
  job.print = [&](const std::string& line) { run.printed.push_back(line); };
  job.call = [&](const std::string& ip) {
    // before_call gets the number of calls made so far, so 0 means before the first answer.
    if (before_call) before_call(run.calls);
    run.ips.push_back(ip);
    // Each call takes the next reply, and the loop below steps at most replies.size() times.
    return replies[static_cast<size_t>(run.calls++)];
  };
  syncMinePlugins(std::move(job));
  for (size_t i = 0; i <= replies.size(); ++i) {
    auto pause = s.Pending();
    if (!pause) break;  // the job ended
    run.sleeps.push_back(*pause);
    if (i < replies.size()) {
      // A false Step means no sync ran for answer i.
      EXPECT_TRUE(s.Step()) << "sync " << i + 1;
    }
  }
  return run;
}

class PluginSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>("plugins_sync");
    Configure(dir_->Dir(), 30);
  }
  static void Configure(const std::string& dir, int64_t interval) {
    config::GlobalConfig cfg;
    cfg.ip = "10.6.0.1";
    cfg.plugin.dir = dir;
    cfg.heartbeat.interval = interval;
    config::SetConfig(cfg);
  }
  std::unique_ptr<TempDir> dir_;
  // The runner does nothing, and with a 1 ms unit each item's Frequency 100000 gives a 100 s
  // period, longer than any test.
  plugins::PluginSet set_{[](const plugins::PluginItem&) {}, 1ms};
};

TEST_F(PluginSyncTest, KeepsEveryEntryThatAScriptNameContains) {
  // "disk" is kept because it is a substring of "disk.sh"; stray.txt and old.sh are contained in
  // no script name.
  for (const char* n : {"disk.sh", "lib.py", "disk", "stray.txt", "old.sh"}) Touch(dir_->path() / n);
  fs::create_directory(dir_->path() / "emptydir");
  fs::create_directories(dir_->path() / "fulldir" / "inner");

  SyncRun run = RunSync({Reply({{1, "disk.sh,lib.py"}})}, set_);

  // The empty directory is removed, while the non-empty one fails to be removed and stays.
  EXPECT_EQ(Entries(dir_->path()), (std::set<std::string>{"disk.sh", "lib.py", "disk", "fulldir"}));
  // The lines are compared as a set because the order of directory iteration is unspecified.
  std::set<std::string> printed(run.printed.begin(), run.printed.end());
  EXPECT_EQ(printed, (std::set<std::string>{
                         "[cron][syncMinePlugins] Succeed to delete file: stray.txt\n",
                         "[cron][syncMinePlugins] Succeed to delete file: old.sh\n",
                         "[cron][syncMinePlugins] Succeed to delete file: emptydir\n",
                         "[cron][syncMinePlugins] Fail to delete file: fulldir\n",
                     }));
  // The comma-joined name is one plugin, with id 1.
  EXPECT_EQ(set_.Plugins().size(), 1u);
  EXPECT_EQ(run.ips, (std::vector<std::string>{"10.6.0.1"}));
  // The sync goes on after a failed removal: the loop asked for its next sleep.
  EXPECT_EQ(run.sleeps.size(), 2u);
}

TEST_F(PluginSyncTest, AnAnswerWithoutItemsEmptiesTheDirectoryAndStopsEveryPlugin) {
  RunSync({Reply({{1, "a.sh"}, {2, "b.sh"}})}, set_);
  auto scheds = set_.PluginsWithScheduler();
  ASSERT_EQ(scheds.size(), 2u);
  Touch(dir_->path() / "a.sh");
  Touch(dir_->path() / "b.sh");

  SyncRun run = RunSync({Reply({})}, set_);

  // With no items, no name protects any entry, so both files go and two delete lines are printed.
  EXPECT_TRUE(fs::is_empty(dir_->path()));
  EXPECT_EQ(run.printed.size(), 2u);
  EXPECT_TRUE(set_.Plugins().empty());
  for (auto& [id, s] : scheds) EXPECT_TRUE(s->WaitStopped(5s)) << id;
  EXPECT_TRUE(Logs().Has("[INFO]", "[cron][syncMinePlugins] mine plugins is null,clear all plugins"));
}

TEST_F(PluginSyncTest, SameAssignmentTwiceChangesNothingAndALaterDuplicateIdWins) {
  auto reply = Reply({{1, "a.sh"}, {2, "b.sh"}});
  // The second item with id 2 comes later in the answer and replaces b.sh.
  auto* dup = reply.add_items();
  dup->set_id(2);
  dup->set_scriptname("b2.sh");
  dup->set_frequency(100000);
  dup->set_modifytime(1);
  RunSync({reply}, set_);
  auto first = set_.PluginsWithScheduler();
  EXPECT_EQ(set_.Plugins().at(2)->scriptname(), "b2.sh");

  RunSync({reply}, set_);
  auto second = set_.PluginsWithScheduler();
  ASSERT_EQ(second.size(), 2u);
  // The same reply carries the same ModifyTime 1, so every scheduler object survives the second
  // sync.
  for (auto& [id, s] : first) EXPECT_EQ(second.at(id).get(), s.get()) << id;

  // A new ModifyTime restarts the plugins.
  RunSync({Reply({{1, "a.sh"}, {2, "b.sh"}}, 2)}, set_);
  auto third = set_.PluginsWithScheduler();
  for (auto& [id, s] : first) {
    EXPECT_NE(third.at(id).get(), s.get()) << id;
    EXPECT_TRUE(s->WaitStopped(5s)) << id;
  }
}

TEST_F(PluginSyncTest, WatchedListsAreReplacedByEveryAnswerAndAFailedCallChangesNothing) {
  auto reply = Reply({{1, "a.sh"}});
  reply.add_processes("nginx");
  reply.add_processes("sshd");
  reply.add_ports(22);
  reply.add_ports(70000);
  std::vector<std::vector<std::string>> names_before_call;
  // Entry i holds the process list just before call i: entry 1 reflects answer 0, and entry 2
  // shows the list after the failed call.
  SyncRun run = RunSync({reply, Status::Error("hbs down"), Reply({})}, set_,
                        [&](int) { names_before_call.push_back(*funcs::ProcessTask()); });
  ASSERT_EQ(names_before_call.size(), 3u);
  EXPECT_EQ(names_before_call[1], (std::vector<std::string>{"nginx", "sshd"}));
  EXPECT_EQ(names_before_call[2], (std::vector<std::string>{"nginx", "sshd"}));  // the failure kept them
  // The last answer had none: both lists are empty again.
  EXPECT_TRUE(funcs::ProcessTask()->empty());
  EXPECT_TRUE(funcs::Ports()->empty());
  // Three answers plus the trailing pause make 4, so a failed call does not end the job.
  EXPECT_EQ(run.sleeps.size(), 4u);

  RunSync({reply}, set_);
  // Ports are stored as the answer gave them, 70000 included.
  EXPECT_EQ(*funcs::Ports(), (funcs::PortList{22, 70000}));
}

TEST_F(PluginSyncTest, AMissingPluginDirectoryEndsTheSyncForGood) {
  const std::string missing = dir_->Dir() + "nope/";
  // The configured plugin directory does not exist.
  Configure(missing, 30);
  auto reply = Reply({{1, "a.sh"}});
  reply.add_processes("crond");
  SyncRun run = RunSync({reply, reply, reply}, set_);
  // The directory read fails during the first sync and the job is not rescheduled; that answer's
  // process list was still applied, but no plugin was added.
  EXPECT_EQ(run.calls, 1);  // no later sync
  EXPECT_EQ(run.printed,
            (std::vector<std::string>{"[cron][syncMinePlugins] Read dir error: " + missing + "\n"}));
  EXPECT_EQ(*funcs::ProcessTask(), (std::vector<std::string>{"crond"}));
  EXPECT_TRUE(set_.Plugins().empty());
}

TEST_F(PluginSyncTest, PeriodIsHeartbeatIntervalOr60Seconds) {
  struct Case {
    int64_t interval;
    std::chrono::seconds period;
  };
  // An interval of 0 or -1 falls back to 60 s, and a positive one is used as given.
  for (const Case& c : {Case{0, 60s}, Case{-1, 60s}, Case{1, 1s}, Case{45, 45s}}) {
    SCOPED_TRACE(c.interval);
    Configure(dir_->Dir(), c.interval);
    SyncRun run = RunSync({Status::Error("x"), Status::Error("x")}, set_, [&](int) {
      // Setting 999 before each call leaves every pause unchanged, which shows the interval is
      // read once when the job starts; two failed calls give 3 equal sleeps.
      config::UpdateConfig([](config::GlobalConfig& g) { g.heartbeat.interval = 999; });  // read once
    });
    EXPECT_EQ(run.sleeps, (std::vector<std::chrono::nanoseconds>(3, c.period)));
  }
}

TEST(PluginStatsExport, CopiesEachMapIntoItsGaugeVector) {
  plugins::PluginItem p;
  p.set_scriptname("exp.sh,lib.sh");
  plugins::updateFailedNum(p);
  plugins::updateFailedNum(p);
  // The start is 1500 ms in the past, so the recorded latency is at least 1500, in milliseconds.
  const int64_t start = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() -
                        1500 * 1000000LL;
  plugins::updateLatency(start, p);

  config::GlobalConfig cfg;
  // An interval of 0 makes the export period 60 s, as the Pending check below shows.
  cfg.heartbeat.interval = 0;
  config::SetConfig(cfg);
  SteppedScheduler s;
  pluginsToPrometheus(s.get());
  // RunDue runs the export that is due at once, before any pause.
  ASSERT_TRUE(s.RunDue());
  EXPECT_EQ(funcs::ProPluginFailNum.WithLabelValues({"plugin=exp.sh,lib.sh"}).Value(), 2)
      << "the first export comes at once";
  EXPECT_EQ(s.Pending(), 60s);
  const double cur = funcs::ProPluginCurrentLatency.WithLabelValues({"plugin=exp.sh,lib.sh"}).Value();
  EXPECT_GE(cur, 1500);
  EXPECT_EQ(funcs::ProPluginMaxLatency.WithLabelValues({"plugin=exp.sh,lib.sh"}).Value(), cur);
  // The largest-latency map holds the same value as the gauge, as an int64.
  EXPECT_EQ(plugins::GetMaxLantencyMap().at("exp.sh,lib.sh"), static_cast<int64_t>(cur));

  // A shorter run later lowers the latest value, never the largest.
  plugins::updateLatency(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count(),
                         p);
  // Step runs the next export, one period later.
  ASSERT_TRUE(s.Step());
  EXPECT_LT(funcs::ProPluginCurrentLatency.WithLabelValues({"plugin=exp.sh,lib.sh"}).Value(), cur);
  EXPECT_EQ(funcs::ProPluginMaxLatency.WithLabelValues({"plugin=exp.sh,lib.sh"}).Value(), cur);
}

}  // namespace
}  // namespace agent::cron
