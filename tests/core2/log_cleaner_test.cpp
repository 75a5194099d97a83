// The log cleaner against a temporary log directory and an injected clock.
#include "agent/cron/log_cleaner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "basekit/log/log.h"
#include "basekit/log/logger.h"
#include "tests/support/temp_files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::config::Config;
using agent::config::GlobalConfig;
using Clock = std::chrono::system_clock;

namespace {

// A fixed "now" for every pass; file ages are set relative to it.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1557223384));

struct TempDir {
  std::string path;
  TempDir() { path = tests::support::MakeTempDir("core2_clean"); }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The test process's own log goes elsewhere, so that the cleaner's lines can
// be read without the log file taking part in the passes.
class CleanerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    own_log_ = new TempDir;
    ASSERT_TRUE(basekit::log::InitLogger(own_log_->path, "trace", ".log", 50, "DEBUG"));
  }
  static void TearDownTestSuite() {
    basekit::log::FlushAll(2000ms);
    delete own_log_;
    own_log_ = nullptr;
  }

  void SetUp() override {
    dir_ = tmp_.path + "/log";
    fs::create_directories(dir_);
  }

  void Configure(const std::string& prefix, int64_t size, int64_t total, int64_t retention,
                 const std::string& logdir = "") {
    GlobalConfig c;
    c.log.present = true;
    c.log.logdir = logdir.empty() ? dir_ : logdir;
    c.log.logprefix = prefix;
    c.log.logsuffix = ".log";
    c.log.logsize = size;
    c.log.logtotalsize = total;
    c.log.logretention = retention;
    agent::config::SetConfig(c);
  }

