#include "agent/http/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/http/admission.h"
#include "agent/http/local_callers.h"
#include "agent/http/wire.h"
#include "agent/http/worker_pool.h"
#include "basekit/common/report_limit.h"
#include "basekit/common/stdlog.h"
#include "basekit/common/task.h"

namespace agent::http {

using basekit::common::ErrnoText;
using basekit::common::Result;
using basekit::common::Status;

// ---- Router ----------------------------------------------------------------

void Router::Add(const std::string& method, const std::string& path, Handler h, RouteOptions o) {
  routes_[method + " " + path] = Route{std::move(h), std::move(o)};
}

void Router::Get(const std::string& path, Handler h, RouteOptions o) {
  Add("GET", path, std::move(h), std::move(o));
}

void Router::Post(const std::string& path, Handler h, RouteOptions o) {
  Add("POST", path, std::move(h), std::move(o));
}

void Router::SetOwnAddress(std::function<std::string()> own_ip) { own_ip_ = std::move(own_ip); }

const Router::Route* Router::Find(std::string_view method, std::string_view path) const {
  std::string key;
  key.reserve(method.size() + 1 + path.size());
  key.append(method).append(" ").append(path);
  auto it = routes_.find(key);
  return it == routes_.end() ? nullptr : &it->second;
}

bool Router::LocalCaller(const sockaddr* peer, const httplib::Headers& headers,
                         std::string_view target) const {
  return IsLocalRequest(peer, own_ip_ ? own_ip_() : std::string(), headers, target);
}

// ---- HttpServer ------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 4096;  // the kernel caps it at net.core.somaxconn
constexpr size_t kReadChunk = 64 * 1024;
// Receive buffer an idle connection may keep (a single read can leave it at
// kReadChunk).
constexpr size_t kIdleKeep = 4 * 1024;
constexpr int kReadsPerEvent = 16;  // one busy connection does not hold the loop
constexpr int kAcceptsPerEvent = 64;
constexpr int kEvictProbes = 8;
// After a refusal, what the client still sends is read and dropped, up to
// this much: a client that writes its whole (slightly too large) body before
// it reads then hears the answer instead of a reset.
constexpr size_t kLingerDiscardMax = 16u << 20;
constexpr std::chrono::seconds kAcceptBackoff{1};
constexpr std::chrono::seconds kAcceptLogEvery{60};
constexpr std::chrono::seconds kFailureLogEvery{10};
constexpr const char* kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr const char* kBudgetText = "too many request bodies at once, try again later";
constexpr const char* kLateText = "request not received in time";
constexpr const char* kBusyText = "too many requests waiting, try again later";
constexpr const char* kNoWorkerText = "no worker can be started, try again later";
constexpr const char* kNoMemoryText = "out of memory, try again later";
constexpr const char* kFailedText = "internal server error";

std::string AddrText(const sockaddr_storage& ss, int* port) {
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

// The peer address as one caller: an IPv4-mapped IPv6 peer is its IPv4
// address.
std::string CallerKey(std::string ip) {
  if (ip.rfind("::ffff:", 0) == 0 && ip.find('.') != std::string::npos) ip.erase(0, 7);
  return ip;
}

// Worker lanes of a listener: quick routes, slow ones, and each kind of
// upstream call.
constexpr int kLanes = 4;

int LaneOf(const RouteOptions& o) {
  switch (o.upstream) {
    case Upstream::kTransfer:
      return 2;
    case Upstream::kHeartbeat:
      return 3;
    case Upstream::kNone:
      break;
  }
  return o.slow ? 1 : 0;
}

int Seconds(std::chrono::milliseconds d) {
  return static_cast<int>(std::max<int64_t>(1, (d.count() + 999) / 1000));
}

// How long `bytes` last at `rate` bytes a second (saturating at some 35
// years: no minimum rate).
Clock::duration RateTime(uint64_t bytes, size_t rate) {
  constexpr uint64_t kForever = uint64_t{1} << 40;  // milliseconds
  const uint64_t ms = rate == 0 ? kForever : bytes / rate * 1000 + bytes % rate * 1000 / rate;
  return std::chrono::milliseconds(std::min(ms, kForever));
}

void RunHandler(const Router::Route& route, const httplib::Request& req, httplib::Response& res) {
  std::string what;
  try {
    route.handler(req, res);
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown failure";
  }
  PLAIN_LOG("[http] recovered from a failed handler:", req.method, req.path, what);
  res = httplib::Response();
  res.status = 500;
  res.set_content(kFailedText, "text/plain; charset=utf-8");
}

// The route a request line names (what the head parser would find), for a
// request refused before its head was read whole; nullptr when none.
const Router::Route* RouteOfLine(const Router& router, std::string_view in) {
  const size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return nullptr;
  std::string_view line = in.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  wire::Head h;
  if (wire::ParseRequestLine(line, &h).status) return nullptr;
  return router.Find(h.method == "HEAD" ? "GET" : h.method, h.path);
}

}  // namespace

struct HttpServer::Impl {
  struct Watch {
    enum Kind { kWake, kListener, kConn } kind;
    explicit Watch(Kind k) : kind(k) {}
  };
  struct Conn;
  using Share = admission::Share;
  struct Listener : Watch {
    Listener(int places, size_t budget) : Watch(kListener), ledger(places, budget) {}
    int fd = -1;
    std::string where;
    std::shared_ptr<const Router> router;
    FailureFn on_failure;
    admission::Ledger ledger;  // places, body budget, remote shares
    bool watched = false;
    bool failed = false;
    std::optional<Clock::time_point> resume_at;  // accepting paused (resources, or full)
    Clock::time_point last_log{};
    std::list<Conn*> idle;       // idle and lingering connections, the longest first
    std::list<Conn*> under_way;  // reading a head or a body, the oldest first
    // Workers per lane (quick, slow, and one per kind of upstream call).
    std::unique_ptr<WorkerPool> pools[kLanes];
  };
  enum class St { kIdle, kHead, kBody, kChunked, kHandler, kWriting, kLinger };
  struct Conn : Watch {
    Conn() : Watch(kConn) {}
    int fd = -1;
    Listener* lis = nullptr;
    Share* share = nullptr;  // nullptr for a local caller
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
    size_t counted = 0;      // body bytes held against the budgets
    uint64_t got = 0;        // bytes received on the connection
    uint64_t phase_got = 0;  // `got` when the head or the body began
    Clock::time_point phase_start{}, request_end{};
    Clock::time_point since{};      // the request under way began
    admission::RecentBytes recent;  // its bytes of the last few seconds
    Clock::time_point deadline{};
    bool close_after = false;  // close once `out` is sent
    bool gone = false;         // socket closed while a handler runs
    bool closed = false;
    size_t discarded = 0;
    uint32_t events = 0;
    bool in_idle = false, in_under_way = false;
    Clock::time_point idle_since{};  // joined the idle list
    std::list<Conn*>::iterator idle_it, under_way_it;
    std::list<Conn>::iterator self;
  };
  // A request handed to a worker, and what comes back. Made before the job
  // is posted, so that handing it back allocates nothing: every handler's
  // end reaches the loop.
  struct Done {
    Conn* c = nullptr;
    httplib::Request req;
    std::string bytes;
    bool keep_alive = false;
    bool failed = false;  // the answer could not be built
    char what[160] = "";
  };
  // What workers touch: outlives the loop if need be.
  struct Shared {
    std::mutex mu;  // guards done
    std::list<Done> done;
    int wake_fd = -1;
  };

