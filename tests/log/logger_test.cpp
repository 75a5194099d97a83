#include "basekit/log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "basekit/common/exit.h"
#include "basekit/common/fmt.h"
#include "basekit/log/log.h"
#include "log_test_util.h"
#include "stuck_log.h"
#include "tests/support/wait.h"

namespace blog = basekit::log;

using namespace logtest;
using namespace std::chrono_literals;

namespace {

struct Plain {
  std::shared_ptr<Capture> cap = std::make_shared<Capture>();
  std::shared_ptr<blog::Logger> l;
  explicit Plain(int flag = blog::LstdFlags, std::string prefix = "", blog::Clock clock = [] { return At(52); }) {
    l = blog::Logger::New(std::make_unique<Capture::W>(cap), std::move(prefix), flag, std::move(clock));
  }
  std::string Flushed() {
    EXPECT_TRUE(l->Flush(5s));
    return cap->Text();
  }
};

TEST(LoggerLine, Layout) {
  struct Case {
    int flag;
    std::string prefix, reqId;
    int level;
    std::string text;
    int64_t us;
    std::string want;
  };
  const std::vector<Case> cases = {
      {119, "", "", blog::LevelInfo, "[main] logger init succeed", 52,
       "[2019-05-07 10:03:04.52] [INFO][main] logger init succeed\n"},
      // microseconds are not zero-padded
      {119, "", "", blog::LevelInfo, "x", 0, "[2019-05-07 10:03:04.0] [INFO]x\n"},
      {119, "", "", blog::LevelInfo, "x", 7, "[2019-05-07 10:03:04.7] [INFO]x\n"},
      {119, "", "", blog::LevelInfo, "x", 100000, "[2019-05-07 10:03:04.100000] [INFO]x\n"},
      {119, "", "", blog::LevelInfo, "x", 999999, "[2019-05-07 10:03:04.999999] [INFO]x\n"},
      // a message that ends in a newline gets no second one; an empty one no newline
      {119, "", "", blog::LevelWarn, "done\n", 52, "[2019-05-07 10:03:04.52] [WARN]done\n"},
      {119, "", "", blog::LevelError, "", 52, "[2019-05-07 10:03:04.52] [ERROR]"},
      {119, "", "req-1", blog::LevelDebug, "m", 52, "[2019-05-07 10:03:04.52] [req-1][DEBUG]m\n"},
      {119, "agent", "", blog::LevelPanic, "p", 52, "agent[2019-05-07 10:03:04.52] [PANIC]p\n"},
      {119, "", "", blog::LevelFatal, "f", 52, "[2019-05-07 10:03:04.52] [FATAL]f\n"},
      {blog::Ldate | blog::Ltime, "", "", blog::LevelInfo, "t", 52, "[2019-05-07 10:03:04] t\n"},
      {blog::Llevel, "", "", blog::LevelError, "e", 52, "[ERROR]e\n"},
      {0, "p:", "r", blog::LevelInfo, "bare", 52, "p:[r]bare\n"},
  };
  for (const auto& c : cases) {
    Plain p(c.flag, c.prefix, [us = c.us] { return At(us); });
    p.l->Output(c.reqId, c.level, 2, c.text);
    EXPECT_EQ(p.Flushed(), c.want) << "text=" << c.text << " flag=" << c.flag;
  }
}

TEST(LoggerLine, LevelNames) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"DEBUG", 1}, {"debug", 1}, {"INFO", 2}, {"info", 2}, {"WARN", 3}, {"warn", 3},
      {"ERROR", 4}, {"error", 4}, {"Warn", 2}, {"Debug", 2}, {"", 2}, {"FATAL", 2}, {"panic", 2},
  };
  for (const auto& [name, want] : cases) {
    Plain p;
    p.l->SetOutputLevelString(name);
    EXPECT_EQ(p.l->OutputLevel(), want) << name;
  }
}

