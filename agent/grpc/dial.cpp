#include "agent/grpc/dial.h"

#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <charconv>

#include "basekit/common/fmt.h"

namespace agent::rpc {
namespace {

using basekit::common::Result;
using basekit::common::Sprintf;
using basekit::common::Status;

Status Invalid(std::string_view addr, const char* why) {
  return Status::Error(Sprintf("invalid dial target %q: %s", addr, why));
}

bool ParsePort(std::string_view s, int* port) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (v < 1 || v > 65535) return false;
  *port = v;
  return true;
}

bool IsIPv4(const std::string& h) {
  in_addr a{};
  return inet_pton(AF_INET, h.c_str(), &a) == 1;
}

bool IsIPv6(const std::string& h) {
  in6_addr a{};
  return inet_pton(AF_INET6, h.c_str(), &a) == 1;
}

// RFC 1123 host name: dot-separated labels of letters, digits and inner
// hyphens, 1..63 bytes each, 253 in all, the last one not all digits. A
// numeric text that is no canonical IPv4 address ("010.0.0.1", "1.2.3",
// "4294967295") is refused: the resolver would read it as some other
// address (octal, short or packed forms).
bool IsHostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  size_t last_dot = h.rfind('.');
  std::string_view last = last_dot == std::string_view::npos ? h : h.substr(last_dot + 1);
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return false;
  size_t start = 0;
  while (start <= h.size()) {
    size_t dot = h.find('.', start);
    if (dot == std::string_view::npos) dot = h.size();
    std::string_view label = h.substr(start, dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    start = dot + 1;
    if (dot == h.size()) break;
  }
  return true;
}

::grpc::ChannelArguments OwnConnectionArgs() {
  ::grpc::ChannelArguments args;
  // A subchannel pool per channel: two channels to one node never share a
  // connection, and dropping the channel drops its connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return args;
}

}  // namespace

Result<std::string> BuildDialTarget(std::string_view addr) {
  // The address checks read C strings: a NUL would end the text they see
  // before the text that is dialled, kept and logged.
  for (unsigned char c : addr) {
    if (c < 0x20 || c == 0x7f) return Invalid(addr, "control character in address");
  }
  std::string host;
  std::string_view port_text;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Invalid(addr, "want [ipv6]:port");
    }
    host = std::string(addr.substr(1, close - 1));
    port_text = addr.substr(close + 2);
    if (!IsIPv6(host)) return Invalid(addr, "not an IPv6 address");
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return Invalid(addr, "missing port");
    host = std::string(addr.substr(0, colon));
    port_text = addr.substr(colon + 1);
  }
  int port = 0;
  if (!ParsePort(port_text, &port)) return Invalid(addr, "port must be a number from 1 to 65535");
  if (host.empty()) return Invalid(addr, "missing host");
  if (addr.front() == '[' || host.find(':') != std::string::npos) {
    if (!IsIPv6(host)) return Invalid(addr, "not an address or host name");
    return Sprintf("ipv6:[%s]:%d", host, port);
  }
  if (IsIPv4(host)) return Sprintf("ipv4:%s:%d", host, port);
  if (IsHostName(host)) return Sprintf("dns:///%s:%d", host, port);
  return Invalid(addr, "not an address or host name");
}

Result<std::shared_ptr<::grpc::Channel>> DialPooled(std::string_view addr) {
  auto target = BuildDialTarget(addr);
  if (!target.ok()) return target.status();
  ::grpc::ChannelArguments args = OwnConnectionArgs();
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto ch = ::grpc::CreateCustomChannel(*target, ::grpc::InsecureChannelCredentials(), args);
  if (!ch) return Status::Error(Sprintf("dial %s failed", addr));
  return ch;
}

Result<std::shared_ptr<::grpc::Channel>> DialOwn(std::string_view addr) {
  auto target = BuildDialTarget(addr);
  if (!target.ok()) return target.status();
  auto ch = ::grpc::CreateCustomChannel(*target, ::grpc::InsecureChannelCredentials(), OwnConnectionArgs());
  if (!ch) return Status::Error(Sprintf("dial %s failed", addr));
  return ch;
}

}  // namespace agent::rpc
