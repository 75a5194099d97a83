#include "agent/http/http.h"

#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "agent/config/config.h"
#include "agent/http/minihost.h"
#include "basekit/common/exit.h"
#include "basekit/common/status.h"
#include "basekit/common/stdlog.h"
#include "basekit/common/task.h"

namespace agent::http {

namespace {

namespace bc = basekit::common;

// "No limit" for httplib's read, write and keep-alive waits: it turns them
// into poll() milliseconds held in an int, so stay below 2^31 ms (24 days).
constexpr time_t kNoLimitSeconds = 24 * 24 * 3600;

// One thread per connection, no fixed pool: with no idle limit a fixed pool
// would be used up by idle keep-alive clients and the API would stop
// answering. shutdown() waits for the connections still being served, so a
// server is never freed under one of them.
class ConnTasks : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      ++live_;
    }
    auto body = [this, fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
        // httplib answers a handler's failure itself; anything reaching here
        // belongs to the connection only.
      }
      std::lock_guard lk(mu_);
      if (--live_ == 0) cv_.notify_all();
    };
    try {
      std::thread(body).detach();
    } catch (const std::exception&) {
      body();  // no thread to be had: serve on the accepting task
    }
  }
  void shutdown() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return live_ == 0; });
  }

 private:
  std::mutex mu_;  // guards live_
  std::condition_variable cv_;
  int64_t live_ = 0;
};

// An address already in use is refused, even by a listener of this process:
// httplib's default SO_REUSEPORT would let two listeners share one address.
void ExclusiveBind(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

[[noreturn]] void ListenFailed(const std::string& err) {
  PLAIN_LOG("[ERROR][http][StartHttp] ", err.empty() ? std::string("http server stopped") : err);
  bc::Exit(1);
}

}  // namespace

void ConfigureServer(httplib::Server& srv) {
  // Production mode: no request log, no debug output (no logger is set).
  srv.set_socket_options(ExclusiveBind);
  srv.set_read_timeout(kNoLimitSeconds, 0);
  srv.set_write_timeout(kNoLimitSeconds, 0);
  srv.set_keep_alive_timeout(kNoLimitSeconds);
  srv.set_keep_alive_max_count(static_cast<size_t>(-1));
  srv.new_task_queue = [] { return new ConnTasks(); };
  srv.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown failure";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    PLAIN_LOG("[http] recovered from a failed handler:", req.method, req.path, what);
    res.status = 500;
    res.set_content("internal server error", "text/plain; charset=utf-8");
  });
}

void BuildRouter(httplib::Server& srv) {
  ConfigureServer(srv);
  RegisterPprofRoutes(srv);
  router(srv);
}

std::string Serve(httplib::Server& srv, const std::string& host, int port) {
  std::string addr = host + ":" + std::to_string(port);
  if (port < 0 || port > 65535) return "listen tcp " + addr + ": invalid port";
  errno = 0;
  if (!srv.bind_to_port(host, port)) {
    int e = errno;
    return "listen tcp " + addr + ": bind: " + (e ? bc::ErrnoText(e) : std::string("cannot bind"));
  }
  errno = 0;
  if (!srv.listen_after_bind()) {
    int e = errno;
    return "accept tcp " + addr + ": " + (e ? bc::ErrnoText(e) : std::string("accept failed"));
  }
  return "";
}

void StartHttp() {
  auto cfg = agent::config::Config();
  if (!cfg->http.enabled) return;
  const std::string host = cfg->ip;
  const std::string p = std::to_string(cfg->http.listen_port);

  // Both listeners live as long as the process: never freed.
  auto* hostSrv = new httplib::Server();
  auto* loopSrv = new httplib::Server();
  BuildRouter(*hostSrv);
  BuildRouter(*loopSrv);

  PLAIN_LOG("[INFO][http][StartHttp] http listening", host + ":" + p, "127.0.0.1:" + p);
  if (cfg->http.listen_port < 0 || cfg->http.listen_port > 65535)
    ListenFailed("listen tcp " + host + ":" + p + ": invalid port");
  const int port = static_cast<int>(cfg->http.listen_port);

  bc::Go("http-host-listener", [hostSrv, host, port] { ListenFailed(Serve(*hostSrv, host, port)); });
  StartMiniHost();
  ListenFailed(Serve(*loopSrv, "127.0.0.1", port));
}

}  // namespace agent::http
