#pragma once
// Who holds a place or body bytes on a listener, and who leaves when room
// is needed: admission.h's rule applied to the connections of conn.h. A
// connection comes in here (Admit) and goes here (Close); what its request
// costs is charged here as it grows. A victim is dropped through the hooks
// the loop sets, so nothing here answers or reads itself. No Share* or
// Conn* of another connection is kept across a call that may close
// connections: callers are named by their key, and a victim is looked up
// again for each room made.
#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "agent/http/admission.h"
#include "agent/http/conn.h"

namespace agent::http::detail {

class Room {
 public:
  explicit Room(Core& core) : core_(core) {}

  // Set by the loop: a request dropped to make room is told so (408) and
  // closed; a connection found to hold a request after all is read now.
  std::function<void(Conn*)> drop_late;
  std::function<void(Conn*)> read_now;
  // Set by the loop: a request whose bytes were waited for goes on (its
  // body read further, or its handler run); one refused them is told so.
  std::function<void(Conn*)> resume;
  std::function<void(Conn*)> refuse_room;

  // Bytes asked for: held, waited for (the request goes on through `resume`
  // once they are given), or not to be had.
  enum class Got { kHeld, kWaits, kNone };

  // A connection just accepted: counted and watched, or closed at once when
  // its peer address holds its share of the listener already and none of
  // its own connections may leave (nullptr). The descriptor is closed on
  // every way out but the first.
  Conn* Admit(Listener* l, int fd, const sockaddr_storage& ss);
  // Whether someone may leave now for a newcomer; when no one may, the
  // first time someone may (time_point::max() for never, until something
  // changes).
  bool RoomCanBeMade(const Listener* l) const;
  Clock::time_point NextRoomAt(const Listener* l) const;

  // Answered and kept alive: idle from now on.
  void EnterIdle(Conn* c);
  // Lingering after a refusal: leaves for room like an idle connection.
  void JoinIdle(Conn* c);
  void LeaveUnderWay(Conn* c);
  // A request begins: the bytes already in belong to its head.
  void StartHead(Conn* c);

  // Room in the body for `more` bytes, up to `limit` in all, charged as it
  // is made (all of `limit` at once when whole).
  Got Grow(Conn* c, size_t more, size_t limit, bool whole = false);
  // What the handler of c's whole request needs besides its body, charged
  // before it runs.
  Got ChargeHandler(Conn* c, size_t cost);
  // Gives the waiting requests of the listener, when bytes were freed,
  // what can be given now; run by the loop after each round.
  void ServeWaiters(Listener* l);
  // c no longer waits for bytes (answered, or closed).
  void StopWaiting(Conn* c);
  // The bytes charged for the connection are given back.
  void Uncount(Conn* c);

  void Close(Conn* c);

 private:
  admission::Standing StandingOf(const Conn* c) const;
  // Makes one connection of the listener (of the caller `scope` only, when
  // given) leave for `need`, but not `except`; false when no one may.
  bool MakeRoom(Listener* l, const std::string& scope, const Conn* except, const admission::Need& need);
  Got Count(Conn* c, size_t n, bool own_share, bool for_handler);
  // A request waiting behind the first kServeLooks whose bytes fit, or that
  // may make room by the rule on the listener's budget (nullptr when none).
  Conn* FurtherBack(Listener* l);
  admission::Need NeedOf(const Conn* c, bool for_handler) const;
  static size_t Queued(const Conn* c);  // bytes in its socket not read yet
  // Bytes a second its sender sent while it waited (q: its socket's unread
  // bytes now), over `least` at least.
  uint64_t SentWhileWaiting(const Conn* c, size_t q, std::chrono::milliseconds least) const;
  // Whether a connection of the listener that does not wait holds shared
  // bytes now (its end, or its leaving, frees them).
  bool OthersHold(const Listener* l) const;
  void LeaveIdle(Conn* c);
  Clock::time_point Arrived(const Conn* c) const;

  Core& core_;
  std::vector<admission::Standing> standings_;  // MakeRoom's, kept for their room
  std::vector<Conn*> who_;
};

}  // namespace agent::http::detail
