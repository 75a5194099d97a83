#include "agent/http/push_io.h"

#include <cstdint>

#include "basekit/common/fmt.h"

namespace agent::http {

using basekit::common::Result;
using basekit::common::Status;

namespace {

Status TooLarge(size_t limit) {
  return Status::Error(basekit::common::Sprintf("http: request body too large (limit %d bytes)", limit));
}

}  // namespace

Result<std::string> ReadBody(const httplib::ContentReader& reader, size_t limit) {
  std::string body;
  bool over = false;
  bool ok = reader([&](const char* data, size_t len) {
    if (over) return true;  // drain what the client still sends
    if (len > limit - body.size()) {
      over = true;
      body.clear();
      body.shrink_to_fit();
      return true;
    }
    body.append(data, len);
    return true;
  });
  if (over) return TooLarge(limit);
  if (!ok) return Status::Error("http: request body could not be read");
  return body;
}

void AnswerJson(httplib::Response& res, int status, const std::string& json) {
  res.status = status;
  res.set_content(json, "application/json; charset=utf-8");
}

void AnswerText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

void AnswerResult(httplib::Response& res, int status, const agent::rpc::ResultMap& m) {
  AnswerJson(res, status, agent::rpc::ResultMapJson(m));
}

}  // namespace agent::http
