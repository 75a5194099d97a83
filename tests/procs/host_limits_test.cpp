// Open-file limits and thread counts over fixture trees, and the two
// collectors with their gauges.
#include "agent/funcs/host_limits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

#include "agent/funcs/collectors.h"
#include "agent/funcs/gauges.h"
#include "agent/toolkits/sys/threads.h"
#include "procs_test_support.h"
#include "tests/support/wait.h"

namespace {

using namespace agent::funcs;
using procs_test::Fixture;
using procs_test::LogCapture;
using procs_test::TempDir;
using procs_test::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Flattens a metric list into (name, value) pairs, keeping their order, so a whole result can be
// compared with one EXPECT_EQ. Each record is also checked for empty tags and the gauge type.
// Those checks report a failure but do not stop the loop, so the pairs still come back for the
// comparison.
std::vector<std::pair<std::string, double>> Pairs(const MetricList& l) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& mv : l) {
    EXPECT_EQ(mv.tags(), "") << mv.metric();
    EXPECT_EQ(mv.metrictype(), "gauge");
    out.emplace_back(mv.metric(), mv.value());
  }
  return out;
}

// A tree holding the three files of the open-file collector.
struct LimitsTree {
  TempDir dir;
  // Writes the files under the temporary root at the paths the collector reads: file-nr and
  // file-max under proc/sys/fs. A null limits pointer leaves limits.conf out, which is how the
  // cases model a host without it. The TempDir member keeps the tree alive as long as the struct.
  LimitsTree(const std::string& fileNr, const std::string& fileMax, const std::string* limits) {
    WriteFile(dir.path() + "/proc/sys/fs/file-nr", fileNr);
    WriteFile(dir.path() + "/proc/sys/fs/file-max", fileMax);
    if (limits) WriteFile(dir.path() + "/etc/security/limits.conf", *limits);
  }
};

// Mode 0 returns the blank-separated fields of the first line. Mode 1 takes the first line whose
// fields are exactly "*", "hard", "nofile" and a value, so it returns 65535 and not the later 1. A
// comment anywhere on the line, another domain or the soft type all give LimitUnable. An empty
// file reads as "bad mode" in mode 0, while a blank first line succeeds with no fields.
TEST(GetSysOpenFileStat, ModesOverTexts) {
  TempDir d;
  struct Case {
    const char* what;
    std::string text;
    int mode;
    std::vector<std::string> fields;  // when it succeeds
    std::string err;                  // otherwise: "limit" for LimitUnable, or the text
  } cases[] = {
      {"first line fields", "2112\t0\t99\nnext line\n", 0, {"2112", "0", "99"}, ""},
      {"empty file", "", 0, {}, "bad mode"},
      {"blank first line", "\n7\n", 0, {}, ""},
      {"hard nofile for all",
       "# c\n*  hard  nofile  65535\n*  hard  nofile  1\n",
       1,
       {"*", "hard", "nofile", "65535"},
       ""},
      {"commented out", "#*  hard  nofile  65535\n", 1, {}, "limit"},
      {"trailing comment", "*  hard  nofile  65535  # keep\n", 1, {}, "limit"},
      {"root only", "root  hard  nofile  65535\n", 1, {}, "limit"},
      {"soft only", "*  soft  nofile  65535\n", 1, {}, "limit"},
      {"empty limits", "", 1, {}, "limit"},
      {"last line without newline", "*\thard\tnofile\t10", 1, {"*", "hard", "nofile", "10"}, ""},
      {"unknown mode", "1 2 3\n", 2, {}, "bad mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case writes the same path, so each one replaces the text of the case before.
    const std::string path = d.path() + "/f";
    WriteFile(path, c.text);
    auto r = getSysOpenFileStat(path, c.mode);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(*r, c.fields);
    } else if (c.err == "limit") {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(IsLimitUnable(r.status()));
      EXPECT_EQ(r.status().message(), "/etc/security/limits.conf is commented, limit unable");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_FALSE(IsLimitUnable(r.status()));
      EXPECT_EQ(r.status().message(), c.err);
    }
  }
  // A missing file is a read error, not LimitUnable, in either mode.
  for (int mode : {0, 1}) {
    auto r = getSysOpenFileStat(d.path() + "/missing", mode);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(IsLimitUnable(r.status()));
    EXPECT_THAT(r.status().message(), HasSubstr("no such file or directory"));
  }
  // Only the very error value passes for LimitUnable, not its text.
  EXPECT_FALSE(IsLimitUnable(basekit::common::Status::Error(LimitUnable().message())));
}

