// The shared scheduler: boundaries and delays on an injected clock, at most
// one pending run, long jobs beside short ones, the worker pool growing and
// shrinking, exceptions, cancelling.
#include "basekit/common/scheduler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/proc_counts.h"

namespace {

namespace bc = basekit::common;
using namespace std::chrono_literals;
using Sched = bc::Scheduler;

// A clock that moves only when the test says so, in whole milliseconds.
struct FakeClock {
  std::atomic<int64_t> ms{1000000};
  Sched::TimePoint Now() const { return Sched::TimePoint(std::chrono::milliseconds(ms.load())); }
};

// Holds a run until released.
class Gate {
 public:
  void Enter() {
    std::unique_lock<std::mutex> lk(mu_);
    ++inside_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    --inside_;
  }
  void Open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitInside(int n, std::chrono::milliseconds t = 5s) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, t, [&] { return inside_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

// A scheduler on a fake clock; Step moves the clock and lets every run that
// falls due finish. Runs are recorded as the fake milliseconds they began at,
// relative to the start.
class FakeTimeTest : public ::testing::Test {
 protected:
  FakeTimeTest() : start_(clock_.ms.load()) {}
  Sched::Options Opts() {
    Sched::Options o;
    o.name = "test";
    o.now = [this] { return clock_.Now(); };
    o.report = [this](const std::string& line) {
      std::lock_guard<std::mutex> lk(mu_);
      reports_.push_back(line);
    };
    return o;
  }
  // Forward only: a run that moved the clock itself (a job due at once runs
  // as soon as it is added) is not taken back.
  void StepTo(int64_t relMs) {
    int64_t was = clock_.ms.load();
    while (was < start_ + relMs && !clock_.ms.compare_exchange_weak(was, start_ + relMs)) {
    }
    s_->Wake();
    ASSERT_TRUE(s_->WaitIdle(5s)) << "at " << relMs;
  }
  void Record(const std::string& what) {
    std::lock_guard<std::mutex> lk(mu_);
    runs_.push_back(what + "@" + std::to_string(clock_.ms.load() - start_));
  }
  std::vector<std::string> Runs() {
    std::lock_guard<std::mutex> lk(mu_);
    return runs_;
  }
  // Runs that fall due together run on workers of their own, in any order.
  std::vector<std::string> SortedRuns() {
    auto r = Runs();
    std::sort(r.begin(), r.end());
    return r;
  }
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> lk(mu_);
    return reports_;
  }

  FakeClock clock_;
  const int64_t start_;
  std::mutex mu_;
  std::vector<std::string> runs_, reports_;
  std::unique_ptr<Sched> s_ = std::make_unique<Sched>(Opts());
};

TEST_F(FakeTimeTest, EveryRunsAtFirstThenOnEachBoundary) {
  s_->Every("a", 10s, 3s, [&] { Record("a"); });
  s_->Every("zero period is 60 s", 0s, 0s, [&] { Record("z"); });
  s_->Every("huge", Sched::Duration::max(), Sched::Duration::max(), [&] { Record("h"); });
  for (int64_t t : {0, 2999, 3000, 12999, 13000, 23050, 33000}) StepTo(t);
  EXPECT_EQ(SortedRuns(), (std::vector<std::string>{"a@13000", "a@23050", "a@3000", "a@33000", "z@0"}))
      << "a run 50 ms late keeps the boundaries of the start";
}

// The whole process stopped (SIGSTOP) for 12 s, then continued: each group
// runs once at once, the next time a whole period later, and never twice
// within one of its periods, whatever its period and phase.
TEST_F(FakeTimeTest, AfterAStallEveryJobRunsOnceAndThenAWholePeriodLater) {
  struct Group {
    const char* name;
    int64_t periodMs, firstMs;
  };
  const Group groups[] = {{"p5", 5000, 5000},
                          {"p5 late phase", 5000, 9900},
                          {"p2", 2000, 2500},
                          {"p60", 60000, 13000},
                          {"p30 not yet due", 30000, 30000}};
  std::map<std::string, std::vector<int64_t>> runs;
  for (const Group& g : groups) {
    s_->Every(g.name, std::chrono::milliseconds(g.periodMs), std::chrono::milliseconds(g.firstMs),
              [this, &runs, name = std::string(g.name)] {
                std::lock_guard<std::mutex> lk(mu_);
                runs[name].push_back(clock_.ms.load() - start_);
              });
  }
  // Steps of 100 ms (the clock moves on as runs take no time), the stall
  // from 10 s to 22 s.
  for (int64_t t = 0; t <= 10000; t += 100) StepTo(t);
  StepTo(22000);
  for (int64_t t = 22100; t <= 100000; t += 100) StepTo(t);
  std::lock_guard<std::mutex> lk(mu_);
  EXPECT_EQ(runs["p5"],
            (std::vector<int64_t>{5000, 10000, 22000, 27000, 32000, 37000, 42000, 47000, 52000, 57000, 62000,
                                  67000, 72000, 77000, 82000, 87000, 92000, 97000}));
  EXPECT_EQ(runs["p60"], (std::vector<int64_t>{22000, 82000})) << "late by 9 s: at once, then 60 s on";
  EXPECT_EQ(runs["p30 not yet due"], (std::vector<int64_t>{30000, 60000, 90000}))
      << "a job not due during the stall keeps its boundaries";
  for (const Group& g : groups) {
    const auto& r = runs[g.name];
    ASSERT_FALSE(r.empty()) << g.name;
    EXPECT_EQ(std::count(r.begin(), r.end(), 22000), g.firstMs < 22000 ? 1 : 0) << g.name;
    for (size_t i = 1; i < r.size(); ++i)
      EXPECT_GE(r[i] - r[i - 1], g.periodMs) << g.name << ": runs at " << r[i - 1] << " and " << r[i];
    const auto after = std::upper_bound(r.begin(), r.end(), 22000);
    if (g.firstMs < 22000 && after != r.end()) {
      EXPECT_EQ(*after, 22000 + g.periodMs) << g.name << ": the run after the stall's";
    }
  }
}

TEST_F(FakeTimeTest, ALateRunGetsOnePendingRunThenOneAWholePeriodLater) {
  Gate gate;
  std::atomic<int> n{0};
  s_->Every("slow", 10s, 10s, [&] {
    Record("slow");
    if (n++ == 0) gate.Enter();
  });
  clock_.ms = start_ + 10000;
  s_->Wake();
  ASSERT_TRUE(gate.WaitInside(1));
  clock_.ms = start_ + 35000;  // three boundaries pass while the first run is held
  s_->Wake();
  gate.Open();
  ASSERT_TRUE(s_->WaitIdle(5s));
  StepTo(44999);
  StepTo(45000);
  EXPECT_EQ(Runs(), (std::vector<std::string>{"slow@10000", "slow@35000", "slow@45000"}))
      << "the pending run at once, the next one a whole period after it";
  EXPECT_EQ(n.load(), 3);
}

TEST_F(FakeTimeTest, RepeatCountsItsDelayFromTheEndOfEachRunUntilItStops) {
  int turns = 0;
  // Added first: "r" runs as soon as it is added, and moves the clock.
  s_->After("once", 3s, [&] { Record("once"); });
  s_->Repeat("r", 0s, [&]() -> Sched::Next {
    Record("r");
    clock_.ms += 500;  // the run itself takes half a second
    if (++turns == 3) return std::nullopt;
    return 2s;
  });
  EXPECT_EQ(s_->Jobs(), 2u);
  for (int64_t t : {0, 2499, 2500, 4999, 5000, 20000}) StepTo(t);
  // Runs start at 0, 0.5 + 2 and 3 + 2; the second run took the clock to 3 s,
  // where "once" was due.
  EXPECT_EQ(Runs(), (std::vector<std::string>{"r@0", "r@2500", "once@3000", "r@5000"}));
  EXPECT_EQ(s_->Jobs(), 0u) << "a job that returned nullopt, and a one-shot job, are gone";
}

TEST_F(FakeTimeTest, AJobThatThrowsIsReportedAndStaysScheduled) {
  std::atomic<int> every{0}, repeat{0};
  s_->Every("thrower", 10s, 10s, [&] {
    ++every;
    throw std::runtime_error("boom");
  });
  s_->Repeat("repeat thrower", 0s, []() -> Sched::Next { throw 42; });
  s_->Repeat("counts", 0s, [&]() -> Sched::Next {
    if (++repeat == 1) return 0s;  // asked for no pause, then throws
    throw std::logic_error("bad");
  });
  for (int64_t t : {0, 10000, 20000}) StepTo(t);
  EXPECT_EQ(every.load(), 2);
  // "counts" asked for 0 s, ran again at once and threw: from then on it runs
  // after a second, not without a pause (once at each step of the clock).
  EXPECT_EQ(repeat.load(), 4);
  auto reports = Reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0].find("[scheduler] job "), 0u);
  bool sawEvery = false, sawUnknown = false;
  for (const auto& r : reports) {
    sawEvery |= r == "[scheduler] job thrower ended by an exception: boom";
    sawUnknown |= r == "[scheduler] job repeat thrower ended by an exception: unknown exception";
  }
  EXPECT_TRUE(sawEvery);
  EXPECT_TRUE(sawUnknown);
  EXPECT_EQ(s_->Jobs(), 3u);
}

