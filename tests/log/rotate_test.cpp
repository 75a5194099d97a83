#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>

#include "basekit/log/logger.h"
#include "log_test_util.h"

namespace blog = basekit::log;
namespace fs = std::filesystem;
using namespace logtest;
using namespace std::chrono_literals;

namespace {

// A clock the test moves; starts on 2019-05-07 10:03:04 UTC.
struct TestClock {
  std::shared_ptr<std::atomic<int64_t>> us = std::make_shared<std::atomic<int64_t>>(0);
  blog::Clock Get() const {
    return [u = us] { return At(u->load()); };
  }
  void NextDay() { *us += 86400LL * 1000000; }
};

void SetMtime(const std::string& path, time_t sec) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

void WriteBytes(const std::string& path, size_t n) { std::ofstream(path) << std::string(n, 'x'); }

struct Rot {
  std::shared_ptr<blog::RotateLogger> r;
  std::shared_ptr<blog::Logger> l;
};

Rot Open(const std::string& dir, int64_t size, const TestClock& clock, const std::string& prefix = "agent") {
  auto r = blog::NewRotateLogger(dir, prefix, ".log", size, clock.Get());
  EXPECT_TRUE(r.ok()) << r.status().message();
  if (!r.ok()) return {};
  return {*r, blog::Logger::NewRotate(*r, prefix)};
}

TEST(RotateNames, NamesAndPrefix) {
  EXPECT_EQ(blog::LogName("log", "agent", ".log", 0, At()), "log/agent201905070.log");
  EXPECT_EQ(blog::LogName("log", "agent", ".log", 2, At()), "log/agent201905072.log");
  EXPECT_EQ(blog::LogName("/var/log", "a_", ".txt", 12, At(0, 1)), "/var/log/a_2019050812.txt");
  EXPECT_EQ(blog::TodayLogPrefix("log", "agent", At()), "log/agent20190507");
}

TEST(RotateNames, ParseIdx) {
  struct Case {
    std::string name, dir;
    bool ok;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"log/agent201905071.log", "log", true, 1},
      {"log/agent2019050712.log", "log", true, 12},
      // the base name decides, however the directory is spelled
      {"log/agent201905073.log", "./log", true, 3},
      {"./log/agent201905074.log", "log", true, 4},
      {"agent201905075.log", "", true, 5},
      {"log/agent201905076xlog", "log", true, 6},  // the point of ".log" matches any character
      {"log/agent20190507abc.log", "log", false, 0},
      {"log/agent20190507.log", "log", false, 0},
      {"log/agent2019050799999999999.log", "log", false, 0},  // beyond 32 bits
      {"log/other201905071.log", "log", false, 0},
      {"log/agent2019051.log", "log", false, 0},
  };
  for (const auto& c : cases) {
    auto r = blog::ParseIdx(c.name, c.dir, "agent", ".log");
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (r.ok() && c.ok) {
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
  EXPECT_FALSE(blog::ParseIdx("agent201905071.log", "", "(", ".log").ok());  // bad pattern, no throw
}

TEST(RotateStart, IndexRecovery) {
  struct Case {
    std::string what;
    std::vector<std::tuple<std::string, size_t, time_t>> files;  // name, bytes, mtime
    int64_t want;
  };
  const time_t t0 = 1557223000;
  const std::vector<Case> cases = {
      {"no file of today", {}, 0},
      {"newest below the limit", {{"agent201905070.log", 10, t0}, {"agent201905071.log", 10, t0 + 5}}, 1},
      {"newest above the limit", {{"agent201905070.log", 10, t0}, {"agent201905071.log", 2000, t0 + 5}}, 2},
      {"newest by time, not by name", {{"agent201905073.log", 10, t0}, {"agent201905071.log", 10, t0 + 5}}, 1},
      {"same second: last name", {{"agent201905071.log", 10, t0}, {"agent201905072.log", 10, t0}}, 2},
      {"newest does not parse", {{"agent201905071.log", 10, t0}, {"agent20190507abc.log", 10, t0 + 5}}, 0},
      {"another day's file", {{"agent201905063.log", 10, t0 + 9}}, 0},
  };
  for (const auto& c : cases) {
    TempDir d;
    for (const auto& [name, bytes, mtime] : c.files) {
      WriteBytes(d / name, bytes);
      SetMtime(d / name, mtime);
    }
    TestClock clock;
    auto rot = Open(d.path, 1000, clock);
    ASSERT_TRUE(rot.r) << c.what;
    EXPECT_EQ(rot.r->Index(), c.want) << c.what;
    rot.l->Info("next");
    ASSERT_TRUE(blog::FlushAll(5s));
    std::string cur = blog::LogName(d.path, "agent", ".log", c.want, At());
    EXPECT_NE(ReadFile(cur).find("[INFO]next\n"), std::string::npos) << c.what;
    rot.l->Close();
  }
}

// Pattern characters in the directory or prefix match only themselves.
TEST(RotateStart, PatternCharactersInNames) {
  TempDir d;
  std::string dir = d / "l[o]g*";
  fs::create_directories(dir);
  WriteBytes(dir + "/a?20190507" "4.log", 10);
  WriteBytes(dir + "/ab20190507" "9.log", 10);
  SetMtime(dir + "/ab20190507" "9.log", time(nullptr) + 100);
  TestClock clock;
  auto rot = Open(dir, 1000, clock, "a?");
  ASSERT_TRUE(rot.r);
  EXPECT_EQ(rot.r->Index(), 4);
  rot.l->Close();
}

// Only regular files count; a named pipe among them neither hangs nor wins.
TEST(RotateStart, IgnoresNonRegularFiles) {
  TempDir d;
  WriteBytes(d / "agent201905073.log", 10);
  SetMtime(d / "agent201905073.log", 1557223000);
  ASSERT_EQ(mkfifo((d / "agent201905078.log").c_str(), 0600), 0);
  fs::create_directory(d / "agent201905079.log");
  TestClock clock;
  auto rot = Open(d.path, 1000, clock);
  ASSERT_TRUE(rot.r);
  EXPECT_EQ(rot.r->Index(), 3);
  rot.l->Close();
}

// A named pipe as the file to open: one that nobody reads fails at once, as
// a file that cannot be created does (opening it to write would wait for a
// reader for ever); one that is read is written to like a file.
TEST(RotateStart, NamedPipeAsTheFile) {
  for (const bool read : {false, true}) {
    SCOPED_TRACE(read ? "a reader" : "no reader");
    TempDir d;
    const std::string fifo = d / "agent201905070.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = read ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    TestClock clock;
    auto r = blog::NewRotateLogger(d.path, "agent", ".log", 1000, clock.Get());
    if (!read) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), "open " + fifo + ": a named pipe without a reader");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.status().message();
    auto l = blog::Logger::NewRotate(*r, "agent");
    l->Info("through the pipe");
    ASSERT_TRUE(blog::FlushAll(5s));
    char buf[256];
    const ssize_t n = ::read(reader, buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find("[INFO]through the pipe\n"), std::string::npos);
    l->Close();
    ASSERT_TRUE(blog::FlushAll(5s));
    ::close(reader);
  }
}

