// The /proc process-statistics reader, on a fixture tree and on the host.
#include "agent/toolkits/sys/procstat.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "basekit/common/cmd.h"
#include "procwatch_util.h"

namespace fs = std::filesystem;
using agent::sys::CPUPercent;
using agent::sys::CpuWindow;
using agent::sys::NewProcess;
using agent::sys::ParsePidStat;
using agent::sys::Processes;
using agent::sys::ProcessReader;

// Each case is one /proc/<pid>/stat line: utime is field 14, stime field 15 and start time field
// 22, so the first line gives 11, 22 and 33, while the "cut short" line stops at field 20 and
// leaves no start time.
TEST(ParsePidStat, Table) {
  struct Case {
    const char* text;
    bool ok;
    const char* comm;
    uint64_t utime, stime, start;
  } cases[] = {
      {"1 (init) S 0 1 1 0 -1 0 0 0 0 0 11 22 0 0 20 0 1 0 33 0 0", true, "init", 11, 22, 33},
      // A name may hold blanks and parentheses; the last ')' ends it.
      {"9 (a) (b c) R 0 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 3 0 0", true, "a) (b c", 1, 2, 3},
      {"9 (x) S 0 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 1", false, "", 0, 0, 0},           // cut short
      {"9 x S 0 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 3 0 0", false, "", 0, 0, 0},     // no name
      {"9 (x) S 0 1 1 0 -1 0 0 0 0 0 -1 2 0 0 20 0 1 0 3 0 0", false, "", 0, 0, 0},  // negative ticks
      {"", false, "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto st = ParsePidStat(c.text);
    ASSERT_EQ(st.ok(), c.ok) << c.text;
    // A failed parse holds no value, so only the successful cases have their fields compared.
    if (!c.ok) continue;
    EXPECT_EQ(st->Comm, c.comm);
    EXPECT_EQ(st->Utime, c.utime);
    EXPECT_EQ(st->Stime, c.stime);
    EXPECT_EQ(st->StartTime, c.start);
  }
}

// Each test gets its own copy of the "host" fixture tree, removed in TearDown, so files deleted or
// rewritten by one test never reach another.
class ProcFixture : public ::testing::Test {
 protected:
  void SetUp() override { root_ = procwatch::CopyFixtureTree("host"); }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

TEST_F(ProcFixture, ListsNumericEntriesInPidOrder) {
  auto ps = Processes(root_);
  ASSERT_TRUE(ps.ok()) << ps.status().message();
  std::vector<int32_t> pids;
  for (const auto& p : *ps) pids.push_back(p.Pid());
  // Only numeric directory names count, in ascending pid order; a root without a proc directory is
  // an error, not an empty list.
  EXPECT_EQ(pids, (std::vector<int32_t>{2, 100, 101, 300, 777}));
  EXPECT_FALSE(Processes(root_ + "/missing").ok());
}

TEST_F(ProcFixture, ReadsEachFigure) {
  auto p = NewProcess(100, root_);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p->Name(), "nginx");
  EXPECT_EQ(*p->CmdlineSlice(), (std::vector<std::string>{"nginx: master process /usr/sbin/nginx", "-c",
                                                          "/etc/nginx/nginx.conf"}));
  // Boot second plus 5000 ticks after boot.
  const int64_t ticks = agent::sys::ClockTicks();
  // Creation time is in milliseconds: at 100 ticks per second, 5000 ticks after boot add 5000 *
  // 1000 / 100 = 50000 ms to the boot second times 1000.
  EXPECT_EQ(*p->CreateTime(), 1700000000LL * 1000 + 5000 * 1000 / ticks);
  const uint64_t rss = 256ull * agent::sys::PageSize();
  EXPECT_EQ(*p->RSS(), rss);
  // The expected total is 1048576 kB, i.e. 1 GiB; with 4096-byte pages, 256 pages are 1 MiB, about
  // 0.098 percent.
  EXPECT_DOUBLE_EQ(*p->MemoryPercent(), 100.0 * rss / (1048576.0 * 1024));
  // Three links (one dangling, one a socket) count; the plain file does not.
  EXPECT_EQ(*p->NumFDs(), 3);
  // User plus system ticks from the fixture (250 + 50, as WriteStat writes them for pid 100) over
  // ticks per second: 3 seconds at 100 ticks per second.
  EXPECT_DOUBLE_EQ(*p->CPUTimes(), 300.0 / ticks);
}

TEST_F(ProcFixture, KernelThreadAndOddNames) {
  auto k = NewProcess(2, root_);
  ASSERT_TRUE(k.ok());
  // A kernel thread reads as an empty argument list, zero RSS and zero descriptors, not as errors.
  EXPECT_TRUE(k->CmdlineSlice()->empty());
  EXPECT_EQ(*k->RSS(), 0u);
  EXPECT_EQ(*k->NumFDs(), 0);
  auto odd = NewProcess(777, root_);
  ASSERT_TRUE(odd.ok());
  // A name holding parentheses and a blank comes back whole.
  EXPECT_EQ(*odd->Name(), "odd) (name");
  EXPECT_TRUE(odd->CreateTime().ok());
}

TEST_F(ProcFixture, MissingAndVanishedProcesses) {
  // An absent pid fails, and so do zero and negative pids.
  EXPECT_FALSE(NewProcess(4242, root_).ok());
  EXPECT_FALSE(NewProcess(0, root_).ok());
  EXPECT_FALSE(NewProcess(-1, root_).ok());
  auto p = NewProcess(101, root_);
  ASSERT_TRUE(p.ok());
  // The process object was made while the directory existed; each getter reads again, so all of
  // them fail once it is gone.
  fs::remove_all(root_ + "/proc/101");
  EXPECT_FALSE(p->Name().ok());
  EXPECT_FALSE(p->CmdlineSlice().ok());
  EXPECT_FALSE(p->RSS().ok());
  EXPECT_FALSE(p->NumFDs().ok());
  EXPECT_FALSE(p->CreateTime().ok());
}

TEST_F(ProcFixture, MemoryPercentNeedsTotal) {
  // meminfo is rewritten with no MemTotal line, which leaves the percentage with no total to
  // divide by.
  std::ofstream(root_ + "/proc/meminfo") << "MemFree: 10 kB\n";
  auto p = NewProcess(100, root_);
  EXPECT_FALSE(p->MemoryPercent().ok());
}

// The window's wait rewrites the process's CPU ticks; the clock advances by
// exactly the given wall time.
TEST_F(ProcFixture, CpuPercentOverWindow) {
  const int64_t ticks = agent::sys::ClockTicks();
  struct Case {
    const char* what;
    int64_t addTicks;  // user ticks added during the window
    std::chrono::milliseconds wall;
    bool ok;
    double want;
  } cases[] = {
      {"one busy processor", ticks, std::chrono::milliseconds(1000), true, 100},
      {"two busy processors", 2 * ticks, std::chrono::milliseconds(1000), true, 200},
      {"idle", 0, std::chrono::milliseconds(1000), true, 0},
      {"ticks went backwards (pid reused)", -200, std::chrono::milliseconds(1000), true, 0},
      {"clock did not advance", ticks, std::chrono::milliseconds(0), false, 0},
  };
  for (const auto& c : cases) {
    // The stat file is reset at the start of every case because the previous case's wait rewrote
    // it.
    procwatch::WriteStat(root_, 100, "nginx", 250, 50, 5000);
    auto p = NewProcess(100, root_);
    ASSERT_TRUE(p.ok());
    auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    CpuWindow w;
    w.now = [&] { return t; };
    // CPUPercent reads ticks, calls wait, then reads again: adding ClockTicks ticks over 1000 ms
    // is one second of CPU per second, 100 percent; ticks that go down give 0, and a clock that
    // did not move is an error.
    w.wait = [&](std::chrono::milliseconds) {
      procwatch::WriteStat(root_, 100, "nginx", 250 + c.addTicks, 50, 5000);
      t += c.wall;
    };
    auto pct = CPUPercent(*p, w);
    ASSERT_EQ(pct.ok(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_NEAR(*pct, c.want, 1e-9) << c.what;
    }
  }
}

TEST_F(ProcFixture, CpuPercentOfProcessThatEndsInWindow) {
  auto p = NewProcess(101, root_);
  CpuWindow w;
  // Removing the directory during the wait makes the second reading fail, and with it the whole
  // measurement.
  w.wait = [&](std::chrono::milliseconds) { fs::remove_all(root_ + "/proc/101"); };
  EXPECT_FALSE(CPUPercent(*p, w).ok());
}

// ---- the host's own /proc ------------------------------------------------------

TEST(ProcHost, OwnProcess) {
  auto p = NewProcess(static_cast<int32_t>(::getpid()));
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->Name()->empty());
  auto args = p->CmdlineSlice();
  ASSERT_TRUE(args.ok());
  ASSERT_FALSE(args->empty());
  EXPECT_NE(args->front().find("procwatch_sys_test"), std::string::npos);
  EXPECT_GT(*p->RSS(), 0u);
  EXPECT_GT(*p->MemoryPercent(), 0);
  EXPECT_GE(*p->NumFDs(), 3);
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  auto created = p->CreateTime();
  ASSERT_TRUE(created.ok());
  // The test process was started within the last hour; one second of slack covers clock rounding.
  EXPECT_LE(*created, nowMs + 1000);
  EXPECT_GT(*created, nowMs - 3600 * 1000);
  auto all = Processes();
  ASSERT_TRUE(all.ok());
  bool found = false;
  for (const auto& q : *all) found = found || q.Pid() == p->Pid();
  EXPECT_TRUE(found);
}

TEST(ProcHost, BusyChildReadsNearOneProcessor) {
  basekit::common::CmdSpec spec;
  spec.argv = {"sh", "-c", "while :; do :; done"};
  auto cmd = basekit::common::Cmd::Start(spec);
  ASSERT_GT(cmd->Pid(), 0);
  auto p = NewProcess(cmd->Pid());
  ASSERT_TRUE(p.ok());
  CpuWindow w;
  // A real 400 ms window using the default clock and wait.
  w.length = std::chrono::milliseconds(400);
  auto pct = CPUPercent(*p, w);
  ::kill(cmd->Pid(), SIGKILL);
  cmd->Wait();
  ASSERT_TRUE(pct.ok()) << pct.status().message();
  // A shared machine may lend it less than a whole processor, never two.
  EXPECT_GT(*pct, 5);
  EXPECT_LT(*pct, 150);
}