TEST_F(FakeTimeTest, CancelledJobsRunNoMore) {
  auto a = s_->Every("a", 10s, 10s, [&] { Record("a"); });
  auto b = s_->Repeat("b", 5s, [&]() -> Sched::Next {
    Record("b");
    return 5s;
  });
  StepTo(5000);
  StepTo(10000);
  EXPECT_TRUE(s_->Cancel(a));
  EXPECT_FALSE(s_->Cancel(a));
  s_->CancelAndWait(b);
  StepTo(60000);
  EXPECT_EQ(SortedRuns(), (std::vector<std::string>{"a@10000", "b@10000", "b@5000"}));
  EXPECT_EQ(s_->Jobs(), 0u);
}

// Real time from here on: threads and their lifetimes.

Sched::Options Quick(std::chrono::milliseconds idle = 200ms) {
  Sched::Options o;
  o.name = "test";
  o.idle = idle;
  o.report = [](const std::string&) {};
  return o;
}

bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds t = 5s) {
  const auto end = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

TEST(Scheduler, ABlockedJobNeitherStallsTheTimerNorStarvesOthers) {
  // What the jobs use outlives the scheduler, which waits for their runs.
  Gate gate;
  std::atomic<int> blockedRuns{0}, quick{0};
  Sched s(Quick());
  s.Every("blocked", 20ms, 0ms, [&] {
    ++blockedRuns;
    gate.Enter();
  });
  ASSERT_TRUE(gate.WaitInside(1));
  s.Every("quick", 10ms, 0ms, [&] { ++quick; });
  EXPECT_TRUE(Eventually([&] { return quick >= 10; }));
  EXPECT_EQ(blockedRuns.load(), 1) << "a job never runs twice at once";
  EXPECT_EQ(s.Workers(), 2);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return blockedRuns >= 3; }));
}

