// The kernel-log watcher: line parsing, times, keyword matching, the position
// file, and the watcher with the KernelLog collector over temporary files.
#include "agent/toolkits/sys/kernel_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/config/klog_conf.h"
#include "agent/funcs/collectors.h"
#include "agent/funcs/gauges.h"
#include "basekit/log/log.h"
#include "basekit/log/logger.h"
#include "tests/klog/klog_test_support.h"
#include "tests/support/log_dir.h"
#include "tests/support/proc_counts.h"

namespace {

namespace sys = agent::sys;
using agent::config::KlogConf;
using agent::config::KlogConfInited;
using agent::config::KlogConfPointer;
using klog_test::AppendFile;
using klog_test::ReadFile;
using klog_test::TempDir;
using klog_test::WaitUntil;
using klog_test::WriteFile;

// The logger writes into a temporary directory for the whole binary.
std::string LoggedText() { return tests::support::LogDirEnvironment::Get()->All(); }

void SetRules(std::vector<std::pair<std::string, std::string>> nameShort) {
  std::vector<std::shared_ptr<const KlogConf>> items;
  int64_t id = 1;
  for (auto& [name, shortName] : nameShort) {
    auto k = std::make_shared<KlogConf>();
    k->Id = id++;
    k->Name = name;
    k->ShortName = shortName;
    items.push_back(std::move(k));
  }
  KlogConfPointer->SetItems(std::move(items));
}

// A fixed zone eight hours east of UTC, so that local time is visible.
class FixedZone {
 public:
  FixedZone() {
    if (const char* tz = std::getenv("TZ")) old_ = tz, had_ = true;
    ::setenv("TZ", "XST-8", 1);
    ::tzset();
  }
  ~FixedZone() {
    if (had_)
      ::setenv("TZ", old_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

int64_t Utc(int y, int mon, int d, int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  return static_cast<int64_t>(::timegm(&tm));
}

// ---------------------------------------------------------------------------

TEST(KlogParse, TraditionalLayoutTable) {
  FixedZone zone;
  const int64_t east = 8 * 3600;
  struct Case {
    const char* line;
    bool kernel;
    int64_t ts;
    const char* message;
  } cases[] = {
      {"Mar  5 12:34:56 host kernel: [12345.678901] EXT4-fs error", true, Utc(2026, 3, 5, 12, 34, 56) - east,
       "EXT4-fs error"},
      {"Mar 15 01:02:03 host kernel: usb 1-1: new  device", true, Utc(2026, 3, 15, 1, 2, 3) - east,
       "usb 1-1: new  device"},  // no uptime stamp: the first word stays; double blanks kept
      {"Dec 31 23:59:59 h kernel: x[1.2]y rest", true, Utc(2026, 12, 31, 23, 59, 59) - east, "rest"},
      {"Mar  5 12:34:56 host kernel:", true, Utc(2026, 3, 5, 12, 34, 56) - east,
       ""},  // nothing after the facility
      {"Mar  5 12:34:56 host kernel[12]: EXT4-fs error", false, 0, ""},
      {"Mar  5 12:34:56 host sshd[99]: kernel: fake", false, 0, ""},
      {"Mar  5 12:34:56 host", false, 0, ""},
      {"Foo  5 12:34:56 host kernel: x", false, 0, ""},
      {"Feb 30 12:34:56 host kernel: x", false, 0, ""},
      {"Mar  5 24:00:00 host kernel: x", false, 0, ""},
      {"Mar  5 1:02:03 host kernel: x", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto info = sys::analysisKlogString(c.line, 2026);
    ASSERT_EQ(info.has_value(), c.kernel) << c.line;
    if (!info) continue;
    EXPECT_EQ(info->timeStamp, c.ts) << c.line;
    EXPECT_EQ(info->facility, "kernel");
    EXPECT_EQ(info->message, c.message) << c.line;
  }
}

TEST(KlogParse, FormatTimeUsesTheYearAndLeapDays) {
  FixedZone zone;
  auto t = sys::formatTime("Feb", "29", "00:00:00", 2028);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, Utc(2028, 2, 29, 0, 0, 0) - 8 * 3600);
  EXPECT_FALSE(sys::formatTime("Feb", "29", "00:00:00", 2027).ok());
  EXPECT_TRUE(sys::formatTime("Jan", " 9", "00:00:00").ok());  // the current year
  EXPECT_FALSE(sys::formatTime("Jan", "", "00:00:00").ok());
  EXPECT_FALSE(sys::formatTime("Jan", "123", "00:00:00").ok());
  EXPECT_FALSE(sys::formatTime("Jan", "1", "00:00:60").ok());
}

// ---------------------------------------------------------------------------

TEST(KlogMatch, FirstRuleInListOrderWins) {
  SetRules({{"EXT4-fs", "ext4"}, {"error", "err"}});
  EXPECT_EQ(sys::errorKeywordMatch("EXT4-fs error"), (std::pair<bool, std::string>{true, "EXT4-fs"}));
  EXPECT_EQ(sys::errorKeywordMatch("disk error"), (std::pair<bool, std::string>{true, "error"}));
  EXPECT_EQ(sys::errorKeywordMatch("all fine"), (std::pair<bool, std::string>{false, ""}));
  // A new list applies from the next call on.
  SetRules({{"fine$", "fine"}});
  EXPECT_EQ(sys::errorKeywordMatch("all fine"), (std::pair<bool, std::string>{true, "fine$"}));
  EXPECT_FALSE(sys::errorKeywordMatch("all fine\n").first);  // "$" is the very end only
}

TEST(KlogMatch, BadPatternsAndRunawaySearchesNeverMatchAndNeverStopTheList) {
  SetRules(
      {{"(unclosed", "bad"}, {"(a+)+$", "runaway"}, {"(?P<dev>sd[a-z]) failed", "named"}, {"a", "plain"}});
  // The runaway expression reaches the match limit on this line and gives up.
  EXPECT_EQ(sys::errorKeywordMatch(std::string(40, 'a') + "!"), (std::pair<bool, std::string>{true, "a"}));
  EXPECT_EQ(sys::errorKeywordMatch("sdb failed"),
            (std::pair<bool, std::string>{true, "(?P<dev>sd[a-z]) failed"}));
  // Invalid UTF-8 in a line does not make the search fail.
  EXPECT_EQ(sys::errorKeywordMatch("\xff\xfe sdc failed"),
            (std::pair<bool, std::string>{true, "(?P<dev>sd[a-z]) failed"}));
  std::string log = LoggedText();
  EXPECT_NE(log.find("does not compile"), std::string::npos);
  EXPECT_NE(log.find("gave up on a line"), std::string::npos);
}

TEST(KlogMatch, EmptyListMatchesNothingAndSaysSo) {
  SetRules({});
  EXPECT_FALSE(sys::errorKeywordMatch("EXT4-fs error").first);
  EXPECT_NE(LoggedText().find("[sys][errorKeywordMatch]klog conf pointer.items = nil!"), std::string::npos);
}

// ---------------------------------------------------------------------------

TEST(KlogRecord, ReadTable) {
  TempDir d;
  struct Case {
    const char* content;  // nullptr: no file
    bool ok;
    int64_t value;
  } cases[] = {
      {nullptr, false, 0},
      {"", true, 0},
      {"1700000000", true, 1700000000},
      {"1700000000 leftover text", true, 1700000000},
      {"-42", true, -42},
      {"+7", true, 7},
      {"abc", false, 0},
      {"1700000000\n", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    const std::string p = d / "kernel.record";
    std::filesystem::remove(p);
    if (c.content) WriteFile(p, c.content);
    auto r = sys::readOrWriteData(0, 0, p);
    EXPECT_EQ(r.ok(), c.ok) << (c.content ? c.content : "(missing)");
    if (r.ok()) {
      EXPECT_EQ(*r, c.value) << c.content;
    }
  }
  EXPECT_EQ(sys::readOrWriteData(1, 2, d / "kernel.record").status().message(), "bad option");
}

TEST(KlogRecord, WriteCreatesAndRewritesWithoutLeftovers) {
  TempDir d;
  const std::string p = d / "kernel.record";
  mode_t old = ::umask(022);
  auto w = sys::readOrWriteData(1700000000, 1, p);
  ::umask(old);
  ASSERT_TRUE(w.ok()) << w.status().message();
  EXPECT_EQ(ReadFile(p), "1700000000");  // no line end
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A longer older text must not survive behind a shorter new one.
  WriteFile(p, "-1700000000 old");
  ASSERT_TRUE(sys::readOrWriteData(5, 1, p).ok());
  EXPECT_EQ(ReadFile(p), "5");
  EXPECT_EQ(*sys::readOrWriteData(0, 0, p), 5);
  // A directory that does not exist: the open error comes back.
  EXPECT_FALSE(sys::readOrWriteData(5, 1, d / "missing/kernel.record").ok());
}

// ---------------------------------------------------------------------------

struct Rec {
  double value;
  std::string tags;
  bool operator==(const Rec&) const = default;
};

std::vector<Rec> Collect() {
  auto r = agent::funcs::KernelLog();
  EXPECT_TRUE(r.has_value());
  std::vector<Rec> out;
  if (!r) return out;
  for (const auto& m : *r) {
    EXPECT_EQ(m.metric(), "sys.host.kernel.log");
    EXPECT_EQ(m.metrictype(), "gauge");
    out.push_back({m.value(), m.tags()});
  }
  return out;
}

// Runs a watcher on temporary files on its own thread.
class Watch {
 public:
  Watch(const std::string& logdir, const std::string& messages,
        std::function<void(const std::string&)> report = nullptr)
      : w_(logdir, Options(messages, std::move(report))) {
    th_ = std::thread([this] { w_.Run(); });
  }
  ~Watch() {
    w_.Stop();
    th_.join();
  }
  bool Seen(int64_t n) {
    return WaitUntil([&] { return w_.LinesSeen() >= n; }) && w_.LinesSeen() == n;
  }
  sys::KernelLogWatcher& watcher() { return w_; }

 private:
  static sys::KernelLogWatchOptions Options(const std::string& messages,
                                            std::function<void(const std::string&)> report) {
    sys::KernelLogWatchOptions o;
    o.messagesPath = messages;
    o.readyPoll = std::chrono::milliseconds(20);
    o.follow.recheck = std::chrono::milliseconds(100);
    o.follow.report = std::move(report);
    return o;
  }
  sys::KernelLogWatcher w_;
  std::thread th_;
};

class KlogWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    KlogConfInited = false;
    SetRules({});
    agent::funcs::KernelLog();  // forget matches of earlier tests
  }
  void TearDown() override { KlogConfInited = false; }
  TempDir dir_;
  std::string messages_ = dir_ / "messages";
  std::string record_ = dir_ / "kernel.record";
};

TEST_F(KlogWatcher, CollectorWithoutRulesReportsNothing) {
  sys::KernelLogCollector.appendData("stale");
  auto r = agent::funcs::KernelLog();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

TEST_F(KlogWatcher, CollectorRunsDuringAppendsLoseAndRepeatNothing) {
  SetRules({{"A", "a"}, {"B", "b"}});
  constexpr int kEach = 20000, kBatch = 1000;
  // The collections fall among the appends: after each batch of appends the
  // producer waits until a collection began and ended since the batch
  // began, so the collector runs while lines keep coming, however the
  // threads are scheduled (a producer that never waits can starve it on one
  // processor).
  std::atomic<int> turns{0};
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; i < kEach; i += kBatch) {
      const int before = turns.load();
      for (int k = 0; k < kBatch; ++k) {
        sys::KernelLogCollector.appendData("A");
        sys::KernelLogCollector.appendData("B");
        sys::KernelLogCollector.appendData("gone");  // no rule: cleared unreported
      }
      while (turns.load() < before + 2) std::this_thread::yield();
    }
    done = true;
  });
  int a = 0, b = 0;
  auto tally = [&] {
    for (const auto& r : Collect()) {
      if (r.value == 1 && r.tags == "type=a") ++a;
      if (r.value == 1 && r.tags == "type=b") ++b;
    }
  };
  while (!done) {
    tally();
    ++turns;
  }
  producer.join();
  tally();
  EXPECT_EQ(a, kEach);
  EXPECT_EQ(b, kEach);
}

TEST_F(KlogWatcher, MatchesSinceTheResumeSecondBecomeRecords) {
  SetRules({{"EXT4-fs error", "ext4"}, {"Out of memory", "oom"}});
  const int64_t resume = *sys::formatTime("Mar", "5", "12:00:00");
  WriteFile(record_, std::to_string(resume) + " leftover");
  WriteFile(messages_,
            "Mar  5 11:59:59 h kernel: [1.5] EXT4-fs error too old\n"
            "Mar  5 12:00:00 h kernel: [2.5] EXT4-fs error same second\n"
            "Mar  5 12:00:01 h sshd[1]: EXT4-fs error not a kernel line\n"
            "garbage\n"
            "Mar  5 12:00:02 h kernel: EXT4-fs error\n"
            "Mar  5 12:00:03 h kernel: [3.5] nothing to see\n");
  // The watcher waits for the first keyword list.
  Watch w(dir_.path(), messages_);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(w.watcher().LinesSeen(), 0);
  KlogConfInited = true;
  ASSERT_TRUE(w.Seen(6));
  EXPECT_EQ(ReadFile(record_), std::to_string(resume + 3));

  EXPECT_EQ(Collect(), (std::vector<Rec>{{1, "type=ext4"}, {1, "type=ext4"}, {0, "type=oom"}}));
  // The per-rule gauge is never exposed: it keeps nothing.
  EXPECT_EQ(agent::funcs::ProKernelLogWarn.ChildCount(), 0u);
  // Nothing new: zero for each rule.
  EXPECT_EQ(Collect(), (std::vector<Rec>{{0, "type=ext4"}, {0, "type=oom"}}));

  // Lines appended later are followed.
  AppendFile(messages_, "Mar  5 12:00:04 h kernel: [4.5] Out of memory: Killed process 1\n");
  ASSERT_TRUE(w.Seen(7));
  EXPECT_EQ(Collect(), (std::vector<Rec>{{0, "type=ext4"}, {1, "type=oom"}}));
  std::string log = LoggedText();
  EXPECT_NE(log.find("[sys][CollectKernelLog] Klog Config init finished,start to collect!"),
            std::string::npos);
  EXPECT_NE(log.find("[sys][CollectKernelLog] Ignore this log," + std::to_string(resume - 1) + " < " +
                     std::to_string(resume)),
            std::string::npos);
  EXPECT_NE(log.find("[sys][CollectKernelLog] match success update alarm,Mar  5 12:00:04 h kernel:"),
            std::string::npos);
}

// A line over the follower's bound is cut to its first 64 KiB: keywords are
// looked for in that part only, the line after it is whole, and each cut is
// reported once.
TEST_F(KlogWatcher, AScheduledWatcherFollowsRotationsOnTheSchedulersThreadsWithNoneOfItsOwn) {
  SetRules({{"Out of memory", "oom"}});
  KlogConfInited = true;
  WriteFile(messages_, "Mar  5 12:00:00 h kernel: Out of memory: one\n");
  const size_t before = tests::support::ThreadCount();
  basekit::common::Scheduler s;  // none of its threads is made yet
  sys::KernelLogWatchOptions o;
  o.messagesPath = messages_;
  o.follow.recheck = std::chrono::seconds(30);  // only its descriptor brings the lines in time
  {
    sys::KernelLogWatcher w(dir_.path(), o);
    ASSERT_TRUE(w.Schedule(s));
    ASSERT_TRUE(WaitUntil([&] { return w.LinesSeen() == 1; }));
    AppendFile(messages_, "Mar  5 12:00:01 h kernel: Out of memory: two\n");
    ASSERT_TRUE(WaitUntil([&] { return w.LinesSeen() == 2; }));
    ASSERT_EQ(::rename(messages_.c_str(), (messages_ + ".1").c_str()), 0);
    AppendFile(messages_ + ".1", "Mar  5 12:00:02 h kernel: Out of memory: three\n");
    WriteFile(messages_, "Mar  5 12:00:03 h kernel: Out of memory: four\n");
    ASSERT_TRUE(WaitUntil([&] { return w.LinesSeen() == 4; }));
    EXPECT_EQ(Collect(),
              (std::vector<Rec>{{1, "type=oom"}, {1, "type=oom"}, {1, "type=oom"}, {1, "type=oom"}}));
    // The scheduler's threads are all the watching takes: its leader and
    // spare, and one more for a while whenever a run outlasted the
    // scheduler's grace (a loaded machine), so their number is not fixed.
    EXPECT_EQ(tests::support::ThreadCount(), before + static_cast<size_t>(s.Workers()));
    EXPECT_EQ(tests::support::ThreadsNamed("kernel-log"), 0u);
    EXPECT_EQ(s.Jobs(), 1u);
  }
  EXPECT_EQ(s.Jobs(), 0u) << "the watcher's end ends its job";
}

TEST_F(KlogWatcher, LongLinesAreMatchedOnTheirKeptPartAndEachCutReportedOnce) {
  SetRules({{"EXT4-fs error", "ext4"}, {"TAILWORD", "tail"}});
  KlogConfInited = true;
  const size_t bound = common::file::FollowOptions{}.maxLineBytes;
  ASSERT_EQ(bound, 64u * 1024);
  const std::string keptMatch = "Mar  5 12:00:00 h kernel: EXT4-fs error " + std::string(2 * bound, 'x');
  const std::string cutMatch = "Mar  5 12:00:01 h kernel: " + std::string(bound, 'y') + " TAILWORD";
  WriteFile(messages_,
            keptMatch + " TAILWORD\n" + cutMatch + "\nMar  5 12:00:02 h kernel: [9.5] TAILWORD whole\n");
  std::mutex mu;
  std::vector<std::string> reports;
  {
    Watch w(dir_.path(), messages_, [&](const std::string& r) {
      std::lock_guard<std::mutex> lk(mu);
      reports.push_back(r);
    });
    ASSERT_TRUE(w.Seen(3));
    // The second cut came within the second of the first: it is reported
    // once that second is over.
    EXPECT_TRUE(klog_test::WaitUntil([&] {
      std::lock_guard<std::mutex> lk(mu);
      return reports.size() >= 2;
    }));
  }
  // The first line matched on its start, the second's keyword was cut off,
  // the third matched.
  EXPECT_EQ(Collect(), (std::vector<Rec>{{1, "type=ext4"}, {1, "type=tail"}}));
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) EXPECT_NE(r.find("was cut to its first 65536 bytes"), std::string::npos) << r;
}

