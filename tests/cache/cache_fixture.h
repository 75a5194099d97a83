#pragma once
// Shared pieces of the queue and resend tests: a fake world (clock, sleeper,
// random draws, scripted uploader), a temporary directory, log capture and
// resend-directory readers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/cache/env.h"
#include "agent/cache/receive_data.h"
#include "agent/cache/resend_store.h"
#include "agent/config/config.h"
#include "basekit/log/log.h"
#include "basekit/log/logger.h"

namespace cachetest {

namespace fs = std::filesystem;
using agent::rpc::MetricRefs;
using basekit::common::Status;

inline constexpr int64_t kT0 = 1700000000;

struct Call {
  bool gray = false;
  int retry = 0;
  std::vector<std::string> metrics;
};

// Clock, sleeper, random draws and uploader under the test's control.
class FakeWorld {
 public:
  std::atomic<int64_t> now{kT0};
  // Random draws answer n-1 (the largest wait) unless randZero is set.
  std::atomic<bool> randZero{false};
  // Sleeps advance the clock by whole seconds slept when this is set.
  std::atomic<bool> sleepAdvancesClock{false};
  // Decides each upload; the default accepts everything.
  std::function<Status(const Call&)> script;

  agent::cache::Env MakeEnv() {
    agent::cache::Env e;
    e.nowUnix = [this] { return now.load(); };
    e.sleepMillis = [this](int64_t ms) {
      {
        std::lock_guard<std::mutex> lk(mu);
        sleeps.push_back(ms);
      }
      if (sleepAdvancesClock) now += ms / 1000;
    };
    e.randInt = [this](int64_t n) -> int64_t {
      {
        std::lock_guard<std::mutex> lk(mu);
        randRanges.push_back(n);
      }
      if (n <= 0) return 0;
      return randZero ? 0 : n - 1;
    };
    e.update = [this](const MetricRefs& v, int retry) { return record(false, retry, v); };
    e.updateGray = [this](const MetricRefs& v) { return record(true, 0, v); };
    return e;
  }

  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lk(mu);
    return calls;
  }
  std::vector<int64_t> Sleeps() {
    std::lock_guard<std::mutex> lk(mu);
    return sleeps;
  }
  void ClearRecorded() {
    std::lock_guard<std::mutex> lk(mu);
    calls.clear();
    sleeps.clear();
    randRanges.clear();
  }
  bool WaitCalls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, timeout, [&] { return calls.size() >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;
  std::vector<int64_t> sleeps;
  std::vector<int64_t> randRanges;

 private:
  Status record(bool gray, int retry, const MetricRefs& v) {
    Call c;
    c.gray = gray;
    c.retry = retry;
    for (const auto* m : v) c.metrics.push_back(m ? m->metric() : "<null>");
    {
      std::lock_guard<std::mutex> lk(mu);
      calls.push_back(c);
    }
    cv.notify_all();
    if (script) return script(c);
    return Status();
  }
};

inline std::string MakeTempDir(const std::string& tag) {
  std::string tmpl = (fs::temp_directory_path() / ("cache_" + tag + "_XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  char* d = ::mkdtemp(buf.data());
  return d ? std::string(d) : std::string();
}

inline agent::config::GlobalConfig BaseConfig(const std::string& root) {
  agent::config::GlobalConfig cfg;
  cfg.ip = "10.1.2.3";
  cfg.package.size = 1000;
  cfg.package.frequency = 1;
  cfg.package.queuelen = 100;
  cfg.resend.enabled = false;
  cfg.resend.splittime = 60;
  cfg.resend.retentiontime = 3600;
  cfg.resend.datadir = root + "/data";
  cfg.resend.datadirgray = root + "/datagray";
  cfg.transfer.timeout = 5;
  cfg.log.loglevel = "DEBUG";
  return cfg;
}

inline agent::cache::MetricPtr Rec(const std::string& metric, double value = 1.5, int64_t ts = kT0) {
  auto m = std::make_unique<agent::cache::MetricValue>();
  m->set_metric(metric);
  m->set_endpoint("10.1.2.3");
  m->set_value(value);
  m->set_timestamp(ts);
  m->set_metrictype("gauge");
  m->set_frequency(60);
  return m;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Names of the entries of dir, sorted (empty when it does not exist).
inline std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The metric names of a stored file's lines, in order.
inline std::vector<std::string> MetricNamesOf(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& l : Lines(ReadFile(path))) {
    auto b = l.find("\"Metric\":\"");
    if (b == std::string::npos) continue;
    b += 10;
    out.push_back(l.substr(b, l.find('"', b) - b));
  }
  return out;
}

// Every stored line of every file of dir.
inline std::vector<std::string> StoredLines(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& n : DirNames(dir)) {
    auto l = Lines(ReadFile(dir + "/" + n));
    out.insert(out.end(), l.begin(), l.end());
  }
  return out;
}

// Collects what the process logs: the logger writes either to its files in a
// temporary directory or, before it is set up, to standard error.
class LogCapture {
 public:
  LogCapture() {
    dir_ = MakeTempDir("log");
    basekit::log::InitLogger(dir_, "agent", "log", 64, "DEBUG");
    ::testing::internal::CaptureStderr();
  }
  ~LogCapture() {
    Text();
    // Closed first: a line logged after the directory went would make it
    // again, as the logger reopens a file that disappeared.
    basekit::log::FlushAll(std::chrono::seconds(5));
    if (auto l = basekit::log::Glogger()) l->Close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Everything logged so far.
  std::string Text() {
    if (!stderrDone_) {
      stderr_ = ::testing::internal::GetCapturedStderr();
      stderrDone_ = true;
    }
    std::string all = stderr_;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir_, ec))
      if (e.is_regular_file()) all += ReadFile(e.path().string());
    return all;
  }
  // Occurrences of needle, waiting up to timeout for at least want of them
  // (the logger writes on its own thread).
  size_t Count(const std::string& needle, size_t want = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::string t = Text();
      size_t n = 0;
      for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + needle.size())) ++n;
      if (n >= want || std::chrono::steady_clock::now() >= deadline) return n;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::string dir_;
  std::string stderr_;
  bool stderrDone_ = false;
};

// Polls cond until it holds or timeout passes.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Test base: a fresh world, configuration and temporary root per test.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = MakeTempDir("t");
    ASSERT_FALSE(root.empty());
    cfg = BaseConfig(root);
    agent::config::SetConfig(cfg);
    agent::cache::SetEnv(world.MakeEnv());
    agent::cache::ResetBackoffForTest();
    agent::cache::ResetResendStateForTest();
    agent::rpc::TransferRetryNum = 0;
    agent::rpc::TransferGrayRetryNum = 0;
    agent::cache::UnmarshalFailedNum = 0;
  }
  void TearDown() override {
    agent::cache::SetEnv(agent::cache::Env{});
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void Apply() { agent::config::SetConfig(cfg); }

  FakeWorld world;
  std::string root;
  agent::config::GlobalConfig cfg;
};

}  // namespace cachetest