TEST(Scheduler, ADescriptorJobRunsWhenItsDescriptorIsReadableWithNoThreadOfItsOwn) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  std::atomic<int> runs{0}, bytes{0};
  Sched s(Quick());
  // Its delay is an hour: only the descriptor can bring the runs below.
  const Sched::JobId id = s.WhenReadable("pipe", p[0], 0ms, [&]() -> Sched::Next {
    char buf[64];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) bytes += static_cast<int>(n);
    ++runs;
    return Sched::Next(1h);
  });
  ASSERT_TRUE(Eventually([&] { return runs == 1; })) << "first at once";
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(::write(p[1], "x", 1), 1);
    ASSERT_TRUE(Eventually([&] { return runs == i + 1; })) << "woken by the descriptor, write " << i;
    EXPECT_EQ(bytes.load(), i);
  }
  // Also while the leader is held by a long run.
  Gate gate;
  s.After("long", 0ms, [&] { gate.Enter(); });
  ASSERT_TRUE(gate.WaitInside(1));
  ASSERT_EQ(::write(p[1], "y", 1), 1);
  EXPECT_TRUE(Eventually([&] { return runs == 7; }));
  gate.Open();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs.load(), 7) << "nothing to read: no run";
  EXPECT_TRUE(Eventually([&] { return s.Workers() <= 2; })) << "the leader and the spare, nothing more";

  s.CancelAndWait(id);
  ASSERT_EQ(::write(p[1], "z", 1), 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs.load(), 7) << "ended: not watched any more";
  EXPECT_TRUE(Eventually([&] { return s.Workers() == 0; })) << "no job left: no thread kept";
  ::close(p[0]);
  ::close(p[1]);
}

// A descriptor that is readable while its job runs is looked at again only
// after the run: the spare does not poll it over and over meanwhile.
TEST(Scheduler, ADescriptorReadableDuringItsJobsRunIsNotPolledMeanwhile) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_EQ(::write(p[1], "x", 1), 1);
  Gate gate;
  std::atomic<int> runs{0}, ended{0};
  Sched s(Quick());
  const Sched::JobId id = s.WhenReadable("pipe", p[0], 0ms, [&]() -> Sched::Next {
    if (++runs == 1) gate.Enter();  // holds the run; the byte stays unread
    char buf[8];
    while (::read(p[0], buf, sizeof buf) > 0) {
    }
    ++ended;
    return Sched::Next(1h);
  });
  ASSERT_TRUE(gate.WaitInside(1));
  auto cpu = [] {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto before = cpu();
  std::this_thread::sleep_for(500ms);
  const auto spent = cpu() - before;
  gate.Open();
  EXPECT_LT(spent, 200ms) << "the spare spun on a descriptor whose job was running";
  // Written once the first run has read everything, or that run would take
  // this byte too.
  ASSERT_TRUE(Eventually([&] { return ended == 1; })) << "the first run ends";
  ASSERT_EQ(::write(p[1], "y", 1), 1);
  EXPECT_TRUE(Eventually([&] { return runs == 2; })) << "watched again after the run";
  s.CancelAndWait(id);
  ::close(p[0]);
  ::close(p[1]);
}

