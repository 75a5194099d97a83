// The admission rule on its own: who is dropped to make room, given the
// requests under way with their ages and recent bytes; how recent bytes
// age; and the places, budget and shares of one listener.
#include "agent/http/admission.h"

#include <gtest/gtest.h>

#include <vector>

namespace agent::http::admission {
namespace {

using namespace std::chrono_literals;

TEST(Admission, TheSlowestRequestOldEnoughIsDropped) {
  const Clock::time_point now = Clock::time_point() + 1000s;
  struct Case {
    const char* what;
    std::vector<Candidate> under_way;
    bool need_body;
    int victim;
    int min_places = 0;  // of the victim's caller
  } cases[] = {
      {"none under way", {}, false, -1},
      {"all too young to judge", {{now - 900ms, 0, 0}, {now - 10ms, 0, 0}}, false, -1},
      // The oldest has come fastest: a rule dropping the oldest fails here.
      {"slowest, not oldest", {{now - 30s, 9000, 0}, {now - 5s, 2400, 0}, {now - 3s, 4000, 0}}, false, 1},
      {"a fast young one is safe", {{now - 20s, 2400, 0}, {now - 200ms, 0, 0}}, false, 0},
      {"heads and bodies alike", {{now - 2s, 50, 0}, {now - 2s, 40, 1 << 20}}, false, 1},
      {"of equals, the oldest", {{now - 2s, 600, 0}, {now - 9s, 600, 0}, {now - 4s, 600, 0}}, false, 1},
      {"for body room, only holders",
       {{now - 9s, 0, 0}, {now - 3s, 5000, 4096}, {now - 3s, 9000, 8192}},
       true,
       1},
      {"for body room, none holds", {{now - 9s, 0, 0}}, true, -1},
      // A remote newcomer whose address holds 63 places: not from a peer
      // holding 64, whose own newcomer would take it back, and so on.
      {"only from a caller holding two more",
       {{now - 9s, 0, 0, 64}, {now - 5s, 600, 0, 65}, {now - 3s, 0, 0, 3}},
       false,
       1,
       65},
      {"no caller holds two more", {{now - 9s, 0, 0, 64}, {now - 9s, 0, 0, 63}}, false, -1, 65},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PickVictim(c.under_way, now, c.need_body, c.min_places), c.victim) << c.what;
  }
}

TEST(Admission, RecentBytesForgetOldSeconds) {
  const Clock::time_point t0 = Clock::time_point() + 500s;
  RecentBytes r;
  r.Add(1000, t0);
  r.Add(10, t0 + 1s);
  EXPECT_EQ(r.Sum(t0 + 1s), 1010u);
  EXPECT_EQ(r.Sum(t0 + 4s), 1010u);  // within the window
  EXPECT_EQ(r.Sum(t0 + 5s), 10u);    // the first second has left it
  EXPECT_EQ(r.Sum(t0 + 60s), 0u);
  r.Add(7, t0 + 60s);  // a long pause empties every slot
  EXPECT_EQ(r.Sum(t0 + 60s), 7u);
  r.Reset();
  EXPECT_EQ(r.Sum(t0 + 60s), 0u);
}

// Remote addresses meet their share first; local callers only the
// listener's bounds; a share is gone with its last connection.
TEST(Admission, PlacesBudgetAndShares) {
  Ledger l(8, 4000);
  Share* a = l.Join("10.0.0.2");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(l.Join(""), nullptr);
  EXPECT_EQ(l.PeerPlaces(), 2);
  EXPECT_EQ(l.PeerBudget(), 1000u);
  l.Enter(a);
  l.Enter(a);
  EXPECT_EQ(l.ForConnection(a), Room::kShareFull);
  EXPECT_EQ(l.ForConnection(nullptr), Room::kFits);
  for (int i = 0; i < 6; ++i) l.Enter(nullptr);
  EXPECT_EQ(l.ForConnection(nullptr), Room::kListenerFull);
  EXPECT_EQ(l.ForConnection(l.Join("10.0.0.3")), Room::kListenerFull);

  l.Hold(a, 900);
  EXPECT_EQ(l.ForBody(a, 100), Room::kFits);
  EXPECT_EQ(l.ForBody(a, 101), Room::kShareFull);
  l.Hold(nullptr, 3000);
  EXPECT_EQ(l.ForBody(nullptr, 100), Room::kFits);
  EXPECT_EQ(l.ForBody(nullptr, 101), Room::kListenerFull);
  l.Release(a, 900);
  l.Leave(a);
  l.Leave(a);
  EXPECT_EQ(l.Open(), 6);
  EXPECT_EQ(l.LocalOpen(), 6);
  EXPECT_EQ(l.Join("10.0.0.2")->conns, 0);  // made anew
  Share* b = l.Join("10.0.0.4");
  l.Enter(b);
  EXPECT_EQ(MinCallerPlaces(b), 3);
  EXPECT_EQ(MinCallerPlaces(nullptr), 0);
}

}  // namespace
}  // namespace agent::http::admission
