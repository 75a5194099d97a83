// Watched processes: matching, the CPU map, the collector and the per-name
// history, on fixture trees with an injected clock; the refresher on the host.
#include "agent/funcs/process_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "agent/funcs/gauges.h"
#include "agent/funcs/watched.h"
#include "basekit/common/cmd.h"
#include "procwatch_util.h"
#include "tests/support/log_dir.h"

namespace fs = std::filesystem;
using namespace agent::funcs;

namespace {

constexpr int64_t kT0 = 1700100000;

void Watch(std::vector<std::string> names) {
  SetProcessTask(std::make_shared<const ProcessNameList>(std::move(names)));
}

// Metric -> count, and the distinct tags, of one run.
struct Summary {
  std::map<std::string, int> count;
  std::set<std::string> tags;
};
Summary Summarize(const MetricList& l) {
  Summary s;
  for (const auto& m : l) {
    s.count[m.metric()]++;
    s.tags.insert(m.tags());
  }
  return s;
}

class WatchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = procwatch::CopyFixtureTree("host");
    ResetProcWatchForTest();
    ProcWatchEnv e;
    e.root = root_;
    e.unixNow = [this] { return now_; };
    e.window.length = std::chrono::milliseconds(0);
    SetProcWatchEnvForTest(e);
  }
  void TearDown() override {
    Watch({});
    ResetProcWatchForTest();
    fs::remove_all(root_);
  }
  MetricList Run() {
    auto r = ProcessMetricsSafe();
    EXPECT_TRUE(r.has_value());
    return r ? *r : MetricList{};
  }
  std::string root_;
  int64_t now_ = kT0;
};

}  // namespace

TEST(GetProcessBytes, LinesHoldingTheName) {
  const std::string out = "USER PID CMD\nroot 10 nginx: master\nroot 11 sshd\nroot 12 nginx: worker";
  EXPECT_EQ(getProcessBytes(out, "nginx"),
            (std::vector<std::string>{"root 10 nginx: master", "root 12 nginx: worker"}));
  EXPECT_EQ(getProcessBytes(out, "").size(), 4u);  // an empty name matches every line
  EXPECT_TRUE(getProcessBytes(out, "redis").empty());
}

TEST(CpuMap, StoreAndRead) {
  ResetProcWatchForTest();
  auto missing = getProcessStat(31337);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "[getProcessStat] GProcessCPUMap no this pid");
  addProcessStat(31337, 12.5);
  addProcessStat(31337, 7.25);  // a later measurement overwrites
  EXPECT_DOUBLE_EQ(*getProcessStat(31337), 7.25);
  ResetProcWatchForTest();
}

TEST_F(WatchFixture, MatchingByNameOrArgumentOnce) {
  auto all = agent::sys::Processes(root_);
  ASSERT_TRUE(all.ok());
  auto pids = [&](const std::string& name) {
    std::vector<int32_t> out;
    auto m = getInfoByProcName(name, *all);
    EXPECT_TRUE(m.ok());
    for (const auto& p : *m) out.push_back(p.Pid());
    return out;
  };
  EXPECT_EQ(pids("nginx"), (std::vector<int32_t>{100, 101}));
  EXPECT_EQ(pids("redis-server"), (std::vector<int32_t>{300}));  // name and two arguments: once
  EXPECT_EQ(pids("nginx.conf"), (std::vector<int32_t>{100}));    // an argument only
  EXPECT_TRUE(pids("postgres").empty());
  // A process whose command line cannot be read fails the whole name.
  fs::remove(root_ + "/proc/101/cmdline");
  EXPECT_FALSE(getInfoByProcName("nginx", *all).ok());
}

TEST_F(WatchFixture, EmptyListGivesNoRecords) {
  Watch({});
  EXPECT_TRUE(Run().empty());
  Watch({""});  // an empty name is skipped
  EXPECT_TRUE(Run().empty());
}

TEST_F(WatchFixture, NameWithoutProcessIsOneDeadRecord) {
  Watch({"postgres"});
  auto l = Run();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].metric(), "sys.host.process.alive");
  EXPECT_EQ(l[0].value(), 0);
  EXPECT_EQ(l[0].tags(), "process=postgres");
  EXPECT_EQ(l[0].metrictype(), "gauge");
}

