#include "agent/http/room.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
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
// How long a waiting request is judged at its pace from before it waited.
constexpr std::chrono::milliseconds kWaitJudged{200};
// Waiting requests looked at in one pass (the oldest ones).
constexpr int kServeLooks = 32;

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
  s.waiting = c->waits_room || c->unread_after_wait;
  if (s.waiting) {
    // As a leaver it is judged at its pace before it waited, or over the
    // wait so far when that is more; as a taker only by what it sent while
    // it waited, over a second at least, so that neither a burst before nor
    // one that landed in its socket is a pace.
    const size_t queued = Queued(c);
    s.pace_before = std::max(c->wait_pace, SentWhileWaiting(c, queued, kWaitJudged));
    s.need_pace_before = SentWhileWaiting(c, queued, admission::kNeedSpan);
    s.shown = c->in.size() + queued;
  }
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
      const admission::Standing s = StandingOf(c);
      if (admission::WaitsOnlyForUs(s)) continue;  // until it is served
      at = std::min(at, admission::ProtectedUntil(s));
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
  c->handler_charged = false;
  c->unread_after_wait = false;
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
  if (c->counted > 0) c->lis->room_changed = true;
  c->lis->ledger.Release(c->share, c->counted, c->of_share);
  c->counted = 0;
  c->of_share = 0;
}

admission::Need Room::NeedOf(const Conn* c, bool for_handler) const {
  admission::Need need;
  need.body = true;
  const admission::Standing s = StandingOf(c);
  // A handler's memory held at a declared body's first bytes is needed as
  // long as the body takes to come: that request needs bytes as a growing
  // body does.
  if (for_handler && !(c->st == St::kBody && c->body_left > 0)) {
    // A whole request's handler would hold its room briefly; it waits
    // rather than drop a body that would be done about as soon as this
    // request took to come.
    need.hold_time = std::max(std::chrono::duration<double>(core_.now - c->since).count(),
                              std::chrono::duration<double>(admission::kNeedSpan).count());
  } else {
    // A waiting request whose sender has sent all of it would be done at
    // once; part of it sent is no pace (a burst may stand for it).
    const uint64_t pace = admission::NeedPace(s, core_.now);
    need.hold_time = admission::WaitsOnlyForUs(s) ? 0
                     : pace == 0                  ? HUGE_VAL
                                                  : static_cast<double>(s.left) / static_cast<double>(pace);
  }
  return need;
}

// Charges n more bytes to the listener (and, with own_share, to the
// caller's share), making room for them when they do not fit. When no one
// may leave, or older requests wait already, the request waits in line:
// bytes freed go to the requests that began first, so one that merely asks
// more often does not take them from one that began before.
Room::Got Room::Count(Conn* c, size_t n, bool own_share, bool for_handler) {
  Listener* l = c->lis;
  if (c->waits_room) return Got::kWaits;
  // Bytes given to it by ServeWaiters, or made by someone leaving for it,
  // are its own whoever waits.
  bool granted = std::exchange(c->room_granted, false);
  auto& ledger = l->ledger;
  for (;;) {
    const auto room = ledger.ForBody(c->share, c->counted, n, own_share);
    const bool behind = ledger.More(c->counted, n) > 0 && !granted && !l->room_wait.empty() &&
                        l->room_wait.front()->since <= c->since;
    if (room == admission::Room::kFits && !behind) {
      c->of_share += ledger.Hold(c->share, c->counted, n, own_share);
      c->counted += n;
      return Got::kHeld;
    }
    if (room == admission::Room::kShareFull) {
      // An address at its share gets bytes from its own requests only.
      if (!MakeRoom(l, c->share->key, c, NeedOf(c, for_handler))) return Got::kNone;
    } else if (room == admission::Room::kFits || !MakeRoom(l, {}, c, NeedOf(c, for_handler))) {
      // Free bytes go to older waiting requests first; bytes made by
      // someone leaving by the rule are this request's own.
      break;
    }
    if (c->closed || c->gone) return Got::kNone;
    granted = true;
  }
  c->wait_pace = admission::Pace(StandingOf(c), core_.now);
  c->wait_start = core_.now;
  c->wait_queued = Queued(c);
  c->waits_room = true;
  c->wait_handler = for_handler;
  c->wait_own = own_share;
  c->wait_n = n;
  // In the order the requests began: the oldest is given bytes first.
  auto at = l->room_wait.end();
  while (at != l->room_wait.begin() && (*std::prev(at))->since > c->since) --at;
  c->wait_it = l->room_wait.insert(at, c);
  l->room_changed = true;
  return Got::kWaits;
}