TEST_F(KlogWatcher, RestartSkipsOlderLinesButHandlesTheResumeSecondAgain) {
  SetRules({{"EXT4-fs error", "ext4"}});
  KlogConfInited = true;
  WriteFile(messages_,
            "Mar  5 12:00:00 h kernel: EXT4-fs error a\n"
            "Mar  5 12:00:01 h kernel: EXT4-fs error b\n");
  {
    Watch w(dir_.path(), messages_);
    ASSERT_TRUE(w.Seen(2));
  }
  EXPECT_EQ(Collect().size(), 2u);
  {
    Watch w(dir_.path(), messages_);  // reads the whole file again
    ASSERT_TRUE(w.Seen(2));
  }
  EXPECT_EQ(Collect(), (std::vector<Rec>{{1, "type=ext4"}}));  // only the line of the resume second
}

TEST_F(KlogWatcher, MissingOrBadPositionFileMeansEveryLineAndUnwritableOneDoesNotStop) {
  SetRules({{"EXT4-fs error", "ext4"}});
  KlogConfInited = true;
  WriteFile(messages_,
            "Jan  1 00:00:00 h kernel: EXT4-fs error a\n"
            "Jan  1 00:00:01 h kernel: EXT4-fs error b\n");
  WriteFile(record_, "not a number");
  {
    Watch w(dir_.path(), messages_);
    ASSERT_TRUE(w.Seen(2));
  }
  EXPECT_EQ(Collect().size(), 2u);
  // A log directory that does not exist: every write fails, watching goes on.
  {
    Watch w(dir_ / "nowhere", messages_);
    ASSERT_TRUE(w.Seen(2));
    EXPECT_EQ(w.watcher().ResumeTime(), *sys::formatTime("Jan", "1", "00:00:01"));
  }
  EXPECT_EQ(Collect().size(), 2u);
  EXPECT_NE(LoggedText().find("[sys][CollectKernelLog] Save log time failed,error: open "),
            std::string::npos);
}

}  // namespace
