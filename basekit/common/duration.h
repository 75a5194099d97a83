#pragma once
// Periods, ages and time-outs that arrive as whole seconds from outside the
// process (the configuration file, the central service) become durations
// here, and nowhere else.
//
// std::chrono::seconds(n) is harmless by itself, but it is multiplied by 10^9
// as soon as it meets a clock or a sleep measured in nanoseconds: from about
// 9.2e9 seconds the product wraps, so a "very long" period turns into a short
// or negative one, and now - age lands in the future. A negative value would
// give a negative sleep. So every such value is clamped: below 0 it is 0,
// above kMaxPeriodSeconds it is kMaxPeriodSeconds. The cap lies far beyond
// the life of any process and far from the limits of every clock.
//
//   ticker(basekit::common::SecondsToDuration(cfg->package.frequency));
//   auto cutoff = basekit::common::MinusAge(now, cfg->log.logretention);
#include <chrono>
#include <cstdint>

namespace basekit::common {

// 100 years of 365 days.
inline constexpr int64_t kMaxPeriodSeconds = int64_t{100} * 365 * 24 * 3600;
inline constexpr std::chrono::seconds kMaxPeriod{kMaxPeriodSeconds};

// secs clamped to [0, kMaxPeriodSeconds].
constexpr int64_t ClampSeconds(int64_t secs) {
  return secs < 0 ? 0 : (secs > kMaxPeriodSeconds ? kMaxPeriodSeconds : secs);
}

// secs as a duration, clamped as above; converting the result to any finer
// unit (nanoseconds included) cannot overflow.
constexpr std::chrono::seconds SecondsToDuration(int64_t secs) {
  return std::chrono::seconds(ClampSeconds(secs));
}

// n times unit (a shortened "second" in tests, for instance), clamped to
// [0, kMaxPeriod] without overflowing on the way; a unit of 0 or less gives 0.
constexpr std::chrono::nanoseconds ScaledDuration(int64_t n, std::chrono::nanoseconds unit) {
  constexpr int64_t maxNs = std::chrono::nanoseconds(kMaxPeriod).count();
  if (n <= 0 || unit.count() <= 0) return std::chrono::nanoseconds(0);
  if (n > maxNs / unit.count()) return std::chrono::nanoseconds(maxNs);
  return std::chrono::nanoseconds(n * unit.count());
}

// A period in whole seconds with the agent's rule for bad values: below 1 it
// is 60 seconds; above the cap it is the cap.
constexpr std::chrono::seconds PeriodSeconds(int64_t secs) {
  return secs < 1 ? std::chrono::seconds(60) : SecondsToDuration(secs);
}

// The point ageSeconds before now (an age below 0 counts as 0); never later
// than now, and never below the earliest point the time type holds.
template <class Clock, class Dur>
constexpr std::chrono::time_point<Clock, Dur> MinusAge(std::chrono::time_point<Clock, Dur> now,
                                                       int64_t ageSeconds) {
  using TP = std::chrono::time_point<Clock, Dur>;
  const auto age = std::chrono::duration_cast<Dur>(SecondsToDuration(ageSeconds));
  if (now.time_since_epoch() < Dur::min() + age) return TP(Dur::min());
  return now - age;
}

// The point secs after now (below 0 counts as 0); never beyond the latest
// point the time type holds.
template <class Clock, class Dur>
constexpr std::chrono::time_point<Clock, Dur> PlusPeriod(std::chrono::time_point<Clock, Dur> now,
                                                         int64_t secs) {
  using TP = std::chrono::time_point<Clock, Dur>;
  const auto d = std::chrono::duration_cast<Dur>(SecondsToDuration(secs));
  if (now.time_since_epoch() > Dur::max() - d) return TP(Dur::max());
  return now + d;
}

}  // namespace basekit::common
