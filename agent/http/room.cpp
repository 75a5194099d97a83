#include "agent/http/room.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <utility>

#include "agent/http/local_callers.h"

namespace agent::http::detail {

namespace {

// Receive buffer an idle connection may keep (a single read can leave it at
// a whole read's size).
constexpr size_t kIdleKeep = 4 * 1024;
constexpr int kEvictProbes = 8;

// The peer address as one caller: an IPv4-mapped IPv6 peer is its IPv4
// address.
std::string CallerKey(std::string ip) {
  if (ip.rfind("::ffff:", 0) == 0 && ip.find('.') != std::string::npos) ip.erase(0, 7);
  return ip;
}

}  // namespace

Conn* Room::Admit(Listener* l, int fd, const sockaddr_storage& ss) {
  using admission::Share;
  int peer_port = -1, local_port = -1;
  std::string ip, local_ip;
  Share* share = nullptr;
  try {
    ip = AddrText(ss, &peer_port);
    sockaddr_storage ls{};
    socklen_t ll = sizeof ls;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ls), &ll) == 0) local_ip = AddrText(ls, &local_port);
    // The host's own callers (loopback, or from one of the host's own
    // addresses, which is then the connection's own) meet only the
    // listener's bounds.
    const std::string key = CallerKey(ip);
    const bool local = IsLoopbackAddress(ip) || key == CallerKey(local_ip);
    share = l->ledger.Join(local ? std::string() : key);
    // An address at its share makes room only from its own idle
    // connections: dropping its own requests would keep every one of
    // them too young to be dropped for anyone else. (A share is full only
    // while its address holds connections, so it survives this.)
    if (l->ledger.ForConnection(share) == admission::Room::kShareFull &&
        (!EvictIdle(l, share) || l->ledger.ForConnection(share) == admission::Room::kShareFull)) {
      ::close(fd);
      return nullptr;
    }
    // Room on a full listener is made only now, for a caller that may
    // come in: one closed at its share above costs nobody a place.
    if (l->ledger.ForConnection(share) == admission::Room::kListenerFull &&
        (!MakeRoom(l, share) || l->ledger.ForConnection(share) != admission::Room::kFits)) {
      l->ledger.Forget(share);
      ::close(fd);
      return nullptr;
    }
    core_.conns.emplace_back();
  } catch (...) {
    l->ledger.Forget(share);
    ::close(fd);
    throw;
  }
  Conn* c = &core_.conns.back();
  c->self = std::prev(core_.conns.end());
  c->fd = fd;
  c->lis = l;
  l->ledger.Enter(share);
  ++core_.open_total;
  c->share = share;
  c->peer = ss;
  c->peer_port = peer_port;
  c->peer_ip = std::move(ip);
  c->local_ip = std::move(local_ip);
  c->local_port = local_port;
  try {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = static_cast<Watch*>(c);
    if (::epoll_ctl(core_.ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
      Close(c);
      return nullptr;
    }
    c->events = EPOLLIN;
    EnterIdle(c, IdleSinceHandshake(c));
  } catch (...) {
    Close(c);
    throw;
  }
  return c;
}

// Makes room for one more connection of `newcomer` on the listener: the
// connection idle the longest goes first, then the request under way that
// comes slowest (of a caller holding enough more places, for a remote
// newcomer).
bool Room::MakeRoom(Listener* l, const admission::Share* newcomer) {
  if (EvictIdle(l, nullptr)) return true;
  return DropSlowest(l, nullptr, nullptr, false, admission::MinCallerPlaces(newcomer));
}

// Drops the request under way (on the listener, or of one remote address)
// that received the fewest bytes lately, among those under way long
// enough to judge, and not `except`; with need_body, only one that holds
// body bytes. False when there is none.
bool Room::DropSlowest(Listener* l, admission::Share* scope, const Conn* except, bool need_body,
                       int min_caller_places) {
  const Clock::time_point now = core_.now;
  candidates_.clear();
  picks_.clear();
  for (Conn* c : l->under_way) {
    if (c == except || (scope && c->share != scope)) continue;
    const int places = c->share ? c->share->conns : l->ledger.LocalOpen();
    candidates_.push_back({c->since, c->recent.Sum(now), c->counted, places});
    picks_.push_back(c);
  }
  const int v = admission::PickVictim(candidates_, now, need_body, min_caller_places);
  if (v < 0) return false;
  Conn* victim = picks_[static_cast<size_t>(v)];
  drop_late(victim);
  if (!victim->closed && !victim->gone) Close(victim);
  return true;
}

bool Room::RoomCanBeMade(const Listener* l) const {
  const Clock::time_point now = core_.now;
  return (!l->idle.empty() && now - l->idle.front()->idle_since >= admission::kYoung) ||
         (!l->under_way.empty() && now - l->under_way.front()->since >= admission::kYoung);
}

// Closes the connection (of scope, when given) idle the longest to make
// room for a new one. One idle for less than kYoung is kept: a connection
// just accepted is idle until its request arrives, and the next newcomer
// must not close it before it could send it.
bool Room::EvictIdle(Listener* l, const admission::Share* scope) {
  const Clock::time_point now = core_.now;
  int probe = 0;
  for (auto it = l->idle.begin(); it != l->idle.end() && probe < kEvictProbes;) {
    Conn* c = *it;
    ++it;
    if (now - c->idle_since < admission::kYoung) break;  // the list is oldest first
    if (scope && c->share != scope) continue;
    ++probe;
    char b;
    ssize_t r = ::recv(c->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r > 0) {
      // Not idle after all: its request is waiting to be read.
      read_now(c);
      if (c->closed || c->gone) return true;
      if (c->in_idle) {
        Close(c);
        return true;
      }
      it = l->idle.begin();  // the list changed
      continue;
    }
    Close(c);
    return true;
  }
  return false;
}

