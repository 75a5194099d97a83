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
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "agent/http/local_callers.h"
#include "agent/http/wire.h"
#include "agent/http/worker_pool.h"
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

void Router::Get(const std::string& path, Handler h, RouteOptions o) { Add("GET", path, std::move(h), std::move(o)); }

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

bool Router::LocalCaller(const sockaddr* peer, const httplib::Headers& headers) const {
  return IsLocalRequest(peer, own_ip_ ? own_ip_() : std::string(), headers);
}

// ---- HttpServer ------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 4096;             // the kernel caps it at net.core.somaxconn
constexpr size_t kReadChunk = 64 * 1024;
// Receive buffer an idle connection may keep (a single read can leave it at
// kReadChunk).
constexpr size_t kIdleKeep = 4 * 1024;
constexpr int kReadsPerEvent = 16;         // one busy connection does not hold the loop
constexpr int kAcceptsPerEvent = 64;
constexpr int kEvictProbes = 8;
// After a refusal, what the client still sends is read and dropped, up to
// this much: a client that writes its whole (slightly too large) body before
// it reads then hears the answer instead of a reset.
constexpr size_t kLingerDiscardMax = 16u << 20;
constexpr std::chrono::seconds kAcceptBackoff{1};
constexpr std::chrono::seconds kAcceptLogEvery{60};
constexpr const char* kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr const char* kBudgetText = "too many request bodies at once, try again later";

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

int Seconds(std::chrono::milliseconds d) { return static_cast<int>(std::max<int64_t>(1, (d.count() + 999) / 1000)); }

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
  res.set_content("internal server error", "text/plain; charset=utf-8");
}

}  // namespace

struct HttpServer::Impl {
  struct Watch {
    enum Kind { kWake, kListener, kConn } kind;
    explicit Watch(Kind k) : kind(k) {}
  };
  struct Conn;
  struct Listener : Watch {
    Listener() : Watch(kListener) {}
    int fd = -1;
    std::string where;
    std::shared_ptr<const Router> router;
    FailureFn on_failure;
    int open = 0;
    bool watched = false;
    bool failed = false;
    std::optional<Clock::time_point> resume_at;  // accepting paused after a resource failure
    Clock::time_point last_log{};
    std::list<Conn*> idle;  // idle connections, the longest idle first
  };
  enum class St { kIdle, kHead, kBody, kChunked, kHandler, kWriting, kLinger };
  struct Conn : Watch {
    Conn() : Watch(kConn) {}
    int fd = -1;
    Listener* lis = nullptr;
    sockaddr_storage peer{};
    std::string peer_ip, local_ip;
    int peer_port = -1, local_port = -1;
    St st = St::kIdle;
    std::string in;      // received and not used yet
    size_t scanned = 0;  // bytes of `in` searched for the end of a head
    std::string out;     // to send
    size_t out_off = 0;
    wire::Head head;
    const Router::Route* route = nullptr;
    bool head_only = false;
    std::string body;
    uint64_t body_left = 0;
    std::optional<wire::ChunkedReader> chunked;
    size_t counted = 0;  // body bytes held against the budget
    Clock::time_point deadline{};
    bool close_after = false;  // close once `out` is sent
    bool gone = false;         // socket closed while a handler runs
    bool closed = false;
    size_t discarded = 0;
    uint32_t events = 0;
    bool in_idle = false;
    std::list<Conn*>::iterator idle_it;
    std::list<Conn>::iterator self;
  };
  struct Done {
    Conn* c;
    std::string bytes;
    bool keep_alive;
  };
  // What workers touch: outlives the loop if need be.
  struct Shared {
    std::mutex mu;  // guards done
    std::vector<Done> done;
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
    quick = std::make_unique<WorkerPool>("http-quick", lim.quick_workers, lim.worker_idle);
    slow = std::make_unique<WorkerPool>("http-slow", lim.slow_workers, lim.worker_idle);
  }

