// The admission rule on its own: who is protected, who leaves first for a
// newcomer or a growing body, how recent bytes age, and the places,
// allowances, shared budget and shares of one listener.
#include "agent/http/admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace agent::http::admission {
namespace {

using namespace std::chrono_literals;

const Clock::time_point kNow = Clock::time_point() + 1000s;

// A request under way for `age` that has come at `pace` bytes a second
// all along, with `left` bytes still to come and `held` charged.
Standing UnderWay(Clock::duration age, uint64_t pace, uint64_t left = 64 * 1024, size_t held = 0) {
  const auto ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
  Standing s;
  s.since = kNow - age;
  s.got = pace * ms / 1000;
  s.left = left;
  s.recent = pace * std::min<uint64_t>(ms, kWindowSeconds * 1000) / 1000;
  s.held = held;
  return s;
}

Standing Idle(Clock::duration age) {
  Standing s;
  s.idle = true;
  s.since = kNow - age;
  return s;
}

TEST(Admission, ProtectionLastsTheTimeARequestNeedsAtANormalPace) {
  struct Case {
    const char* what;
    Standing s;
    bool kept;
  } cases[] = {
      {"answered and waiting: at once", Idle(1ms), false},
      {"nothing sent, within the grace", UnderWay(kGrace - 10ms, 0), true},
      {"nothing sent, past the grace", UnderWay(kGrace + 10ms, 0), false},
      {"a head of 30 bytes, past the grace", UnderWay(kGrace + 10ms, 60), false},
      {"a body at a normal pace", UnderWay(3s, kNormalPace), true},
      {"a body at two thirds of it", UnderWay(3s, kNormalPace * 2 / 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(kNow < ProtectedUntil(c.s), c.kept) << c.what;
}

TEST(Admission, ANewcomerTakesThePlaceOfTheFirstInTheRanking) {
  struct Case {
    const char* what;
    std::vector<Standing> s;
    int leaver;
  } cases[] = {
      {"no one", {}, -1},
      {"every one protected", {UnderWay(100ms, 0), UnderWay(3s, 2 * kNormalPace)}, -1},
      // Idle ones first, whatever would hold its room longer; the longest
      // idle first.
      {"idle first", {UnderWay(9s, 0), Idle(2ms), Idle(5ms), Idle(1ms)}, 2},
      // 100 s to go at its pace, against 1 s: not the oldest.
      {"the one that would hold its room the longest",
       {UnderWay(30s, 9000, 9000), UnderWay(5s, 600, 60000), UnderWay(3s, 4000, 4000)},
       1},
      // A rule dropping the slowest fails here.
      {"fast but far from done, before slow but about done",
       {UnderWay(9s, 600, 600), UnderWay(3s, 30000, 8 << 20)},
       1},
      {"a standstill first", {UnderWay(3s, 10, 64 * 1024), UnderWay(9s, 0, 10)}, 1},
      {"of standstills, the one holding more, then the oldest",
       {UnderWay(3s, 0, 10, 100), UnderWay(5s, 0, 10, 100), UnderWay(1s, 0, 10, 900)},
       2},
  };
  for (const auto& c : cases) EXPECT_EQ(PickLeaver(c.s, kNow, Need{}), c.leaver) << c.what;
}

TEST(Admission, AGrowingBodyTakesBytesOnlyFromOneThatWouldHoldThemTwiceAsLong) {
  // The grower: 120 kB at 25 kB/s, 4.8 s to go.
  Need need;
  need.body = true;
  need.hold_time = 4.8;
  struct Case {
    const char* what;
    std::vector<Standing> s;
    int leaver;
  } cases[] = {
      {"idle ones hold nothing", {Idle(9s)}, -1},
      {"a head holds nothing", {UnderWay(9s, 10)}, -1},
      {"a little faster, far from done", {UnderWay(4s, 30000, 400000, 120000)}, 0},
      // A little faster and done sooner: never for this grower.
      {"a little faster, done sooner", {UnderWay(4s, 30000, 100000, 120000)}, -1},
      {"longer, but not twice as long", {UnderWay(4s, 30000, 210000, 120000)}, -1},
      {"slower, about done", {UnderWay(4s, 5000, 10000, 100000)}, -1},
      {"protected, however slow it once was", {UnderWay(200ms, 0, 100000, 100000)}, -1},
      {"the first of those that may",
       {UnderWay(4s, 30000, 400000, 1000), UnderWay(4s, 10000, 400000, 1000),
        UnderWay(4s, 30000, 90000, 1000)},
       1},
  };
  for (const auto& c : cases) EXPECT_EQ(PickLeaver(c.s, kNow, need), c.leaver) << c.what;
  // One waiting for bytes is judged at its pace from before it waited.
  Standing paused = UnderWay(4s, 0, 100000, 1000);
  paused.waiting = true;
  paused.pace_before = 50000;
  EXPECT_EQ(PickLeaver(std::vector<Standing>{paused}, kNow, need), -1);
  paused.pace_before = 1000;
  EXPECT_EQ(PickLeaver(std::vector<Standing>{paused}, kNow, need), 0);
  // What its sender sent already and we did not read takes it no time: with
  // all of it sent it waits only for us, and leaves for no one.
  paused.shown = 60000;
  EXPECT_DOUBLE_EQ(HoldTime(paused, kNow), 40.0);
  paused.shown = 100000;
  EXPECT_DOUBLE_EQ(HoldTime(paused, kNow), 0.0);
  EXPECT_EQ(PickLeaver(std::vector<Standing>{paused}, kNow, Need{}), -1);
  // Even for one done at once, a body done within a second is waited for.
  need.hold_time = 0;
  EXPECT_EQ(PickLeaver(std::vector<Standing>{UnderWay(4s, 30000, 24000, 1000)}, kNow, need), -1);
  EXPECT_EQ(PickLeaver(std::vector<Standing>{UnderWay(4s, 30000, 36000, 1000)}, kNow, need), 0);
  // One that would hold its room for ever takes no one's, not even a
  // standstill's.
  need.hold_time = HUGE_VAL;
  EXPECT_EQ(PickLeaver(std::vector<Standing>{UnderWay(9s, 0, 100000, 1000)}, kNow, need), -1);
}

// A request needing bytes is judged over a second at least: a burst is no
// pace. A whole one, over its life.
TEST(Admission, ANeedsPaceIsJudgedOverASecondAtLeast) {
  Standing burst = UnderWay(100ms, 1000000, 100000);  // 100 kB in a tenth of a second
  EXPECT_EQ(Pace(burst, kNow), 1000000u);
  EXPECT_EQ(NeedPace(burst, kNow), 100000u);
  Standing whole = UnderWay(4s, 50000, 0);
  EXPECT_EQ(NeedPace(whole, kNow), 50000u);
}

// A request's pace is judged over its life while that is shorter than the
// window: a body a fifth of a second old is not taken for one ten times
// slower than it is.
TEST(Admission, APaceIsJudgedOverTheTimeItCovers) {
  EXPECT_EQ(Pace(UnderWay(200ms, 50000), kNow), 50000u);
  EXPECT_EQ(Pace(UnderWay(3s, 50000), kNow), 50000u);
  EXPECT_EQ(Pace(UnderWay(30s, 50000), kNow), 50000u);
  EXPECT_EQ(Pace(UnderWay(1ms, 0), kNow), 0u);
  EXPECT_DOUBLE_EQ(HoldTime(UnderWay(200ms, 50000, 100000), kNow), 2.0);
}

TEST(Admission, RecentBytesForgetOldSeconds) {
  const Clock::time_point t0 = Clock::time_point() + 500s;
  RecentBytes r;
  r.Add(1000, t0);
  r.Add(10, t0 + 1s);
  EXPECT_EQ(r.Sum(t0 + 1s), 1010u);  // within the window
  EXPECT_EQ(r.Sum(t0 + 2s), 10u);    // the first second has left it
  EXPECT_EQ(r.Sum(t0 + 3s), 0u);
  EXPECT_EQ(r.Sum(t0 + 60s), 0u);
  r.Add(7, t0 + 60s);  // a long pause empties every slot
  EXPECT_EQ(r.Sum(t0 + 60s), 7u);
  r.Reset();
  EXPECT_EQ(r.Sum(t0 + 60s), 0u);
}

// Places and a budget of 8 and 8,000: an allowance of 125 a place, 7,000
// shared, 1,750 of it for one remote address.
TEST(Admission, PlacesAllowancesSharesAndTheSharedBudget) {
  Ledger l(8, 8000);
  EXPECT_EQ(l.Allowance(), 125u);
  EXPECT_EQ(l.Shared(), 7000u);
  EXPECT_EQ(l.PeerPlaces(), 2);
  Share* a = l.Enter("10.0.0.2");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(l.Enter(""), nullptr);
  EXPECT_EQ(l.ForConnection("10.0.0.2"), Room::kFits);
  Share* a2 = l.Enter("10.0.0.2");
  EXPECT_EQ(a2, a);
  EXPECT_EQ(l.ForConnection("10.0.0.2"), Room::kShareFull);
  EXPECT_EQ(l.ForConnection("10.0.0.3"), Room::kFits);
  for (int i = 0; i < 5; ++i) l.Enter("");
  EXPECT_EQ(l.ForConnection(""), Room::kListenerFull);
  EXPECT_EQ(l.ForConnection("10.0.0.3"), Room::kListenerFull);

  // Within its allowance a body needs no shared room, even when none is left.
  EXPECT_EQ(l.ForBody(a, 0, 125), Room::kFits);
  EXPECT_EQ(l.ForBody(a, 0, 1875), Room::kFits);
  EXPECT_EQ(l.ForBody(a, 0, 1876), Room::kShareFull);
  size_t of_share = l.Hold(a, 0, 1875);
  EXPECT_EQ(of_share, 1750u);
  EXPECT_EQ(l.ForBody(a, 0, 125), Room::kFits);  // another connection's allowance
  EXPECT_EQ(l.ForBody(a, 1875, 1), Room::kShareFull);
  // A handler's memory counts against the listener only.
  EXPECT_EQ(l.ForBody(a, 1875, 5250, false), Room::kFits);
  EXPECT_EQ(l.Hold(a, 1875, 5250, false), 0u);
  EXPECT_EQ(l.Held(), 7000u);
  EXPECT_EQ(l.ForBody(nullptr, 0, 125), Room::kFits);
  EXPECT_EQ(l.ForBody(nullptr, 0, 126), Room::kListenerFull);
  l.Release(a, 1875 + 5250, of_share);
  EXPECT_EQ(l.Held(), 0u);
  EXPECT_EQ(a->body, 0u);

  // A declared length that no budget could ever hold.
  EXPECT_TRUE(l.CanEverHold(a, 1875, 0));
  EXPECT_FALSE(l.CanEverHold(a, 1876, 0));
  EXPECT_TRUE(l.CanEverHold(nullptr, 1875, 5250));
  EXPECT_FALSE(l.CanEverHold(nullptr, 1875, 5251));

  l.Leave(a);
  l.Leave(a2);
  EXPECT_EQ(l.Open(), 6);
  EXPECT_EQ(l.LocalOpen(), 6);
  EXPECT_EQ(l.Enter("10.0.0.2")->conns, 1);  // made anew
}

}  // namespace
}  // namespace agent::http::admission
