#pragma once
// Who gets room on a listener. Every listener has places (connections) and
// a body budget (bytes of request bodies held at once); each remote address
// may hold a quarter of both. A body is charged what the server holds of
// it, never what its head promised. When a bound is reached and a new
// connection or a growing body needs room, room is made: idle connections
// (idle for at least kYoung, so that one just accepted can send its
// request) go first, then the request under way (head or body, any caller)
// that has received the fewest bytes over the last few seconds, among those
// under way for at least kYoung. A request whose handler runs is never dropped.
// A new connection of a remote address takes room only from callers that
// hold two places more than its address does, so room-making never chains.
// So whatever one caller holds or sends, a caller at a normal pace gets in.
//
//   admission::Ledger ledger(256, 64 << 20);
//   Share* s = ledger.Join(remote ? "10.0.0.7" : "");   // nullptr: a local caller
//   if (ledger.ForConnection(s) != Room::kFits) ... make room in ledger.Scope(...)
//   int v = admission::PickVictim(candidates, now, need_body);
//
// The host's own callers (loopback, or a peer address that is the
// connection's own local address) have no share: they meet only the
// listener's bounds.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

namespace agent::http::admission {

using Clock = std::chrono::steady_clock;

// A remote address holds at most 1/kPeerShare of a listener's places and
// of its body budget.
inline constexpr int kPeerShare = 4;
// A request under way for less than this is never dropped: a head or body
// sent at once is whole within it.
inline constexpr std::chrono::seconds kYoung{1};
// The "last few seconds" over which a request's pace is judged.
inline constexpr int kWindowSeconds = 4;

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

// A request under way, as the rule sees it.
struct Candidate {
  Clock::time_point since;  // its head began
  uint64_t recent = 0;      // RecentBytes::Sum
  size_t held = 0;          // body bytes charged for it
  int caller_places = 0;    // places its caller holds (a remote address, or all local callers)
};

// Index into c of the request to drop, or -1: of those under way since at
// least kYoung before now (and holding body bytes when need_body, and whose
// caller holds at least min_caller_places), the one that received the
// fewest bytes recently; of equals, the one under way the longest.
int PickVictim(std::span<const Candidate> c, Clock::time_point now, bool need_body, int min_caller_places = 0);

// What one remote address holds on a listener.
struct Share {
  int conns = 0;
  size_t body = 0;
  std::string key;
};

enum class Room { kFits, kListenerFull, kShareFull };

// The least a victim's caller must hold when a new connection of a remote
// address needs room: two places more than that address holds. An address that lost a place
// to room-making cannot take it back from its peers, which would drop one
// of theirs in turn, and so on until every request on the listener is too
// young to be dropped for anyone else. A local newcomer may take room from
// anyone (local callers cannot be told apart): 0.
inline int MinCallerPlaces(const Share* newcomer) { return newcomer ? newcomer->conns + 2 : 0; }

// The places and the body budget of one listener, and the shares of its
// remote addresses.
class Ledger {
 public:
  Ledger(int places, size_t budget) : places_(places), budget_(budget) {}

  // The share of a remote address (made on first use); nullptr for a local
  // caller (key empty).
  Share* Join(const std::string& key);
  // Whether one more connection of this caller fits.
  Room ForConnection(const Share* s) const;
  // Whether n more body bytes of this caller fit.
  Room ForBody(const Share* s, size_t n) const;
  // Whether a body of n bytes of this caller could be held at all (its
  // declared length is checked so, never reserved).
  bool CanEverHold(const Share* s, size_t n) const { return n <= (s ? PeerBudget() : budget_); }

  // A share joined for a connection that was not counted after all.
  void Forget(Share* s);
  void Enter(Share* s);           // a connection counted
  void Leave(Share* s);           // ... and gone (its share freed with its last)
  void Hold(Share* s, size_t n);  // body bytes charged
  void Release(Share* s, size_t n);

  int Open() const { return open_; }
  int LocalOpen() const { return local_; }  // connections of local callers
  size_t Held() const { return held_; }
  int PeerPlaces() const { return places_ / kPeerShare > 0 ? places_ / kPeerShare : 1; }
  size_t PeerBudget() const { return budget_ / kPeerShare; }

 private:
  int places_;
  size_t budget_;
  int open_ = 0;
  int local_ = 0;
  size_t held_ = 0;
  std::unordered_map<std::string, Share> shares_;
};

}  // namespace agent::http::admission
