#pragma once
// Who gets room on a listener, and who leaves when room is needed. The rule
// is written here only; server.h and the README point here.
//
// Bounds. A listener has places (connections) and a body budget: the bytes
// its requests cost, a body as it is held and, while its handler runs, the
// memory the handler needs besides (RouteOptions::body_cost). Each place
// owns an allowance of the budget (the first kAllowanceOf-th of a place's
// even part), so a small request of a caller that holds nothing always
// fits; the rest is shared. One remote address holds at most a quarter of
// the places and of the shared part while it sends; the host's own callers
// (loopback, or a peer address that is the connection's own) have no share.
//
// Protection. A connection never leaves while its handler runs or its
// answer is written, nor while its request comes at a normal pace: for
// kGrace from its start (the handshake of a new connection, the first byte
// of a later request), and longer by the time its bytes so far would take
// at kNormalPace. An answered connection waiting for its next request, and
// one lingering after a refusal, have no protection at all.
//
// Ranking. Of the rest, idle ones leave first, the longest idle first;
// then requests under way, first the one that would hold its room the
// longest: what is still to come of it (its declared length, or the bound
// of a head or a chunked body) at its pace of the last kWindowSeconds.
//
// Who may take room. A newcomer needing a place takes it from the first in
// the ranking (an address at its share, from its own connections only). A
// request needing bytes takes them only from the first of the bodies that
// would hold their room at least twice as long as it would, and a second
// at least: a growing body, at its pace over a second at least (so that a
// burst is no pace); a declared one given its room and its handler's at
// its first bytes, likewise; a whole one whose handler is to run, for as
// long as the request took to come (a second at least). So a caller at a
// steady pace is not dropped for one that merely sends a little faster,
// and one soon done outlasts one that would hold its room for long.
//
// Waiting. When no one may leave, a newcomer waits in the backlog (a
// remote one at its share is closed); a request waits for bytes to be
// freed, the one that began first served first (bytes made for one by
// someone leaving are its own), reading nothing meanwhile, and is
// answered 503 only when nothing but waiting requests holds them (the one
// that began last first). A waiting request is judged as a taker
// only by what its sender sent while it waited (once all of it is sent, it
// would be done at once); as a leaver at its pace before it waited, or
// since when more, and once all of it is sent it leaves for no one.
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace agent::http::admission {

using Clock = std::chrono::steady_clock;

// A remote address holds at most 1/kPeerShare of a listener's places and
// of its shared budget.
inline constexpr int kPeerShare = 4;
// A place's allowance: this fraction of budget / places.
inline constexpr size_t kAllowanceOf = 8;
// Time to begin a request: a head sent at once is whole within it.
inline constexpr std::chrono::milliseconds kGrace{500};
// Bytes a second of a body sent at a normal pace.
inline constexpr uint64_t kNormalPace = 256 * 1024;
// The "last few seconds" over which a request's pace is judged: short, so
// that one that sent a burst and then trickles is soon seen to trickle.
inline constexpr int kWindowSeconds = 1;
// The least time over which the pace of a request needing bytes is judged.
inline constexpr std::chrono::milliseconds kNeedSpan{1000};

// Bytes received over the last kWindowSeconds whole seconds and the
// current one.
class RecentBytes {
 public:
  void Reset() { slots_ = {}; }
  void Add(uint64_t n, Clock::time_point now);
  uint64_t Sum(Clock::time_point now) const;

 private:
  static int64_t Second(Clock::time_point t);
  std::array<uint64_t, kWindowSeconds + 1> slots_{};
  int64_t newest_ = 0;  // second of the newest slot
};

// A connection as the rule sees it; one that runs a handler or writes an
// answer is not shown to it.
struct Standing {
  bool idle = false;        // answered (or refused) and waiting: never protected
  Clock::time_point since;  // idle: since when; otherwise its request's start
  uint64_t got = 0;         // bytes of its request so far
  uint64_t left = 0;        // bytes of it still to come, at most
  uint64_t recent = 0;      // RecentBytes::Sum of its bytes
  size_t held = 0;          // bytes charged for it
  // Waiting for bytes (reading nothing meanwhile, which is no slowness of
  // its own): judged at its pace from before it waited.
  bool waiting = false;
  uint64_t pace_before = 0;
  uint64_t need_pace_before = 0;  // NeedPace's: what it sent while it waited
  // Waiting: bytes of it its sender has sent that are not read yet. What
  // they cover is no time it would hold its room: it is held up by us.
  uint64_t shown = 0;
};

// Until when s may not leave (a time in the past when it may now).
Clock::time_point ProtectedUntil(const Standing& s);
// Whether s waits for bytes with all of it sent: held up by us alone, it
// leaves for no one, whenever that is.
inline bool WaitsOnlyForUs(const Standing& s) { return s.waiting && s.shown >= s.left; }
// Bytes a second that s received lately.
uint64_t Pace(const Standing& s, Clock::time_point now);
// Seconds that s would still hold its room at that pace (HUGE_VAL when
// idle or at a standstill).
double HoldTime(const Standing& s, Clock::time_point now);

// Who needs room: a newcomer (body false), or a request needing bytes that
// would hold its room `hold_time` seconds more.
struct Need {
  bool body = false;
  double hold_time = 0;
};
// The pace of a request needing bytes: Pace over kNeedSpan at least.
uint64_t NeedPace(const Standing& s, Clock::time_point now);

// Index into s of the one to leave for `need`, or -1 when no one may.
int PickLeaver(std::span<const Standing> s, Clock::time_point now, const Need& need);

// Of s, the longest that one who may leave for bytes at all would hold its
// room (-1 when none may), its index, and the next longest: a request
// needing bytes has someone to leave for it (PickLeaver) exactly when
// MayTakeFrom(need, the longest of the others) holds.
struct Longest {
  double time = -1;
  int who = -1;
  double next = -1;
};
Longest LongestHold(std::span<const Standing> s, Clock::time_point now);
bool MayTakeFrom(const Need& need, double longest);

// What one remote address holds on a listener.
struct Share {
  int conns = 0;
  size_t body = 0;  // of the shared part
  std::string key;
};

enum class Room { kFits, kListenerFull, kShareFull };

// The places and the body budget of one listener, and the shares of its
// remote addresses. A caller is named by its key: its address, or "" for a
// local caller. A share lives while its address holds a place or bytes;
// only a connection counted here keeps its Share* (nullptr for a local
// caller).
class Ledger {
 public:
  Ledger(int places, size_t budget);

  // Whether one more connection of this caller fits.
  Room ForConnection(std::string_view key) const;
  Share* Enter(const std::string& key);  // a connection counted
  void Leave(Share* s);                  // ... and gone (its share freed with its last)

  // Whether n more bytes fit for a connection of s that holds `held`; with
  // own_share false they count against the listener only (a handler's
  // memory), not against the address's share.
  Room ForBody(const Share* s, size_t held, size_t n, bool own_share = true) const;
  // Whether a body of n bytes of this caller, costing `cost` more while its
  // handler runs, could be held at all (a declared length is checked so,
  // never reserved).
  bool CanEverHold(const Share* s, size_t n, size_t cost) const;
  // n more bytes charged to a connection of s that holds `held`; answers
  // how many of them its share holds now.
  size_t Hold(Share* s, size_t held, size_t n, bool own_share = true);
  // A connection's `held` bytes given back, `of_share` of them its share's.
  void Release(Share* s, size_t held, size_t of_share);

  // How many of n more bytes for a connection that holds `held` count
  // against the shared part (none while within its place's allowance).
  size_t More(size_t held, size_t n) const { return Over(held + n) - Over(held); }

  int Open() const { return open_; }
  int LocalOpen() const { return local_; }  // connections of local callers
  size_t Held() const { return shared_held_; }
  size_t Allowance() const { return allowance_; }
  int PeerPlaces() const { return places_ / kPeerShare > 0 ? places_ / kPeerShare : 1; }
  size_t Shared() const { return shared_; }
  size_t PeerShared() const { return shared_ / kPeerShare; }

 private:
  // The part of a connection's `held` bytes beyond its allowance.
  size_t Over(size_t held) const { return held > allowance_ ? held - allowance_ : 0; }

  int places_;
  size_t allowance_;
  size_t shared_;
  int open_ = 0;
  int local_ = 0;
  size_t shared_held_ = 0;
  std::unordered_map<std::string, Share> shares_;
};

}  // namespace agent::http::admission
