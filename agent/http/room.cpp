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
  using admission::Room;
  int peer_port = -1, local_port = -1;
  std::string ip, local_ip, key;
  try {
    ip = AddrText(ss, &peer_port);
    sockaddr_storage ls{};
    socklen_t ll = sizeof ls;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ls), &ll) == 0) local_ip = AddrText(ls, &local_port);
    // The host's own callers (loopback, or from one of the host's own
    // addresses, which is then the connection's own) meet only the
    // listener's bounds.
    key = CallerKey(ip);
    if (IsLoopbackAddress(ip) || key == CallerKey(local_ip)) key.clear();
    // An address at its share makes room from its own connections only.
    // Room is made one leaver at a time and looked at again after each, as
    // the leaver may have been that address's last connection.
    if (l->ledger.ForConnection(key) == Room::kShareFull &&
        (!MakeRoom(l, key, nullptr, {}) || l->ledger.ForConnection(key) == Room::kShareFull)) {
      ::close(fd);
      return nullptr;
    }
    while (l->ledger.ForConnection(key) == Room::kListenerFull) {
      if (!MakeRoom(l, {}, nullptr, {})) {
        ::close(fd);
        return nullptr;
      }
    }
    core_.conns.emplace_back();
  } catch (...) {
    ::close(fd);
    throw;
  }
  Conn* c = &core_.conns.back();
  c->self = std::prev(core_.conns.end());
  c->fd = fd;
  c->lis = l;
  c->share = l->ledger.Enter(key);
  ++core_.open_total;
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
    // Not begun: its first request is under way from its handshake on.
    c->st = St::kIdle;
    c->arrived = Arrived(c);
    c->since = c->arrived;
    core_.SetDeadline(c, core_.now + core_.lim.idle_time);
    c->under_way_it = l->under_way.insert(l->under_way.end(), c);
    c->in_under_way = true;
  } catch (...) {
    Close(c);
    throw;
  }
  return c;
}

admission::Standing Room::StandingOf(const Conn* c) const {
  admission::Standing s;
  s.idle = c->in_idle;
  s.since = c->in_idle ? c->idle_since : c->since;
  if (!s.idle) {
    s.got = c->got - c->request_got;
    s.recent = c->recent.Sum(core_.now);
    const ServerLimits& lim = core_.lim;
    switch (c->st) {
      case St::kBody:
        s.left = c->body_left;
        break;
      case St::kChunked:
        s.left = lim.max_body - std::min(lim.max_body, c->body.size());
        break;
      default:  // a head, or none yet
        s.left = lim.max_head - std::min<uint64_t>(lim.max_head, s.got);
        break;
    }
  }
  s.held = c->counted;
  return s;
}

