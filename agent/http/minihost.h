#pragma once
// The mini-host relay: a second router, on the host machine's fixed private
// management address, through which small hosts without an agent of their
// own reach the central service under names derived from this host's ip.
//
//   agent::http::StartMiniHost(srv);   // from StartHttp, once, on the API's server
//
// On a host that does not own the management address the listener cannot
// bind: that is logged and the rest of the agent runs on. Like every
// listener of the server, the relay has its own body budget and workers, so
// its callers (and a stalled upstream behind them) never take the API's.
#include <string>

#include "agent/http/server.h"
#include "basekit/common/status.h"

namespace agent::http {

// The management address mini hosts reach their host machine on.
inline constexpr const char* kMiniHostAddr = "10.254.254.254";

// Adds the relay listener on kMiniHostAddr at http.listen_port (read once,
// here) to srv, which serves it with the API's listeners. A failure, now or
// later, is logged; it never ends the process.
void StartMiniHost(HttpServer& srv);

// The relay's router: "/host", "/upload", "/heartbeat", "/process" and
// "/klog", and nothing else (no profiling).
void BuildBareMetalRouter(Router& r);

// Listens for the relay on addr:port on srv. A failure is logged and
// returned; one that comes later (the listener breaks) is logged too, and
// `later` is told. StartMiniHost passes kMiniHostAddr; tests pass 127.0.0.1.
basekit::common::Status startHttp4BareMetal(HttpServer& srv, const std::string& addr, int port,
                                            HttpServer::FailureFn later = nullptr);

}  // namespace agent::http