  // A file changed `age` before kNow (a directory when `dir` is set).
  void Make(const std::string& name, std::chrono::seconds age, bool dir = false) {
    std::string p = dir_ + "/" + name;
    if (dir) {
      fs::create_directory(p);
    } else {
      std::ofstream(p) << "line\n";
    }
    auto t = std::chrono::duration_cast<std::chrono::seconds>((kNow - age).time_since_epoch()).count();
    timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW)) << p;
  }

  std::set<std::string> Names() const {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  static std::string OwnLog() {
    basekit::log::FlushAll(2000ms);
    std::string all;
    for (auto& e : fs::directory_iterator(own_log_->path)) {
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

  static TempDir* own_log_;
  TempDir tmp_;
  std::string dir_;
};

TempDir* CleanerTest::own_log_ = nullptr;

std::string Name(const std::string& prefix, const std::string& date, int idx) {
  return prefix + date + std::to_string(idx) + ".log";
}

TEST_F(CleanerTest, RetentionIsRaisedToAnHourAndOlderFilesGo) {
  Configure("agent", 50, 5000, 600);
  Make(Name("agent", "20190507", 0), 2h);     // past the hour: removed
  Make(Name("agent", "20190507", 1), 30min);  // past the configured 600 s, within the hour: stays
  Make(Name("agent", "20190507", 2), 0s);

  agent::cron::cleanLog(kNow);

  EXPECT_EQ(Config()->log.logretention, 3600);
  EXPECT_EQ(Names(), (std::set<std::string>{"agent201905071.log", "agent201905072.log"}));
  std::string removed = dir_ + "/agent201905070.log";
  EXPECT_NE(OwnLog().find("[INFO][cron][CleanLog] remove log " + removed + " success"), std::string::npos)
      << OwnLog();
}

TEST_F(CleanerTest, LongerRetentionIsKept) {
  Configure("agent", 50, 5000, 7200);
  Make(Name("agent", "20190507", 0), 3h);
  Make(Name("agent", "20190507", 1), 90min);
  agent::cron::cleanLog(kNow);
  EXPECT_EQ(Config()->log.logretention, 7200);
  EXPECT_EQ(Names(), (std::set<std::string>{"agent201905071.log"}));
}

struct CountCase {
  const char* what;
  int64_t size, total;
  std::vector<std::string> files;
  std::set<std::string> left;
};

std::vector<std::string> Range(const std::string& prefix, const std::string& date, int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i <= to; ++i) v.push_back(Name(prefix, date, i));
  return v;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::set<std::string> Set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

TEST_F(CleanerTest, CountRuleKeepsIndicesNearTheHighest) {
  const std::vector<CountCase> cases = {
      {"fifteen files, cap ten", 50, 500, Range("agent", "20190507", 0, 14),
       Set(Range("agent", "20190507", 4, 14))},
      {"cap not exceeded", 50, 500, Range("agent", "20190507", 0, 9), Set(Range("agent", "20190507", 0, 9))},
      // Indices compared whatever the date: yesterday's 12 is the highest.
      {"two days", 50, 500, Concat(Range("agent", "20190506", 0, 12), Range("agent", "20190507", 0, 3)),
       Set(Concat(Range("agent", "20190506", 2, 12), Range("agent", "20190507", 2, 3)))},
      // A size below 1 is read as the logger's 50 MiB: a cap of two files.
      {"size zero", 0, 100, Range("agent", "20190507", 0, 4), Set(Range("agent", "20190507", 2, 4))},
      // A total of zero or below keeps the files of the highest index only,
      // never the current file.
      {"total zero", 50, 0, Range("agent", "20190507", 0, 3), {"agent201905073.log"}},
      {"total negative", 50, -100, Range("agent", "20190507", 0, 3), {"agent201905073.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Configure("agent", c.size, c.total, 3600);
    for (const auto& f : c.files) Make(f, 10min);
    agent::cron::cleanLog(kNow);
    EXPECT_EQ(Names(), c.left);
  }
}

TEST_F(CleanerTest, IndexSkipsThirteenCharactersWhateverThePrefixLength) {
  // "ab": every name before its "." is shorter than 13, so no index and no count rule.
  // "agentlog": the index read is "0507" followed by the rotation index.
  struct Case {
    std::string prefix;
    std::set<std::string> want;
  };
  const std::vector<Case> cases = {
      {"ab", Set(Range("ab", "20190507", 0, 12))},
      {"agentlog", Set(Range("agentlog", "20190507", 10, 12))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Configure(c.prefix, 50, 500, 3600);
    for (const auto& f : Range(c.prefix, "20190507", 0, 12)) Make(f, 10min);
    agent::cron::cleanLog(kNow);
    EXPECT_EQ(Names(), c.want);
  }
}

TEST_F(CleanerTest, AgeRuleCoversEveryPrefixedFile) {
  Configure("agent", 50, 50, 3600);  // cap of one file
  // A day old: every prefixed non-directory goes, whatever the rest of its name.
  const std::vector<std::pair<std::string, bool>> old = {
      {"fatal.log", false},          {"kernel.record", false},
      {"other201905070.log", false}, {"agent.pid", false},
      {"agentnotes.txt", false},     {"agent2019050.log", false},
      {"agent20190507.log", false},  {"agentx201905070.log", false},
      {"agent201905079.log", true},  // directories are skipped by both rules
      {"agent201905078.d", true},
  };
  for (const auto& [name, dir] : old) Make(name, 24h, dir);
  Make(Name("agent", "20190507", 0), 0s);  // too far below the highest: removed
  Make(Name("agent", "20190507", 3), 0s);
  Make("agentnotes-fresh.txt", 0s);  // index not a number: 0, removed by the count rule
  Make("agent.fresh", 0s);           // too short for an index: kept

  agent::cron::cleanLog(kNow);

  std::set<std::string> want{"agent201905073.log", "agent.fresh",        "fatal.log",       "kernel.record",
                             "other201905070.log", "agent201905079.log", "agent201905078.d"};
  EXPECT_EQ(Names(), want);
}

TEST_F(CleanerTest, SuffixAndDotsDoNotChangeTheIndex) {
  Configure("agent", 50, 100, 3600);  // cap two
  Make("agent201905070.log", 0s);
  Make("agent201905071.log.gz", 0s);
  Make("agent201905072-old.txt", 0s);
  Make("agent2019050710.log", 0s);
  agent::cron::cleanLog(kNow);
  EXPECT_EQ(Names(), (std::set<std::string>{"agent2019050710.log"}));
}

TEST_F(CleanerTest, EmptyPrefixDoesNothing) {
  Configure("", 50, 50, 600);
  Make(Name("", "20190507", 0), 48h);
  Make(Name("agent", "20190507", 0), 48h);
  agent::cron::cleanLog(kNow);
  EXPECT_EQ(Config()->log.logretention, 600);
  EXPECT_EQ(Names().size(), 2u);
}

TEST_F(CleanerTest, MissingDirectoryIsLoggedAndThePassEnds) {
  Configure("agent", 50, 50, 3600, tmp_.path + "/nowhere");
  agent::cron::cleanLog(kNow);
  std::string log = OwnLog();
  EXPECT_NE(log.find("[ERROR][cron][CleanLog] read log dir failed: open " + tmp_.path +
                     "/nowhere: no such file or directory"),
            std::string::npos)
      << log;
  EXPECT_EQ(Config()->log.logretention, 3600);
}

TEST_F(CleanerTest, RelativeAndEmptyDirectories) {
  // A relative directory is taken from the working directory; an empty one
  // is "log" there, where the logger writes.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(0, chdir(tmp_.path.c_str()));
  for (const std::string logdir : {"log", "./log/", ""}) {
    SCOPED_TRACE("logdir '" + logdir + "'");
    Make(Name("agent", "20190507", 0), 48h);
    Make(Name("agent", "20190507", 1), 0s);
    GlobalConfig c;
    c.log.logdir = logdir;
    c.log.logprefix = "agent";
    c.log.logsize = 50;
    c.log.logtotalsize = 500;
    c.log.logretention = 3600;
    agent::config::SetConfig(c);
    agent::cron::cleanLog(kNow);
    EXPECT_EQ(Names(), (std::set<std::string>{"agent201905071.log"}));
  }
  ASSERT_EQ(0, chdir(cwd));
}

}  // namespace
