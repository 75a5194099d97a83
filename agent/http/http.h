#pragma once
// The local HTTP API: one route table served on the host address and on the
// loopback address at http.listen_port, plus the mini-host relay.
//
//   basekit::common::Go("StartHttp", agent::http::StartHttp);
#include <httplib.h>

#include <string>

namespace agent::http {

// Answered by "/api/version".
inline constexpr const char* kVersion = "2.3.4";
const char* CommitNo();

// Task body: serves the API until a listener fails, which ends the process
// with status 1. Returns at once, listening on nothing, when http.enabled is
// false.
void StartHttp();

// Listener settings shared by every server of the API: no request log, a
// recovery layer that answers 500 when a handler fails (and reports it on
// standard error), the size limits, no read/write/idle limits, one task per
// connection, and a bind that refuses an address already in use.
void ConfigureServer(httplib::Server& srv);

// Registers the API routes (index, run-time settings, configuration,
// catalogue, version, statistics, reload, exposition, caches, value push).
void router(httplib::Server& srv);

// The profiling route group under "/debug/pprof/".
void RegisterPprofRoutes(httplib::Server& srv);

// A server with the settings, the profiling group and the routes: what each
// main listener serves.
void BuildRouter(httplib::Server& srv);

// Binds srv to host:port and serves it until it stops or fails. Returns the
// error text of a failure ("listen tcp 127.0.0.1:80: bind: address already in
// use"); empty after a clean stop.
std::string Serve(httplib::Server& srv, const std::string& host, int port);

}  // namespace agent::http
