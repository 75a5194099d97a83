#include "agent/http/http.h"

#include <memory>
#include <string>

#include "agent/config/config.h"
#include "agent/config/local_ip.h"
#include "agent/http/minihost.h"
#include "basekit/common/exit.h"
#include "basekit/common/stdlog.h"

namespace agent::http {

namespace {

namespace bc = basekit::common;

constexpr const char* kLoopback = "127.0.0.1";

[[noreturn]] void ListenFailed(const std::string& err) {
  PLAIN_LOG("[ERROR][http][StartHttp] ", err.empty() ? std::string("http server stopped") : err);
  bc::Exit(1);
}

// An `ip` that is the loopback listener's own address (in any of its text
// forms) would be a second socket on it. Any other address, another loopback
// one included, is a listener of its own.
bool IsLoopbackListener(const std::string& host) {
  auto a = agent::config::ParseIP(host);
  return a && a == agent::config::ParseIP(kLoopback);
}

}  // namespace

void BuildRouter(Router& r) {
  r.SetOwnAddress([] { return agent::config::Config()->ip; });
  RegisterPprofRoutes(r);
  router(r);
}

void StartHttp() {
  auto cfg = agent::config::Config();
  if (!cfg->http.enabled) return;
  const std::string host = cfg->ip;
  const std::string p = std::to_string(cfg->http.listen_port);

  const bool own_listener = !IsLoopbackListener(host);
  const std::string loopback = std::string(kLoopback) + ":" + p;
  if (own_listener) {
    PLAIN_LOG("[INFO][http][StartHttp] http listening", host + ":" + p, loopback);
  } else {
    PLAIN_LOG("[INFO][http][StartHttp] http listening", loopback);
  }
  if (cfg->http.listen_port < 0 || cfg->http.listen_port > 65535)
    ListenFailed("listen tcp " + host + ":" + p + ": invalid port");
  const int port = static_cast<int>(cfg->http.listen_port);

  // Lives as long as the process: never freed.
  auto* srv = new HttpServer();
  auto api = std::make_shared<Router>();
  BuildRouter(*api);
  auto fatal = [](const std::string& err) { ListenFailed(err); };

  if (own_listener) {
    auto bound = srv->Listen(host, port, api, fatal);
    if (!bound.ok()) ListenFailed(bound.status().message());
  }
  StartMiniHost(*srv);
  auto bound = srv->Listen(kLoopback, port, api, fatal);
  if (!bound.ok()) ListenFailed(bound.status().message());
  srv->Run();
  ListenFailed("http server stopped");
}

}  // namespace agent::http