TEST_F(WatchFixture, FullRecordsPerProcess) {
  addProcessStat(100, 12.34);
  addProcessStat(101, 1.5);
  addProcessStat(300, 0);
  Watch({"nginx", "redis-server"});
  auto l = Run();
  // nginx: 1 + 2 x 6; redis: 1 + 6 although its name and two arguments match.
  ASSERT_EQ(l.size(), 13u + 7u);
  EXPECT_EQ(l[0].metric(), "sys.host.process.alive");
  EXPECT_EQ(l[0].tags(), "process=nginx");  // first run: the tag before any pid
  const std::vector<std::string> order{"sys.host.process.open.file", "sys.host.process.etime",
                                       "sys.host.process.cpu.usage", "sys.host.process.memory.usage",
                                       "sys.host.process.rss",       "sys.host.process.alive"};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(l[1 + i].metric(), order[i]);
    EXPECT_EQ(l[1 + i].tags(), "process=nginx,pid=100");
    EXPECT_EQ(l[7 + i].metric(), order[i]);
    EXPECT_EQ(l[7 + i].tags(), "process=nginx,pid=101");
  }
  EXPECT_EQ(l[1].value(), 3);  // open descriptors of pid 100
  const int64_t created = 1700000000LL + 5000 / agent::sys::ClockTicks();
  EXPECT_EQ(l[2].value(), static_cast<double>(kT0 - created));  // age in seconds
  EXPECT_DOUBLE_EQ(l[3].value(), 12.3);
  EXPECT_DOUBLE_EQ(l[5].value(), 256.0 * agent::sys::PageSize());
  EXPECT_EQ(l[13].tags(), "process=redis-server");
  // The per-pid gauges are never exposed: they keep nothing.
  EXPECT_EQ(ProProcessCpu.ChildCount(), 0u);
  EXPECT_EQ(ProProcessAlive.ChildCount(), 0u);
  // The next run's first record takes the tag of the last pid of this one.
  auto next = Run();
  EXPECT_EQ(next[0].tags(), "process=nginx,pid=101");
}

TEST_F(WatchFixture, FailedReadingsLeaveOnlyTheirRecords) {
  addProcessStat(100, 1);                 // pid 101 has no CPU entry yet
  fs::remove(root_ + "/proc/101/statm");  // no resident memory either
  Watch({"nginx"});
  auto s = Summarize(Run());
  EXPECT_EQ(s.count["sys.host.process.cpu.usage"], 1);
  EXPECT_EQ(s.count["sys.host.process.rss"], 1);
  EXPECT_EQ(s.count["sys.host.process.memory.usage"], 1);
  EXPECT_EQ(s.count["sys.host.process.open.file"], 2);
  EXPECT_EQ(s.count["sys.host.process.alive"], 3);
}

TEST_F(WatchFixture, UnreadableProcessSkipsEveryNameForTheRun) {
  Watch({"nginx"});
  Run();  // the nginx history is stored
  // pid 101 still exists but its name cannot be read: every name is skipped,
  // silently, and a history made in this run is not stored.
  fs::remove(root_ + "/proc/101/status");
  Watch({"nginx", "redis-server"});
  EXPECT_TRUE(Run().empty());
  EXPECT_FALSE(getProcRecordByName("nginx")->newCreate);
  EXPECT_TRUE(getProcRecordByName("redis-server")->newCreate);
}

TEST_F(WatchFixture, ProcessThatEndedMidRunIsPassedOver) {
  auto all = agent::sys::Processes(root_);
  ASSERT_TRUE(all.ok());
  procwatch::DropProc(root_, 2);  // an unrelated process ends after the listing
  procwatch::DropProc(root_, 101);
  auto m = getInfoByProcName("nginx", *all);
  ASSERT_TRUE(m.ok()) << m.status().message();
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ((*m)[0].Pid(), 100);
}

