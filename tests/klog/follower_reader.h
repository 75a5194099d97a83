#pragma once
// Runs a file follower on its own thread and gathers what it delivers and
// what it reports, for the follower tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/file/follower.h"
#include "tests/klog/klog_test_support.h"

namespace klog_test {

class Reader {
 public:
  explicit Reader(const std::string& path, common::file::FollowOptions opts = {}) {
    opts.report = [this](const std::string& r) {
      std::lock_guard<std::mutex> lk(mu_);
      reports_.push_back(r);
    };
    auto f = common::file::Follower::Start(path, opts);
    EXPECT_TRUE(f.ok()) << f.status().message();
    if (!f.ok()) return;
    f_ = std::move(*f);
    th_ = std::thread([this] {
      std::string line;
      while (f_->Next(&line)) {
        std::unique_lock<std::mutex> lk(mu_);
        lines_.push_back(line);
        at_.push_back(std::chrono::steady_clock::now());
        if (hold_) {
          parked_ = true;
          cv_.notify_all();
          cv_.wait(lk, [&] { return !hold_; });
          parked_ = false;
        }
      }
      ended_ = true;
    });
  }
  ~Reader() {
    Release();
    if (f_) f_->Stop();
    if (th_.joinable()) th_.join();
  }
  // Waits (up to limit) until n lines arrived and returns them all.
  std::vector<std::string> Lines(size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lk(mu_);
          return lines_.size() >= n;
        },
        limit);
    return Lines();
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  // When each line of Lines() was delivered.
  std::vector<std::chrono::steady_clock::time_point> DeliveredAt() {
    std::lock_guard<std::mutex> lk(mu_);
    return at_;
  }
  // Waits (up to limit) until a delivered line equals text.
  bool WaitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(10)) {
    size_t seen = 0;
    return WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lk(mu_);
          for (; seen < lines_.size(); ++seen)
            if (lines_[seen] == text) return true;
          return false;
        },
        limit);
  }
  // Parks the reading thread after the next line it gets, before it asks
  // for another: the follower looks at nothing until Release().
  void Hold() {
    std::lock_guard<std::mutex> lk(mu_);
    hold_ = true;
  }
  bool WaitParked(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return parked_; });
  }
  // Appends text to the file at path and parks the reading thread after the
  // line it gets next (that one, once the follower has read it).
  bool ParkAfter(const std::string& path, const std::string& text) {
    Hold();
    AppendFile(path, text);
    return WaitParked();
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> lk(mu_);
    return reports_;
  }
  common::file::Follower& follower() { return *f_; }
  bool ended() const { return ended_.load(); }

 private:
  std::unique_ptr<common::file::Follower> f_;
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false, parked_ = false;
  std::vector<std::string> lines_, reports_;
  std::vector<std::chrono::steady_clock::time_point> at_;  // when each line came
  std::atomic<bool> ended_{false};
};

// Settings with a short recheck, for tests that do not hinge on it.
inline common::file::FollowOptions Quick() {
  common::file::FollowOptions o;
  o.recheck = std::chrono::milliseconds(100);
  return o;
}

}  // namespace klog_test
