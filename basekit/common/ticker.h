#pragma once
// A ticker that keeps at most one pending tick: ticks fall on start + k*period;
// a consumer that is late by several periods gets one tick at once and then
// the next tick on the next boundary, never a burst.
//
//   Ticker t(SecondsToDuration(cfg->interval.cpu));
//   while (t.Wait()) { collect(); }      // Stop() from another task ends the loop
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "basekit/common/duration.h"

namespace basekit::common {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;
  using NowFn = std::function<Clock::time_point()>;

  // A period below one tick of the clock (zero or negative) becomes 60
  // seconds; one beyond kMaxPeriod is kMaxPeriod.
  explicit Ticker(Duration period, NowFn now = nullptr);

  // Blocks until the next tick; false once Stop was called.
  bool Wait();
  // Ends every Wait, now and later.
  void Stop();
  Duration Period() const { return period_; }

  // The tick due after a tick taken at `now`, when the tick that was due at
  // `due` is taken: the first boundary start + k*period that lies after now.
  static Clock::time_point NextDue(Clock::time_point due, Clock::time_point now, Duration period);

 private:
  Duration period_;
  NowFn now_;
  Clock::time_point next_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace basekit::common
