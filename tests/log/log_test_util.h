#pragma once
// Small fixtures shared by the logger tests: a temporary directory, a stream
// that records (and can hold back) what the writer gives it, file reading.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "basekit/log/logger.h"
#include "tests/support/temp_files.h"

namespace logtest {

// Dates in names and headers are local time: pin the zone for exact texts.
inline const bool kUtc = [] {
  setenv("TZ", "UTC0", 1);
  tzset();
  return true;
}();

struct TempDir {
  std::string path;
  TempDir() : path(tests::support::MakeTempDir("logtest")) {}  // under TMPDIR
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string l;
  while (std::getline(ss, l)) out.push_back(l);
  return out;
}

// Records every write; while `hold` is set, a write waits inside Write.
struct Capture {
  std::mutex mu;
  std::condition_variable cv;
  std::string data;
  bool hold = false;
  int entered = 0;  // writes begun
  bool closed = false;
  std::function<void()> on_write;  // run inside each write, outside `mu`

  class W : public basekit::log::Writer {
   public:
    explicit W(std::shared_ptr<Capture> c) : c_(std::move(c)) {}
    bool Write(std::string_view d) override {
      std::unique_lock<std::mutex> lk(c_->mu);
      ++c_->entered;
      c_->cv.notify_all();
      c_->cv.wait(lk, [&] { return !c_->hold; });
      c_->data.append(d);
      if (c_->on_write) {
        auto hook = c_->on_write;
        lk.unlock();
        hook();
        lk.lock();
      }
      return true;
    }
    void Close() override {
      std::lock_guard<std::mutex> lk(c_->mu);
      c_->closed = true;
      c_->cv.notify_all();
    }

   private:
    std::shared_ptr<Capture> c_;
  };

  std::string Text() {
    std::lock_guard<std::mutex> lk(mu);
    return data;
  }

  // Writes from now on wait inside Write until Release.
  void Hold() {
    std::lock_guard<std::mutex> lk(mu);
    hold = true;
  }
  // Until n writes have begun (the held one among them).
  void WaitEntered(int n) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return entered >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu);
    hold = false;
    cv.notify_all();
  }
};

// 2019-05-07 10:03:04 UTC plus `us` microseconds.
inline std::chrono::system_clock::time_point At(int64_t us = 0, int64_t day_offset = 0) {
  return std::chrono::system_clock::time_point(std::chrono::microseconds((1557223384LL + day_offset * 86400) * 1000000 + us));
}

}  // namespace logtest
