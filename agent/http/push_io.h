#pragma once
// Decoding of the (server-bounded) request bodies, and JSON/text answers of
// the push routes and the mini-host relay.
//
// A body may be up to 8 MiB, and a tree of its JSON would cost some fifty
// times that: the decoders below walk the text a record at a time, keep a
// record only while every record so far can still be sent, and step over
// what fills no field without building it, so a body costs about what it
// weighs whatever it holds.
#include <google/protobuf/repeated_ptr_field.h>
#include <httplib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/grpc/push_relay.h"
#include "agent/http/push_check.h"
#include "basekit/common/status.h"
#include "vigil3.pb.h"

namespace agent::http {

// How "/api/update" answers a body.
enum class UpdateVerdict {
  kNumeric,    // send `numeric`
  kText,       // a record's Value was a JSON string: send `text`
  kBadType,    // 400 "value type is not float64 or string": no JSON array of records
  kNotUnique,  // 400 "value type is not unique,valid is float64 or string"
  kEmptyName,  // 400 "metric and endpoint is null"
};

struct UpdateBody {
  UpdateVerdict verdict = UpdateVerdict::kBadType;
  google::protobuf::RepeatedPtrField<vigil3::TransferRequest_MetricValue> numeric;     // kNumeric only
  google::protobuf::RepeatedPtrField<vigil3::TransferStringRequest_MetricValue> text;  // kText only
};

// Decodes the first JSON value of an "/api/update" body (text after it is
// ignored) as a list of numeric records, and when the first value of a wrong
// kind is a record's Value given as a JSON string, again as a list of text
// records. The verdict follows the route's order: a body that is no JSON, or
// holds another wrong kind, is kBadType, which is answered as soon as it is
// met; then a text pass that meets any wrong kind, kNotUnique; then a record
// without Metric or Endpoint, kEmptyName (the rest of the body is still
// checked, since a later fault would be answered first, but no record is
// kept from then on).
UpdateBody DecodeUpdateBody(std::string_view body);

// An "/api/upload" (or mini-host "/upload") body.
struct UploadBody {
  // Not ok: the body is not one JSON upload request ("Invalid data Format").
  basekit::common::Status decode;
  // SessionId, Ip and Token as sent; the values only when none is refused.
  vigil3::TransferRequest request;
  int64_t total = 0;                            // values in the request
  std::optional<Refusal> refusal;               // the first value that fails CheckPushedValue
  vigil3::TransferRequest_MetricValue refused;  // that value
};

// Decodes a whole body (text after the request is an error) and checks each
// value as it comes (CheckPushedValue with full). A value of a wrong kind
// ends the decoding at once; after a refused value the rest is only checked
// and counted.
UploadBody DecodeUploadBody(std::string_view body, bool full);

void AnswerJson(httplib::Response& res, int status, const std::string& json);
void AnswerText(httplib::Response& res, int status, const std::string& text);
// The result object, keys in byte order.
void AnswerResult(httplib::Response& res, int status, const agent::rpc::ResultMap& m);

}  // namespace agent::http
