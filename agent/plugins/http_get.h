#pragma once
// A plain HTTP(S) GET with a limit on the whole request, for script
// downloads. The proxy of the environment (http_proxy, https_proxy, no_proxy,
// upper-case forms too) applies, except to loopback hosts.
#include <chrono>
#include <string>

#include "basekit/common/status.h"

namespace agent::plugins {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// Fails on a bad address, a transport error or when the limit passes before
// the whole body has arrived; an answer with any status is success.
basekit::common::Result<HttpAnswer> HttpGet(const std::string& url, std::chrono::milliseconds limit);

}  // namespace agent::plugins