bool Room::MakeRoom(Listener* l, const std::string& scope, const Conn* except, const admission::Need& need) {
  for (int peeked = 0;;) {
    standings_.clear();
    who_.clear();
    for (auto* list : {&l->idle, &l->under_way}) {
      for (Conn* c : *list) {
        if (c == except || (!scope.empty() && (!c->share || c->share->key != scope))) continue;
        standings_.push_back(StandingOf(c));
        who_.push_back(c);
      }
    }
    const int v = admission::PickLeaver(standings_, core_.now, need);
    if (v < 0) return false;
    Conn* leaver = who_[static_cast<size_t>(v)];
    who_.clear();
    if (leaver->st == St::kIdle && peeked < kEvictProbes) {
      // Not idle after all when its request waits to be read: read it, and
      // look again.
      ++peeked;
      char b;
      if (::recv(leaver->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
        read_now(leaver);
        if (leaver->closed || leaver->gone) return true;
        continue;
      }
    }
    if (leaver->in_idle || leaver->st == St::kIdle) {
      Close(leaver);
    } else {
      drop_late(leaver);
      if (!leaver->closed && !leaver->gone) Close(leaver);
    }
    return true;
  }
}

bool Room::RoomCanBeMade(const Listener* l) const { return NextRoomAt(l) <= core_.now; }

Clock::time_point Room::NextRoomAt(const Listener* l) const {
  auto at = Clock::time_point::max();
  for (auto* list : {&l->idle, &l->under_way}) {
    for (const Conn* c : *list) {
      at = std::min(at, admission::ProtectedUntil(StandingOf(c)));
      if (at <= core_.now) return at;
    }
  }
  return at;
}

void Room::EnterIdle(Conn* c) {
  c->st = St::kIdle;
  core_.SetDeadline(c, core_.now + core_.lim.idle_time);
  // An idle connection keeps no buffer a large request left behind.
  c->head = wire::Head{};
  if (c->in.empty() && c->in.capacity() > kIdleKeep) std::string().swap(c->in);
  JoinIdle(c);
}

void Room::JoinIdle(Conn* c) {
  if (c->in_idle) return;
  c->idle_it = c->lis->idle.insert(c->lis->idle.end(), c);
  c->in_idle = true;
  c->idle_since = core_.now;
}

// A connection accepted has been open since its handshake, which may be
// well before it left the backlog: it is dated so (by the kernel's time
// since it last sent, which is the handshake while nothing was sent), so
// that one that had time to send its request and did not is not kept.
Clock::time_point Room::Arrived(const Conn* c) const {
  tcp_info ti{};
  socklen_t n = sizeof ti;
  if (::getsockopt(c->fd, IPPROTO_TCP, TCP_INFO, &ti, &n) != 0 ||
      n < offsetof(tcp_info, tcpi_last_data_sent) + sizeof ti.tcpi_last_data_sent)
    return core_.now;
  return core_.now -
         std::min<Clock::duration>(std::chrono::milliseconds(ti.tcpi_last_data_sent), core_.lim.idle_time);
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
  LeaveIdle(c);
  if (!c->in_under_way) {
    c->under_way_it = c->lis->under_way.insert(c->lis->under_way.end(), c);
    c->in_under_way = true;
  }
  // A connection's first request began at its handshake; a later one
  // when its first bytes came.
  c->since = c->begun ? now : c->arrived;
  c->begun = true;
  c->recent.Reset();
  c->recent.Add(c->in.size(), now);
  c->st = St::kHead;
  c->scanned = 0;
  c->route = nullptr;
  c->phase_start = now;
  c->phase_got = c->got - c->in.size();
  c->request_got = c->phase_got;
  c->request_end = now + core_.lim.request_time;
  core_.SetDeadline(c, std::min(c->request_end, now + core_.lim.head_time));
}

void Room::Uncount(Conn* c) {
  c->lis->ledger.Release(c->share, c->counted, c->of_share);
  c->counted = 0;
  c->of_share = 0;
}

// Charges n more bytes to the listener (and, with own_share, to the
// caller's share), making room for them when they do not fit; false when
// none can be made.
bool Room::Count(Conn* c, size_t n, bool own_share) {
  Listener* l = c->lis;
  for (;;) {
    const auto room = l->ledger.ForBody(c->share, c->counted, n, own_share);
    if (room == admission::Room::kFits) break;
    admission::Need need;
    need.body = true;
    // A whole request (its handler's memory) would hold its room no longer
    // than its handler runs.
    need.hold_time = own_share ? admission::HoldTime(StandingOf(c), core_.now) : 0;
    const std::string scope = room == admission::Room::kShareFull ? c->share->key : std::string();
    if (!MakeRoom(l, scope, c, need) || c->closed || c->gone) return false;
  }
  c->of_share += l->ledger.Hold(c->share, c->counted, n, own_share);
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
  if (next > c->counted && !Count(c, next - c->counted, true)) return false;
  std::string grown;
  grown.reserve(next);
  grown.append(c->body);
  c->body.swap(grown);
  return true;
}

bool Room::ChargeHandler(Conn* c, size_t cost) { return cost == 0 || Count(c, cost, false); }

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
