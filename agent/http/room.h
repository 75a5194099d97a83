#pragma once
// Who holds a place or body bytes on a listener, and who leaves when room
// is needed: the rule of admission.h applied to the connections of
// conn.h. A connection comes in here (Admit) and goes here (Close); its
// body is charged here as it grows. A victim is dropped through the hooks
// the loop sets, so nothing here answers or reads.
#include <sys/socket.h>

#include <cstddef>
#include <functional>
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

  // A connection just accepted: counted and watched, or closed at once when
  // its peer address holds its share of the listener already and none of
  // its own connections can make room (nullptr). The descriptor is closed on
  // every way out but the first.
  Conn* Admit(Listener* l, int fd, const sockaddr_storage& ss);
  // Whether an idle connection or a request under way could be dropped to
  // make room.
  bool RoomCanBeMade(const Listener* l) const;

  // Idle, waiting for a request, since `since`.
  void EnterIdle(Conn* c, Clock::time_point since);
  void EnterIdle(Conn* c);
  // Lingering after a refusal: closed for room like an idle connection.
  void JoinIdle(Conn* c);
  void LeaveUnderWay(Conn* c);
  // A request begins: the bytes already in belong to its head.
  void StartHead(Conn* c);

  // Room in the body for `more` bytes, up to `limit` in all, charged as it
  // is made; false when none can be had.
  bool Grow(Conn* c, size_t more, size_t limit);
  // The body bytes charged for the connection are given back.
  void Uncount(Conn* c);

  void Close(Conn* c);

 private:
  bool MakeRoom(Listener* l, const admission::Share* newcomer);
  bool DropSlowest(Listener* l, admission::Share* scope, const Conn* except, bool need_body,
                   int min_caller_places = 0);
  bool EvictIdle(Listener* l, const admission::Share* scope);
  void JoinIdle(Conn* c, Clock::time_point since);
  Clock::time_point IdleSinceHandshake(const Conn* c) const;
  void LeaveIdle(Conn* c);
  bool Count(Conn* c, size_t n);

  Core& core_;
  std::vector<admission::Candidate> candidates_;  // DropSlowest's, kept for their room
  std::vector<Conn*> picks_;
};

}  // namespace agent::http::detail
