#include "basekit/common/ticker.h"

#include <algorithm>

namespace basekit::common {

Ticker::Ticker(Duration period, NowFn now)
    : period_(period <= Duration::zero() ? Duration(std::chrono::seconds(60))
                                         : std::min<Duration>(period, kMaxPeriod)),
      now_(now ? std::move(now) : NowFn([] { return Clock::now(); })) {
  next_ = now_() + period_;
}

Ticker::Clock::time_point Ticker::NextDue(Clock::time_point due, Clock::time_point now, Duration period) {
  if (now < due) return due + period;
  auto missed = (now - due) / period;  // boundaries already passed after `due`
  return due + period * (missed + 1);
}

bool Ticker::Wait() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (stopped_) return false;
    auto now = now_();
    if (now >= next_) {
      next_ = NextDue(next_, now, period_);
      return true;
    }
    // The wait is on the real clock; an injected clock is re-read on every wake-up.
    cv_.wait_for(lk, next_ - now);
  }
}

void Ticker::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace basekit::common
