#pragma once
// The data of the API server's connections and listeners, and the state of
// the loop that every part of the server reads: room.h (who holds a place
// or body bytes), request_io.h (bytes in to requests, answers out),
// dispatch.h (a request to a worker and back) and server.cpp (the loop,
// the deadlines and the public class). Nothing here decides anything.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "agent/http/admission.h"
#include "agent/http/server.h"
#include "agent/http/wire.h"
#include "agent/http/worker_pool.h"

namespace agent::http::detail {

using Clock = std::chrono::steady_clock;

// What an epoll event points at.
struct Watch {
  enum Kind { kWake, kListener, kConn } kind;
  explicit Watch(Kind k) : kind(k) {}
};

// Worker lanes of a listener: quick routes, slow ones, and each kind of
// upstream call.
constexpr int kLanes = 4;

struct Conn;

struct Listener : Watch {
  Listener(int places, size_t budget) : Watch(kListener), ledger(places, budget) {}
  int fd = -1;
  std::string where;
  std::shared_ptr<const Router> router;
  HttpServer::FailureFn on_failure;
  admission::Ledger ledger;  // places, body budget, remote shares
  bool watched = false;
  bool failed = false;
  std::optional<Clock::time_point> resume_at;  // accepting paused (resources, or full)
  Clock::time_point last_log{};
  // Connections that may leave for room (conn.h's order: admission.h
  // ranks them): those idle or lingering, and those whose request is under
  // way or not begun yet.
  std::list<Conn*> idle;       // answered and waiting, or lingering
  std::list<Conn*> under_way;  // reading a head or a body, or not begun
  // Requests waiting for body bytes that no one may leave for, in the
  // order they asked: each is given its bytes as they are freed.
  std::list<Conn*> room_wait;
  bool room_changed = false;  // bytes were freed, or someone began waiting
  // Paces change while they wait: they are looked at again by then.
  Clock::time_point recheck_at{};
  // Workers per lane (quick, slow, and one per kind of upstream call).
  std::unique_ptr<WorkerPool> pools[kLanes];
};

enum class St { kIdle, kHead, kBody, kChunked, kHandler, kWriting, kLinger };

struct Conn : Watch {
  Conn() : Watch(kConn) {}
  int fd = -1;
  Listener* lis = nullptr;
  admission::Share* share = nullptr;  // nullptr for a local caller
  sockaddr_storage peer{};
  std::string peer_ip, local_ip;
  int peer_port = -1, local_port = -1;
  St st = St::kIdle;
  std::string in;      // received and not used yet
  size_t scanned = 0;  // bytes of `in` searched for the end of a head
  std::string out;     // to send
  size_t out_off = 0;
  wire::Head head;
  const Router::Route* route = nullptr;  // of the request under way
  bool head_only = false;
  std::string body;
  uint64_t body_left = 0;
  std::optional<wire::ChunkedReader> chunked;
  size_t counted = 0;      // bytes held against the listener's budget
  bool handler_charged = false;  // its handler's memory is in `counted`
  size_t of_share = 0;     // ... of them against its address's share
  uint64_t got = 0;        // bytes received on the connection
  uint64_t phase_got = 0;  // `got` when the head or the body began
  uint64_t request_got = 0;  // `got` when the request began
  Clock::time_point phase_start{}, request_end{};
  Clock::time_point arrived{};    // its handshake
  bool begun = false;             // a request has begun on it
  Clock::time_point since{};      // the request under way began
  admission::RecentBytes recent;  // its bytes of the last few seconds
  Clock::time_point deadline{};
  bool close_after = false;  // close once `out` is sent
  bool gone = false;         // socket closed while a handler runs
  bool closed = false;
  size_t discarded = 0;
  uint32_t events = 0;
  bool in_idle = false, in_under_way = false;
  // Waiting in room_wait for wait_n bytes (for its handler: wait_handler),
  // reading nothing meanwhile; room_granted once they may be charged.
  bool waits_room = false, wait_handler = false, wait_own = true, room_granted = false;
  // Given its bytes, but nothing read since: still judged as waiting.
  bool unread_after_wait = false;
  size_t wait_n = 0;
  uint64_t wait_pace = 0;  // its pace when it began waiting
  size_t wait_queued = 0;  // bytes unread in its socket then
  Clock::time_point wait_start{};
  std::list<Conn*>::iterator wait_it;
  Clock::time_point idle_since{};  // idle (answered, or refused) since
  std::list<Conn*>::iterator idle_it, under_way_it;
  std::list<Conn>::iterator self;
};

// The loop's state that every part reads and changes.
struct Core {
  explicit Core(ServerLimits l) : lim(l) {}
  ServerLimits lim;
  int ep = -1;  // the epoll set
  std::list<Conn> conns;
  std::list<Conn> graveyard;  // closed in this round, freed after it
  Clock::time_point next_sweep = Clock::time_point::max();
  Clock::time_point now = Clock::now();
  std::atomic<bool> stopping{false};
  std::atomic<int> open_total{0};
  // Shown to tests: shared body bytes held and requests waiting for them,
  // over every listener, as of the loop's last round.
  std::atomic<size_t> held_total{0};
  std::atomic<int> waiting_total{0};

  void SetDeadline(Conn* c, Clock::time_point at) {
    c->deadline = at;
    if (at < next_sweep) next_sweep = at;
  }
};

// The text of an address, and its port in *port (-1 for another family).
inline std::string AddrText(const sockaddr_storage& ss, int* port) {
  char buf[INET6_ADDRSTRLEN] = "";
  *port = -1;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    *port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    *port = ntohs(a->sin6_port);
  }
  return buf;
}

}  // namespace agent::http::detail
