// Plugin schedulers and the plugin set, with a recording runner in place of
// the script run and one "second" of Frequency shortened to a few
// milliseconds.
#include "agent/plugins/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/log_capture.h"

namespace agent::plugins {
namespace {

using namespace std::chrono_literals;
// This is the captured log of the "plugins" channel, which the tests query by level and text.
constexpr auto& Logs = tests::support::BinaryLogs<"plugins">;

// This is passed to each scheduler as the length of one Frequency second, so Frequency 2 gives a
// 20 ms period.
constexpr auto kUnit = 10ms;

// Counts runs per script name and can hold a run until released.
class Recorder {
 public:
  // Each run counts itself under mu_, raises in_run_ and wakes waiters, then blocks while hold_ is
  // set; this lets a test freeze a scheduler inside a run.
  PluginRunner Runner() {
    return [this](const PluginItem& p) {
      std::unique_lock<std::mutex> lk(mu_);
      ++runs_[p.scriptname()];
      ++in_run_;
      cv_.notify_all();
      // The wait releases mu_, so Runs, Hold and the Wait calls proceed while a run is held.
      cv_.wait(lk, [&] { return !hold_; });
      --in_run_;
      cv_.notify_all();
    };
  }
  // operator[] inserts a zero for an unknown name, so a script that never ran reads 0.
  int Runs(const std::string& name) {
    std::lock_guard<std::mutex> lk(mu_);
    return runs_[name];
  }
  bool WaitRuns(const std::string& name, int n, std::chrono::milliseconds t = 5s) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, t, [&] { return runs_[name] >= n; });
  }
  void Hold(bool on) {
    std::lock_guard<std::mutex> lk(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  bool WaitInRun(std::chrono::milliseconds t = 5s) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, t, [&] { return in_run_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> runs_;
  int in_run_ = 0;
  bool hold_ = false;
};

// freq is in Frequency seconds, which each scheduler scales by kUnit; modify is the ModifyTime
// that PluginSet compares between syncs.
PluginPtr Item(int64_t id, const std::string& name, int64_t freq, int64_t modify) {
  auto p = std::make_shared<PluginItem>();
  p->set_id(id);
  p->set_scriptname(name);
  p->set_frequency(freq);
  p->set_modifytime(modify);
  return p;
}

TEST(PluginScheduler, RunsEveryPeriodUntilStopped) {
  Recorder rec;
  PluginScheduler s(Item(1, "every.sh", 2, 1), rec.Runner(), kUnit);
  s.Schedule();
  ASSERT_TRUE(rec.WaitRuns("every.sh", 3));
  s.Stop();
  ASSERT_TRUE(s.WaitStopped(5s));
  const int runs = rec.Runs("every.sh");
  // Six units are three periods of this Frequency 2 plugin, so a loop still running after
  // WaitStopped would have added runs.
  std::this_thread::sleep_for(kUnit * 6);
  EXPECT_EQ(rec.Runs("every.sh"), runs);
  EXPECT_TRUE(Logs().Has("[INFO]", "[plugins][Schedule] srcipt: every.sh , offset:"));
}

TEST(PluginScheduler, ARunInProgressFinishesBeforeTheLoopEnds) {
  Recorder rec;
  rec.Hold(true);
  PluginScheduler s(Item(1, "long.sh", 1, 1), rec.Runner(), kUnit);
  s.Schedule();
  ASSERT_TRUE(rec.WaitInRun());
  s.Stop();
  // Stop does not cut a held run short: the wait times out while the run blocks and succeeds once
  // it is released, and the count of 1 shows no run began after Stop.
  EXPECT_FALSE(s.WaitStopped(kUnit * 5));  // still in its run
  rec.Hold(false);
  EXPECT_TRUE(s.WaitStopped(5s));
  EXPECT_EQ(rec.Runs("long.sh"), 1);
}

TEST(PluginScheduler, StopDuringTheOffsetRunsNothing) {
  Recorder rec;
  // A long Frequency: the offset is almost surely more than the moment below.
  PluginScheduler s(Item(1, "late.sh", 100000, 1), rec.Runner(), kUnit);
  // Stop comes while the loop is still in its first offset wait, so it must leave without a run.
  s.Schedule();
  s.Stop();
  EXPECT_TRUE(s.WaitStopped(5s));
  EXPECT_EQ(rec.Runs("late.sh"), 0);
}

TEST(PluginScheduler, AnExceptionInARunDoesNotEndTheScheduler) {
  std::atomic<int> runs{0};
  PluginScheduler s(
      Item(1, "throws.sh", 1, 1),
      [&](const PluginItem&) {
        ++runs;
        throw std::runtime_error("boom");
      },
      kUnit);
  s.Schedule();
  // This polls for up to 500 units (5 s); a second run can only come if the loop survived the
  // first throw.
  for (int i = 0; i < 500 && runs < 2; ++i) std::this_thread::sleep_for(kUnit);
  s.Stop();
  EXPECT_GE(runs.load(), 2);
  EXPECT_TRUE(s.WaitStopped(5s));
  EXPECT_TRUE(
      Logs().Has("[ERROR]", "[plugins][Schedule] run of script throws.sh ended by an exception: boom"));
}

TEST(PluginSet, SyncsStartStopAndKeepSchedulers) {
  Recorder rec;
  PluginSet set(rec.Runner(), kUnit);

  // Calling DelNoUsePlugins before AddNewPlugins is the order a sync uses; plugin 2's Frequency 0
  // exercises the default.
  PluginMap first = {{1, Item(1, "a.sh", 1, 100)}, {2, Item(2, "b.sh", 0, 200)}};
  set.DelNoUsePlugins(first);
  set.AddNewPlugins(first);
  auto scheds = set.PluginsWithScheduler();
  ASSERT_EQ(scheds.size(), 2u);
  EXPECT_EQ(set.Plugins().at(2)->frequency(), 60);  // 0 means 60, written into the record
  // The scheduler holds the very record object from the map it was given.
  EXPECT_EQ(scheds.at(2)->Plugin().get(), first.at(2).get());
  ASSERT_TRUE(rec.WaitRuns("a.sh", 1));

  // Same ModifyTime: nothing stops or starts, even when other fields changed.
  PluginMap same = {{1, Item(1, "a-renamed.sh", 5, 100)}, {2, Item(2, "b.sh", 0, 200)}};
  set.DelNoUsePlugins(same);
  set.AddNewPlugins(same);
  auto again = set.PluginsWithScheduler();
  // An equal ModifyTime keeps both the scheduler objects and the stored records, so the new name
  // and Frequency are ignored.
  EXPECT_EQ(again.at(1).get(), scheds.at(1).get());
  EXPECT_EQ(again.at(2).get(), scheds.at(2).get());
  EXPECT_EQ(set.Plugins().at(1)->scriptname(), "a.sh");

  // A changed ModifyTime restarts plugin 1; plugin 2 left the assignment.
  PluginMap changed = {{1, Item(1, "a2.sh", 1, 101)}};
  set.DelNoUsePlugins(changed);
  set.AddNewPlugins(changed);
  // Plugin 1's old scheduler is stopped for the restart, and plugin 2's is stopped because 2 is
  // absent from the map.
  EXPECT_TRUE(scheds.at(1)->WaitStopped(5s));
  EXPECT_TRUE(scheds.at(2)->WaitStopped(5s));
  auto now = set.PluginsWithScheduler();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now.at(1).get(), scheds.at(1).get());
  EXPECT_EQ(set.Plugins().at(1)->scriptname(), "a2.sh");
  ASSERT_TRUE(rec.WaitRuns("a2.sh", 1));

  set.ClearAllPlugins();
  EXPECT_TRUE(now.at(1)->WaitStopped(5s));
  EXPECT_TRUE(set.Plugins().empty());
  EXPECT_TRUE(set.PluginsWithScheduler().empty());
}

TEST(PluginSet, ANegativeFrequencyIsKeptAndDoesNotFail) {
  Recorder rec;
  PluginSet set(rec.Runner(), kUnit);
  PluginMap m = {{7, Item(7, "neg.sh", -5, 1)}};
  set.AddNewPlugins(m);
  // Unlike 0, a negative Frequency is stored as given; only the period the scheduler uses differs.
  EXPECT_EQ(set.Plugins().at(7)->frequency(), -5);
  auto s = set.PluginsWithScheduler().at(7);
  set.ClearAllPlugins();
  EXPECT_TRUE(s->WaitStopped(5s));
  EXPECT_EQ(rec.Runs("neg.sh"), 0);  // a 60-second period: no run this soon
}

}  // namespace
}  // namespace agent::plugins
