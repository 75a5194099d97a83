#pragma once
// The local API's own HTTP/1.1 server. One event-loop thread serves every
// listener (non-blocking sockets, epoll), so an idle connection holds no
// thread; a complete request runs on one of its listener's small worker
// pools made on demand (quick routes, slow ones, and one per kind of
// upstream call), so that no route blocks the loop, no slow route starves
// the quick ones, no stalled node of one kind delays calls of another, and
// no listener's work delays another's.
//
//   auto r = std::make_shared<Router>();
//   r->Get("/api/version", [](const httplib::Request&, httplib::Response& res) { ... });
//   HttpServer srv;
//   auto port = srv.Listen("127.0.0.1", 0, r);   // bound port or the error
//   srv.Run();                                   // or Start() for a thread of its own
//
// Bounds, for every route and any path (ServerLimits): a request head of
// max_head bytes; a body of max_body bytes (a larger declared length is
// answered 413 before any of it is read; a chunked body is cut at the bound
// and answered 413); a head whole within head_time of its first byte, or
// within head_time_max while it comes at min_rate; a body that comes at
// min_rate once body_time has passed; head and body within request_time; an
// idle keep-alive connection closed after idle_time; max_waiting requests
// waiting for a worker per pool (503 past it). Who gets one of a
// listener's max_connections places and room in its body_budget, and who
// leaves when room is needed, is the rule written in admission.h. A
// connection whose client left while its handler runs still counts until
// the handler ends. A failure while serving one connection (out of memory,
// say) closes that connection, with 503 or 500 where an answer can still go
// out; only a loop that cannot go on ends Run, after telling every
// listener's failure callback. The route types are the plain request and
// answer records of the HTTP library; none of its server code runs.
#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "basekit/common/status.h"

namespace agent::http {

// The bound of every request body (the push routes' limit).
inline constexpr size_t kMaxRequestBody = 8u << 20;

// A route's handler; req.body holds the whole (bounded) body, read by the
// server before the handler runs.
using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// The kind of upstream call a route makes: each kind has its own workers on
// every listener, so that a stalled node of one kind never delays another.
enum class Upstream { kNone, kTransfer, kHeartbeat };

struct RouteOptions {
  // Answered only to a loopback peer or one whose address is the router's
  // own address, and only when the headers show no browser sending it for a
  // page of another site (local_callers.h); anyone else gets 403 and the
  // handler does not run.
  bool local_only = false;
  // May block for long (upstream calls, a CPU profile): runs on the slow pool.
  bool slow = false;
  // Calls upstream: runs on the workers of that kind (slow ones too).
  Upstream upstream = Upstream::kNone;
  // Memory the handler needs per byte of body besides the body itself
  // (what it decodes and sends on), counted against the listener's body
  // budget while it runs.
  size_t body_cost = 0;
  // Told, on the event loop, when the server itself refused a request for
  // this route before the handler could see it (408, 413, 431, 503, 400 for
  // broken framing, ...): the status and the text answered. It must not
  // block.
  std::function<void(int status, const std::string& why)> on_refused;
};

// Options of a route for the host's own callers only (on the slow pool when
// `slow`).
inline RouteOptions LocalOnly(bool slow = false) {
  RouteOptions o;
  o.local_only = true;
  o.slow = slow;
  return o;
}

class Router {
 public:
  struct Route {
    Handler handler;
    RouteOptions opts;
  };

  void Get(const std::string& path, Handler h, RouteOptions o = {});
  void Post(const std::string& path, Handler h, RouteOptions o = {});

  // Where the agent's own address comes from, read for each guarded request.
  void SetOwnAddress(std::function<std::string()> own_ip);

  // The route of an exact method and decoded path; nullptr when none.
  const Route* Find(std::string_view method, std::string_view path) const;
  // Whether a request from peer with these headers and this target may call
  // local-only routes.
  bool LocalCaller(const sockaddr* peer, const httplib::Headers& headers, std::string_view target) const;

 private:
  void Add(const std::string& method, const std::string& path, Handler h, RouteOptions o);
  std::map<std::string, Route, std::less<>> routes_;  // key: method, blank, path
  std::function<std::string()> own_ip_;
};

struct ServerLimits {
  size_t max_body = kMaxRequestBody;
  size_t max_head = 64 * 1024;
  // Per listener: what its requests cost at once, an 8 MiB push while its
  // handler runs among them (kPushBodyCost).
  size_t body_budget = 80u << 20;
  int max_connections = 256;       // per listener
  std::chrono::milliseconds request_time{60000};  // head and body
  std::chrono::milliseconds head_time{20000};     // a head's time from its first byte...
  std::chrono::milliseconds head_time_max{40000};  // ...or this while it comes at min_rate
  std::chrono::milliseconds body_time{20000};      // a body's time before min_rate applies
  size_t min_rate = 500;                           // bytes a second
  std::chrono::milliseconds idle_time{60000};
  std::chrono::milliseconds write_time{60000};  // without progress
  std::chrono::milliseconds linger_time{5000};  // reading what a refused client still sends
  int quick_workers = 4;  // per listener
  int slow_workers = 16;  // per listener
  int max_waiting = 128;  // requests waiting for a worker, per pool
  std::chrono::milliseconds worker_idle{5000};
};

class HttpServer {
 public:
  // Told when a listener fails after it was set up (it is closed then), or
  // when the event loop cannot go on.
  using FailureFn = std::function<void(const std::string& error)>;

  explicit HttpServer(ServerLimits limits = {});
  ~HttpServer();  // stops, waits for running handlers, closes everything
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (port 0: any free port) and listens; every listener is
  // set up before Run or Start. Returns the bound port, or the failure as
  // "listen tcp 127.0.0.1:80: bind: address already in use".
  basekit::common::Result<int> Listen(const std::string& host, int port, std::shared_ptr<const Router> router,
                                      FailureFn on_failure = nullptr);

  // Serves on the calling thread until Stop, or until the loop cannot go on
  // (every listener is told then).
  void Run();
  // Serves on a thread of its own.
  void Start();
  // Ends Run (waits for the thread that Start made).
  void Stop();

  // Figures for tests and benchmarks. Connections: those counted against
  // the caps (open ones, and closed ones whose handler still runs).
  int Connections() const;
  int Workers() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::http
