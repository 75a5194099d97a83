#pragma once
// A scheduler on a clock that only the test moves, for driving the agent's
// own periodic jobs: a job runs when the test steps the clock to its time,
// and a step returns once the runs due then have finished. A job due at once
// may run as soon as it is added: RunDue waits for that run.
//
//   tests::support::SteppedScheduler s;
//   agent::cron::UpdateKlogConf({.scheduler = s.get()});
//   s.RunDue();                      // the request made at once
//   EXPECT_EQ(s.Pending(), 300s);    // the next one a period later
//   s.Step();                        // and made
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include "basekit/common/scheduler.h"

namespace tests::support {

class SteppedScheduler {
 public:
  using Sched = basekit::common::Scheduler;
  using Duration = Sched::Duration;

  SteppedScheduler() : sched_(Options(this)) {}

  Sched* get() { return &sched_; }
  // The clock's time since the start.
  Duration Elapsed() const { return Duration(now_.load()) - Duration(kStart); }
  // How long from the clock's time until the next job is due; nullopt when no
  // job waits (every job has ended).
  std::optional<Duration> Pending() const {
    auto due = sched_.NextDue();
    if (!due) return std::nullopt;
    return *due - Now();
  }
  // Without moving the clock: waits until nothing is due and no run is in
  // progress; false when the runs did not finish within `limit`.
  bool RunDue(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    sched_.Wake();
    return sched_.WaitIdle(limit);
  }
  // Moves the clock to the next job's time and runs what is due then. The
  // step taken; nullopt when no job waits, or when the runs did not finish
  // within `limit` (a run that hangs).
  std::optional<Duration> Step(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto wait = Pending();
    if (!wait) return std::nullopt;
    if (*wait > Duration::zero()) now_ += wait->count();
    if (!RunDue(limit)) return std::nullopt;
    return std::max(*wait, Duration::zero());
  }

 private:
  // Far from zero, so that no due time computed from it is near the start of
  // the clock.
  static constexpr Duration::rep kStart =
      std::chrono::duration_cast<Duration>(std::chrono::hours(24)).count();

  static Sched::Options Options(SteppedScheduler* self) {
    Sched::Options o;
    o.name = "stepped";
    o.now = [self] { return self->Now(); };
    return o;
  }
  Sched::TimePoint Now() const { return Sched::TimePoint(Duration(now_.load())); }

  std::atomic<Duration::rep> now_{kStart};
  // Last: destroyed first, so that no run outlives the clock it reads.
  Sched sched_;
};

}  // namespace tests::support