TEST(LoggerLine, FilteringAndCounters) {
  Plain p;
  p.l->SetOutputLevelString("ERROR");
  p.l->Warnf("warn %d", 1);
  p.l->Infof("info");
  p.l->Debug("debug");
  p.l->Errorf("err %d", 2);
  p.l->Error("err", 3);
  EXPECT_EQ(p.Flushed(), "[2019-05-07 10:03:04.52] [ERROR]err 2\n[2019-05-07 10:03:04.52] [ERROR]err 3\n");
  EXPECT_EQ(p.l->Stat(), (std::array<int64_t, 6>{0, 0, 0, 0, 2, 0}));

  Plain q;
  q.l->Debugf("a");
  q.l->Debug("b");
  q.l->Info("c");
  q.l->Warn("d");
  q.l->Output("", blog::LevelFatal, 2, "written, not counted");
  EXPECT_THROW(q.l->Panicf("bad %s", "thing"), blog::PanicError);
  EXPECT_EQ(q.l->Stat(), (std::array<int64_t, 6>{0, 2, 1, 1, 0, 1}));
  auto lines = Lines(q.Flushed());
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], "[2019-05-07 10:03:04.52] [FATAL]written, not counted");
  EXPECT_EQ(lines[5], "[2019-05-07 10:03:04.52] [PANIC]bad thing");
}

TEST(LoggerLine, PrintForms) {
  Plain p(blog::Llevel);
  p.l->Infof("%d", 5);
  p.l->Info("a", 5);
  p.l->Print("a", 1, 2, "b", 3.5);  // blanks only between two non-texts
  p.l->Println("a", 1);
  p.l->Printf("%s=%v", "k", 1.5);
  EXPECT_EQ(p.Flushed(), "[INFO]5\n[INFO]a 5\n[INFO]a1 2b3.5\n[INFO]a 1\n[INFO]k=1.5\n");

  try {
    p.l->Panicln("x", 2);
    FAIL() << "no exception";
  } catch (const blog::PanicError& e) {
    EXPECT_STREQ(e.what(), "x 2\n");
  }
  try {
    p.l->Panic("x", 2);
    FAIL() << "no exception";
  } catch (const blog::PanicError& e) {
    EXPECT_STREQ(e.what(), "x2");
  }
}

TEST(LoggerLine, SettingsUnderLock) {
  Plain p;
  EXPECT_EQ(p.l->Flags(), 119);
  EXPECT_FALSE(p.l->RotateMode());
  p.l->SetPrefix("pre ");
  p.l->SetFlags(blog::Llevel);
  EXPECT_EQ(p.l->Prefix(), "pre ");
  p.l->Info("x");
  EXPECT_EQ(p.Flushed(), "pre [INFO]x\n");
  p.l->Close();  // nothing on a plain logger
  p.l->Info("y");
  EXPECT_EQ(p.Flushed(), "pre [INFO]x\npre [INFO]y\n");
}