  ~Impl() {
    // Running handlers finish first; their answers are dropped.
    quick.reset();
    slow.reset();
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
  std::list<Conn> graveyard;  // closed in this round, freed after it
  size_t budget_used = 0;
  Clock::time_point next_sweep = Clock::time_point::max();
  Clock::time_point now = Clock::now();
  std::atomic<bool> stopping{false};
  std::atomic<bool> running{false};
  std::atomic<int> open_total{0};
  std::unique_ptr<WorkerPool> quick, slow;
  std::thread thread;

  // -- listeners --

  Result<int> Listen(const std::string& host, int port, std::shared_ptr<const Router> router, FailureFn fail) {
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
    auto l = std::make_unique<Listener>();
    l->fd = fd;
    l->where = where;
    l->router = std::move(router);
    l->on_failure = std::move(fail);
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
      if (l->open >= lim.max_connections) {
        // Room is made only for a connection that is waiting.
        pollfd p{l->fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return;
        if (!EvictIdle(l)) {
          WatchListener(l, false);  // the rest wait in the backlog
          return;
        }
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
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      conns.emplace_back();
      Conn* c = &conns.back();
      c->self = std::prev(conns.end());
      c->fd = fd;
      c->lis = l;
      c->peer = ss;
      c->peer_ip = AddrText(ss, &c->peer_port);
      sockaddr_storage ls{};
      socklen_t ll = sizeof ls;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ls), &ll) == 0) c->local_ip = AddrText(ls, &c->local_port);
      ++l->open;
      ++open_total;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = static_cast<Watch*>(c);
      if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
        Close(c);
        continue;
      }
      c->events = EPOLLIN;
      EnterIdle(c);
      OnReadable(c);  // the request is often in already
    }
  }

  // Closes the connection idle the longest to make room for a new one.
  bool EvictIdle(Listener* l) {
    for (int probe = 0; probe < kEvictProbes && !l->idle.empty(); ++probe) {
      Conn* c = l->idle.front();
      char b;
      ssize_t r = ::recv(c->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (r > 0) {
        // Not idle after all: its request is waiting to be read.
        OnReadable(c);
        if (c->closed || c->gone) return true;
        if (c->in_idle) {
          Close(c);
          return true;
        }
        continue;
      }
      Close(c);
      return true;
    }
    return false;
  }

  // -- connections --

  void SetDeadline(Conn* c, std::chrono::milliseconds d) {
    c->deadline = now + d;
    if (c->deadline < next_sweep) next_sweep = c->deadline;
  }

  void EnterIdle(Conn* c) {
    c->st = St::kIdle;
    SetDeadline(c, lim.idle_time);
    // An idle connection keeps no buffer a large request left behind.
    c->head = wire::Head{};
    if (c->in.empty() && c->in.capacity() > kIdleKeep) std::string().swap(c->in);
    if (!c->in_idle) {
      c->idle_it = c->lis->idle.insert(c->lis->idle.end(), c);
      c->in_idle = true;
    }
  }

  void LeaveIdle(Conn* c) {
    if (c->in_idle) {
      c->lis->idle.erase(c->idle_it);
      c->in_idle = false;
    }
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
    budget_used -= c->counted;
    c->counted = 0;
  }

  bool Count(Conn* c, size_t n) {
    if (n > lim.body_budget - budget_used) return false;
    budget_used += n;
    c->counted += n;
    return true;
  }

  void Close(Conn* c) {
    if (c->closed) return;
    if (!c->gone) {
      ::epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
      ::close(c->fd);
      c->fd = -1;
      LeaveIdle(c);
    }
    if (c->st == St::kHandler) {
      // Its handler still runs: the object waits for the answer, and keeps
      // its place under the listener's cap, so that clients which send a
      // request and drop cannot pile up handlers past it.
      c->gone = true;
      return;
    }
    Uncount(c);
    --c->lis->open;
    --open_total;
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
        if (c->st == St::kLinger) {
          c->discarded += static_cast<size_t>(r);
          if (c->discarded > kLingerDiscardMax) {
            Close(c);
            return;
          }
          continue;
        }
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
          LeaveIdle(c);
          c->st = St::kHead;
          c->scanned = 0;
          SetDeadline(c, lim.request_time);
          break;
        }
        case St::kHead: {
          size_t end = wire::HeadEnd(c->in, c->scanned);
          if (end == wire::kNoHead) {
            if (c->in.size() > lim.max_head) {
              Refuse(c, 431, "request head too large");
              return;
            }
            c->scanned = c->in.size();
            return;
          }
          if (end > lim.max_head) {
            Refuse(c, 431, "request head too large");
            return;
          }
          c->head = wire::Head{};
          wire::Refusal bad = wire::ParseHead(std::string_view(c->in).substr(0, end), &c->head);
          c->in.erase(0, end);
          if (bad.status) {
            Refuse(c, bad.status, bad.text);
            return;
          }
          c->head_only = c->head.method == "HEAD";
          c->route = c->lis->router->Find(c->head_only ? "GET" : c->head.method, c->head.path);
          c->body.clear();
          if (c->head.chunked) {
            // No length to go by: the body is counted as it arrives. The
            // reserve is address space only: pages are used as data comes,
            // and the body never moves (nor is copied) while it grows.
            c->chunked.emplace(lim.max_body);
            c->st = St::kChunked;
            c->body.reserve(lim.max_body);
          } else if (c->head.has_length && c->head.length > 0) {
            if (c->head.length > lim.max_body) {
              TooLarge(c);
              return;
            }
            // The whole declared length is held from now on: it counts
            // against the budget before any of it is reserved.
            if (!Count(c, static_cast<size_t>(c->head.length))) {
              Refuse(c, 503, kBudgetText);
              return;
            }
            c->body_left = c->head.length;
            c->st = St::kBody;
            c->body.reserve(static_cast<size_t>(c->head.length));
          } else {
            // No length and not chunked: an empty body, whatever the method.
            Dispatch(c);
            break;
          }
          if (c->head.expect_continue) Send(c, kContinue);
          break;
        }
        case St::kBody: {
          if (c->in.empty()) return;
          size_t take = static_cast<size_t>(std::min<uint64_t>(c->in.size(), c->body_left));
          c->body.append(c->in, 0, take);
          c->in.erase(0, take);
          c->body_left -= take;
          if (c->body_left > 0) return;
          Dispatch(c);
          break;
        }
        case St::kChunked: {
          if (c->in.empty()) return;
          const size_t before = c->body.size();
          const size_t cap = std::min(c->in.size(), lim.max_body - before);
          if (!Count(c, cap)) {
            Refuse(c, 503, kBudgetText);
            return;
          }
          size_t used = 0;
          auto step = c->chunked->Feed(c->in, &used, &c->body);
          const size_t grew = c->body.size() - before;
          budget_used -= cap - grew;
          c->counted -= cap - grew;
          c->in.erase(0, used);
          if (step == wire::ChunkedReader::Step::kNeedMore) return;
          if (step == wire::ChunkedReader::Step::kBad) {
            Refuse(c, 400, "malformed chunked body");
            return;
          }
          if (step == wire::ChunkedReader::Step::kTooLarge) {
            TooLarge(c);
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

  std::string TooLargeText() const {
    return "http: request body too large (limit " + std::to_string(lim.max_body) + " bytes)";
  }

  void TooLarge(Conn* c) {
    const std::string why = TooLargeText();
    if (c->route && c->route->opts.on_too_large) {
      try {
        c->route->opts.on_too_large(why);
      } catch (...) {
      }
    }
    Refuse(c, 413, why);
  }

  // A refusal by the server itself; the connection closes after it, as the
  // rest of the request cannot be told from a next one.
  void Refuse(Conn* c, int status, std::string_view text) {
    Reply(c, wire::TextAnswer(status, text, false, false, Seconds(lim.idle_time)), false);
  }

  void Dispatch(Conn* c) {
    c->chunked.reset();
    const bool keep = c->head.keep_alive && !stopping;
    const int ka = Seconds(lim.idle_time);
    const Router::Route* r = c->route;
    if (!r) {
      Reply(c, wire::TextAnswer(404, "404 page not found", keep, c->head_only, ka), keep);
      return;
    }
    if (r->opts.local_only &&
        !c->lis->router->LocalCaller(reinterpret_cast<const sockaddr*>(&c->peer), c->head.headers)) {
      Reply(c, wire::TextAnswer(403, kLocalOnlyText, keep, c->head_only, ka), keep);
      return;
    }
    auto req = std::make_shared<httplib::Request>();
    req->method = c->head.method;
    req->path = std::move(c->head.path);
    req->target = std::move(c->head.target);
    req->version = std::move(c->head.version);
    req->headers = std::move(c->head.headers);
    wire::ParseQuery(c->head.query, &req->params);
    req->body = std::move(c->body);
    c->body = std::string();
    req->remote_addr = c->peer_ip;
    req->remote_port = c->peer_port;
    req->local_addr = c->local_ip;
    req->local_port = c->local_port;

    c->st = St::kHandler;
    UpdateInterest(c);
    auto sh = shared;
    auto router = c->lis->router;  // keeps the route alive
    const bool head_only = c->head_only;
    Conn* token = c;
    auto job = [sh, router, r, req, token, keep, head_only, ka] {
      httplib::Response res;
      RunHandler(*r, *req, res);
      std::string bytes = wire::Answer(res, keep, head_only, ka);
      std::string().swap(req->body);
      {
        std::lock_guard lk(sh->mu);
        sh->done.push_back(Done{token, std::move(bytes), keep});
      }
      uint64_t one = 1;
      ssize_t w = ::write(sh->wake_fd, &one, sizeof one);
      (void)w;
    };
    if (!(r->opts.slow ? slow : quick)->Post(std::move(job))) Refuse(c, 503, "no worker can be started, try again later");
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
    Uncount(c);
    std::string().swap(c->body);
    c->chunked.reset();
    c->st = St::kWriting;
    c->close_after = !keep_alive;
    SetDeadline(c, lim.write_time);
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
        if (c->st == St::kWriting) SetDeadline(c, lim.write_time);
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
        // moment, so that closing does not reset the answer away.
        ::shutdown(c->fd, SHUT_WR);
        c->in.clear();
        c->st = St::kLinger;
        c->discarded = 0;
        SetDeadline(c, lim.linger_time);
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
    std::vector<Done> done;
    {
      std::lock_guard lk(shared->mu);
      done.swap(shared->done);
    }
    for (auto& d : done) {
      Conn* c = d.c;
      if (c->gone) {
        c->st = St::kWriting;  // no handler any more
        Close(c);
        continue;
      }
      Reply(c, std::move(d.bytes), d.keep_alive);
      if (!c->closed && c->st == St::kIdle) Advance(c);
    }
  }

  // Connections past their time: a request that did not arrive in time is
  // told so; idle, stalled and lingering ones are closed.
  void Sweep() {
    auto next = Clock::time_point::max();
    for (auto it = conns.begin(); it != conns.end();) {
      Conn* c = &*it;
      ++it;
      if (c->gone || c->st == St::kHandler) continue;
      if (c->deadline > now) {
        next = std::min(next, c->deadline);
        continue;
      }
      if (c->st == St::kHead || c->st == St::kBody || c->st == St::kChunked) {
        std::string a = wire::TextAnswer(408, "request not received in time", false, false, 0);
        ssize_t w = ::send(c->fd, a.data(), a.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)w;
      }
      Close(c);
    }
    next_sweep = next;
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
      if (l->open < lim.max_connections || !l->idle.empty()) WatchListener(l.get(), true);
    }
  }

  void Run() {
    running = true;
    basekit::common::NameThisThread("http-loop");
    epoll_event evs[256];
    while (!stopping) {
      int n = ::epoll_wait(ep, evs, 256, Timeout());
      now = Clock::now();
      if (n < 0) {
        if (errno == EINTR) continue;
        PLAIN_LOG("[http] event loop failed:", ErrnoText(errno));
        break;
      }
      for (int i = 0; i < n; ++i) {
        auto* w = static_cast<Watch*>(evs[i].data.ptr);
        switch (w->kind) {
          case Watch::kWake:
            OnWake();
            break;
          case Watch::kListener:
            OnAccept(static_cast<Listener*>(w));
            break;
          case Watch::kConn:
            OnConn(static_cast<Conn*>(w), evs[i].events);
            break;
        }
      }
      if (now >= next_sweep) Sweep();
      ResumeListeners();
      graveyard.clear();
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

int HttpServer::Workers() const { return impl_->quick->Threads() + impl_->slow->Threads(); }

}  // namespace agent::http
