#pragma once
// The mini-host relay: a second router, on the host machine's fixed private
// management address, through which small hosts without an agent of their
// own reach the central service under names derived from this host's ip.
//
//   agent::http::StartMiniHost();   // from StartHttp, once; returns at once
//
// On a host that does not own the management address the listener cannot
// bind: that is logged and the rest of the agent runs on.
#include <string>

#include "basekit/common/status.h"

namespace httplib {
class Server;
}

namespace agent::http {

// The management address mini hosts reach their host machine on.
inline constexpr const char* kMiniHostAddr = "10.254.254.254";

// Starts the relay listener task on kMiniHostAddr at http.listen_port (read
// once, here). Never ends the process.
void StartMiniHost();

// Registers "/host", "/upload", "/heartbeat", "/process" and "/klog".
void router4BareMetal(httplib::Server& srv);

// The relay's server: the API's listener settings with an idle limit of
// 600 s, the profiling group and the routes above.
void BuildBareMetalRouter(httplib::Server& srv);

// Serves the relay on addr:port until that fails; returns the failure.
// StartMiniHost passes kMiniHostAddr; tests pass 127.0.0.1.
basekit::common::Status startHttp4BareMetal(const std::string& addr, int port);

}  // namespace agent::http
