/*
 * Runs the HTTP side of the agent: a route table keyed by method and path, and a single-threaded
 * epoll loop that accepts, reads, times and closes connections for one or more listeners. Impl
 * wires Room's hooks to RequestIo and the Dispatcher, so that room decisions, request reading and
 * handler dispatch all go through the same guarded entry points. Listeners must be added with
 * Listen before Start or Run, since both set `running` and Listen refuses after that. Each loop
 * round waits until the earliest pending time, handles events, sweeps late connections, tells late
 * handlers, serves requests waiting for bytes, publishes totals, re-watches paused listeners and
 * only then empties the graveyard. Stop sets `stopping` and writes the eventfd so that a blocked
 * epoll_wait returns.
 */
#include "agent/http/server.h"

#include <netdb.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/http/conn.h"
#include "agent/http/dispatch.h"
#include "agent/http/local_callers.h"
#include "agent/http/request_io.h"
#include "agent/http/room.h"
#include "agent/http/worker_pool.h"
#include "basekit/common/stdlog.h"
#include "basekit/common/task.h"
#include "basekit/log/log.h"

namespace agent::http {

using basekit::common::ErrnoText;
using basekit::common::Result;
using basekit::common::Status;

// ---- Router ----------------------------------------------------------------

void Router::Add(const std::string& method, const std::string& path, Handler h, RouteOptions o) {
  // The key is "METHOD path", the same form Find builds; adding the same method and path again
  // replaces the earlier route and its options.
  routes_[method + " " + path] = Route{std::move(h), std::move(o)};
}

void Router::Get(const std::string& path, Handler h, RouteOptions o) {
  Add("GET", path, std::move(h), std::move(o));
}

void Router::Post(const std::string& path, Handler h, RouteOptions o) {
  Add("POST", path, std::move(h), std::move(o));
}

void Router::SetOwnAddress(std::function<std::string()> own_ip) { own_ip_ = std::move(own_ip); }

// Builds the key with one reservation and a single lookup; nullptr means no route for that method
// and path, so a path registered only for GET is not found for POST.
const Router::Route* Router::Find(std::string_view method, std::string_view path) const {
  std::string key;
  key.reserve(method.size() + 1 + path.size());
  key.append(method).append(" ").append(path);
  auto it = routes_.find(key);
  return it == routes_.end() ? nullptr : &it->second;
}

// Without SetOwnAddress, an empty string is passed as the host's own address.
bool Router::LocalCaller(const sockaddr* peer, const httplib::Headers& headers,
                         std::string_view target) const {
  return IsLocalRequest(peer, own_ip_ ? own_ip_() : std::string(), headers, target);
}

// ---- HttpServer ------------------------------------------------------------

namespace {

using detail::Clock;
using detail::Conn;
using detail::Listener;
using detail::St;
using detail::Watch;

// Connections beyond what the loop accepts wait here while a full listener is unwatched (see
// OnAccept).
constexpr int kBacklog = 4096;  // the kernel caps it at net.core.somaxconn
// Requests waiting for bytes are looked at again this often, as the
// paces of those holding them change.
constexpr std::chrono::milliseconds kRecheckWaiters{100};
// The listener is level-triggered (no EPOLLET), so connections left after 64 accepts raise another
// event next round; this keeps one busy listener from starving the others.
constexpr int kAcceptsPerEvent = 64;
// Pause after running out of descriptors or memory; the failure is logged at most once per
// kAcceptLogEvery for each listener.
constexpr std::chrono::seconds kAcceptBackoff{1};
constexpr std::chrono::seconds kAcceptLogEvery{60};

// How long `bytes` last at `rate` bytes a second (saturating at some 35
// years: no minimum rate).
Clock::duration RateTime(uint64_t bytes, size_t rate) {
  constexpr uint64_t kForever = uint64_t{1} << 40;  // milliseconds
  // Divides before multiplying so that bytes * 1000 cannot overflow: 2500 bytes at 1000 B/s gives
  // 2 * 1000 + 500 * 1000 / 1000 = 2500 ms. A rate of 0 gives kForever, 2^40 ms.
  const uint64_t ms = rate == 0 ? kForever : bytes / rate * 1000 + bytes % rate * 1000 / rate;
  return std::chrono::milliseconds(std::min(ms, kForever));
}

}  // namespace

struct HttpServer::Impl {
  // core, room and io are built in their declaration order below, which this list depends on: room
  // takes core and io takes both.
  explicit Impl(ServerLimits l) : core(l), room(core), io(core, room) {
    shared = std::make_shared<detail::Shared>();
    dispatcher = std::make_unique<detail::Dispatcher>(core, room, io, shared);
    // Each hook enters its connection through io.Guard, as the loop's own event handling does.
    room.drop_late = [this](Conn* c) { io.Guard(c, [&] { io.Late(c); }); };
    room.read_now = [this](Conn* c) { io.Guard(c, [&] { io.OnReadable(c); }); };
    room.resume = [this](Conn* c) {
      io.Guard(c, [&] {
        // A request that waited for handler bytes goes to its handler unless body bytes are still
        // to be read; otherwise reading is switched back on and the request advanced.
        if (c->wait_handler && !(c->st == St::kBody && c->body_left > 0)) {
          dispatcher->Dispatch(c);
        } else {
          io.UpdateInterest(c);  // reading again
          io.Advance(c);
        }
      });
    };
    room.refuse_room = [this](Conn* c) { io.Guard(c, [&] { io.Refuse(c, 503, detail::kBudgetText); }); };
    io.dispatch = [this](Conn* c) { dispatcher->Dispatch(c); };
    // Failures of epoll_create1 or eventfd are not reported here; Listen refuses with "no event
    // loop" when either is missing.
    core.ep = ::epoll_create1(EPOLL_CLOEXEC);
    shared->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The address of `wake` marks the eventfd's events, which Run tells apart by Watch::kind.
    ev.data.ptr = &wake;
    if (core.ep >= 0 && shared->wake_fd >= 0) ::epoll_ctl(core.ep, EPOLL_CTL_ADD, shared->wake_fd, &ev);
  }