TEST(RotateStart, DirectoryForms) {
  TempDir d;
  TestClock clock;
  auto rot = Open(d.path + "/sub/", 1000, clock);  // created with its parents, trailing slash dropped
  ASSERT_TRUE(rot.r);
  EXPECT_EQ(rot.r->Dir(), d.path + "/sub");
  EXPECT_EQ(rot.r->CurrentName(), d.path + "/sub/agent201905070.log");
  EXPECT_TRUE(fs::exists(d.path + "/sub/agent201905070.log"));
  rot.l->Close();

  // an empty directory is the working directory
  auto cwd = fs::current_path();
  fs::current_path(d.path);
  auto here = Open("", 1000, clock, "cwd");
  fs::current_path(cwd);
  ASSERT_TRUE(here.r);
  EXPECT_EQ(here.r->Dir(), ".");
  EXPECT_TRUE(fs::exists(d.path + "/cwd201905070.log"));
  here.l->Close();

  // a directory that cannot be made fails the creation
  WriteBytes(d / "plain", 1);
  auto bad = blog::NewRotateLogger(d / "plain/log", "agent", ".log", 1000, clock.Get());
  EXPECT_FALSE(bad.ok());
}

// The size is read at every 100th line; at or above the limit the index goes
// up and that line and the next ones go to the new file.
TEST(RotateRun, SizeCheckEveryHundredLines) {
  TempDir d;
  TestClock clock;
  auto rot = Open(d.path, 1000, clock);
  for (int i = 1; i <= 99; ++i) rot.l->Infof("line %03d", i);  // ~40 bytes each, far past the limit
  ASSERT_TRUE(blog::FlushAll(5s));
  EXPECT_EQ(rot.r->Index(), 0);  // not checked before the 100th line
  for (int i = 100; i <= 250; ++i) {
    rot.l->Infof("line %03d", i);
    if (i % 50 == 0) {
      ASSERT_TRUE(blog::FlushAll(5s));
    }
  }
  ASSERT_TRUE(blog::FlushAll(5s));
  EXPECT_EQ(rot.r->Index(), 2);
  auto f0 = Lines(ReadFile(blog::LogName(d.path, "agent", ".log", 0, At())));
  auto f1 = Lines(ReadFile(blog::LogName(d.path, "agent", ".log", 1, At())));
  auto f2 = Lines(ReadFile(blog::LogName(d.path, "agent", ".log", 2, At())));
  ASSERT_EQ(f0.size(), 99u);
  ASSERT_EQ(f1.size(), 100u);
  ASSERT_EQ(f2.size(), 51u);
  EXPECT_NE(f1.front().find("line 100"), std::string::npos);
  EXPECT_NE(f2.front().find("line 200"), std::string::npos);
  // the counts belong to the current file's logger
  EXPECT_EQ(rot.l->Stat()[blog::LevelInfo], 51);
  rot.l->Close();
}

