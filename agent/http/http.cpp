#include "agent/http/http.h"

#include <memory>
#include <string>

#include "agent/config/config.h"
#include "agent/http/local_callers.h"
#include "agent/http/minihost.h"
#include "basekit/common/exit.h"
#include "basekit/common/stdlog.h"

namespace agent::http {

namespace {

namespace bc = basekit::common;

[[noreturn]] void ListenFailed(const std::string& err) {
  PLAIN_LOG("[ERROR][http][StartHttp] ", err.empty() ? std::string("http server stopped") : err);
  bc::Exit(1);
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

  PLAIN_LOG("[INFO][http][StartHttp] http listening", host + ":" + p, "127.0.0.1:" + p);
  if (cfg->http.listen_port < 0 || cfg->http.listen_port > 65535)
    ListenFailed("listen tcp " + host + ":" + p + ": invalid port");
  const int port = static_cast<int>(cfg->http.listen_port);

  // Lives as long as the process: never freed.
  auto* srv = new HttpServer();
  auto api = std::make_shared<Router>();
  BuildRouter(*api);
  auto fatal = [](const std::string& err) { ListenFailed(err); };

  // A loopback `ip` is the loopback listener's address already: one
  // listener serves it.
  if (!IsLoopbackAddress(host)) {
    auto bound = srv->Listen(host, port, api, fatal);
    if (!bound.ok()) ListenFailed(bound.status().message());
  }
  StartMiniHost(*srv);
  auto bound = srv->Listen("127.0.0.1", port, api, fatal);
  if (!bound.ok()) ListenFailed(bound.status().message());
  srv->Run();
  ListenFailed("http server stopped");
}

}  // namespace agent::http
