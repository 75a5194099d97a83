#include "agent/http/local_callers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace agent::http {

namespace {

// An address reduced to one form: IPv4 (also from an IPv4-mapped IPv6
// address) or IPv6.
struct Addr {
  bool v4 = false;
  unsigned char bytes[16] = {};
};

bool FromV6(const in6_addr& a6, Addr* out) {
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    out->v4 = true;
    std::memcpy(out->bytes, a6.s6_addr + 12, 4);
  } else {
    out->v4 = false;
    std::memcpy(out->bytes, a6.s6_addr, 16);
  }
  return true;
}

bool FromText(std::string_view text, Addr* out) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return false;
  std::string s(text);
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out->v4 = true;
    std::memcpy(out->bytes, &a4, 4);
    return true;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) return FromV6(a6, out);
  return false;
}

bool FromSockaddr(const sockaddr* sa, Addr* out) {
  if (!sa) return false;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    out->v4 = true;
    std::memcpy(out->bytes, &in->sin_addr, 4);
    return true;
  }
  if (sa->sa_family == AF_INET6) return FromV6(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, out);
  return false;
}

bool Loopback(const Addr& a) {
  if (a.v4) return a.bytes[0] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a.bytes, kOne, 16) == 0;
}

bool Same(const Addr& a, const Addr& b) {
  return a.v4 == b.v4 && std::memcmp(a.bytes, b.bytes, a.v4 ? 4 : 16) == 0;
}

}  // namespace

bool IsLoopbackAddress(std::string_view text) {
  Addr a;
  return FromText(text, &a) && Loopback(a);
}

bool IsLocalCaller(const sockaddr* peer, std::string_view own_ip) {
  Addr p;
  if (!FromSockaddr(peer, &p)) return false;
  if (Loopback(p)) return true;
  Addr own;
  return FromText(own_ip, &own) && Same(p, own);
}

}  // namespace agent::http