TEST_F(WatchFixture, TheProcessListCannotBeRead) {
  fs::remove_all(root_ + "/proc");
  Watch({"nginx"});
  auto r = ProcessMetricsSafe();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

// A daemon that gets a new pid at every run: five new pids are tolerated, the
// sixth sends the name to sleep (tags pid -1), a run without a new pid ends
// the sleep, and per-pid tags return 180 seconds after the sleep was renewed.
TEST_F(WatchFixture, CrashLoopSleepsAndRecovers) {
  Watch({"mydaemon"});
  int pid = 1000;
  auto runWithPid = [&](int p) {
    procwatch::DropProc(root_, pid);
    pid = p;
    procwatch::AddProc(root_, pid, "mydaemon", {"/usr/bin/mydaemon", "-f"});
    addProcessStat(pid, 1);
    auto l = Run();
    now_ += 60;
    return l;
  };
  auto tagsOf = [](const MetricList& l) { return Summarize(l).tags; };
  using Tags = std::set<std::string>;

  // First run learns pid 1000; five runs each bring a new pid.
  EXPECT_EQ(tagsOf(runWithPid(1000)), (Tags{"process=mydaemon", "process=mydaemon,pid=1000"}));
  for (int p = 1001; p <= 1005; ++p) {
    auto t = tagsOf(runWithPid(p));
    EXPECT_TRUE(t.count("process=mydaemon,pid=" + std::to_string(p))) << p;
  }
  EXPECT_EQ(getProcRecordByName("mydaemon")->newThreadNum, 5);
  // Five did not put it to sleep; this sixth new pid will.
  EXPECT_EQ(tagsOf(runWithPid(1006)), (Tags{"process=mydaemon,pid=1005", "process=mydaemon,pid=1006"}));

  // Asleep: everything under -1; the new pid is only learnt.
  EXPECT_EQ(tagsOf(runWithPid(1007)), (Tags{"process=mydaemon,pid=-1"}));
  // Still above the threshold, so the sleep is renewed; the pid is known, so
  // the run ends with a recovery.
  const int64_t renewed = now_;
  EXPECT_EQ(tagsOf(runWithPid(1007)), (Tags{"process=mydaemon,pid=-1"}));
  auto rec = getProcRecordByName("mydaemon");
  EXPECT_TRUE(rec->status);
  EXPECT_EQ(rec->newThreadNum, 0);
  // Awake, but the tags stay at -1 until 180 s after the renewal.
  EXPECT_EQ(tagsOf(runWithPid(1007)), (Tags{"process=mydaemon,pid=-1"}));
  now_ = renewed + 180;
  auto t = tagsOf(runWithPid(1007));
  EXPECT_EQ(t, (Tags{"process=mydaemon,pid=-1", "process=mydaemon,pid=1007"}));  // alive tag was taken before
  EXPECT_EQ(tagsOf(runWithPid(1007)), (Tags{"process=mydaemon,pid=1007"}));
}

TEST_F(WatchFixture, PidUnseenForAnHourCountsAsNew) {
  Watch({"mydaemon"});
  procwatch::AddProc(root_, 2000, "mydaemon", {"mydaemon"});
  Run();  // learnt
  now_ += 3599;
  Run();
  EXPECT_EQ(getProcRecordByName("mydaemon")->newThreadNum, 0);
  now_ += 3601;  // its last sighting was an hour and a second ago
  Run();
  EXPECT_EQ(getProcRecordByName("mydaemon")->newThreadNum, 1);
}

TEST_F(WatchFixture, HistoryExpiresAfterEightHoursUnstored) {
  Watch({"mydaemon"});
  procwatch::AddProc(root_, 2000, "mydaemon", {"mydaemon"});
  Run();
  procwatch::DropProc(root_, 2000);
  Run();  // matches nothing: the history is not stored again
  now_ += 8 * 3600;
  EXPECT_TRUE(getProcRecordByName("mydaemon")->newCreate);
}

// ---- the refresher and the collector on the host ------------------------------

TEST(WatchHost, RefresherMeasuresMatchingPsLines) {
  ResetProcWatchForTest();
  ProcWatchEnv e;
  e.window.length = std::chrono::milliseconds(50);
  SetProcWatchEnvForTest(e);
  const std::string marker = "procwatch-marker-" + std::to_string(::getpid());
  basekit::common::CmdSpec spec;
  spec.argv = {"sh", "-c", "sleep 1000; : " + marker};
  auto cmd = basekit::common::Cmd::Start(spec);
  ASSERT_GT(cmd->Pid(), 0);
  Watch({marker});

  EXPECT_TRUE(UpdateCommonProcessStat().ok());
  auto cpu = getProcessStat(cmd->Pid());
  EXPECT_TRUE(cpu.ok());
  EXPECT_GE(*cpu, 0);

  auto l = ProcessMetricsSafe();
  ::kill(-cmd->Pid(), SIGKILL);
  cmd->Wait();
  Watch({});
  ResetProcWatchForTest();
  ASSERT_TRUE(l.has_value());
  ASSERT_EQ(l->size(), 7u);
  EXPECT_EQ((*l)[0].tags(), "process=" + marker);
  for (size_t i = 1; i < l->size(); ++i)
    EXPECT_EQ((*l)[i].tags(), "process=" + marker + ",pid=" + std::to_string(cmd->Pid()));
}