TEST(Scheduler, ThePoolGrowsForBlockedJobsAndShrinksWhenIdle) {
  Gate gate;
  std::atomic<int> runs{0};
  Sched s(Quick());
  constexpr int kJobs = 6;
  std::vector<Sched::JobId> ids;
  for (int i = 0; i < kJobs; ++i)
    ids.push_back(s.Repeat("blocking " + std::to_string(i), 0ms, [&]() -> Sched::Next {
      gate.Enter();
      return std::nullopt;
    }));
  ASSERT_TRUE(gate.WaitInside(kJobs)) << "every blocked job has a worker of its own";
  EXPECT_EQ(s.Workers(), kJobs);
  EXPECT_EQ(s.Running(), kJobs);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return s.Jobs() == 0 && s.Running() == 0; }));
  EXPECT_TRUE(Eventually([&] { return s.Workers() == 0; })) << "idle workers end";

  // Short jobs that fall due together share a worker instead of taking one each.
  for (int i = 0; i < kJobs; ++i) s.Every("short " + std::to_string(i), 50ms, 0ms, [&] { ++runs; });
  EXPECT_TRUE(Eventually([&] { return runs >= 5 * kJobs; }));
  // A run slowed past the grace (a loaded machine) brings in the spare for a
  // moment; the pool settles at the leader and the spare.
  EXPECT_TRUE(Eventually([&] { return s.Workers() <= 2; })) << s.Workers() << " workers";
}

TEST(Scheduler, CancelAndWaitWaitsForTheRunInProgress) {
  Gate gate;
  std::atomic<bool> finished{false};
  std::atomic<bool> done{false};
  std::atomic<bool> ready{false};
  std::atomic<Sched::JobId> self{0};
  Sched s(Quick());
  auto id = s.Every("held", 1h, 0ms, [&] {
    gate.Enter();
    finished = true;
  });
  ASSERT_TRUE(gate.WaitInside(1));
  std::atomic<bool> returned{false};
  std::thread canceller([&] {
    s.CancelAndWait(id);
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  gate.Open();
  canceller.join();
  EXPECT_TRUE(finished.load());

  // From inside its own run it returns at once.
  self = s.Every("self", 1h, 20ms, [&] {
    while (!ready) std::this_thread::yield();
    s.CancelAndWait(self);
    done = true;
  });
  ready = true;
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
  EXPECT_EQ(s.Jobs(), 0u);
}

TEST(Scheduler, DestroyingWaitsForRunsAndEndsEveryThread) {
  // A name of its own: workers of other tests' schedulers may still be on
  // their way out.
  auto opts = Quick(10s);
  opts.name = "ending";
  const std::string worker = "ending-work";
  ASSERT_EQ(tests::support::ThreadsNamed(worker), 0u);
  std::atomic<int> runs{0};
  {
    Sched s(opts);
    s.Every("a", 1ms, 0ms, [&] {
      std::this_thread::sleep_for(20ms);
      ++runs;
    });
    EXPECT_TRUE(Eventually([&] { return runs >= 2; }));
    EXPECT_GE(tests::support::ThreadsNamed(worker), 1u);
  }
  const int after = runs.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), after);
  // The workers are detached: each is gone a moment after it let go.
  EXPECT_TRUE(Eventually([&] { return tests::support::ThreadsNamed(worker) == 0; }))
      << tests::support::ThreadsNamed(worker) << " worker(s) left";
}

// Destroyed by exit() after the handlers registered later than it was made.
struct ExitWitness {
  ~ExitWitness() { std::fputs("statics gone\n", stderr); }
} exitWitness;

// A process that returns from main (every test binary) destroys its statics;
// a shared-scheduler job still running then must end first, not run on into
// destroyed objects.
TEST(SharedSchedulerDeathTest, ExitWaitsForTheRunInProgressBeforeStaticsGo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> started{false};
        bc::SharedScheduler().After("exit witness", 0ms, [&started] {
          started = true;
          std::this_thread::sleep_for(300ms);
          std::fputs("job done\n", stderr);
        });
        while (!started) std::this_thread::sleep_for(1ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "job done\nstatics gone");
}

}  // namespace