// The queue holds 1000 lines; the next caller waits for the writer to take
// some, and nothing is dropped.
TEST(LoggerQueue, FullQueueBlocksCaller) {
  Plain p(blog::Llevel);
  p.cap->Hold();
  p.l->Infof("line %d", 0);
  p.cap->WaitEntered(1);  // the writer holds line 0
  for (int i = 1; i <= 1000; ++i) p.l->Infof("line %d", i);
  std::atomic<bool> returned{false};
  std::thread t([&] {
    p.l->Infof("line %d", 1001);
    returned = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned.load()) << "the 1001st queued line did not wait";
  p.cap->Release();
  t.join();
  auto lines = Lines(p.Flushed());
  ASSERT_EQ(lines.size(), 1002u);
  for (int i = 0; i <= 1001; ++i) EXPECT_EQ(lines[static_cast<size_t>(i)], "[INFO]line " + std::to_string(i));
}

// A line's message is at most 64 KiB: a longer one keeps its start and ends
// in the size of the whole, within the bound.
TEST(LoggerLine, LongMessagesAreCut) {
  const size_t k = blog::kMaxLineText;
  const std::string euro = "\xe2\x82\xac";  // three bytes
  auto marker = [](size_t n) { return "... (" + std::to_string(n) + " bytes)"; };
  auto sized = [](std::string t, size_t n) {
    t.resize(n, 'e');
    return t;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the line after the level tag
  };
  const std::vector<Case> cases = {
      {"at_the_bound", std::string(k, 'a'), std::string(k, 'a') + "\n"},
      {"one_byte_more", std::string(k + 1, 'b'), std::string(k - marker(k + 1).size(), 'b') + marker(k + 1) + "\n"},
      {"newline_of_a_long_message", std::string(1 << 20, 'c') + "\n",
       std::string(k - marker((1 << 20) + 1).size(), 'c') + marker((1 << 20) + 1) + "\n"},
      // A character across the cut is left out whole, not split.
      {"utf8_across_the_cut", sized(std::string(k - marker(k + 100).size() - 1, 'd') + euro, k + 100),
       std::string(k - marker(k + 100).size() - 1, 'd') + marker(k + 100) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plain p(blog::Llevel);
    p.l->Output("", blog::LevelError, 2, c.text);
    std::string got = p.Flushed();
    EXPECT_EQ(got, "[ERROR]" + c.want);
    EXPECT_LE(got.size(), std::string("[ERROR]\n").size() + k);
  }
}

// Every caller of the process-wide logger gets the same bound, and a long
// operand is cut before it is formatted without changing the line.
TEST(Glogger, LongOperandsAreLoggedCut) {
  TempDir d;
  ASSERT_TRUE(blog::InitLogger(d.path, "agent", ".log", 50, "DEBUG"));
  const std::string body = std::string(3 << 20, 'x') + "\"\n\xe2\x82\xac";
  const std::vector<std::string> formats = {
      "[http][Update] value type is not int64 or string %s",  // cut before formatting
      "pre %v mid %d %% post",                                // cut before formatting
      "quoted %q",                                            // formatted whole, then cut
      "short %.5s end",                                       // a precision: nothing to cut
      "wide %20s",
  };
  std::vector<std::string> want;
  for (const auto& f : formats) {
    blog::ERRORF(f, body, 7);
    std::string storage;
    want.push_back(std::string(blog::LineText(basekit::common::Sprintf(f, body, 7), storage)));
  }
  blog::WARN("[cache] undecodable line:", body, 3);
  {
    std::string storage;
    want.push_back(std::string(blog::LineText(basekit::common::Sprint("[cache] undecodable line:", body, 3) + "\n",
                                              storage)));
  }
  ASSERT_TRUE(blog::FlushAll(5s));
  std::string text = ReadFile(blog::LogName(d.path, "agent", ".log", 0));
  size_t at = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i < formats.size() ? formats[i] : "WARN");
    size_t tag = text.find(i < formats.size() ? "[ERROR]" : "[WARN]", at);
    ASSERT_NE(tag, std::string::npos);
    size_t begin = text.find(']', tag) + 1;
    std::string w = want[i];
    if (w.empty() || w.back() != '\n') w += '\n';
    EXPECT_EQ(text.compare(begin, w.size(), w), 0) << text.substr(begin, 80) << " ... "
                                                  << w.substr(w.size() > 40 ? w.size() - 40 : 0);
    EXPECT_LE(w.size(), blog::kMaxLineText + 1);
    at = begin + w.size();
  }
}

// A put with a deadline waits for room only until then, and drops the line.
TEST(LoggerQueue, PutUntilDropsWhenTheWriterIsStuck) {
  Plain p(blog::Llevel);
  p.cap->Hold();
  p.l->Info("held");
  p.cap->WaitEntered(1);
  for (size_t i = 0; i < blog::kQueueLines; ++i) {
    ASSERT_EQ(p.l->PutUntil("", blog::LevelInfo, "fill", std::chrono::steady_clock::now() + 5s), blog::Put::kQueued);
  }
  EXPECT_EQ(p.l->PutUntil("", blog::LevelInfo, "dropped", std::chrono::steady_clock::now() + 100ms),
            blog::Put::kTimedOut);
  // A line below the logger's level is never queued, so it never waits.
  p.l->SetOutputLevel(blog::LevelWarn);
  EXPECT_EQ(p.l->PutUntil("", blog::LevelInfo, "filtered", std::chrono::steady_clock::now()), blog::Put::kQueued);
  p.cap->Release();
  std::string text = p.Flushed();
  EXPECT_EQ(Lines(text).size(), blog::kQueueLines + 1);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_EQ(text.find("filtered"), std::string::npos);
  p.l->Stop();
  EXPECT_EQ(p.l->PutUntil("", blog::LevelWarn, "late", std::chrono::steady_clock::now() + 1s), blog::Put::kStopped);
}

