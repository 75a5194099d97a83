/*
 * Relays a pushed upload request in one attempt, in an ordinary flavour or a grey-release flavour
 * that differ only by the texts, result keys and counters held in Flavor. Relay fills a result map
 * step by step: the counts, then the target node, a channel of the call's own, the request's
 * missing Ip and SessionId, the token check and the logged upload. A reply updates the flavour's
 * counters and splits the records into valid and invalid ones. ResultMapJson turns the map into
 * the JSON answer.
 */
#include "agent/grpc/push_relay.h"

#include <optional>
#include <string>

#include "agent/config/config.h"
#include "agent/grpc/rpc_error.h"
#include "agent/grpc/session.h"
#include "agent/grpc/transfer_call.h"
#include "basekit/common/atomic_max.h"
#include "basekit/common/fmt.h"
#include "basekit/log/log.h"
#include "basekit/utils/nameservice/nameservice.h"
#include "common/json/json.h"

namespace agent::rpc {

namespace blog = basekit::log;
using basekit::common::Sprintf;
using basekit::common::Status;

// Every relay that gets a reply updates its flavour's set; the Gray ones belong to the grey copy
// alone.
std::atomic<int64_t> ThirdPartSuccessNum{0};
std::atomic<int64_t> ThirdPartCurrentLatency{0};
std::atomic<int64_t> ThirdPartMaxLatency{0};
std::atomic<int64_t> ThirdPartInvalidPoints{0};
std::atomic<int64_t> ThirdPartGraySuccessNum{0};
std::atomic<int64_t> ThirdPartGrayCurrentLatency{0};
std::atomic<int64_t> ThirdPartGrayMaxLatency{0};
std::atomic<int64_t> ThirdPartGrayInvalidPoints{0};

namespace {

constexpr const char* kNoAddr = "get transfer addr from zk failed";
constexpr const char* kNoToken = "Third part request token is empty";

// What tells the ordinary relay from the grey-release copy.
struct Flavor {
  // The counter fields bind by reference to the atomics defined above, so each flavour updates its
  // own set.
  bool gray;
  const char* tag;          // log tag
  const char* no_addr;      // ERROR line when no node is known
  const char* no_addr_err;  // error returned then
  const char* session_key;  // result key of the SessionId as it arrived
  std::atomic<int64_t>& success;
  std::atomic<int64_t>& current_latency;
  std::atomic<int64_t>& max_latency;
  std::atomic<int64_t>& invalid_points;
};

const Flavor kOrdinary{false,
                       "[grpc][ThirdPartUpdate]",
                       "[grpc][ThirdPartUpdate] get transfer addr from zk failed:",
                       "get transfer addr from zk failed",
                       "SessionId",
                       ThirdPartSuccessNum,
                       ThirdPartCurrentLatency,
                       ThirdPartMaxLatency,
                       ThirdPartInvalidPoints};
const Flavor kGray{true,
                   "[grpc][ThirdPartGaryUpload]",
                   "[grpc][ThirdPartGaryUpload] get transfer addr from zk failed",
                   "get UpdateGary addr from zk failed",
                   "SessionID",
                   ThirdPartGraySuccessNum,
                   ThirdPartGrayCurrentLatency,
                   ThirdPartGrayMaxLatency,
                   ThirdPartGrayInvalidPoints};

std::string PointsText(int64_t total, int64_t invalid) {
  return Sprintf("points total:%d,invalid num:%d", total, invalid);
}

PushResult Relay(const Flavor& f, vigil3::TransferRequest& req, int retry) {
  PushResult out;
  ResultMap& m = out.result;
  const int64_t n = req.metricvalues_size();
  m["Total"] = n;
  m[f.gray ? "Invalid" : "Valid"] = int64_t{0};
  // Set before SessionId is filled in below, so an empty incoming one shows as empty.
  m[f.session_key] = req.sessionid();
  // Every failure path returns through this lambda: it puts the message (and, in the ordinary
  // flavour, the code) in the map, makes err non-ok, and returns a copy of out.
  auto fail = [&](std::string message, int64_t code, Status err) {
    m["Message"] = std::move(message);
    if (!f.gray) m["RetCode"] = code;
    out.err = std::move(err);
    return out;
  };

  // No records is not an error: err stays ok, so the caller counts the request as delivered, and
  // only the ordinary flavour explains why in the map.
  if (n == 0) {
    if (!f.gray) {
      m["Message"] = std::string("empty point");
      m["RetCode"] = kRetEmptyPoint;
    }
    return out;
  }

  auto cfg = agent::config::Config();
  std::optional<std::string> target;
  // The grey copy always asks the name service; the ordinary relay prefers the configured
  // transfer.addr and asks only when it is empty.
  if (f.gray) {
    target = InstanceAddr("transfergray");
  } else if (!cfg->transfer.addr.empty()) {
    target = cfg->transfer.addr;
  } else {
    target = InstanceAddr("transferns");
  }
  if (!target) {
    blog::ERROR(f.no_addr);
    return fail(kNoAddr, kRetNoTransfer, Status::Error(f.no_addr_err));
  }

  // A channel of this call's own: dropped (and its connection closed) when
  // the call returns, on every path.
  auto ch = DialForCall(f.tag, *target);
  if (!ch.ok()) return fail(ch.status().message(), kRetDialFailed, ch.status());
  const auto deadline = CallDeadline(cfg->transfer.timeout);

  // Filled before the token check, so even a request refused for its token leaves with Ip and
  // SessionId set.
  if (req.ip().empty()) req.set_ip(cfg->ip);
  if (req.sessionid().empty()) req.set_sessionid(NewSessionId());

  if (req.token().empty()) {
    blog::ERRORF("%s %s", f.tag, kNoToken);
    return fail(kNoToken, kRetEmptyToken, Status::Error(kNoToken));
  }
  // The text form never prints the Token.
  vigil3::TransferResponse reply;
  // Only a first attempt (retry 0) builds and logs the request text; the text is produced only
  // when it is needed.
  Status st = LoggedUpload(
      f.tag, *target, retry == 0, [&] { return RequestText(req); },
      [&](vigil3::TransferResponse* r) { return CallUpdate(*ch, deadline, req, r); }, &reply);
  if (!st.ok()) return fail(st.message(), kRetCallFailed, st);
  // Success counts every record sent, including those the node then reports invalid; the max
  // latency can only rise.
  f.success.fetch_add(n);
  f.current_latency.store(reply.latency());
  basekit::common::RaiseMax(f.max_latency, reply.latency());

  const int64_t invalid = reply.invalid();
  // Zero or negative invalid means all n records were taken.
  if (invalid < 1) {
    m["Valid"] = n;
    return out;
  }
  f.invalid_points.store(invalid);
  // A node that reports more rejections than records sent rejected them all:
  // it is no delivery, and "Valid" must not go below zero.
  if (invalid >= n) {
    // With n = 10 and invalid = 12, the map gets "Invalid" 12 and an error; the ordinary text says
    // total 10, the grey one uses the node's own total.
    m["Invalid"] = invalid;
    std::string text = f.gray ? PointsText(reply.total(), invalid) : PointsText(n, invalid);
    return fail(text, kRetAllInvalid, Status::Error(text));
  }
  // With n = 10 and invalid = 3, the map gets Valid 7 and Invalid 3, err stays ok, and Message
  // uses the node's total.
  m["Valid"] = n - invalid;
  m["Invalid"] = invalid;
  m["Message"] = PointsText(reply.total(), invalid);
  return out;
}

}  // namespace

PushResult ThirdPartUpload(vigil3::TransferRequest& req, int retry) { return Relay(kOrdinary, req, retry); }

PushResult ThirdPartGaryUpload(vigil3::TransferRequest& req, int retry) { return Relay(kGray, req, retry); }

// std::map iterates in byte order, which fixes the JSON key order; each value is written by its
// variant alternative.
std::string ResultMapJson(const ResultMap& m) {
  std::string out;
  common::json::Writer w(out);
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    if (const auto* i = std::get_if<int64_t>(&v)) {
      w.Int(*i);
    } else {
      w.String(std::get<std::string>(v));
    }
  }
  w.EndObject();
  return out;
}

}  // namespace agent::rpc
