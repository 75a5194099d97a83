#include "agent/http/local_callers.h"

#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <string>

#include "agent/config/local_ip.h"
#include "agent/http/wire.h"

namespace agent::http {

namespace {

using agent::config::IP;
using agent::config::ParseIP;
using wire::EqualsNoCase;

bool Loopback(const IP& a) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(a.data(), kMapped, 12) == 0) return a[12] == 127;
  return std::memcmp(a.data(), kOne, 16) == 0;
}

// The peer's address in the form ParseIP gives (IPv4 as IPv4-mapped, so that
// a mapped peer compares equal to the IPv4 text).
std::optional<IP> FromSockaddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  IP ip{};
  if (sa->sa_family == AF_INET) {
    ip[10] = 0xff;
    ip[11] = 0xff;
    std::memcpy(&ip[12], &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

// host [":" port] naming this host as only a request to an address can:
// an IPv4 literal, an IPv6 literal in brackets or "localhost"; the port is
// the given default when absent.
struct Authority {
  bool https = false;  // the scheme of an origin or an absolute target; plain for Host
  bool localhost = false;
  IP ip{};
  int port = 0;
  bool operator==(const Authority&) const = default;
};

std::optional<Authority> ParseAuthority(std::string_view s, int default_port) {
  Authority a;
  std::string_view rest;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inner = s.substr(1, close - 1);
    auto ip = inner.find(':') == std::string_view::npos ? std::nullopt : ParseIP(inner);
    if (!ip) return std::nullopt;
    a.ip = *ip;
    rest = s.substr(close + 1);
  } else {
    size_t colon = s.find(':');
    std::string_view host = s.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : s.substr(colon);
    if (EqualsNoCase(host, "localhost")) {
      a.localhost = true;
    } else {
      auto ip = ParseIP(host);  // no ':' in host: IPv4 only
      if (!ip) return std::nullopt;
      a.ip = *ip;
    }
  }
  a.port = default_port;
  if (rest.empty()) return a;
  if (rest.front() != ':') return std::nullopt;
  rest.remove_prefix(1);
  if (rest.empty()) return a;  // "host:" is the default port
  for (char c : rest)
    if (c < '0' || c > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), a.port);
  if (ec != std::errc() || end != rest.data() + rest.size() || a.port > 65535) return std::nullopt;
  return a;
}

// What the API's own (plain HTTP) URLs have when no port is named.
constexpr int kHttpPort = 80;

// scheme "://" authority, the serialised form of an origin; with
// `path_after`, the authority of an absolute-form request target, which a
// path may follow.
std::optional<Authority> ParseOrigin(std::string_view s, bool path_after = false) {
  size_t sep = s.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = s.substr(0, sep);
  bool https;
  if (EqualsNoCase(scheme, "http")) {
    https = false;
  } else if (EqualsNoCase(scheme, "https")) {
    https = true;
  } else {
    return std::nullopt;
  }
  std::string_view authority = s.substr(sep + 3);
  if (path_after) authority = authority.substr(0, authority.find_first_of("/?"));
  auto a = ParseAuthority(authority, https ? 443 : kHttpPort);
  if (a) a->https = https;
  return a;
}

}  // namespace

bool IsLoopbackAddress(std::string_view text) {
  auto a = ParseIP(text);
  return a && Loopback(*a);
}

bool IsLocalCaller(const sockaddr* peer, std::string_view own_ip) {
  auto p = FromSockaddr(peer);
  if (!p) return false;
  if (Loopback(*p)) return true;
  auto own = ParseIP(own_ip);
  return own && *own == *p;
}

bool MaybeForAnotherSite(const httplib::Headers& headers, std::string_view target) {
  std::optional<Authority> host;
  auto hosts = headers.equal_range("Host");
  for (auto it = hosts.first; it != hosts.second; ++it) {
    if (host) return true;  // more than one: which one the browser meant is unknown
    host = ParseAuthority(it->second, kHttpPort);
    if (!host) return true;  // a name: another site's, or one pointed at this host
  }
  // An absolute-form target names the host in place of Host.
  if (!target.empty() && target.front() != '/') {
    host = ParseOrigin(target, true);
    if (!host) return true;
  }
  auto origins = headers.equal_range("Origin");
  for (auto it = origins.first; it != origins.second; ++it) {
    // "null" (a sandboxed or local page) or any other parse failure included.
    auto origin = ParseOrigin(it->second);
    if (!origin || !host || !(*origin == *host)) return true;
  }
  auto sites = headers.equal_range("Sec-Fetch-Site");
  for (auto it = sites.first; it != sites.second; ++it)
    if (it->second != "same-origin" && it->second != "none") return true;
  return false;
}

bool IsLocalRequest(const sockaddr* peer, std::string_view own_ip, const httplib::Headers& headers,
                    std::string_view target) {
  return IsLocalCaller(peer, own_ip) && !MaybeForAnotherSite(headers, target);
}

}  // namespace agent::http
