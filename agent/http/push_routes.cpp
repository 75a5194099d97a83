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
#include "common/json/json.h"
#include "message/proto3/vigil3/json_form.h"
#include "vigil3.pb.h"

namespace agent::http {

std::atomic<int64_t> ThirdPartFailedNum{0};
std::atomic<int64_t> ThirdPartGrayFailedNum{0};

namespace {

namespace blog = basekit::log;
namespace jf = message::jsonform;
using agent::rpc::ResultMap;

template <class List>
bool HasEmptyName(const List& records) {
  for (const auto& r : records) {
    if (r.metric().empty() || r.endpoint().empty()) return true;
  }
  return false;
}

template <class List, class Ref>
std::vector<const Ref*> Refs(const List& records) {
  std::vector<const Ref*> refs;
  refs.reserve(static_cast<size_t>(records.size()));
  for (const auto& r : records) refs.push_back(&r);
  return refs;
}

void Update(const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
  auto body = ReadBody(reader, kMaxPushBody);
  if (!body.ok()) {
    // An unreadable body would otherwise read as an empty one and be
    // answered as a type mismatch; say what happened instead.
    blog::ERRORF("[http][Update] get raw data error: %v", body.status());
    AnswerText(res, 400, body.status().message());
    return;
  }
  const std::string& text = *body;

  google::protobuf::RepeatedPtrField<vigil3::TransferRequest_MetricValue> numeric;
  jf::TypeError first;
  size_t used = 0;
  auto st = jf::JsonToList(text, &numeric, &first, /*first_value=*/true, &used);
  if (!st.ok()) {
    const bool string_value = st.Is(common::json::kTypeError) &&
                              first.IsStringIn("vigil3.TransferRequest.MetricValue", "Value");
    if (!string_value) {
      blog::ERROR("[http][Update] value type is not int64 or string", text);
      AnswerText(res, 400, "value type is not float64 or string");
      return;
    }
    google::protobuf::RepeatedPtrField<vigil3::TransferStringRequest_MetricValue> strings;
    if (!jf::JsonToList(text, &strings, nullptr, /*first_value=*/true, &used).ok()) {
      blog::ERROR("[http][Update] value type is not unique", text);
      AnswerText(res, 400, "value type is not unique,valid is float64 or string");
      return;
    }
    if (HasEmptyName(strings)) {
      AnswerText(res, 400, "metric and endpoint is null");
      return;
    }
    auto refs = Refs<decltype(strings), agent::rpc::StringMetricValue>(strings);
    if (auto e = agent::rpc::StringUpdate(refs); !e.ok()) {
      AnswerText(res, 400, e.message());
      return;
    }
    AnswerText(res, 200, "success");
    return;
  }

  if (HasEmptyName(numeric)) {
    AnswerText(res, 400, "metric and endpoint is null");
    return;
  }
  auto refs = Refs<decltype(numeric), agent::rpc::MetricValue>(numeric);
  if (auto e = agent::rpc::Update(refs, 0); !e.ok()) {
    AnswerText(res, 400, e.message());
    return;
  }
  if (!agent::config::Config()->transfer.gray.empty()) {
    if (auto e = agent::rpc::UpdateGary(refs); !e.ok()) {
      AnswerText(res, 400, e.message());
      return;
    }
  }
  AnswerText(res, 200, "success");
}

void Refuse(httplib::Response& res, ResultMap& result, const char* message, int64_t code) {
  result["Message"] = std::string(message);
  result["RetCode"] = code;
  ThirdPartFailedNum.fetch_add(1);
  AnswerResult(res, 400, result);
}

void Upload(const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
  ResultMap result;
  auto body = ReadBody(reader, kMaxPushBody);
  if (!body.ok()) {
    blog::ERRORF("[http][Upload] get raw data error: %v", body.status());
    Refuse(res, result, "Error data", kRetErrorData);
    return;
  }
  vigil3::TransferRequest request;
  if (auto st = jf::JsonToMessage(*body, &request); !st.ok()) {
    // The decoder's messages never quote text values, so the token stays out.
    blog::ERRORF("[http][Upload] Invalid data Format: %v", st);
    Refuse(res, result, "Invalid data Format", kRetInvalidFormat);
    return;
  }
  result["Total"] = static_cast<int64_t>(request.metricvalues_size());
  result["SessionId"] = request.sessionid();

  for (const auto& v : request.metricvalues()) {
    if (auto bad = CheckPushedValue(v, /*full=*/true)) {
      Refuse(res, result, bad->message, bad->code);
      return;
    }
  }

  auto up = agent::rpc::ThirdPartUpload(request, 0);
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

RouteOptions UpstreamRoute(const char* log_prefix, bool counted) {
  RouteOptions o;
  o.slow = true;
  const std::string prefix = log_prefix;
  o.on_too_large = [prefix, counted](const std::string& why) {
    if (counted) ThirdPartFailedNum.fetch_add(1);
    blog::ERRORF(prefix + " get raw data error: %v", why);
  };
  return o;
}

void RegisterPushRoutes(Router& r) {
  r.Post("/api/update", Update, UpstreamRoute("[http][Update]", false));
  r.Post("/api/upload", Upload, UpstreamRoute("[http][Upload]", true));
}

}  // namespace agent::http
