#pragma once
// The local HTTP API: one route table served on the host address and on the
// loopback address at http.listen_port, plus the mini-host relay, all on one
// event-loop server (server.h).
//
//   basekit::common::Go("StartHttp", agent::http::StartHttp);
#include <string>

#include "agent/http/server.h"

namespace agent::http {

// Answered by "/api/version".
inline constexpr const char* kVersion = "2.3.4";
const char* CommitNo();

// Task body: serves the API on this task until a main listener fails, which
// ends the process with status 1. Returns at once, listening on nothing, when
// http.enabled is false. An `ip` equal to 127.0.0.1 is served once; any
// other (127.0.0.2 too) has a listener of its own beside 127.0.0.1.
void StartHttp();

// Registers the API routes (index, run-time settings, configuration,
// catalogue, version, statistics, reload, exposition, caches, value push).
void router(Router& r);

// The profiling route group: "/debug/pprof", "/debug/pprof/" and the
// profiles under it, all for local callers only.
void RegisterPprofRoutes(Router& r);

// What each main listener serves: the profiling group and the routes, with
// the current `ip` as the address that local-only routes accept besides
// loopback.
void BuildRouter(Router& r);

}  // namespace agent::http