TEST(RotateRun, BelowLimitKeepsFile) {
  TempDir d;
  TestClock clock;
  auto rot = Open(d.path, 1 << 20, clock);
  for (int i = 0; i < 300; ++i) rot.l->Info("small");
  ASSERT_TRUE(blog::FlushAll(5s));
  EXPECT_EQ(rot.r->Index(), 0);
  EXPECT_EQ(Lines(ReadFile(rot.r->CurrentName())).size(), 300u);
  rot.l->Close();
}

TEST(RotateRun, RemovedFileIsCreatedAgain) {
  TempDir d;
  TestClock clock;
  auto rot = Open(d.path, 1 << 20, clock);
  for (int i = 0; i < 10; ++i) rot.l->Info("old");
  ASSERT_TRUE(blog::FlushAll(5s));
  std::string name = rot.r->CurrentName();
  ASSERT_TRUE(fs::remove(name));
  rot.l->Info("new");
  ASSERT_TRUE(blog::FlushAll(5s));
  EXPECT_EQ(rot.r->Index(), 0);
  auto lines = Lines(ReadFile(name));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[INFO]new"), std::string::npos);
  rot.l->Close();
}

// When the next file cannot be opened the current one stays in use, and a
// later check tries again.
TEST(RotateRun, OpenFailureKeepsCurrentFile) {
  TempDir d;
  TestClock clock;
  std::string dir = d / "logs";
  auto rot = Open(dir, 1 << 20, clock);
  rot.l->Info("first");
  ASSERT_TRUE(blog::FlushAll(5s));
  fs::remove_all(dir);
  WriteBytes(dir, 1);  // the directory cannot be made again
  auto before = rot.r->CurrentLogger();
  rot.l->Info("to the unlinked file");
  EXPECT_EQ(rot.r->CurrentLogger(), before);
  fs::remove(dir);
  rot.l->Info("again");
  ASSERT_TRUE(blog::FlushAll(5s));
  EXPECT_NE(rot.r->CurrentLogger(), before);
  auto lines = Lines(ReadFile(rot.r->CurrentName()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[INFO]again"), std::string::npos);
  rot.l->Close();
}

// A named pipe without a reader where the next file would be: the current
// file stays in use, and no line waits for a reader.
TEST(RotateRun, NamedPipeAsTheNextFileKeepsTheCurrentOne) {
  TempDir d;
  TestClock clock;
  ASSERT_EQ(mkfifo((d / "agent201905071.log").c_str(), 0600), 0);
  auto rot = Open(d.path, 10, clock);
  ASSERT_TRUE(rot.r);
  for (int i = 1; i <= 150; ++i) rot.l->Infof("line %03d", i);  // the 100th finds the file past the limit
  ASSERT_TRUE(blog::FlushAll(5s));
  EXPECT_EQ(rot.r->Index(), 0);
  EXPECT_EQ(Lines(ReadFile(rot.r->CurrentName())).size(), 150u);
  rot.l->Close();
}

// The index is not reset at midnight: the new date's file keeps it.
TEST(RotateRun, DateChangeKeepsIndex) {
  TempDir d;
  TestClock clock;
  auto rot = Open(d.path, 200, clock);
  for (int i = 1; i <= 99; ++i) rot.l->Info("day one");
  ASSERT_TRUE(blog::FlushAll(5s));  // the size seen at the 100th line is what was written
  rot.l->Info("day one");
  ASSERT_TRUE(blog::FlushAll(5s));
  EXPECT_EQ(rot.r->Index(), 1);
  clock.NextDay();
  rot.l->Info("day two");
  ASSERT_TRUE(blog::FlushAll(5s));
  std::string next = blog::LogName(d.path, "agent", ".log", 1, At(0, 1));
  EXPECT_EQ(next, d.path + "/agent201905081.log");
  auto lines = Lines(ReadFile(next));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[2019-05-08 10:03:04.0] [INFO]day two");
  rot.l->Close();
}

TEST(RotateRun, DailyModeResetsIndex) {
  TempDir d;
  TestClock clock;
  auto rot = Open(d.path, 200, clock);
  rot.l->SetDailyRotate(true);
  for (int i = 1; i <= 99; ++i) rot.l->Info("day one");
  ASSERT_TRUE(blog::FlushAll(5s));  // the size seen at the 100th line is what was written
  rot.l->Info("day one");
  ASSERT_TRUE(blog::FlushAll(5s));
  EXPECT_EQ(rot.r->Index(), 1);
  clock.NextDay();
  rot.l->Info("day two");
  rot.l->Info("day two again");
  ASSERT_TRUE(blog::FlushAll(5s));
  EXPECT_EQ(rot.r->Index(), 0);
  EXPECT_EQ(Lines(ReadFile(d / "agent201905080.log")).size(), 2u);
  rot.l->Close();
}

TEST(RotateRun, LevelReachesFileLogger) {
  TempDir d;
  TestClock clock;
  auto rot = Open(d.path, 1 << 20, clock);
  rot.l->SetOutputLevelString("warn");
  rot.l->Info("hidden");
  rot.l->Output("", blog::LevelInfo, 2, "hidden too");
  rot.l->Warn("shown");
  ASSERT_TRUE(blog::FlushAll(5s));
  EXPECT_EQ(rot.r->CurrentLogger()->OutputLevel(), blog::LevelWarn);
  EXPECT_EQ(ReadFile(rot.r->CurrentName()), "[2019-05-07 10:03:04.0] [WARN]shown\n");
  rot.l->Close();
  // a closed manager refuses lines instead of blocking
  EXPECT_FALSE(rot.l->TryOutput("", blog::LevelError, "late"));
}

}  // namespace
