#pragma once
// Relay of whole upload requests pushed by local processes and mini hosts:
// one attempt to a transfer node on a connection of the call's own, answered
// with a result map that the HTTP route writes back as JSON.
//
//   vigil3::TransferRequest req = ...decoded body...;
//   auto r = agent::rpc::ThirdPartUpload(req, 0);
//   answer(agent::rpc::ResultMapJson(r.result));
//   if (r.err.ok() && cfg->transfer.gray != "") agent::rpc::ThirdPartGaryUpload(req, 0);
//
// A call that returns no error counts as delivered, whatever "RetCode" or
// "Message" the map holds. A pushed request carries its own Token (the
// agent's transfer.token is never put into it) and keeps its own SessionId
// and Ip; empty ones are filled in the caller's request, so a grey copy made
// afterwards carries the same values. The Token is never logged.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "basekit/common/status.h"
#include "vigil3.pb.h"

namespace agent::rpc {

// Result codes of ThirdPartUpload ("RetCode").
inline constexpr int64_t kRetEmptyPoint = 110104;  // "empty point"
inline constexpr int64_t kRetNoTransfer = 110105;  // "get transfer addr from zk failed"
inline constexpr int64_t kRetDialFailed = 110106;  // the dial error's text
inline constexpr int64_t kRetEmptyToken = 110107;  // "Third part request token is empty"
inline constexpr int64_t kRetCallFailed = 110108;  // the call error's text
inline constexpr int64_t kRetAllInvalid = 110109;  // "points total:%d,invalid num:%d"

// A value of the result map: an integer or a text.
using ResultValue = std::variant<int64_t, std::string>;
using ResultMap = std::map<std::string, ResultValue>;

struct PushResult {
  basekit::common::Status err;
  ResultMap result;
};

// retry: the attempt number, 0 for a first attempt (only a first attempt
// logs its request). Keys: "Total", "Valid", "SessionId" always; "Invalid",
// "Message", "RetCode" as the outcome needs.
PushResult ThirdPartUpload(vigil3::TransferRequest& req, int retry);
// The grey-release copy to a random "transfergray" instance. Keys: "Total",
// "Invalid", "SessionID" always; "Valid" after a reply unless every record
// was rejected; "Message" on failures and rejections; never "RetCode".
PushResult ThirdPartGaryUpload(vigil3::TransferRequest& req, int retry);

// The map as a JSON object, keys in byte order.
std::string ResultMapJson(const ResultMap& m);

// Relay counters, read by the statistics route.
extern std::atomic<int64_t> ThirdPartSuccessNum;
extern std::atomic<int64_t> ThirdPartCurrentLatency;
extern std::atomic<int64_t> ThirdPartMaxLatency;
extern std::atomic<int64_t> ThirdPartInvalidPoints;
extern std::atomic<int64_t> ThirdPartGraySuccessNum;
extern std::atomic<int64_t> ThirdPartGrayCurrentLatency;
extern std::atomic<int64_t> ThirdPartGrayMaxLatency;
extern std::atomic<int64_t> ThirdPartGrayInvalidPoints;

}  // namespace agent::rpc