  explicit Impl(ServerLimits l) : lim(l) {
    shared = std::make_shared<Shared>();
    ep = ::epoll_create1(EPOLL_CLOEXEC);
    shared->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &wake;
    if (ep >= 0 && shared->wake_fd >= 0) ::epoll_ctl(ep, EPOLL_CTL_ADD, shared->wake_fd, &ev);
  }

  ~Impl() {
    // Running handlers finish first; their answers are dropped.
    for (auto& l : listeners)
      for (auto& p : l->pools) p.reset();
    for (auto& c : conns)
      if (c.fd >= 0) ::close(c.fd);
    for (auto& l : listeners)
      if (l->fd >= 0) ::close(l->fd);
    if (ep >= 0) ::close(ep);
    if (shared->wake_fd >= 0) ::close(shared->wake_fd);
  }

  ServerLimits lim;
  int ep = -1;
  Watch wake{Watch::kWake};
  std::shared_ptr<Shared> shared;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::list<Conn> conns;
  std::list<Conn> graveyard;                     // closed in this round, freed after it
  std::vector<admission::Candidate> candidates;  // DropSlowest's, kept for their room
  std::vector<Conn*> picks;
  Clock::time_point next_sweep = Clock::time_point::max();
  Clock::time_point now = Clock::now();
  basekit::common::ReportLimit failure_log{kFailureLogEvery};
  std::atomic<bool> stopping{false};
  std::atomic<bool> running{false};
  std::atomic<int> open_total{0};
  std::thread thread;

  // -- listeners --

