// The timed command runner, the ticker and the signal texts, against real
// child processes and process groups.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "basekit/common/cmd.h"
#include "basekit/common/signals.h"
#include "basekit/common/ticker.h"
#include "basekit/log/log.h"
#include "basekit/log/logger.h"
#include "common/file/file.h"
#include "tests/support/proc_counts.h"
#include "tests/support/temp_files.h"
#include "tests/support/wait.h"

namespace bc = basekit::common;
using namespace std::chrono_literals;

namespace {

std::string g_logdir;

class LogEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    g_logdir = tests::support::MakeTempDir("core_runner");
    ASSERT_TRUE(basekit::log::InitLogger(g_logdir, "runner", ".log", 50, "DEBUG"));
  }
  void TearDown() override { std::system(("rm -rf '" + g_logdir + "'").c_str()); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LogEnv);

std::string LogText() {
  basekit::log::FlushAll(2000ms);
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(g_logdir)) {
    auto s = common::file::ToString(e.path().string());
    if (s.ok()) all += *s;
  }
  return all;
}

std::shared_ptr<bc::Cmd> Shell(const std::string& text, bc::CmdOutput err = bc::CmdOutput::Discard) {
  bc::CmdSpec spec;
  spec.argv = {"sh", "-c", text};
  spec.stderr_to = err;
  return bc::Cmd::Start(spec);
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Waits (bounded) until the process is gone; zombies of other parents count as gone
// once their state is Z.
bool GoneSoon(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (!Alive(pid)) return true;
    auto st = common::file::ToString("/proc/" + std::to_string(pid) + "/stat");
    if (st.ok()) {
      auto close = st->rfind(')');
      if (close != std::string::npos && close + 2 < st->size() && (*st)[close + 2] == 'Z') return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// What a background process of a run writes to `path`, once the file holds
// `lines` whole lines: the run may end before its background processes have
// written (bounded, so that one that never writes fails the test instead of
// hanging it).
std::string WaitForLines(const std::string& path, size_t lines = 1) {
  std::string text;
  for (int i = 0; i < 6000; ++i) {
    auto s = common::file::ToString(path);
    text = s.ok() ? *s : "";
    if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines && text.back() == '\n')
      return text;
    std::this_thread::sleep_for(10ms);
  }
  return text;
}

struct ExitCase {
  const char* name;
  std::string script;
  bool ok;
  std::string err;
  std::string out;
};

class RunnerExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(RunnerExit, EndsInTime) {
  const auto& tc = GetParam();
  auto cmd = Shell(tc.script);
  auto r = bc::CmdRunWithTimeout(cmd, 20s, 7);
  EXPECT_FALSE(r.killed);
  EXPECT_EQ(r.err.ok(), tc.ok);
  EXPECT_EQ(r.err.message(), tc.err);
  EXPECT_EQ(cmd->Stdout(), tc.out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunnerExit,
    ::testing::Values(ExitCase{"zero", "echo 42", true, "", "42\n"},
                      ExitCase{"zero_after_a_while", "sleep 0.3; echo done", true, "", "done\n"},
                      ExitCase{"status_2", "echo partial; exit 2", false, "exit status 2", "partial\n"},
                      ExitCase{"status_255", "exit 255", false, "exit status 255", ""},
                      ExitCase{"killed_by_signal", "kill -TERM $$", false, "signal: terminated", ""},
                      ExitCase{"stderr_discarded", "echo err >&2; echo out", true, "", "out\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Runner, StartFailureIsTheWaitErrorAtOnce) {
  bc::CmdSpec spec;
  spec.argv = {"no-such-program-here"};
  auto cmd = bc::Cmd::Start(spec);
  EXPECT_EQ(cmd->Pid(), -1);
  auto r = bc::CmdRunWithTimeout(cmd, 20s, 1);
  EXPECT_FALSE(r.killed);
  EXPECT_EQ(r.err.message(), "exec: \"no-such-program-here\": executable file not found in $PATH");

  spec.argv = {"/nonexistent/bin/tool"};
  r = bc::CmdRunWithTimeout(bc::Cmd::Start(spec), 20s, 1);
  EXPECT_FALSE(r.killed);
  EXPECT_TRUE(r.err.Is(bc::kErrNotStarted));

  EXPECT_TRUE(bc::CmdRunWithTimeout(nullptr, 1s, 1).err.Is(bc::kErrNotStarted));
}

TEST(Runner, HugeLimitWaitsForTheEnd) {
  // now + limit must not wrap round into the past and kill at once.
  for (auto limit :
       {std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max() - std::chrono::hours(1)}) {
    auto cmd = Shell("sleep 0.2; echo done");
    auto r = bc::CmdRunWithTimeout(cmd, limit, 9);
    EXPECT_FALSE(r.killed);
    EXPECT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_EQ(cmd->Stdout(), "done\n");
  }
}

TEST(Runner, TimeoutKillsTheWholeGroupIncludingAGrandchild) {
  // The shell starts a long sleeper, reports its pid and waits for it.
  auto cmd = Shell("sleep 300 & echo $!; wait");
  std::string out;
  for (int i = 0; i < 500 && out.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    out = cmd->Stdout();
  }
  ASSERT_NE(out.find('\n'), std::string::npos) << "no grandchild pid";
  pid_t grandchild = std::stoi(out);
  ASSERT_TRUE(Alive(grandchild));

  auto r = bc::CmdRunWithTimeout(cmd, 300ms, 4242);
  EXPECT_TRUE(r.killed);
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_TRUE(GoneSoon(grandchild)) << "the grandchild outlived the kill";
  // Reaped in the background: the late exit shows as death by SIGKILL.
  EXPECT_EQ(cmd->Wait().message(), "signal: killed");
  EXPECT_TRUE(GoneSoon(cmd->Pid()));
  EXPECT_EQ(cmd->Stdout(), out) << "output written before the kill is kept";

  std::string log = LogText();
  EXPECT_NE(
      log.find("[plugins][CmdRunWithTimeout] timeout, process:" + cmd->Path() + " will be killed,jobid:4242"),
      std::string::npos)
      << log;
}

TEST(Runner, ChildStartsCleanInItsOwnGroup) {
  // Whatever the caller has blocked, ignored or left open without close-on-exec
  // must not reach the child.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto old_pipe = signal(SIGPIPE, SIG_IGN);
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);

  auto cmd = Shell(
      "grep -E '^(SigBlk|SigIgn):' /proc/self/status; "
      "ls /proc/self/fd | sort -n | tr '\\n' ' '; echo; "
      "cut -d' ' -f5 /proc/$$/stat");
  auto r = bc::CmdRunWithTimeout(cmd, 20s, 2);
  ::close(leaked);
  signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  ASSERT_FALSE(r.killed);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  std::string out = cmd->Stdout();
  EXPECT_NE(out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SigIgn:\t0000000000000000\n"), std::string::npos) << out;
  // ls sees 0, 1, 2 and the directory it reads; nothing of ours.
  EXPECT_NE(out.find("\n0 1 2 3 \n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n" + std::to_string(cmd->Pid()) + "\n"), std::string::npos)
      << "process group id is not the child's pid: " << out;
}

TEST(Runner, LargeOutputNeverBlocksAndStderrCanBeCaptured) {
  auto cmd = Shell("head -c 1000000 /dev/zero; echo oops >&2", bc::CmdOutput::Capture);
  auto r = bc::CmdRunWithTimeout(cmd, 30s, 3);
  ASSERT_FALSE(r.killed);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(cmd->Stdout().size(), 1000000u);
  EXPECT_EQ(cmd->Stderr(), "oops\n");

  auto merged = Shell("echo a; echo b >&2", bc::CmdOutput::Stdout);
  ASSERT_TRUE(bc::CmdRunWithTimeout(merged, 20s, 3).err.ok());
  std::string m = merged->Stdout();
  EXPECT_NE(m.find("a\n"), std::string::npos);
  EXPECT_NE(m.find("b\n"), std::string::npos);
}

TEST(Runner, WorkingDirectoryAndConveniences) {
  bc::CmdSpec spec;
  spec.argv = {"pwd"};
  spec.dir = g_logdir;
  auto cmd = bc::Cmd::Start(spec);
  ASSERT_TRUE(bc::CmdRunWithTimeout(cmd, 20s, 5).err.ok());
  EXPECT_EQ(cmd->Stdout(), std::filesystem::canonical(g_logdir).string() + "\n");

  auto sh = bc::RunShell("printf 'x y'", 20s, 6);
  EXPECT_FALSE(sh.killed);
  EXPECT_TRUE(sh.err.ok());
  EXPECT_EQ(sh.out, "x y");

  auto argv = bc::RunCommand({"printf", "%s-%s", "a b", "c"}, 20s, 6);
  EXPECT_EQ(argv.out, "a b-c") << "arguments are passed without a shell";

  auto slow = bc::RunShell("echo before; sleep 300", 300ms, 8);
  EXPECT_TRUE(slow.killed);
  EXPECT_TRUE(slow.err.ok());
}

TEST(Runner, ManyConcurrentCallsAreIndependent) {
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([i, &good] {
      auto r = bc::RunShell("echo " + std::to_string(i) + "; exit " + std::to_string(i % 3), 20s, i);
      bool want_ok = i % 3 == 0;
      if (!r.killed && r.err.ok() == want_ok && r.out == std::to_string(i) + "\n") ++good;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 16);
}

// A leader that exits while something else still holds its output: the run
// ends with the leader (after a short drain), whoever keeps the pipe open.
struct HolderCase {
  const char* name;
  std::string holder;  // started in the background; must print its pid to $F
  std::string tail;    // what the leader does after starting it
  bool ok;
  std::string err, out;
};

class RunnerHolder : public ::testing::TestWithParam<HolderCase> {};

TEST_P(RunnerHolder, EndsWithTheLeader) {
  const auto& tc = GetParam();
  const std::string pidfile = g_logdir + "/holder_" + tc.name;
  auto cmd = Shell("F='" + pidfile + "'; " + tc.holder + " & " + tc.tail);
  auto r = bc::CmdRunWithTimeout(cmd, 20s, 11);
  const std::string listed = WaitForLines(pidfile);
  EXPECT_FALSE(r.killed) << "reported as killed at the limit";
  EXPECT_EQ(r.err.ok(), tc.ok);
  EXPECT_EQ(r.err.message(), tc.err);
  EXPECT_EQ(cmd->Stdout(), tc.out);
  EXPECT_TRUE(GoneSoon(cmd->Pid())) << "leader not reaped";
  ASSERT_FALSE(listed.empty()) << "the holder did not start";
  EXPECT_TRUE(Alive(std::stoi(listed))) << "the holder is none of the runner's business";
  tests::support::KillListed(pidfile);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunnerHolder,
                         ::testing::Values(
                             // A daemon that left the group (and the session) keeps stdout.
                             HolderCase{"setsid_daemon",
                                        "setsid sh -c 'echo $$ > \"$0\"; exec sleep 30' \"$F\"",
                                        "echo started", true, "", "started\n"},
                             // A background child in the same group keeps stdout and stderr.
                             HolderCase{"background_child", "sh -c 'echo $$ > \"$0\"; exec sleep 30' \"$F\"",
                                        "echo out; exit 0", true, "", "out\n"},
                             HolderCase{"failing_leader", "sh -c 'echo $$ > \"$0\"; exec sleep 30' \"$F\"",
                                        "echo partial; exit 3", false, "exit status 3", "partial\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Runner, WaitsForTheLeaderNotForItsPipes) {
  // Closing its output does not end a command: the limit still applies.
  auto cmd = Shell("echo early; exec >&-; sleep 30");
  auto r = bc::CmdRunWithTimeout(cmd, 300ms, 12);
  EXPECT_TRUE(r.killed);
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(cmd->Wait().message(), "signal: killed");
  EXPECT_EQ(cmd->Stdout(), "early\n");
}

TEST(Runner, DaemonisingCommandsLeaveNothingBehind) {
  namespace ts = tests::support;
  const std::string pidfile = g_logdir + "/daemons";
  const std::string text = "setsid sh -c 'echo $$ >> \"$0\"; exec sleep 30' '" + pidfile + "' & echo ok";
  // Warm up whatever the first run creates once (the logger's writer, ...).
  ASSERT_TRUE(bc::RunShell(text, 20s, 1).err.ok());
  // Its collecting task ends right after its reap, on its own time.
  ASSERT_TRUE(ts::WaitUntil([] { return ts::ThreadsNamed("cmd-collect") == 0; }));
  const size_t threads = ts::ThreadCount(), fds = ts::FdCount(), zombies = ts::ZombieChildren();

  std::atomic<int> good{0};
  std::vector<std::thread> ts_;
  for (int t = 0; t < 10; ++t) {
    ts_.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto r = bc::RunShell(text, 20s, i);
        if (!r.killed && r.err.ok() && r.out == "ok\n") ++good;
      }
    });
  }
  for (auto& t : ts_) t.join();
  EXPECT_EQ(good.load(), 100);

  // The collecting tasks end right after their reap.
  ts::WaitUntil([&] { return ts::ThreadCount() <= threads && ts::FdCount() <= fds; });
  EXPECT_EQ(ts::ThreadCount(), threads);
  EXPECT_EQ(ts::FdCount(), fds);
  EXPECT_EQ(ts::ZombieChildren(), zombies);
  WaitForLines(pidfile, 101);  // the daemons write their pids on their own time
  ts::KillListed(pidfile);
}

TEST(Runner, OutputIsBoundedAndTheGroupKilled) {
  struct Case {
    const char* name;
    std::string script;
    bool ok;
  };
  const std::string limit = std::to_string(bc::kCmdOutputLimit);
  const std::string half = std::to_string(bc::kCmdOutputLimit / 2);
  for (const auto& tc : std::vector<Case>{
           {"exactly_the_bound", "head -c " + limit + " /dev/zero", true},
           {"one_byte_more", "head -c " + limit + " /dev/zero; echo", false},
           {"both_streams_count",
            "head -c " + half + " /dev/zero; head -c " + half + " /dev/zero >&2; echo x >&2", false},
       }) {
    SCOPED_TRACE(tc.name);
    auto cmd = Shell(tc.script, bc::CmdOutput::Capture);
    auto r = bc::CmdRunWithTimeout(cmd, 60s, 13);
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.err.ok(), tc.ok) << r.err.message();
    if (tc.ok) {
      EXPECT_EQ(cmd->Stdout().size(), bc::kCmdOutputLimit);
    } else {
      EXPECT_TRUE(r.err.Is(bc::kErrOutputBound));
      EXPECT_NE(r.err.message().find("16777216"), std::string::npos) << r.err.message();
      EXPECT_EQ(cmd->Stdout(), "") << "an overflowed run keeps no output";
      EXPECT_EQ(cmd->Stderr(), "");
    }
  }
  EXPECT_NE(LogText().find("[ERROR][plugins][CmdRunWithTimeout] output of process:"), std::string::npos);
}

TEST(Runner, HundredMegabytesCostABoundedAmountOfMemory) {
  namespace ts = tests::support;
  const std::string pidfile = g_logdir + "/writer";
  // The writer's sibling shows that the whole group goes, not only the writer;
  // the writing begins once the sibling has said who it is.
  auto run = [&] {
    ::unlink(pidfile.c_str());
    auto cmd = Shell("sh -c 'echo $$ > \"$0\"; exec sleep 30' '" + pidfile + "' & while [ ! -s '" + pidfile +
                         "' ]; do sleep 0.01; done; head -c 100000000 /dev/zero; wait",
                     bc::CmdOutput::Capture);
    return std::make_pair(cmd, bc::CmdRunWithTimeout(cmd, 60s, 14));
  };
  const int64_t before = ts::RssKb();
  const bool peak_known = ts::ResetPeakRss();
  auto [cmd, r] = run();
  const int64_t peak = ts::PeakRssKb();
  EXPECT_FALSE(r.killed);
  EXPECT_TRUE(r.err.Is(bc::kErrOutputBound)) << r.err.message();
  const std::string sibling = WaitForLines(pidfile);
  ASSERT_FALSE(sibling.empty());
  EXPECT_TRUE(GoneSoon(std::stoi(sibling))) << "the rest of the group outlived the overflow";
  if (peak_known) {
    EXPECT_LT(peak - before, 64 * 1024) << "peak grew by " << (peak - before) << " KiB";
    ::testing::Test::RecordProperty("peak_growth_kib", std::to_string(peak - before));
  }
  // Once more: what one run took is given back, not kept for the next.
  run();
  ::testing::Test::RecordProperty("resident_growth_kib", std::to_string(ts::RssKb() - before));
  EXPECT_LT(ts::RssKb() - before, 16 * 1024)
      << "resident after two runs: " << ts::RssKb() << " KiB, before " << before;
}

TEST(Ticker, KeepsAtMostOnePendingTick) {
  using C = bc::Ticker::Clock;
  const auto p = std::chrono::seconds(10);
  const C::time_point t0{};
  struct Case {
    C::duration late;  // when the due tick at t0 is taken, relative to t0
    C::duration next;  // the tick after it, relative to t0
  };
  for (const auto& tc :
       std::vector<Case>{{0s, 10s}, {1s, 10s}, {9s, 10s}, {10s, 20s}, {25s, 30s}, {100s, 110s}}) {
    EXPECT_EQ(bc::Ticker::NextDue(t0, t0 + tc.late, p) - t0, tc.next);
  }
}

TEST(Ticker, LateConsumerGetsOneTickThenWaitsForTheBoundary) {
  using C = bc::Ticker::Clock;
  std::atomic<int64_t> fake{0};
  auto now = [&] { return C::time_point(std::chrono::seconds(fake.load())); };
  bc::Ticker t(10s, now);
  fake = 35;              // three boundaries passed while "busy"
  EXPECT_TRUE(t.Wait());  // one pending tick, at once
  std::atomic<bool> returned{false};
  std::thread w([&] {
    t.Wait();
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load()) << "a second tick was pending";
  fake = 40;  // the next boundary; the waiter re-reads the clock when woken
  t.Stop();
  w.join();
  EXPECT_FALSE(t.Wait()) << "a stopped ticker ends every wait";
}

TEST(Ticker, BadPeriodsBecomeSixtySeconds) {
  EXPECT_EQ(bc::Ticker(0s).Period(), std::chrono::seconds(60));
  EXPECT_EQ(bc::Ticker(-5s).Period(), std::chrono::seconds(60));
  EXPECT_EQ(bc::PeriodSeconds(0), std::chrono::seconds(60));
  EXPECT_EQ(bc::PeriodSeconds(-1), std::chrono::seconds(60));
  EXPECT_EQ(bc::PeriodSeconds(5), std::chrono::seconds(5));
}

TEST(Signals, Texts) {
  EXPECT_EQ(bc::SignalText(SIGINT), "interrupt");
  EXPECT_EQ(bc::SignalText(SIGTERM), "terminated");
  EXPECT_EQ(bc::SignalText(SIGQUIT), "quit");
  EXPECT_EQ(bc::SignalText(SIGKILL), "killed");
}

}  // namespace
