#include <arpa/inet.h>

#include <cctype>

#include "basekit/utils/nameservice/nameservice.h"

namespace basekit::nameservice {
using basekit::common::Result;
using basekit::common::Status;

namespace {

// A DNS host name: dot-separated labels of letters, digits and hyphens,
// none empty, none longer than 63, no hyphen at either end.
bool IsHostName(const std::string& h) {
  if (h.empty() || h.size() > 253) return false;
  size_t start = 0;
  // An empty label fails, so a leading, trailing or doubled dot is refused; "a.b." fails on the
  // empty label after its last dot.
  while (start <= h.size()) {
    size_t dot = h.find('.', start);
    size_t end = dot == std::string::npos ? h.size() : dot;
    size_t len = end - start;
    if (len == 0 || len > 63) return false;
    if (h[start] == '-' || h[end - 1] == '-') return false;
    for (size_t i = start; i < end; ++i) {
      unsigned char c = static_cast<unsigned char>(h[i]);
      if (!std::isalnum(c) && c != '-') return false;
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace

Result<std::string> GrpcTarget(const std::string& ip, int64_t port) {
  if (port < 1 || port > 65535) return Status::Error("invalid instance port " + std::to_string(port));
  std::string p = std::to_string(port);
  in_addr a4{};
  if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) return "ipv4:" + ip + ":" + p;
  in6_addr a6{};
  // For example "::1" with 443 gives "ipv6:[::1]:443"; the brackets keep the port apart from the
  // address's own colons.
  if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1) return "ipv6:[" + ip + "]:" + p;
  if (IsHostName(ip)) return "dns:///" + ip + ":" + p;
  return Status::Error("invalid instance address " + ip);
}

}  // namespace basekit::nameservice