size_t Room::Queued(const Conn* c) {
  int n = 0;
  if (c->fd < 0 || ::ioctl(c->fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

// While it waits nothing is read: what its sender put in the socket's
// buffer since it began waiting is all it shows (nothing in its first
// kWaitJudged, too short to tell).
uint64_t Room::SentWhileWaiting(const Conn* c, size_t q, std::chrono::milliseconds least) const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(core_.now - c->wait_start).count();
  if (ms < kWaitJudged.count()) return 0;
  const int64_t span = std::max<int64_t>(ms, least.count());
  return (q > c->wait_queued ? q - c->wait_queued : 0) * 1000 / static_cast<uint64_t>(span);
}

void Room::StopWaiting(Conn* c) {
  if (!c->waits_room) return;
  c->lis->room_wait.erase(c->wait_it);
  c->waits_room = false;
  c->lis->room_changed = true;
}

bool Room::OthersHold(const Listener* l) const {
  for (const Conn& c : core_.conns)
    if (c.lis == l && !c.waits_room && !c.closed && c.counted > l->ledger.Allowance()) return true;
  return false;
}

void Room::ServeWaiters(Listener* l) {
  if (!l->room_changed) return;
  l->room_changed = false;
  // The first few waiting, oldest first: the first whose bytes fit now,
  // or can be made by someone leaving by the rule, goes on; then they are
  // looked at again. Bytes made for one are its own: it is looked at first
  // until it is served or no one else may leave for it.
  Conn* made_for = nullptr;
  auto serve = [&](Conn* c) {
    const auto room = l->ledger.ForBody(c->share, c->counted, c->wait_n, c->wait_own);
    if (room == admission::Room::kFits) {
      made_for = nullptr;
      StopWaiting(c);
      c->room_granted = true;
      c->unread_after_wait = true;
      resume(c);
      return true;
    }
    if (!MakeRoom(l, room == admission::Room::kShareFull ? c->share->key : std::string(), c,
                  NeedOf(c, c->wait_handler)))
      return false;
    made_for = c;
    return true;
  };
  while (!l->room_wait.empty()) {
    if (made_for && made_for->waits_room && !made_for->closed && serve(made_for)) continue;
    made_for = nullptr;
    bool moved = false;
    int looked = 0;
    for (Conn* c : l->room_wait) {
      if (++looked > kServeLooks) break;
      if (serve(c)) {
        moved = true;
        break;
      }
    }
    if (moved) continue;
    // Further back, one whose bytes fit, or whose pace lets it take room by
    // the rule, is not kept waiting behind the first few for as long as
    // they wait.
    if (Conn* c = FurtherBack(l); c && serve(c)) continue;
    // Handlers and bodies under way that hold bytes free them when they
    // end (or may leave for it later, as their paces change); when none
    // does, only the waiting requests hold what is missing: the one that
    // began last, of those holding bytes, gives them back.
    if (OthersHold(l)) break;
    Conn* last = nullptr;
    for (Conn* w : l->room_wait) {
      if (w->counted <= l->ledger.Allowance()) continue;  // its leaving frees nothing
      if (!last || w->since > last->since) last = w;
    }
    if (!last) last = l->room_wait.back();
    StopWaiting(last);
    refuse_room(last);
  }
  l->room_changed = false;
}

// One whose bytes fit is served as one of the first few would be. The
// longest hold is found once, so each request looked at costs a look at
// itself only (a pass over all of them for each is what keeps the full look
// to the first few).
Conn* Room::FurtherBack(Listener* l) {
  if (l->room_wait.size() <= static_cast<size_t>(kServeLooks)) return nullptr;
  const auto further = std::next(l->room_wait.begin(), kServeLooks);
  for (auto it = further; it != l->room_wait.end(); ++it) {
    Conn* c = *it;
    if (l->ledger.ForBody(c->share, c->counted, c->wait_n, c->wait_own) == admission::Room::kFits) return c;
  }
  standings_.clear();
  who_.clear();
  for (auto* list : {&l->idle, &l->under_way}) {
    for (Conn* c : *list) {
      standings_.push_back(StandingOf(c));
      who_.push_back(c);
    }
  }
  const admission::Longest longest = admission::LongestHold(standings_, core_.now);
  if (longest.who < 0) return nullptr;
  const Conn* holder = who_[static_cast<size_t>(longest.who)];
  who_.clear();
  for (auto it = further; it != l->room_wait.end(); ++it) {
    Conn* c = *it;
    // One at its address's share takes from its own only: it waits.
    if (l->ledger.ForBody(c->share, c->counted, c->wait_n, c->wait_own) != admission::Room::kListenerFull)
      continue;
    if (admission::MayTakeFrom(NeedOf(c, c->wait_handler), c == holder ? longest.next : longest.time)) return c;
  }
  return nullptr;
}

// The body grows as its bytes arrive, doubling, or a declared one to its
// length at its first bytes: what a head declares is checked against the
// bound, and held only once its bytes come.
Room::Got Room::Grow(Conn* c, size_t more, size_t limit, bool whole) {
  const size_t want = c->body.size() + more;
  const size_t cap = c->body.capacity();
  if (want <= cap) return Got::kHeld;
  const size_t next = whole ? std::max(want, limit) : std::min(limit, std::max(want, 2 * cap));
  if (next > c->counted) {
    const Got got = Count(c, next - c->counted, true, false);
    if (got != Got::kHeld) return got;
  }
  std::string grown;
  grown.reserve(next);
  grown.append(c->body);
  c->body.swap(grown);
  return Got::kHeld;
}

Room::Got Room::ChargeHandler(Conn* c, size_t cost) {
  return cost == 0 ? Got::kHeld : Count(c, cost, false, true);
}

void Room::Close(Conn* c) {
  if (c->closed) return;
  StopWaiting(c);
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
