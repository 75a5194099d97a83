/*
 * Serves the two push routes: each handler decodes its body with the push_io decoders, answers a
 * fault at once with 400, and otherwise relays the records upstream once, then, when a
 * grey-release upstream is configured, once more to it. "/api/update" answers in plain text;
 * "/api/upload" answers with a result object and counts its failures in the shared atomic
 * counters, which the refusal hook built by UpstreamRoute also bumps.
 */
#include "agent/http/push_routes.h"

#include <httplib.h>

#include <string>
#include <string_view>

#include "agent/config/config.h"
#include "agent/grpc/push_relay.h"
#include "agent/grpc/transfer.h"
#include "agent/http/push_check.h"
#include "agent/http/push_io.h"
#include "basekit/log/log.h"
#include "vigil3.pb.h"

namespace agent::http {

// Bumped from handler workers and from the server's event loop, hence atomic; the grey counter
// only when the grey copy of an upload fails.
std::atomic<int64_t> ThirdPartFailedNum{0};
std::atomic<int64_t> ThirdPartGrayFailedNum{0};

namespace {

namespace blog = basekit::log;
using agent::rpc::ResultMap;

// Collects pointers into `records` without copying, so the list must outlive the returned vector.
template <class List, class Ref>
std::vector<const Ref*> Refs(const List& records) {
  std::vector<const Ref*> refs;
  refs.reserve(static_cast<size_t>(records.size()));
  for (const auto& r : records) refs.push_back(&r);
  return refs;
}

// The server has read the whole body, and refused one larger than
// kMaxPushBody (413) before the route runs.
void Update(const httplib::Request& req, httplib::Response& res) {
  const std::string& text = req.body;

  UpdateBody got = DecodeUpdateBody(text);
  switch (got.verdict) {
    case UpdateVerdict::kBadType:
      blog::ERROR("[http][Update] value type is not int64 or string", text);
      AnswerText(res, 400, "value type is not float64 or string");
      return;
    case UpdateVerdict::kNotUnique:
      blog::ERROR("[http][Update] value type is not unique", text);
      AnswerText(res, 400, "value type is not unique,valid is float64 or string");
      return;
    case UpdateVerdict::kEmptyName:
      AnswerText(res, 400, "metric and endpoint is null");
      return;
    case UpdateVerdict::kText: {
      auto refs = Refs<decltype(got.text), agent::rpc::StringMetricValue>(got.text);
      if (auto e = agent::rpc::StringUpdate(refs); !e.ok()) {
        AnswerText(res, 400, e.message());
        return;
      }
      AnswerText(res, 200, "success");
      return;
    }
    // Only a numeric verdict leaves the switch; every other case has already answered.
    case UpdateVerdict::kNumeric:
      break;
  }

  auto refs = Refs<decltype(got.numeric), agent::rpc::MetricValue>(got.numeric);
  if (auto e = agent::rpc::Update(refs, 0); !e.ok()) {
    AnswerText(res, 400, e.message());
    return;
  }
  // The grey copy goes only after the main upstream took the values, so a grey failure answers 400
  // even though those values were already sent.
  if (!agent::config::Config()->transfer.gray.empty()) {
    if (auto e = agent::rpc::UpdateGary(refs); !e.ok()) {
      AnswerText(res, 400, e.message());
      return;
    }
  }
  AnswerText(res, 200, "success");
}

// Counts every refusal it answers in ThirdPartFailedNum.
void Refuse(httplib::Response& res, ResultMap& result, const char* message, int64_t code) {
  result["Message"] = std::string(message);
  result["RetCode"] = code;
  ThirdPartFailedNum.fetch_add(1);
  AnswerResult(res, 400, result);
}

void Upload(const httplib::Request& req, httplib::Response& res) {
  ResultMap result;
  UploadBody got = DecodeUploadBody(req.body, /*full=*/true);
  if (!got.decode.ok()) {
    // The decoder's messages never quote text values, so the token stays out.
    blog::ERRORF("[http][Upload] Invalid data Format: %v", got.decode);
    Refuse(res, result, "Invalid data Format", kRetInvalidFormat);
    return;
  }
  vigil3::TransferRequest& request = got.request;
  // Set before the refusal check so that a refused upload's answer still carries its Total and
  // SessionId.
  result["Total"] = got.total;
  result["SessionId"] = request.sessionid();
  if (got.refusal) {
    Refuse(res, result, got.refusal->message, got.refusal->code);
    return;
  }

  auto up = agent::rpc::ThirdPartUpload(request, 0);
  // On failure the upstream call's own result object is answered, not `result`.
  if (!up.err.ok()) {
    ThirdPartFailedNum.fetch_add(1);
    AnswerResult(res, 400, up.result);
    return;
  }
  if (!agent::config::Config()->transfer.gray.empty()) {
    auto gray = agent::rpc::ThirdPartGaryUpload(request, 0);
    if (!gray.err.ok()) {
      ThirdPartGrayFailedNum.fetch_add(1);
      AnswerResult(res, 400, gray.result);
      return;
    }
  }
  result["Message"] = std::string("ok");
  result["RetCode"] = int64_t{0};
  AnswerResult(res, 200, result);
}

}  // namespace

RouteOptions UpstreamRoute(const char* log_prefix, bool counted, Upstream kind) {
  RouteOptions o;
  o.slow = true;
  o.upstream = kind;
  o.body_cost = kPushBodyCost;
  const std::string prefix = log_prefix;
  // The prefix is copied into the hook, so the caller's pointer need not outlive the route.
  o.on_refused = [prefix, counted](int, const std::string& why) {
    if (counted) ThirdPartFailedNum.fetch_add(1);
    blog::ERRORF_NOWAIT(prefix + " get raw data error: %v", why);
  };
  return o;
}

void RegisterPushRoutes(Router& r) {
  // Refusals of "/api/update" are logged but not counted.
  r.Post("/api/update", Update, UpstreamRoute("[http][Update]", false));
  r.Post("/api/upload", Upload, UpstreamRoute("[http][Upload]", true));
}

}  // namespace agent::http
