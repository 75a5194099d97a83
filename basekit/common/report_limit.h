#pragma once
// Reports of one kind at most once per period: those that come sooner are
// left out and counted, and the count goes with the next one let through,
// so a fault that repeats a thousand times a second costs one line a period
// and loses no figure. Safe to share between threads.
//
//   ReportLimit limit(std::chrono::seconds(1));
//   uint64_t before = 0;
//   if (limit.Pass(now, &before)) Log(text + LeftOutNote(before));
//   // a caller that keeps the last text left out tells it once it is due:
//   if (auto n = limit.TakeDue(now)) Log(last_text + LeftOutNote(*n - 1));
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace basekit::common {

class ReportLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReportLimit(Clock::duration every)
      : every_(std::chrono::duration_cast<std::chrono::nanoseconds>(every).count()) {}

  // Whether a report at `now` goes out: none went out within the period
  // before it. When it does, *left_out is the count of those left out since
  // the last one (told with this one); when not, it is counted among them.
  bool Pass(Clock::time_point now, uint64_t* left_out) {
    if (!Start(now)) {
      left_out_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    *left_out = left_out_.exchange(0, std::memory_order_relaxed);
    return true;
  }

  // Counts n reports left out without asking (one that found no room to be
  // written, or a count that could not be told after all).
  void LeaveOut(uint64_t n = 1) { left_out_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t LeftOut() const { return left_out_.load(std::memory_order_relaxed); }

  // When reports were left out and the period of the last one is over: a new
  // period starts now and their count is handed over (the caller tells
  // them); otherwise nothing.
  std::optional<uint64_t> TakeDue(Clock::time_point now) {
    if (LeftOut() == 0 || !Start(now)) return std::nullopt;
    const uint64_t n = left_out_.exchange(0, std::memory_order_relaxed);
    if (n == 0) return std::nullopt;
    return n;
  }

  // When the next report may go out (a time in the past when one may now).
  Clock::time_point NextAt() const {
    const int64_t last = last_.load(std::memory_order_relaxed);
    if (last == kNever) return Clock::time_point::min();
    return Clock::time_point(std::chrono::nanoseconds(Add(last, every_)));
  }

  // Forgets what was left out and when the last report went.
  void Reset() {
    left_out_.store(0, std::memory_order_relaxed);
    last_.store(kNever, std::memory_order_relaxed);
  }

 private:
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
  static int64_t Add(int64_t a, int64_t b) {
    return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
  }

  // Begins a period at now unless one is running; false when one is.
  bool Start(Clock::time_point now) {
    const int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    int64_t last = last_.load(std::memory_order_relaxed);
    while (last == kNever || t >= Add(last, every_)) {
      if (last_.compare_exchange_weak(last, t, std::memory_order_relaxed)) return true;
    }
    return false;
  }

  const int64_t every_;
  std::atomic<int64_t> last_{kNever};
  std::atomic<uint64_t> left_out_{0};
};

// " (N more like it left out before this one)", or nothing for 0.
inline std::string LeftOutNote(uint64_t n) {
  if (n == 0) return {};
  return " (" + std::to_string(n) + " more like it left out before this one)";
}

}  // namespace basekit::common