  // Pools are reset before any descriptor is closed, so no handler still runs when connections,
  // listeners, epoll and the eventfd go.
  ~Impl() {
    // Running handlers finish first; their answers are dropped.
    for (auto& l : listeners)
      for (auto& p : l->pools) p.reset();
    for (auto& c : core.conns)
      if (c.fd >= 0) ::close(c.fd);
    for (auto& l : listeners)
      if (l->fd >= 0) ::close(l->fd);
    if (core.ep >= 0) ::close(core.ep);
    if (shared->wake_fd >= 0) ::close(shared->wake_fd);
  }

  detail::Core core;
  detail::Room room;
  detail::RequestIo io;
  std::unique_ptr<detail::Dispatcher> dispatcher;
  Clock::time_point next_late = Clock::time_point::max();  // see Timeout
  Watch wake{Watch::kWake};
  std::shared_ptr<detail::Shared> shared;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::atomic<bool> running{false};
  std::thread thread;

  // -- listeners --

  Result<int> Listen(const std::string& host, int port, std::shared_ptr<const Router> router,
                     FailureFn fail) {
    const std::string where = host + ":" + std::to_string(port);
    // Port 0 is accepted; the port actually bound is what Listen returns.
    if (port < 0 || port > 65535) return Status::Error("listen tcp " + where + ": invalid port");
    if (running) return Status::Error("listen tcp " + where + ": the server is already serving");
    if (core.ep < 0 || shared->wake_fd < 0) return Status::Error("listen tcp " + where + ": no event loop");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // An empty host passes nullptr, which with AI_PASSIVE binds the wildcard address; only the
    // first result of the lookup is tried.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string ps = std::to_string(port);
    int g = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), ps.c_str(), &hints, &res);
    if (g != 0 || !res)
      return Status::Error("listen tcp " + where + ": lookup " + host + ": " + ::gai_strerror(g));
    // From here `res` is freed on every return, including the error paths.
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
    // Starts as the requested port; when getsockname succeeds its address goes to AddrText with
    // &bound, so a request for port 0 can return the port the kernel picked.
    int bound = port;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) detail::AddrText(ss, &bound);
    auto l = std::make_unique<Listener>(core.lim.max_connections, core.lim.body_budget);
    l->fd = fd;
    l->where = where;
    l->router = std::move(router);
    l->on_failure = std::move(fail);
    // Each listener's own workers, and of each lane: one listener's slow
    // work never waits behind another's, nor one kind of upstream call
    // behind a stalled node of another kind. Threads start on demand and
    // end when idle, so a lane never used holds none. Each place holds at
    // most one request at a handler, so its request always finds room to
    // wait; how long it may wait is max_wait.
    static constexpr const char* kNames[detail::kLanes] = {"http-quick", "http-slow", "http-transfer",
                                                           "http-heartbeat"};
    // Lane 0 gets quick_workers threads and every other lane slow_workers, each with room for
    // max_connections queued requests.
    for (int i = 0; i < detail::kLanes; ++i)
      l->pools[i] =
          std::make_unique<WorkerPool>(kNames[i], i == 0 ? core.lim.quick_workers : core.lim.slow_workers,
                                       core.lim.max_connections, core.lim.worker_idle);
    // The listener is watched and known to the dispatcher before the vector takes ownership; the
    // raw pointer stays valid because the unique_ptr only moves.
    WatchListener(l.get(), true);
    dispatcher->AddListener(l.get());
    listeners.push_back(std::move(l));
    return bound;
  }

  // Idempotent, and a failed listener is never watched again; data.ptr holds the Watch base so Run
  // can switch on kind.
  void WatchListener(Listener* l, bool on) {
    if (l->failed || l->watched == on) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = static_cast<Watch*>(l);
    ::epoll_ctl(core.ep, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, l->fd, &ev);
    l->watched = on;
  }

  // The descriptor is unwatched before closing and set to -1, so the destructor does not close it
  // a second time.
  void ListenerFailed(Listener* l, const std::string& err) {
    WatchListener(l, false);
    l->failed = true;
    ::close(l->fd);
    l->fd = -1;
    if (l->on_failure) l->on_failure(err);
  }

  void OnAccept(Listener* l) {
    for (int i = 0; i < kAcceptsPerEvent && !l->failed; ++i) {
      // Checked before each accept: a full listener that nobody can leave stops being watched, and
      // ResumeListeners watches it again once there is room.
      if (l->ledger.ForConnection("") == admission::Room::kListenerFull && !room.RoomCanBeMade(l)) {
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
            // Timeout wakes the loop at resume_at, and ResumeListeners re-watches the listener
            // once it has passed.
            l->resume_at = core.now + kAcceptBackoff;
            // A zero last_log means never logged, so the first failure is always logged.
            if (core.now - l->last_log >= kAcceptLogEvery || l->last_log == Clock::time_point{}) {
              l->last_log = core.now;
              PLAIN_LOG("[http] accept on", l->where, "failed:", ErrnoText(e), "- accepting again in 1 s");
            }
            return;
          case EBADF:
          case EINVAL:
          case ENOTSOCK:
          case EFAULT:
          case EOPNOTSUPP:
            // Errors of the listening socket itself rather than of one connection: the listener is
            // given up and its owner told.
            ListenerFailed(l, "accept tcp " + l->where + ": " + ErrnoText(e));
            return;
          default:
            // Still counts toward the kAcceptsPerEvent attempts of this event.
            continue;  // that connection only (aborted, network errors)
        }
      }
      Conn* c = nullptr;
      try {
        // A nullptr means the connection was closed at once; a throw is logged and the next
        // connection tried.
        c = room.Admit(l, fd, ss);
      } catch (const std::exception& e) {
        io.LogFailure("accepting a connection", e.what());
        continue;
      }
      // Reading right away saves a round when the request arrived together with the connection.
      if (c) io.Guard(c, [&] { io.OnReadable(c); });  // the request is often in already
    }
  }

  // Whether the head or body under way still comes in time; *again: when to
  // look next.
  bool InTime(const Conn* c, Clock::time_point* again) const {
    // A head must end by both request_end and phase_start + head_time_max; a body only by
    // request_end. Then a part is allowed the longer of its grace time and the time its bytes so
    // far take at min_rate: with body_time 10 s, min_rate 1000 B/s and 30000 bytes got, the limit
    // is phase_start + 30 s.
    const bool head = c->st == St::kHead;
    const ServerLimits& lim = core.lim;
    auto until = c->request_end;
    if (head) until = std::min(until, c->phase_start + lim.head_time_max);
    if (core.now >= until) return false;
    // Past its first stretch, the part must have come at the minimum rate.
    const auto paid =
        c->phase_start + std::max<Clock::duration>(head ? lim.head_time : lim.body_time,
                                                   RateTime(c->got - c->phase_got, lim.min_rate));
    if (core.now >= paid) return false;
    *again = std::min(until, paid);
    return true;
  }

  // Connections past their time: a request that did not come in time is
  // told so; idle, stalled and lingering ones are closed.
  void Sweep() {
    // next_sweep is rebuilt from the connections not yet due, plus any deadline set again below.
    core.next_sweep = Clock::time_point::max();
    for (auto it = core.conns.begin(); it != core.conns.end();) {
      Conn* c = &*it;
      // The iterator moves on before c is handled, so closing c does not break the walk.
      ++it;
      // Connections at a handler are never swept here.
      if (c->gone || c->st == St::kHandler) continue;
      if (c->deadline > core.now) {
        core.next_sweep = std::min(core.next_sweep, c->deadline);
        continue;
      }
      io.Guard(c, [&] {
        // A request still coming in is given a new deadline while InTime allows it; otherwise it
        // is answered as late. Idle and lingering connections past their deadline are closed.
        if (c->st == St::kHead || c->st == St::kBody || c->st == St::kChunked) {
          Clock::time_point again;
          if (InTime(c, &again)) {
            core.SetDeadline(c, again);
            return;
          }
          io.Late(c);
          return;
        }
        room.Close(c);
      });
    }
  }

  int Timeout() {
    next_late = dispatcher->NextLate();
    auto t = std::min(core.next_sweep, next_late);
    for (const auto& l : listeners) {
      if (l->resume_at && *l->resume_at < t) t = *l->resume_at;
      if (!l->room_wait.empty()) t = std::min(t, l->recheck_at);
    }
    if (t == Clock::time_point::max()) return -1;
    // Adds 1 ms so that truncation never wakes the loop before `t` (2.4 ms gives 3); a time
    // already past gives 0 and any wait is capped at 60 s.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count() + 1;
    return static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
  }

  // A listener in backoff stays off until resume_at; after that it is watched when a connection
  // fits or someone may leave, else resume_at is moved to when someone may.
  void ResumeListeners() {
    for (auto& l : listeners) {
      if (l->failed || l->watched) continue;
      if (l->resume_at) {
        if (core.now < *l->resume_at) continue;
        l->resume_at.reset();
      }
      if (l->ledger.ForConnection("") == admission::Room::kFits || room.RoomCanBeMade(l.get())) {
        WatchListener(l.get(), true);
      } else if (auto at = room.NextRoomAt(l.get()); at != Clock::time_point::max()) {
        l->resume_at = at;  // when someone may leave
      }
    }
  }

  void Run() {
    running = true;
    basekit::common::NameThisThread("http-loop");
    basekit::log::NoWaitScope no_wait;  // the loop never waits on the log
    epoll_event evs[256];
    std::string fatal;
    try {
      while (!core.stopping) {
        int n = ::epoll_wait(core.ep, evs, 256, Timeout());
        // One reading of the clock per round; every deadline check in this round uses it.
        core.now = Clock::now();
        if (n < 0) {
          if (errno == EINTR) continue;
          fatal = "event loop failed: " + ErrnoText(errno);
          break;
        }
        for (int i = 0; i < n; ++i) {
          auto* w = static_cast<Watch*>(evs[i].data.ptr);
          switch (w->kind) {
            case Watch::kWake:
              dispatcher->OnWake();
              break;
            case Watch::kListener:
              try {
                OnAccept(static_cast<Listener*>(w));
              } catch (const std::exception& e) {
                io.LogFailure("accepting connections", e.what());
              }
              break;
            case Watch::kConn: {
              auto* c = static_cast<Conn*>(w);
              io.Guard(c, [&] { io.OnConn(c, evs[i].events); });
              break;
            }
          }
        }
        if (core.now >= core.next_sweep) Sweep();
        if (core.now >= next_late) dispatcher->TellLate();
        for (auto& l : listeners) {
          // Forces a fresh look at requests waiting for bytes at least every kRecheckWaiters, as
          // the senders' rates change.
          if (!l->room_wait.empty() && core.now >= l->recheck_at) {
            l->room_changed = true;
            l->recheck_at = core.now + kRecheckWaiters;
          }
          room.ServeWaiters(l.get());
        }
        size_t held = 0;
        int waiting = 0;
        for (const auto& l : listeners) {
          held += l->ledger.Held();
          waiting += static_cast<int>(l->room_wait.size());
        }
        // Published for the getters called from other threads; they may lag by up to one round.
        core.held_total.store(held, std::memory_order_relaxed);
        core.waiting_total.store(waiting, std::memory_order_relaxed);
        ResumeListeners();
        // Emptied only after every event and sweep of this round has been handled.
        core.graveyard.clear();
      }
    } catch (const std::exception& e) {
      fatal = std::string("event loop failed: ") + e.what();
    } catch (...) {
      fatal = "event loop failed: unknown failure";
    }
    // Exceptions from each on_failure are swallowed so every remaining listener is still told.
    if (!fatal.empty()) {
      // Nothing is served any more: every listener says so (the API's own
      // end the process, so that a supervisor starts it again).
      io.LogFailure("serving", fatal.c_str());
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

// Stop joins the loop thread before Impl, which the loop uses, is destroyed.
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
  // Set before the thread starts, so a Listen racing the loop is refused.
  impl_->running = true;  // no more listeners from here on
  impl_->thread = std::thread([this] { impl_->Run(); });
}

void HttpServer::Stop() {
  impl_->core.stopping = true;
  uint64_t one = 1;
  // Wakes a blocked epoll_wait so `stopping` is seen; a failed write is ignored.
  ssize_t w = ::write(impl_->shared->wake_fd, &one, sizeof one);
  (void)w;
  // The loop thread cannot join itself, so a Stop called from it only sets the flag.
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) impl_->thread.join();
}

int HttpServer::Connections() const { return impl_->core.open_total.load(); }
size_t HttpServer::BodyBytesHeld() const { return impl_->core.held_total.load(); }
int HttpServer::WaitingForRoom() const { return impl_->core.waiting_total.load(); }

// Sums the threads currently running in every lane of every listener; the count grows and shrinks
// as pools start threads on demand and end idle ones.
int HttpServer::Workers() const {
  int n = 0;
  for (const auto& l : impl_->listeners)
    for (const auto& p : l->pools) n += p->Threads();
  return n;
}

}  // namespace agent::http