  Result<int> Listen(const std::string& host, int port, std::shared_ptr<const Router> router,
                     FailureFn fail) {
    const std::string where = host + ":" + std::to_string(port);
    if (port < 0 || port > 65535) return Status::Error("listen tcp " + where + ": invalid port");
    if (running) return Status::Error("listen tcp " + where + ": the server is already serving");
    if (ep < 0 || shared->wake_fd < 0) return Status::Error("listen tcp " + where + ": no event loop");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string ps = std::to_string(port);
    int g = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), ps.c_str(), &hints, &res);
    if (g != 0 || !res)
      return Status::Error("listen tcp " + where + ": lookup " + host + ": " + ::gai_strerror(g));
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold(res, ::freeaddrinfo);
    int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Status::Error("listen tcp " + where + ": socket: " + ErrnoText(errno));
    // Rebinding after a restart is allowed; a second listener on an address
    // in use is not (no SO_REUSEPORT).
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
      int e = errno;
      ::close(fd);
      return Status::Error("listen tcp " + where + ": bind: " + ErrnoText(e));
    }
    if (::listen(fd, kBacklog) != 0) {
      int e = errno;
      ::close(fd);
      return Status::Error("listen tcp " + where + ": listen: " + ErrnoText(e));
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int bound = port;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) AddrText(ss, &bound);
    auto l = std::make_unique<Listener>(lim.max_connections, lim.body_budget);
    l->fd = fd;
    l->where = where;
    l->router = std::move(router);
    l->on_failure = std::move(fail);
    // Each listener's own workers, and of each lane: one listener's slow
    // work never waits behind another's, nor one kind of upstream call
    // behind a stalled node of another kind. Threads start on demand and
    // end when idle, so a lane never used holds none.
    static constexpr const char* kNames[kLanes] = {"http-quick", "http-slow", "http-transfer",
                                                   "http-heartbeat"};
    for (int i = 0; i < kLanes; ++i)
      l->pools[i] = std::make_unique<WorkerPool>(kNames[i], i == 0 ? lim.quick_workers : lim.slow_workers,
                                                 lim.max_waiting, lim.worker_idle);
    WatchListener(l.get(), true);
    listeners.push_back(std::move(l));
    return bound;
  }

  void WatchListener(Listener* l, bool on) {
    if (l->failed || l->watched == on) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = static_cast<Watch*>(l);
    ::epoll_ctl(ep, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, l->fd, &ev);
    l->watched = on;
  }

  void ListenerFailed(Listener* l, const std::string& err) {
    WatchListener(l, false);
    l->failed = true;
    ::close(l->fd);
    l->fd = -1;
    if (l->on_failure) l->on_failure(err);
  }

  void OnAccept(Listener* l) {
    for (int i = 0; i < kAcceptsPerEvent && !l->failed; ++i) {
      if (l->ledger.ForConnection(nullptr) == admission::Room::kListenerFull && !RoomCanBeMade(l)) {
        WatchListener(l, false);  // the rest wait in the backlog
        return;
      }
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(l->fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        int e = errno;
        switch (e) {
          case EAGAIN:
#if EWOULDBLOCK != EAGAIN
          case EWOULDBLOCK:
#endif
            return;
          case EMFILE:
          case ENFILE:
          case ENOBUFS:
          case ENOMEM:
            // Out of descriptors or memory: try again a little later
            // instead of spinning on a listener that stays readable.
            WatchListener(l, false);
            l->resume_at = now + kAcceptBackoff;
            if (now - l->last_log >= kAcceptLogEvery || l->last_log == Clock::time_point{}) {
              l->last_log = now;
              PLAIN_LOG("[http] accept on", l->where, "failed:", ErrnoText(e), "- accepting again in 1 s");
            }
            return;
          case EBADF:
          case EINVAL:
          case ENOTSOCK:
          case EFAULT:
          case EOPNOTSUPP:
            ListenerFailed(l, "accept tcp " + l->where + ": " + ErrnoText(e));
            return;
          default:
            continue;  // that connection only (aborted, network errors)
        }
      }
      Conn* c = nullptr;
      try {
        c = Admit(l, fd, ss);
      } catch (const std::exception& e) {
        LogFailure("accepting a connection", e.what());
        continue;
      }
      if (c) Guard(c, [&] { OnReadable(c); });  // the request is often in already
    }
  }

  // A connection just accepted: counted and watched, or closed at once when
  // its peer address holds its share of the listener already and none of
  // its own connections can make room (nullptr). The descriptor is closed on
  // every way out but the first.
  Conn* Admit(Listener* l, int fd, const sockaddr_storage& ss) {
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
      conns.emplace_back();
    } catch (...) {
      l->ledger.Forget(share);
      ::close(fd);
      throw;
    }
    Conn* c = &conns.back();
    c->self = std::prev(conns.end());
    c->fd = fd;
    c->lis = l;
    l->ledger.Enter(share);
    ++open_total;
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
      if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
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
  bool MakeRoom(Listener* l, const Share* newcomer) {
    if (EvictIdle(l, nullptr)) return true;
    return DropSlowest(l, nullptr, nullptr, false, admission::MinCallerPlaces(newcomer));
  }

  // Drops the request under way (on the listener, or of one remote address)
  // that received the fewest bytes lately, among those under way long
  // enough to judge, and not `except`; with need_body, only one that holds
  // body bytes. False when there is none.
  bool DropSlowest(Listener* l, Share* scope, const Conn* except, bool need_body, int min_caller_places = 0) {
    candidates.clear();
    picks.clear();
    for (Conn* c : l->under_way) {
      if (c == except || (scope && c->share != scope)) continue;
      const int places = c->share ? c->share->conns : l->ledger.LocalOpen();
      candidates.push_back({c->since, c->recent.Sum(now), c->counted, places});
      picks.push_back(c);
    }
    const int v = admission::PickVictim(candidates, now, need_body, min_caller_places);
    if (v < 0) return false;
    Conn* victim = picks[static_cast<size_t>(v)];
    Guard(victim, [&] { Late(victim); });
    if (!victim->closed && !victim->gone) Close(victim);
    return true;
  }

  // Whether an idle connection or a request under way could be dropped to
  // make room.
  bool RoomCanBeMade(const Listener* l) const {
    return (!l->idle.empty() && now - l->idle.front()->idle_since >= admission::kYoung) ||
           (!l->under_way.empty() && now - l->under_way.front()->since >= admission::kYoung);
  }

  // Closes the connection (of scope, when given) idle the longest to make
  // room for a new one. One idle for less than kYoung is kept: a connection
  // just accepted is idle until its request arrives, and the next newcomer
  // must not close it before it could send it.
  bool EvictIdle(Listener* l, const Share* scope) {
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
        Guard(c, [&] { OnReadable(c); });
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

  // -- failures --

  void LogFailure(const char* doing, const char* what) {
    try {
      uint64_t more = 0;
      if (!failure_log.Pass(now, &more)) return;
      if (more)
        PLAIN_LOG("[http]", doing, "failed:", what, "(and", more, "more failures since the last report)");
      else
        PLAIN_LOG("[http]", doing, "failed:", what);
    } catch (...) {
    }
  }

  // Runs f for connection c; what it throws ends that connection only,
  // answered 503 (out of memory) or 500 where an answer can still go out.
  template <class F>
  void Guard(Conn* c, F&& f) {
    try {
      f();
    } catch (const std::bad_alloc& e) {
      Failed(c, e.what(), true);
    } catch (const std::exception& e) {
      Failed(c, e.what(), false);
    } catch (...) {
      Failed(c, "unknown failure", false);
    }
  }

  void Failed(Conn* c, const char* what, bool no_memory) {
    LogFailure("serving a connection", what);
    if (c->closed || c->gone) return;
    if (c->st == St::kHandler || !c->out.empty()) {
      // Its handler runs, or an answer is half sent: no answer can follow.
      Close(c);
      return;
    }
    try {
      Refuse(c, no_memory ? 503 : 500, no_memory ? kNoMemoryText : kFailedText);
    } catch (...) {
      Close(c);
    }
  }

  // -- connections --

  void SetDeadline(Conn* c, Clock::time_point at) {
    c->deadline = at;
    if (at < next_sweep) next_sweep = at;
  }

  void EnterIdle(Conn* c, Clock::time_point since) {
    c->st = St::kIdle;
    SetDeadline(c, now + lim.idle_time);
    // An idle connection keeps no buffer a large request left behind.
    c->head = wire::Head{};
    if (c->in.empty() && c->in.capacity() > kIdleKeep) std::string().swap(c->in);
    JoinIdle(c, since);
  }
  void EnterIdle(Conn* c) { EnterIdle(c, IdleSinceHandshake(c)); }

  // The idle list is kept oldest first.
  void JoinIdle(Conn* c, Clock::time_point since) {
    if (c->in_idle) return;
    auto& idle = c->lis->idle;
    auto pos = idle.end();
    while (pos != idle.begin() && (*std::prev(pos))->idle_since > since) --pos;
    c->idle_it = idle.insert(pos, c);
    c->in_idle = true;
    c->idle_since = since;
  }
  void JoinIdle(Conn* c) { JoinIdle(c, now); }

  // A connection accepted idle has been idle since its handshake, which may
  // be well before it left the backlog: it is dated so, so that one that had
  // time to send its request and did not is no longer kept as young (a
  // backlog of idle connections then drains at once instead of a listener
  // full per second).
  Clock::time_point IdleSinceHandshake(const Conn* c) const {
    tcp_info ti{};
    socklen_t n = sizeof ti;
    if (::getsockopt(c->fd, IPPROTO_TCP, TCP_INFO, &ti, &n) != 0 ||
        n < offsetof(tcp_info, tcpi_last_data_recv) + sizeof ti.tcpi_last_data_recv)
      return now;
    return now - std::min<Clock::duration>(std::chrono::milliseconds(ti.tcpi_last_data_recv), lim.idle_time);
  }

  void LeaveIdle(Conn* c) {
    if (c->in_idle) {
      c->lis->idle.erase(c->idle_it);
      c->in_idle = false;
    }
  }

  // The request is no longer under way: it runs, is answered, or is gone.
  void LeaveUnderWay(Conn* c) {
    if (c->in_under_way) {
      c->lis->under_way.erase(c->under_way_it);
      c->in_under_way = false;
    }
  }

  // A request begins: the bytes already in belong to its head.
  void StartHead(Conn* c) {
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
    c->request_end = now + lim.request_time;
    SetDeadline(c, std::min(c->request_end, now + lim.head_time));
  }

  void StartBody(Conn* c, St st) {
    c->st = st;
    c->phase_start = now;
    c->phase_got = c->got - c->in.size();
    SetDeadline(c, std::min(c->request_end, now + lim.body_time));
  }

  // Whether the head or body under way still comes in time; *again: when to
  // look next.
  bool InTime(const Conn* c, Clock::time_point* again) const {
    const bool head = c->st == St::kHead;
    auto until = c->request_end;
    if (head) until = std::min(until, c->phase_start + lim.head_time_max);
    if (now >= until) return false;
    // Past its first stretch, the part must have come at the minimum rate.
    const auto paid =
        c->phase_start + std::max<Clock::duration>(head ? lim.head_time : lim.body_time,
                                                   RateTime(c->got - c->phase_got, lim.min_rate));
    if (now >= paid) return false;
    *again = std::min(until, paid);
    return true;
  }

  void UpdateInterest(Conn* c) {
    if (c->closed || c->gone) return;
    uint32_t want = 0;
    switch (c->st) {
      case St::kIdle:
      case St::kHead:
      case St::kBody:
      case St::kChunked:
      case St::kLinger:
        want = EPOLLIN;
        break;
      case St::kHandler:
      case St::kWriting:
        break;
    }
    if (c->out_off < c->out.size()) want |= EPOLLOUT;
    if (want == c->events) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.ptr = static_cast<Watch*>(c);
    ::epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
    c->events = want;
  }

  void Uncount(Conn* c) {
    c->lis->ledger.Release(c->share, c->counted);
    c->counted = 0;
  }

  // Charges n more body bytes to the listener and the caller's share,
  // making room for them when the listener's budget is full (an address at
  // its share makes room from its own bodies only); false when none can be
  // made.
  bool Count(Conn* c, size_t n) {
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

  // Room in the body for `more` bytes, up to `limit` in all, charged as it
  // is made; false when none can be had. The body grows as its bytes
  // arrive, doubling: what a head declares is checked against the bound,
  // never reserved.
  bool Grow(Conn* c, size_t more, size_t limit) {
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

  void Close(Conn* c) {
    if (c->closed) return;
    if (!c->gone) {
      ::epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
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
    --open_total;
    c->share = nullptr;
    c->closed = true;
    graveyard.splice(graveyard.end(), conns, c->self);
  }

  void OnConn(Conn* c, uint32_t ev) {
    if (c->closed || c->gone) return;
    if (c->st == St::kHandler) {
      if (ev & (EPOLLHUP | EPOLLERR)) {
        Close(c);
        return;
      }
      // What was queued before the handler started (a "100 Continue" the
      // socket did not take at once) goes out now; once it is sent, nothing
      // is watched until the answer comes.
      if (ev & EPOLLOUT) Flush(c);
      return;
    }
    if (ev & EPOLLERR) {
      Close(c);
      return;
    }
    if (ev & EPOLLOUT) {
      Flush(c);
      if (c->closed) return;
      if (c->st == St::kIdle) Advance(c);
    }
    if (ev & (EPOLLIN | EPOLLHUP)) OnReadable(c);
  }

  bool WantsInput(const Conn* c) const {
    return c->st == St::kIdle || c->st == St::kHead || c->st == St::kBody || c->st == St::kChunked ||
           c->st == St::kLinger;
  }

  void OnReadable(Conn* c) {
    char buf[kReadChunk];
    for (int i = 0; i < kReadsPerEvent; ++i) {
      if (c->closed || c->gone || !WantsInput(c)) return;
      ssize_t r = ::recv(c->fd, buf, sizeof buf, 0);
      if (r > 0) {
        c->got += static_cast<uint64_t>(r);
        if (c->st == St::kLinger) {
          c->discarded += static_cast<size_t>(r);
          if (c->discarded > kLingerDiscardMax) {
            Close(c);
            return;
          }
          continue;
        }
        if (c->in_under_way) c->recent.Add(static_cast<uint64_t>(r), now);
        c->in.append(buf, static_cast<size_t>(r));
        Advance(c);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // The peer finished sending (or the connection broke): a request cut
      // short is given up, and nothing more can come.
      Close(c);
      return;
    }
  }

  // Moves the connection's state on with what `in` holds; pipelined
  // requests are taken one after another.
  void Advance(Conn* c) {
    while (!c->closed && !c->gone) {
      switch (c->st) {
        case St::kIdle: {
          size_t k = 0;  // blank lines before a request are allowed
          while (k < c->in.size() && (c->in[k] == '\r' || c->in[k] == '\n')) ++k;
          if (k) c->in.erase(0, k);
          if (c->in.empty()) return;
          StartHead(c);
          break;
        }
        case St::kHead: {
          size_t end = wire::HeadEnd(c->in, c->scanned);
          if (end == wire::kNoHead) {
            if (c->in.size() > lim.max_head) {
              HeadTooLarge(c);
              return;
            }
            c->scanned = c->in.size();
            return;
          }
          if (end > lim.max_head) {
            HeadTooLarge(c);
            return;
          }
          c->head = wire::Head{};
          wire::Refusal bad = wire::ParseHead(std::string_view(c->in).substr(0, end), &c->head);
          if (bad.status) {
            c->route = RouteOfLine(*c->lis->router, c->in);
            c->in.erase(0, end);
            Refuse(c, bad.status, bad.text);
            return;
          }
          c->in.erase(0, end);
          c->head_only = c->head.method == "HEAD";
          c->route = c->lis->router->Find(c->head_only ? "GET" : c->head.method, c->head.path);
          c->body.clear();
          if (c->head.chunked) {
            // No length to go by: the body is counted as it arrives.
            c->chunked.emplace(lim.max_body);
            StartBody(c, St::kChunked);
          } else if (c->head.has_length && c->head.length > 0) {
            // A promise only: checked against the bounds, charged as its
            // bytes come.
            if (c->head.length > lim.max_body) {
              Refuse(c, 413, TooLargeText());
              return;
            }
            if (!c->lis->ledger.CanEverHold(c->share, static_cast<size_t>(c->head.length))) {
              Refuse(c, 503, kBudgetText);
              return;
            }
            c->body_left = c->head.length;
            StartBody(c, St::kBody);
          } else {
            // No length and not chunked: an empty body, whatever the method.
            Dispatch(c);
            break;
          }
          if (c->head.expect_continue && !MayContinue(c)) return;
          break;
        }
        case St::kBody: {
          if (c->in.empty()) return;
          size_t take = static_cast<size_t>(std::min<uint64_t>(c->in.size(), c->body_left));
          if (!Grow(c, take, static_cast<size_t>(c->head.length))) {
            Refuse(c, 503, kBudgetText);
            return;
          }
          c->body.append(c->in, 0, take);
          c->in.erase(0, take);
          c->body_left -= take;
          if (c->body_left > 0) return;
          Dispatch(c);
          break;
        }
        case St::kChunked: {
          if (c->in.empty()) return;
          if (!Grow(c, std::min(c->in.size(), lim.max_body - c->body.size()), lim.max_body)) {
            Refuse(c, 503, kBudgetText);
            return;
          }
          size_t used = 0;
          auto step = c->chunked->Feed(c->in, &used, &c->body);
          c->in.erase(0, used);
          if (step == wire::ChunkedReader::Step::kNeedMore) return;
          if (step == wire::ChunkedReader::Step::kBad) {
            Refuse(c, 400, "malformed chunked body");
            return;
          }
          if (step == wire::ChunkedReader::Step::kTooLarge) {
            Refuse(c, 413, TooLargeText());
            return;
          }
          Dispatch(c);
          break;
        }
        case St::kHandler:
        case St::kWriting:
        case St::kLinger:
          return;
      }
    }
  }

  // "Expect: 100-continue": the client is asked for its body only once the
  // request can be served; otherwise it hears the final answer instead, and
  // the connection closes, as the body it may still send is not read.
  bool MayContinue(Conn* c) {
    const int ka = Seconds(lim.idle_time);
    if (!c->route) {
      Reply(c, wire::TextAnswer(404, "404 page not found", false, c->head_only, ka), false);
      return false;
    }
    if (c->route->opts.local_only && !c->lis->router->LocalCaller(reinterpret_cast<const sockaddr*>(&c->peer),
                                                                  c->head.headers, c->head.target)) {
      Reply(c, wire::TextAnswer(403, kLocalOnlyText, false, c->head_only, ka), false);
      return false;
    }
    Send(c, kContinue);
    return true;
  }

  std::string TooLargeText() const {
    return "http: request body too large (limit " + std::to_string(lim.max_body) + " bytes)";
  }

  void HeadTooLarge(Conn* c) {
    c->route = RouteOfLine(*c->lis->router, c->in);
    Refuse(c, 431, "request head too large");
  }

  // Tells the route (when known) that the server refused its request.
  void Tell(const Conn* c, int status, std::string_view why) {
    if (!c->route || !c->route->opts.on_refused) return;
    try {
      c->route->opts.on_refused(status, std::string(why));
    } catch (...) {
    }
  }

  // A refusal by the server itself; the connection closes after it, as the
  // rest of the request cannot be told from a next one.
  void Refuse(Conn* c, int status, std::string_view text) {
    Tell(c, status, text);
    Reply(c, wire::TextAnswer(status, text, false, false, Seconds(lim.idle_time)), false);
  }

  // A head or body that did not come in time: told so, and closed at once.
  void Late(Conn* c) {
    if (c->st == St::kHead && !c->route) c->route = RouteOfLine(*c->lis->router, c->in);
    Tell(c, 408, kLateText);
    std::string a = wire::TextAnswer(408, kLateText, false, false, 0);
    ssize_t w = ::send(c->fd, a.data(), a.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)w;
    Close(c);
  }

  void Dispatch(Conn* c) {
    LeaveUnderWay(c);
    c->chunked.reset();
    const bool keep = c->head.keep_alive && !stopping;
    const int ka = Seconds(lim.idle_time);
    const Router::Route* r = c->route;
    if (!r) {
      Reply(c, wire::TextAnswer(404, "404 page not found", keep, c->head_only, ka), keep);
      return;
    }
    if (r->opts.local_only && !c->lis->router->LocalCaller(reinterpret_cast<const sockaddr*>(&c->peer),
                                                           c->head.headers, c->head.target)) {
      Reply(c, wire::TextAnswer(403, kLocalOnlyText, keep, c->head_only, ka), keep);
      return;
    }
    auto slot = std::make_shared<std::list<Done>>(1);
    Done& d = slot->front();
    d.c = c;
    d.keep_alive = keep;
    httplib::Request& req = d.req;
    req.method = c->head.method;
    req.path = std::move(c->head.path);
    req.target = std::move(c->head.target);
    req.version = std::move(c->head.version);
    req.headers = std::move(c->head.headers);
    wire::ParseQuery(c->head.query, &req.params);
    req.body = std::move(c->body);
    c->body = std::string();
    req.remote_addr = c->peer_ip;
    req.remote_port = c->peer_port;
    req.local_addr = c->local_ip;
    req.local_port = c->local_port;

    auto sh = shared;
    auto router = c->lis->router;  // keeps the route alive
    const bool head_only = c->head_only;
    std::function<void()> job = [sh, router, r, slot, head_only, ka] {
      Done& d = slot->front();
      try {
        httplib::Response res;
        RunHandler(*r, d.req, res);
        std::string().swap(d.req.body);
        d.bytes = wire::Answer(res, d.keep_alive, head_only, ka);
      } catch (const std::exception& e) {
        d.failed = true;
        std::snprintf(d.what, sizeof d.what, "%s", e.what());
      } catch (...) {
        d.failed = true;
        std::snprintf(d.what, sizeof d.what, "%s", "unknown failure");
      }
      std::string().swap(d.req.body);
      {
        std::lock_guard lk(sh->mu);
        sh->done.splice(sh->done.end(), *slot);
      }
      uint64_t one = 1;
      ssize_t w = ::write(sh->wake_fd, &one, sizeof one);
      (void)w;
    };
    switch (c->lis->pools[LaneOf(r->opts)]->Post(std::move(job))) {
      case WorkerPool::Posted::kQueued:
        c->st = St::kHandler;
        UpdateInterest(c);
        return;
      case WorkerPool::Posted::kFull:
        Refuse(c, 503, kBusyText);
        return;
      case WorkerPool::Posted::kNoWorker:
        Refuse(c, 503, kNoWorkerText);
        return;
    }
  }

  // Queues bytes and sends what the socket takes now.
  void Send(Conn* c, std::string_view bytes) {
    if (c->out_off == c->out.size()) {
      c->out.clear();
      c->out_off = 0;
    }
    c->out.append(bytes);
    Flush(c);
  }

  // An answer: the connection is written, then kept or closed.
  void Reply(Conn* c, std::string bytes, bool keep_alive) {
    LeaveUnderWay(c);
    Uncount(c);
    std::string().swap(c->body);
    c->chunked.reset();
    c->st = St::kWriting;
    c->close_after = !keep_alive;
    SetDeadline(c, now + lim.write_time);
    if (c->out_off == c->out.size()) {
      c->out = std::move(bytes);
      c->out_off = 0;
    } else {
      c->out.append(bytes);
    }
    Flush(c);
  }

  void Flush(Conn* c) {
    while (c->out_off < c->out.size()) {
      ssize_t w = ::send(c->fd, c->out.data() + c->out_off, c->out.size() - c->out_off, MSG_NOSIGNAL);
      if (w > 0) {
        c->out_off += static_cast<size_t>(w);
        if (c->st == St::kWriting) SetDeadline(c, now + lim.write_time);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        UpdateInterest(c);
        return;
      }
      Close(c);
      return;
    }
    std::string().swap(c->out);
    c->out_off = 0;
    if (c->st == St::kWriting) {
      if (c->close_after) {
        // Sending done; read (and drop) what the client still sends for a
        // moment, so that closing does not reset the answer away. A full
        // listener may close it sooner, as it would an idle one.
        ::shutdown(c->fd, SHUT_WR);
        c->in.clear();
        c->st = St::kLinger;
        c->discarded = 0;
        SetDeadline(c, now + lim.linger_time);
        JoinIdle(c);
      } else {
        EnterIdle(c);
      }
    }
    UpdateInterest(c);
  }

  void OnWake() {
    uint64_t n;
    while (::read(shared->wake_fd, &n, sizeof n) > 0) {
    }
    std::list<Done> done;
    {
      std::lock_guard lk(shared->mu);
      done.splice(done.end(), shared->done);
    }
    for (auto& d : done) {
      Conn* c = d.c;
      c->st = St::kWriting;  // no handler any more
      if (c->gone) {
        Close(c);
        continue;
      }
      Guard(c, [&] {
        if (d.failed) {
          LogFailure("building an answer", d.what);
          Reply(c, wire::TextAnswer(500, kFailedText, false, false, 0), false);
        } else {
          Reply(c, std::move(d.bytes), d.keep_alive);
        }
        if (!c->closed && c->st == St::kIdle) Advance(c);
      });
    }
  }

  // Connections past their time: a request that did not come in time is
  // told so; idle, stalled and lingering ones are closed.
  void Sweep() {
    next_sweep = Clock::time_point::max();
    for (auto it = conns.begin(); it != conns.end();) {
      Conn* c = &*it;
      ++it;
      if (c->gone || c->st == St::kHandler) continue;
      if (c->deadline > now) {
        next_sweep = std::min(next_sweep, c->deadline);
        continue;
      }
      Guard(c, [&] {
        if (c->st == St::kHead || c->st == St::kBody || c->st == St::kChunked) {
          Clock::time_point again;
          if (InTime(c, &again)) {
            SetDeadline(c, again);
            return;
          }
          Late(c);
          return;
        }
        Close(c);
      });
    }
  }

  int Timeout() const {
    auto t = next_sweep;
    for (const auto& l : listeners)
      if (l->resume_at && *l->resume_at < t) t = *l->resume_at;
    if (t == Clock::time_point::max()) return -1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count() + 1;
    return static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
  }

  void ResumeListeners() {
    for (auto& l : listeners) {
      if (l->failed || l->watched) continue;
      if (l->resume_at) {
        if (now < *l->resume_at) continue;
        l->resume_at.reset();
      }
      if (l->ledger.ForConnection(nullptr) == admission::Room::kFits || RoomCanBeMade(l.get())) {
        WatchListener(l.get(), true);
      } else if (!l->under_way.empty() || !l->idle.empty()) {
        // The oldest idle connection or request under way may be dropped
        // once it is old enough.
        auto at = Clock::time_point::max();
        if (!l->idle.empty()) at = l->idle.front()->idle_since + admission::kYoung;
        if (!l->under_way.empty()) at = std::min(at, l->under_way.front()->since + admission::kYoung);
        l->resume_at = at;
      }
    }
  }

  void Run() {
    running = true;
    basekit::common::NameThisThread("http-loop");
    epoll_event evs[256];
    std::string fatal;
    try {
      while (!stopping) {
        int n = ::epoll_wait(ep, evs, 256, Timeout());
        now = Clock::now();
        if (n < 0) {
          if (errno == EINTR) continue;
          fatal = "event loop failed: " + ErrnoText(errno);
          break;
        }
        for (int i = 0; i < n; ++i) {
          auto* w = static_cast<Watch*>(evs[i].data.ptr);
          switch (w->kind) {
            case Watch::kWake:
              OnWake();
              break;
            case Watch::kListener:
              try {
                OnAccept(static_cast<Listener*>(w));
              } catch (const std::exception& e) {
                LogFailure("accepting connections", e.what());
              }
              break;
            case Watch::kConn: {
              auto* c = static_cast<Conn*>(w);
              Guard(c, [&] { OnConn(c, evs[i].events); });
              break;
            }
          }
        }
        if (now >= next_sweep) Sweep();
        ResumeListeners();
        graveyard.clear();
      }
    } catch (const std::exception& e) {
      fatal = std::string("event loop failed: ") + e.what();
    } catch (...) {
      fatal = "event loop failed: unknown failure";
    }
    if (!fatal.empty()) {
      // Nothing is served any more: every listener says so (the API's own
      // end the process, so that a supervisor starts it again).
      LogFailure("serving", fatal.c_str());
      for (auto& l : listeners) {
        if (l->failed) continue;
        try {
          ListenerFailed(l.get(), "serve tcp " + l->where + ": " + fatal);
        } catch (...) {
        }
      }
    }
    running = false;
  }
};

HttpServer::HttpServer(ServerLimits limits) : impl_(std::make_unique<Impl>(limits)) {}

HttpServer::~HttpServer() {
  Stop();
  impl_.reset();
}

Result<int> HttpServer::Listen(const std::string& host, int port, std::shared_ptr<const Router> router,
                               FailureFn on_failure) {
  return impl_->Listen(host, port, std::move(router), std::move(on_failure));
}

void HttpServer::Run() { impl_->Run(); }

void HttpServer::Start() {
  impl_->running = true;  // no more listeners from here on
  impl_->thread = std::thread([this] { impl_->Run(); });
}

void HttpServer::Stop() {
  impl_->stopping = true;
  uint64_t one = 1;
  ssize_t w = ::write(impl_->shared->wake_fd, &one, sizeof one);
  (void)w;
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) impl_->thread.join();
}

int HttpServer::Connections() const { return impl_->open_total.load(); }

int HttpServer::Workers() const {
  int n = 0;
  for (const auto& l : impl_->listeners)
    for (const auto& p : l->pools) n += p->Threads();
  return n;
}

}  // namespace agent::http
