#pragma once
// Bounded request bodies and JSON/text answers of the push routes and the
// mini-host relay.
#include <httplib.h>

#include <cstddef>
#include <string>

#include "agent/grpc/push_relay.h"
#include "basekit/common/status.h"

namespace agent::http {

// Reads the whole body, refusing one larger than limit bytes. What comes past
// the limit is still read, and dropped: the client, which sends its body
// whole before it reads, hears the answer, and on a kept-alive connection the
// next request starts where this body ends (none of it is taken for one).
basekit::common::Result<std::string> ReadBody(const httplib::ContentReader& reader, size_t limit);

void AnswerJson(httplib::Response& res, int status, const std::string& json);
void AnswerText(httplib::Response& res, int status, const std::string& text);
// The result object, keys in byte order.
void AnswerResult(httplib::Response& res, int status, const agent::rpc::ResultMap& m);

}  // namespace agent::http
