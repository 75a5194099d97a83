#pragma once
// Routes through which local processes hand metric values to the agent, which
// sends them upstream at once, in one attempt, and never stores them.
//
//   httplib::Server srv;
//   agent::http::RegisterPushRoutes(srv);   // POST "/api/update", POST "/api/upload"
//
// "/api/update" values go up with the agent's own session identifier, ip and
// upload token; "/api/upload" requests bring their own Token. Request bodies
// larger than kMaxPushBody are refused without being read whole.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace httplib {
class Server;
}

namespace agent::http {

// Largest request body a push route reads (the mini-host relay's too). A
// transfer node takes calls up to gRPC's default 4 MiB, and the JSON text of
// a batch is about twice its binary form: a larger body could not go up in
// one call anyway.
inline constexpr size_t kMaxPushBody = 8u << 20;

// Registers POST "/api/update" and POST "/api/upload" on srv.
void RegisterPushRoutes(httplib::Server& srv);

// Requests to "/api/upload" (and the mini-host "/upload") that were refused or
// failed upstream; grey-release copies of "/api/upload" that failed.
extern std::atomic<int64_t> ThirdPartFailedNum;
extern std::atomic<int64_t> ThirdPartGrayFailedNum;

}  // namespace agent::http