void Room::EnterIdle(Conn* c, Clock::time_point since) {
  c->st = St::kIdle;
  core_.SetDeadline(c, core_.now + core_.lim.idle_time);
  // An idle connection keeps no buffer a large request left behind.
  c->head = wire::Head{};
  if (c->in.empty() && c->in.capacity() > kIdleKeep) std::string().swap(c->in);
  JoinIdle(c, since);
}
void Room::EnterIdle(Conn* c) { EnterIdle(c, IdleSinceHandshake(c)); }

// The idle list is kept oldest first.
void Room::JoinIdle(Conn* c, Clock::time_point since) {
  if (c->in_idle) return;
  auto& idle = c->lis->idle;
  auto pos = idle.end();
  while (pos != idle.begin() && (*std::prev(pos))->idle_since > since) --pos;
  c->idle_it = idle.insert(pos, c);
  c->in_idle = true;
  c->idle_since = since;
}
void Room::JoinIdle(Conn* c) { JoinIdle(c, core_.now); }

// A connection accepted idle has been idle since its handshake, which may
// be well before it left the backlog: it is dated so, so that one that had
// time to send its request and did not is no longer kept as young (a
// backlog of idle connections then drains at once instead of a listener
// full per second).
Clock::time_point Room::IdleSinceHandshake(const Conn* c) const {
  tcp_info ti{};
  socklen_t n = sizeof ti;
  if (::getsockopt(c->fd, IPPROTO_TCP, TCP_INFO, &ti, &n) != 0 ||
      n < offsetof(tcp_info, tcpi_last_data_recv) + sizeof ti.tcpi_last_data_recv)
    return core_.now;
  return core_.now -
         std::min<Clock::duration>(std::chrono::milliseconds(ti.tcpi_last_data_recv), core_.lim.idle_time);
}

void Room::LeaveIdle(Conn* c) {
  if (c->in_idle) {
    c->lis->idle.erase(c->idle_it);
    c->in_idle = false;
  }
}

// The request is no longer under way: it runs, is answered, or is gone.
void Room::LeaveUnderWay(Conn* c) {
  if (c->in_under_way) {
    c->lis->under_way.erase(c->under_way_it);
    c->in_under_way = false;
  }
}

void Room::StartHead(Conn* c) {
  const Clock::time_point now = core_.now;
  c->under_way_it = c->lis->under_way.insert(c->lis->under_way.end(), c);
  c->in_under_way = true;
  c->since = now;
  c->recent.Reset();
  c->recent.Add(c->in.size(), now);
  LeaveIdle(c);
  c->st = St::kHead;
  c->scanned = 0;
  c->route = nullptr;
  c->phase_start = now;
  c->phase_got = c->got - c->in.size();
  c->request_end = now + core_.lim.request_time;
  core_.SetDeadline(c, std::min(c->request_end, now + core_.lim.head_time));
}

void Room::Uncount(Conn* c) {
  c->lis->ledger.Release(c->share, c->counted);
  c->counted = 0;
}

// Charges n more body bytes to the listener and the caller's share,
// making room for them when the listener's budget is full (an address at
// its share makes room from its own bodies only); false when none can be
// made.
bool Room::Count(Conn* c, size_t n) {
  Listener* l = c->lis;
  for (;;) {
    const auto room = l->ledger.ForBody(c->share, n);
    if (room == admission::Room::kFits) break;
    if (!DropSlowest(l, room == admission::Room::kShareFull ? c->share : nullptr, c, true)) return false;
  }
  l->ledger.Hold(c->share, n);
  c->counted += n;
  return true;
}

// The body grows as its bytes arrive, doubling: what a head declares is
// checked against the bound, never reserved.
bool Room::Grow(Conn* c, size_t more, size_t limit) {
  const size_t want = c->body.size() + more;
  const size_t cap = c->body.capacity();
  if (want <= cap) return true;
  const size_t next = std::min(limit, std::max(want, 2 * cap));
  if (next > c->counted && !Count(c, next - c->counted)) return false;
  std::string grown;
  grown.reserve(next);
  grown.append(c->body);
  c->body.swap(grown);
  return true;
}

void Room::Close(Conn* c) {
  if (c->closed) return;
  if (!c->gone) {
    ::epoll_ctl(core_.ep, EPOLL_CTL_DEL, c->fd, nullptr);
    ::close(c->fd);
    c->fd = -1;
    LeaveIdle(c);
    LeaveUnderWay(c);
  }
  if (c->st == St::kHandler) {
    // Its handler still runs: the object waits for the answer, and keeps
    // its place under the listener's cap, so that clients which send a
    // request and drop cannot pile up handlers past it.
    c->gone = true;
    return;
  }
  Uncount(c);
  c->lis->ledger.Leave(c->share);
  --core_.open_total;
  c->share = nullptr;
  c->closed = true;
  core_.graveyard.splice(core_.graveyard.end(), core_.conns, c->self);
}

}  // namespace agent::http::detail
