#pragma once
// Routes through which local processes hand metric values to the agent, which
// sends them upstream at once, in one attempt, and never stores them.
//
//   agent::http::Router r;
//   agent::http::RegisterPushRoutes(r);   // POST "/api/update", POST "/api/upload"
//
// "/api/update" values go up with the agent's own session identifier, ip and
// upload token; "/api/upload" requests bring their own Token. The server
// refuses a body larger than kMaxPushBody before the routes see it (413), and
// a request it cannot take for other reasons (408, 431, 503, 400 framing);
// each such refusal is logged, and one of "/api/upload" counted, as a body
// that could not be read.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "agent/http/server.h"

namespace agent::http {

// Largest request body a push route reads (the mini-host relay's too, and
// the server's bound for every route). A transfer node takes calls up to
// gRPC's default 4 MiB, and the JSON text of a batch is about twice its
// binary form: a larger body could not go up in one call anyway.
inline constexpr size_t kMaxPushBody = kMaxRequestBody;

// Memory a push handler needs per byte of body besides the body itself: the
// decoded records and the upstream request's wire form (6.3 times the body
// for the densest bodies a route accepts, 40-byte records; measured by
// push_decode_test).
inline constexpr size_t kPushBodyCost = 7;

// Registers POST "/api/update" and POST "/api/upload" on r.
void RegisterPushRoutes(Router& r);

// Options of a route that relays its body upstream: on the workers of its
// kind of upstream call, and a request the server refused before the route
// saw it is logged as "<prefix> get raw data error: " with the reason (and
// counted in ThirdPartFailedNum when `counted`). That line is logged from
// the server's event loop, so it is dropped (and counted by the logger)
// rather than waited for when the log queue is full. Its handler's memory
// is kPushBodyCost per byte of body.
RouteOptions UpstreamRoute(const char* log_prefix, bool counted, Upstream kind = Upstream::kTransfer);

// Requests to "/api/upload" (and the mini-host "/upload") that were refused or
// failed upstream; grey-release copies of "/api/upload" that failed.
extern std::atomic<int64_t> ThirdPartFailedNum;
extern std::atomic<int64_t> ThirdPartGrayFailedNum;

}  // namespace agent::http