// With the log file a FIFO that nobody reads, the package call with a bound
// returns once the queue is full instead of hanging.
TEST(Glogger, EmitWithinGivesUpOnAStuckFile) {
  TempDir d;
  StuckLogFile stuck(d.path);
  ASSERT_TRUE(stuck.ok());
  ASSERT_TRUE(blog::InitLogger(d.path, "agent", ".log", 50, "INFO"));
  int queued = 0;
  bool dropped = false;
  for (int i = 0; i < 3000 && !dropped; ++i) {
    if (blog::INFOF_WITHIN(50ms, "line %d", i))
      ++queued;
    else
      dropped = true;
  }
  EXPECT_TRUE(dropped);
  // The writer took one batch before it blocked; then the queue filled.
  EXPECT_GE(queued, static_cast<int>(blog::kQueueLines));
  EXPECT_FALSE(blog::INFOF_WITHIN(10ms, "again")) << "a full queue stays full while the file is stuck";

  // Release the stuck writer: a new logger, then the reader goes away.
  TempDir other;
  ASSERT_TRUE(blog::InitLogger(other.path, "agent", ".log", 50, "INFO"));
  stuck.Close();
  blog::FlushAll(5s);
}

// The count of lines dropped is written whatever the level set: at ERROR,
// once the stuck file is read again, the next error line brings the notice
// (a WARN line) with it.
TEST(Glogger, TheDroppedLinesNoticeIsWrittenAtAnyLevel) {
  TempDir d;
  StuckLogFile stuck(d.path);
  ASSERT_TRUE(stuck.ok());
  ASSERT_TRUE(blog::InitLogger(d.path, "agent", ".log", 50, "ERROR"));
  bool dropped = false;
  for (int i = 0; i < 3000 && !dropped; ++i)
    dropped = !blog::EmitWithin(blog::LevelError, "line " + std::to_string(i) + "\n", 20ms);
  ASSERT_TRUE(dropped);
  ASSERT_GT(blog::DroppedLines(), 0u);

  const std::string text =
      stuck.ReadUntil("log lines were dropped: the log queue was full", 20s, blog::LevelError);
  EXPECT_NE(text.find("log lines were dropped: the log queue was full"), std::string::npos);
  EXPECT_EQ(blog::DroppedLines(), 0u);

  TempDir other;
  ASSERT_TRUE(blog::InitLogger(other.path, "agent", ".log", 50, "INFO"));
  stuck.Close();
  blog::FlushAll(5s);
}

// Stopping drains what was accepted and closes the stream; later lines are refused.
TEST(LoggerQueue, StopDrainsThenRefuses) {
  Plain p(blog::Llevel);
  p.cap->Hold();
  for (int i = 0; i < 50; ++i) p.l->Infof("q%d", i);
  p.l->Stop();
  EXPECT_FALSE(p.l->TryOutput("", blog::LevelInfo, "late"));
  p.cap->Release();
  ASSERT_TRUE(p.l->Flush(5s));
  EXPECT_EQ(Lines(p.cap->Text()).size(), 50u);
  std::unique_lock<std::mutex> lk(p.cap->mu);
  EXPECT_TRUE(p.cap->cv.wait_for(lk, 5s, [&] { return p.cap->closed; }));
}

