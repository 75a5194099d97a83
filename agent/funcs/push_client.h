#pragma once
// The one-shot push (-u): sends a payload to the "/api/update" route of the
// agent already running on this host, on 127.0.0.1 at `http.listen_port`.
#include <chrono>
#include <cstdint>
#include <string>

namespace agent::funcs {

// Sends the payload, prints the outcome on standard output and ends the
// process: status 0 when the running agent accepted the values, 1 otherwise.
[[noreturn]] void Update(const std::string& payload);

// What one push gave: the process status and the text printed (one line).
struct PushOutcome {
  int status = 1;
  std::string output;
};

// Payloads shorter than this are refused without a connection.
inline constexpr size_t kMinPushPayload = 32;

// How long the push waits for the running agent's answer: the agent answers
// after its upstream call and, with grey release, a second one, each bounded
// by `transfer.timeout`; a wide margin covers the node lookups.
std::chrono::seconds PushAnswerTimeout(int64_t transfer_timeout_s);

// The push itself, without ending the process (Update prints and exits).
PushOutcome Push(const std::string& payload, int64_t port, std::chrono::seconds answer_timeout);

}  // namespace agent::funcs