TEST(OpenFileNum, FixtureTreeTakesTheAllUsersHardLimit) {
  auto r = OpenFileNumFrom(Fixture("limits"));
  ASSERT_TRUE(r.has_value());
  // Ratio 2112/65535 = 0.032 reads 0.0 after rounding; the gauge keeps it whole.
  EXPECT_EQ(Pairs(*r), (std::vector<std::pair<std::string, double>>{{"sys.host.open.file.used", 2112},
                                                                    {"sys.host.open.file.used.percent", 0.0},
                                                                    {"sys.host.open.file.max", 65535}}));
  // The gauges are process-wide and hold the values of the call just made. The percent gauge keeps
  // the raw ratio, about 0.0322 here, neither rounded nor multiplied by 100.
  EXPECT_EQ(ProOpenFileNumMax.Value(), 65535);
  EXPECT_EQ(ProOpenFileNumUsed.Value(), 2112);
  EXPECT_DOUBLE_EQ(ProOpenFileUsedPercent.Value(), 2112.0 / 65535.0);
}

// The reported max is the smaller of file-max and the all-users hard nofile value, or file-max
// alone when that line is commented out. The percent is used over max as a ratio rounded to one
// decimal: 3000 of min(100000, 4000) is 0.75, read as 0.8, and 100 of min(1000, 4000) is 0.1. A
// zero limit gives a max of 0 and a percent of 0.
TEST(OpenFileNum, LimitsAndFailures) {
  const std::string commented = "#*  hard  nofile  65535\n";
  const std::string low = "*  hard  nofile  4000\n";
  const std::string unlimited = "*  hard  nofile  unlimited\n";
  const std::string zero = "*  hard  nofile  0\n";
  struct Case {
    const char* what;
    std::string fileNr, fileMax;
    const std::string* limits;
    double used, percent, max;  // when it reports
    const char* logged;         // otherwise the ERROR text
  } cases[] = {
      {"commented limit: file-max", "2112\t0\t9223372036854775807\n", "9223372036854775807\n", &commented,
       2112, 0, 9223372036854775807.0, nullptr},
      {"limit below file-max", "3000 0 100000\n", "100000\n", &low, 3000, 0.8, 4000, nullptr},
      {"file-max below limit", "100 0 1000\n", "1000\n", &low, 100, 0.1, 1000, nullptr},
      {"zero limit", "100 0 1000\n", "1000\n", &zero, 100, 0, 0, nullptr},
      {"no limits.conf", "1 0 2\n", "2\n", nullptr, 0, 0, 0,
       "[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: open "},
      {"used not a number", "x 0 2\n", "2\n", &commented, 0, 0, 0,
       "[funcs][OpenFileNum] open file used ParseFloat error: parsing \"x\": invalid syntax"},
      {"empty file-nr", "", "2\n", &commented, 0, 0, 0,
       "[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: bad mode"},
      {"blank file-nr line", "\n", "2\n", &commented, 0, 0, 0,
       "[funcs][OpenFileNum] open file used ParseFloat error: parsing \"\": invalid syntax"},
      {"file-max not a number", "1 0 2\n", "-\n", &commented, 0, 0, 0,
       "[funcs][OpenFileNum] open file max global ParseFloat error: parsing \"-\": invalid syntax"},
      {"limit not a number", "1 0 2\n", "2\n", &unlimited, 0, 0, 0,
       "[funcs][OpenFileNum] open file max local ParseFloat error: parsing \"unlimited\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh tree, so no file of an earlier case is left for a later one to read.
    LimitsTree t(c.fileNr, c.fileMax, c.limits);
    LogCapture log;
    auto r = OpenFileNumFrom(t.dir.path());
    // A case with a log text expects no records at all, so the gauge check below does not apply to
    // it.
    if (c.logged) {
      EXPECT_FALSE(r.has_value());
      EXPECT_THAT(log.Fresh(), HasSubstr(c.logged));
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(Pairs(*r),
              (std::vector<std::pair<std::string, double>>{{"sys.host.open.file.used", c.used},
                                                           {"sys.host.open.file.used.percent", c.percent},
                                                           {"sys.host.open.file.max", c.max}}));
    // The percent gauge must stay finite in every reporting case, including the zero limit, where
    // max is 0.
    EXPECT_TRUE(std::isfinite(ProOpenFileUsedPercent.Value()));
  }
  // A missing file-nr or file-max is logged with the read error.
  TempDir empty;
  LogCapture log;
  // With neither file present, the logged error names file-nr, the file read first.
  EXPECT_FALSE(OpenFileNumFrom(empty.path()).has_value());
  EXPECT_THAT(log.Fresh(), HasSubstr("[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: open "));
}

TEST(ProcessPercentThread, CountsThreadIdsOfFixtureTree) {
  // The fixture's task directories hold five thread ids. The sys-level percent is the count times
  // 100 over pid_max: 5 × 100 / 32768 ≈ 0.0153.
  auto p = agent::sys::ProcessPercentThread(Fixture("threads"));
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ(p->Count, 5);  // tasks of pids 1 and 250; "self" and "acpi" are no pids
  EXPECT_DOUBLE_EQ(p->UsedPercent, 5 * 100.0 / 32768);

  // The collector reports that percent rounded to one decimal, so 0.0153 reads 0.0; the count
  // follows it.
  auto r = ProcessPercentFrom(Fixture("threads"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Pairs(*r), (std::vector<std::pair<std::string, double>>{{"sys.host.process.count.percent", 0.0},
                                                                    {"sys.host.process.count", 5}}));
}

TEST(ProcessPercentThread, CountsThreadsNotProcesses) {
  TempDir d;
  WriteFile(d.path() + "/proc/sys/kernel/pid_max", "32768\n");
  // Thread ids run on from 1000, so all 1200 are distinct. The stat files stay empty because only
  // the entries themselves are needed for the count.
  int tid = 1000;
  for (int pid = 1; pid <= 300; ++pid)
    for (int k = 0; k < 4; ++k)
      WriteFile(d.path() + "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid++) + "/stat", "");
  // 300 pids with 4 tasks each give 1200 threads, and 1200 × 100 / 32768 ≈ 3.66 is reported as
  // 3.7.
  auto r = ProcessPercentFrom(d.path());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Pairs(*r), (std::vector<std::pair<std::string, double>>{{"sys.host.process.count.percent", 3.7},
                                                                    {"sys.host.process.count", 1200}}));
}

// A process listed in /proc whose task directory is gone by the time it is
// read (it ended between the two listings) is passed over: the others are
// still counted and nothing is logged.
TEST(ProcessPercentThread, ProcessGoneBetweenTheListingsIsPassedOver) {
  LogCapture log;
  auto r = ProcessPercentFrom(Fixture("gone"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Pairs(*r), (std::vector<std::pair<std::string, double>>{{"sys.host.process.count.percent", 0.0},
                                                                    {"sys.host.process.count", 1}}));
  // Nothing may be logged under ProcessPercent, so even the vanished task directory goes
  // unreported.
  EXPECT_THAT(log.Fresh(), Not(HasSubstr("ProcessPercent")));
}

// The same on the real host while processes keep starting and ending: every
// count succeeds.
TEST(ProcessPercentThread, ShortLivedProcessesNeverFailTheCount) {
  std::atomic<bool> stop{false};
  std::atomic<int> spawned{0};
  // Forks children that exit at once and reaps each one with waitpid, so entries keep appearing in
  // and leaving /proc while the counts run. The child calls _exit so it runs none of the forked
  // test process's exit handlers.
  std::thread churn([&] {
    while (!stop) {
      pid_t pid = ::fork();
      if (pid == 0) ::_exit(0);
      if (pid > 0) {
        ::waitpid(pid, nullptr, 0);
        ++spawned;
      }
    }
  });
  // The counts begin once the churn runs and go on until it has run on
  // beside them, however the two threads are scheduled.
  ASSERT_TRUE(tests::support::WaitUntil([&] { return spawned.load() > 0; }));
  const int first = spawned.load();
  // A time bound, so a host where forks stall cannot keep the loop going for ever.
  const auto backstop = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int failed = 0, counts = 0;
  std::string firstError;
  // The loop needs at least 60 counts and at least 20 more children spawned after the first, so
  // the counts overlap real churn.
  for (; (counts < 60 || spawned.load() < first + 20) && std::chrono::steady_clock::now() < backstop;
       ++counts) {
    auto p = agent::sys::ProcessPercentThread();
    // failed++ == 0 holds only for the first failure, so only its message is kept while every
    // failure is still counted.
    if (!p.ok() && failed++ == 0) firstError = p.status().message();
  }
  // The churn is stopped and joined before the checks, so no child is forked once the loop is
  // over.
  stop = true;
  churn.join();
  EXPECT_GE(spawned.load(), first + 20) << "the churn stalled";
  EXPECT_EQ(failed, 0) << firstError << " (" << failed << " of " << counts << " counts)";
}

TEST(ProcessPercentThread, Failures) {
  {
    // A task directory that exists but cannot be listed still fails the count.
    TempDir d;
    WriteFile(d.path() + "/proc/sys/kernel/pid_max", "32768\n");
    // A regular file sits where pid 7's task directory should be. The pid is listed, but its tasks
    // cannot be read, and unlike a vanished directory this fails the whole count, logged by both
    // the sys layer and the collector.
    WriteFile(d.path() + "/proc/7/task", "not a directory");
    LogCapture log;
    EXPECT_FALSE(ProcessPercentFrom(d.path()).has_value());
    const std::string text = log.Fresh();
    EXPECT_THAT(text, HasSubstr("[sys][ProcessPercentThread] read file " + d.path() + "/proc/7/task error"));
    EXPECT_THAT(text, HasSubstr("[funcs][ProcessPercent] get process percent failed: open "));
  }
  struct Case {
    const char* what;
    const char* pidMax;  // null: no file
  } cases[] = {{"no pid_max", nullptr}, {"pid_max not a number", "lots\n"}, {"pid_max zero", "0\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    // One thread is present so only pid_max decides the outcome.
    WriteFile(d.path() + "/proc/1/task/1/stat", "");
    if (c.pidMax) WriteFile(d.path() + "/proc/sys/kernel/pid_max", c.pidMax);
    LogCapture log;
    EXPECT_FALSE(ProcessPercentFrom(d.path()).has_value());
    EXPECT_THAT(log.Fresh(), HasSubstr("[funcs][ProcessPercent] get process percent failed:"));
  }
}

// The real host: this process has at least one thread, and the three files exist.
TEST(HostLimits, ReadTheHost) {
  auto p = agent::sys::ProcessPercentThread();
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_GE(p->Count, 1);
  // The percent is above zero because the count is at least 1 and pid_max is positive.
  EXPECT_GT(p->UsedPercent, 0);

  auto r = OpenFileNum();
  ASSERT_TRUE(r.has_value());
  // The records come in the order used, percent, max, so index 0 is the used count and index 2 the
  // max.
  ASSERT_EQ(r->size(), 3u);
  EXPECT_GT((*r)[0].value(), 0);
  EXPECT_GT((*r)[2].value(), 0);
}

}  // namespace