// A caller waiting on a full queue is released when the logger is stopped
// (re-creation, file change) and told to go elsewhere, even while the
// writer is still stuck.
TEST(LoggerQueue, StopReleasesWaitingCaller) {
  Plain p(blog::Llevel);
  p.cap->Hold();
  p.l->Info("held");
  p.cap->WaitEntered(1);
  for (size_t i = 0; i < blog::kQueueLines; ++i) p.l->Info("fill");
  std::atomic<int> result{-1};
  std::thread t([&] { result = p.l->TryOutput("", blog::LevelInfo, "waiting") ? 1 : 0; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(result.load(), -1);
  p.l->Stop();
  t.join();
  EXPECT_EQ(result.load(), 0);
  p.cap->Release();
  ASSERT_TRUE(p.l->Flush(5s));
  EXPECT_EQ(Lines(p.cap->Text()).size(), blog::kQueueLines + 1);
}

// A flush waits for the lines queued before it, even when the queue is
// never empty (here every write queues one more line, as a task that logs
// all the time does): the exit path must not give up on the last lines.
TEST(LoggerQueue, FlushWhileQueueNeverEmpties) {
  Plain p(blog::Llevel);
  std::atomic<bool> chatty{true};
  p.cap->on_write = [&] {
    if (chatty) p.l->Info("chatter");
  };
  p.l->Info("start");
  for (int i = 0; i < 5; ++i) {
    p.l->Infof("marker %d", i);
    bool flushed = p.l->Flush(5s);
    EXPECT_TRUE(flushed) << i;
    EXPECT_NE(p.cap->Text().find("marker " + std::to_string(i) + "\n"), std::string::npos);
    if (!flushed) break;
  }
  chatty = false;
  {
    std::lock_guard<std::mutex> lk(p.cap->mu);
    p.cap->on_write = nullptr;
  }
  // the write that ran the last hook ends before this flush does
  EXPECT_TRUE(p.l->Flush(5s));
}

TEST(LoggerStack, DumpsCallerAndNamesThreads) {
  Plain p(blog::Llevel);
  std::atomic<bool> stop{false}, named{false};
  std::thread other([&] {
    pthread_setname_np(pthread_self(), "stack-peer");
    named = true;
    while (!stop) std::this_thread::sleep_for(5ms);
  });
  ASSERT_TRUE(tests::support::WaitUntil([&] { return named.load(); }));  // the peer has its name
  p.l->Stack("boom", 7, 8);                                              // joined as Print joins
  stop = true;
  other.join();
  std::string text = p.Flushed();
  EXPECT_EQ(text.rfind("[ERROR]boom7 8\nthread ", 0), 0u) << text;
  EXPECT_NE(text.find("(calling thread)"), std::string::npos);
  EXPECT_NE(text.find("testing::Test::Run()"), std::string::npos) << "caller's frames not symbolised";
  EXPECT_NE(text.find("[stack-peer]"), std::string::npos);
  EXPECT_NE(text.find("[log-writer]"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_LE(blog::StackDump(64).size(), 64u);
}

// ---- process-wide logger ----

TEST(Glogger, InitPrefixAndDefaults) {
  TempDir d;
  ASSERT_TRUE(blog::InitLogger(d.path, "agent", ".log", 10, "WARN"));
  auto g = blog::Glogger();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Prefix(), "agent");
  EXPECT_TRUE(g->RotateMode());
  EXPECT_EQ(g->Flags(), 119);
  EXPECT_EQ(g->OutputLevel(), blog::LevelWarn);
  EXPECT_FALSE(blog::Enabled(blog::LevelInfo));
  blog::INFOF("filtered %d", 1);
  blog::WARNF("kept %d", 2);
  blog::ERROR("kept", 3);
  ASSERT_TRUE(blog::FlushAll(5s));
  std::string name = blog::LogName(d.path, "agent", ".log", 0);
  auto lines = Lines(ReadFile(name));
  ASSERT_EQ(lines.size(), 2u) << ReadFile(name);
  EXPECT_NE(lines[0].find("] [WARN]kept 2"), std::string::npos);
  EXPECT_NE(lines[1].find("] [ERROR]kept 3"), std::string::npos);
  EXPECT_EQ(g->Stat(), (std::array<int64_t, 6>{0, 0, 0, 1, 1, 0}));

  // empty values take the defaults: the prefix becomes "basekit_"
  ASSERT_TRUE(blog::InitLogger(d.path, "", "", 0, ""));
  EXPECT_EQ(blog::Glogger()->Prefix(), "basekit_");
  EXPECT_EQ(blog::Glogger()->OutputLevel(), blog::LevelDebug);
  blog::DEBUG("d");
  ASSERT_TRUE(blog::FlushAll(5s));
  EXPECT_NE(ReadFile(blog::LogName(d.path, "basekit_", ".log", 0)).find("[DEBUG]d\n"), std::string::npos);

  blog::SetLogLevel("error");
  EXPECT_EQ(blog::Glogger()->OutputLevel(), blog::LevelError);
  EXPECT_FALSE(blog::Enabled(blog::LevelWarn));
  EXPECT_TRUE(blog::Enabled(blog::LevelError));
  blog::Glogger()->SetOutputLevel(blog::LevelDebug);
  EXPECT_TRUE(blog::Enabled(blog::LevelDebug));
  blog::Glogger()->SetOutputLevelString("ERROR");
  EXPECT_EQ(blog::Glogger()->Stat()[blog::LevelDebug], 1);
}

TEST(Glogger, FailedInitKeepsCurrentLogger) {
  TempDir d;
  ASSERT_TRUE(blog::InitLogger(d.path, "agent", ".log", 10, "INFO"));
  auto before = blog::Glogger();
  std::ofstream(d / "file") << "x";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(blog::InitLogger(d / "file/sub", "agent", ".log", 10, "INFO"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Init Logger fail: ", 0), 0u) << out;
  EXPECT_EQ(blog::Glogger(), before);
  blog::INFO("still", "here");
  ASSERT_TRUE(blog::FlushAll(5s));
  EXPECT_NE(ReadFile(blog::LogName(d.path, "agent", ".log", 0)).find("[INFO]still here\n"), std::string::npos);
}

// Re-creating the logger while tasks log: every line lands exactly once and
// no task hangs. A line lands in one of the files, or on standard error when
// every logger it was handed to in turn was retired while it waited (the
// line is not given up for that).
TEST(Glogger, RecreationLosesNoLine) {
  TempDir a, b, err;
  ASSERT_TRUE(blog::InitLogger(a.path, "agent", ".log", 50, "DEBUG"));
  // Standard error into a file for the while, to count the lines sent there.
  const std::string errPath = err / "stderr";
  const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(errFd, 0);
  const int savedErr = ::dup(2);
  ASSERT_GE(savedErr, 0);
  ASSERT_EQ(::dup2(errFd, 2), 2);
  constexpr int kThreads = 6, kLines = 3000, kRecreations = 20;
  // Every task logs at least kLines and goes on until the last re-creation,
  // and the re-creations begin once every task has logged: each of them
  // happens while all tasks log, however the threads are scheduled.
  std::vector<std::thread> ts;
  std::atomic<int> started{0};
  std::atomic<bool> recreated{false};
  int logged[kThreads] = {};
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([t, &started, &recreated, &logged] {
      int i = 0;
      for (; i < kLines || !recreated; ++i) {
        blog::INFOF("t%d-%d", t, i);
        if (i == 0) ++started;
      }
      logged[t] = i;
    });
  EXPECT_TRUE(tests::support::WaitUntil([&] { return started == kThreads; }));
  for (int k = 0; k < kRecreations; ++k) {
    EXPECT_TRUE(blog::InitLogger(k % 2 ? a.path : b.path, "agent", ".log", 50, "DEBUG"));
    std::this_thread::sleep_for(2ms);  // a pace: lines between re-creations
  }
  recreated = true;
  for (auto& t : ts) t.join();
  const bool flushed = blog::FlushAll(10s);
  ::dup2(savedErr, 2);
  ::close(savedErr);
  ::close(errFd);
  ASSERT_TRUE(flushed);
  std::multiset<std::string> seen;
  for (const std::string& path :
       {blog::LogName(a.path, "agent", ".log", 0), blog::LogName(b.path, "agent", ".log", 0), errPath})
    for (const auto& l : Lines(ReadFile(path))) {
      auto pos = l.find("[INFO]");
      ASSERT_NE(pos, std::string::npos) << l;
      seen.insert(l.substr(pos + 6));
    }
  size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_GE(logged[t], kLines);
    total += static_cast<size_t>(logged[t]);
  }
  EXPECT_EQ(seen.size(), total);
  size_t wrong = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < logged[t]; ++i)
      if (seen.count("t" + std::to_string(t) + "-" + std::to_string(i)) != 1) ++wrong;
  EXPECT_EQ(wrong, 0u) << "lines lost or written twice";
}

// Fatal queues its line and ends with status 1; the exit path drains the
// queue, so earlier lines and the fatal line are in the file.
TEST(GloggerDeathTest, FatalDrainsQueue) {
  TempDir d;
  EXPECT_EXIT(
      {
        blog::InitLogger(d.path, "agent", ".log", 50, "DEBUG");
        for (int i = 0; i < 800; ++i) blog::INFOF("before %d", i);
        blog::Glogger()->Fatalf("fatal %s", "end");
      },
      testing::ExitedWithCode(1), "");
  auto lines = Lines(ReadFile(blog::LogName(d.path, "agent", ".log", 0)));
  ASSERT_EQ(lines.size(), 801u);
  EXPECT_NE(lines[799].find("[INFO]before 799"), std::string::npos);
  EXPECT_NE(lines[800].find("[FATAL]fatal end"), std::string::npos);
}

// The first package call without a logger creates the default one under
// "log" in the working directory; Exit flushes it.
TEST(GloggerDeathTest, FirstCallCreatesDefault) {
  TempDir d;
  EXPECT_EXIT(
      {
        if (chdir(d.path.c_str()) != 0) _exit(9);
        blog::INFOF("[main] ticker: %d\n", 42);
        basekit::common::Exit(3);
      },
      testing::ExitedWithCode(3), "");
  std::string text = ReadFile(blog::LogName(d / "log", "basekit_", ".log", 0));
  EXPECT_NE(text.find("] [INFO][main] ticker: 42\n"), std::string::npos) << text;
}

}  // namespace
