/*
 * Works out the host address and writes it into the global configuration's ip. getSSHAddr scans
 * the SSH daemon's configuration for a ListenAddress that checkAddr accepts. Failing that,
 * ResolveLocalIp tries each comma-separated ZooKeeper server in turn, up to opt.attempts times
 * each, and DialLocalAddr reports the local side of a TCP connection to it. ParseIP brings every
 * address into one 16-byte layout, with IPv4 mapped, so isPriviteIP tests a single form.
 */
#include "agent/config/local_ip.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "agent/config/config.h"
#include "basekit/common/exit.h"
#include "basekit/common/stdlog.h"
#include "basekit/log/log.h"
#include "common/file/file.h"

namespace agent::config {

namespace {

namespace bc = basekit::common;
namespace blog = basekit::log;
using bc::Result;
using bc::Status;

// Closes the descriptor when the attempt ends, whichever way.
struct Fd {
  // A value of -1 means nothing is owned; ConnectOne sets it to -1 to hand the descriptor to its
  // caller.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Copying is deleted so that two guards can never close the same descriptor.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

struct HostPort {
  std::string host, port;
};

// "host:port" or "[v6]:port", in the same way as a dialer splits it.
Result<HostPort> SplitHostPort(const std::string& s) {
  // Every error names the whole address text it was given.
  auto bad = [&](const char* why) { return Status::Error("address " + s + ": " + why); };
  // In the bracketed form, for example "[::1]:80", end is 4, so the host is "::1" and the port is
  // "80"; "[::1]:" gives an empty port.
  if (!s.empty() && s[0] == '[') {
    size_t end = s.find(']');
    if (end == std::string::npos) return bad("missing ']' in address");
    if (end + 1 >= s.size() || s[end + 1] != ':') return bad("missing port in address");
    return HostPort{s.substr(1, end - 1), s.substr(end + 2)};
  }
  // The last colon splits host from port, so "::1:80" leaves the host "::1" and is refused;
  // "host:" gives an empty port.
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return bad("missing port in address");
  std::string host = s.substr(0, colon);
  if (host.find(':') != std::string::npos) return bad("too many colons in address");
  return HostPort{host, s.substr(colon + 1)};
}

std::string AddrText(const sockaddr_storage& ss) {
  // The buffer starts zeroed, so an unknown family yields "", which DialLocalAddr treats as an
  // error.
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    }
  }
  return buf;
}

// One non-blocking connect bounded by the deadline; the connected descriptor or an error text.
Result<int> ConnectOne(const addrinfo* ai, std::chrono::steady_clock::time_point deadline) {
  // Non-blocking, so connect returns at once and poll alone bounds the wait by the deadline.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return Status::Error("socket: " + bc::ErrnoText(errno));
  Fd guard(fd);
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    // EINPROGRESS means the connection is under way; any other error ends this address.
    if (errno != EINPROGRESS) return Status::Error("connect: " + bc::ErrnoText(errno));
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Status::Error("i/o timeout");
      pollfd p{fd, POLLOUT, 0};
      // The wait is capped at 2^30 ms so that the cast to int cannot overflow.
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Status::Error("poll: " + bc::ErrnoText(errno));
      if (n == 0) continue;  // the deadline check above ends the wait
      break;
    }
    // Writability only shows that the connect finished; SO_ERROR tells whether it succeeded.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) return Status::Error("connect: " + bc::ErrnoText(soerr));
  }
  // The guard is cleared so that the open descriptor goes to the caller, who must close it.
  guard.fd = -1;
  return fd;
}

// Waits retry_pause, through opt.sleep when it is set.
void Pause(const LocalIpOptions& opt) {
  if (opt.sleep) {
    opt.sleep(opt.retry_pause);
  } else {
    std::this_thread::sleep_for(opt.retry_pause);
  }
}

}  // namespace

std::optional<IP> ParseIP(std::string_view text) {
  // The C parser stops at a NUL: "10.1.1.1\0x" would read as 10.1.1.1. The
  // whole text must be the address. No address text is longer than 45 bytes.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::string s(text);
  // The value starts zeroed, so for IPv4 the first ten bytes stay 0.
  IP ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = 0xff;
    ip[11] = 0xff;
    std::memcpy(&ip[12], &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool isPriviteIP(const IP& ip) {
  static constexpr uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An address counts as IPv4 only when its first 12 bytes equal the mapped prefix.
  bool v4 = std::memcmp(ip.data(), kV4Prefix, 12) == 0;
  if (!v4) {
    // Loopback, link-local and every other IPv6 address: none has an IPv4 form.
    return false;
  }
  uint8_t a = ip[12], b = ip[13];
  // Loopback (127/8), link-local multicast (224.0.0/24) and link-local
  // unicast (169.254/16) fall outside the private ranges below.
  if (a == 10) return true;
  if (a == 172 && b >= 16 && b <= 31) return true;
  if (a == 192 && b == 168) return true;
  return false;
}

bool checkAddr(std::string_view text) {
  // The unspecified addresses are refused before parsing.
  if (text.empty() || text == "0.0.0.0" || text == "::") return false;
  auto ip = ParseIP(text);
  if (!ip) return false;
  return isPriviteIP(*ip);
}

std::optional<std::string> getSSHAddr(const std::string& path) {
  std::string content;
  Status st = common::file::ToString(path, &content);
  if (!st.ok()) {
    blog::ERRORF("[config][getSSHAddr] read %s failed:%v\n", path, st);
    return std::nullopt;
  }
  auto reader = common::file::BufReader::FromString(std::move(content));
  std::string line;
  for (;;) {
    Status rs = common::file::ReadLine(reader, &line);
    // The end of the input, or any read error, ends the scan; a last line
    // without a line end comes without error and is looked at.
    if (!rs.ok()) break;
    // Only spaces are trimmed; tabs stay part of the text.
    size_t b = line.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    size_t e = line.find_last_not_of(' ');
    std::string_view t = std::string_view(line).substr(b, e - b + 1);
    // The keyword is matched case-sensitively at the start of the trimmed line.
    if (t.size() < 13 || t.substr(0, 13) != "ListenAddress") continue;
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
      size_t sp = t.find(' ', start);
      fields.push_back(t.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
      if (sp == std::string_view::npos) break;
      start = sp + 1;
    }
    // The first accepted line wins; the rest of the file is not examined.
    if (fields.size() == 2 && checkAddr(fields[1])) return std::string(fields[1]);
  }
  return std::nullopt;
}

Result<std::string> DialLocalAddr(const std::string& server, std::chrono::milliseconds timeout) {
  // One deadline covers the lookup's results together, so later addresses get only the time that
  // is left.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto hp = SplitHostPort(server);
  if (!hp.ok()) return Status::Error("dial tcp: " + hp.status().message());

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  // An empty host passes nullptr, which makes getaddrinfo return loopback addresses, and an empty
  // port becomes "0".
  int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(),
                         hp->port.empty() ? "0" : hp->port.c_str(), &hints, &res);
  if (rc != 0) {
    // With EAI_SYSTEM, the cause is in errno.
    std::string why = rc == EAI_SYSTEM ? bc::ErrnoText(errno) : gai_strerror(rc);
    return Status::Error("dial tcp: lookup " + hp->host + ": " + why);
  }
  // The list is freed on every return path below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, &::freeaddrinfo);

  // Holds the most recent failure; this default is returned when the lookup produced no entry.
  Status last = Status::Error("no suitable address found");
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage remote{};
    std::memcpy(&remote, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof remote));
    auto fd = ConnectOne(ai, deadline);
    if (!fd.ok()) {
      last = Status::Error("dial tcp " + server + ": " + fd.status().message());
      // Once the deadline has passed, no further address is tried.
      if (std::chrono::steady_clock::now() >= deadline) break;
      continue;
    }
    // The connection exists only to learn the local address and is closed on return.
    Fd guard(*fd);
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      last = Status::Error("dial tcp " + server + ": getsockname: " + bc::ErrnoText(errno));
      continue;
    }
    std::string text = AddrText(local);
    if (text.empty()) {
      last = Status::Error("dial tcp " + server + ": unknown local address family");
      continue;
    }
    return text;
  }
  return last;
}

// Splits at every comma and keeps empty pieces, so "a:1,,b:2" gives three servers, and the empty
// one fails in SplitHostPort.
Result<std::string> ResolveLocalIp(const std::string& zk, bool startup, const LocalIpOptions& opt) {
  std::vector<std::string> servers;
  size_t start = 0;
  for (;;) {
    size_t comma = zk.find(',', start);
    servers.push_back(zk.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }

  for (const std::string& server : servers) {
    // With the defaults, each server can take 10 × (up to 10 s dial + 6 s pause); the pause
    // follows every failure, the last one included.
    for (int i = 0; i < opt.attempts; ++i) {
      auto addr = DialLocalAddr(server, opt.dial_timeout);
      if (addr.ok()) {
        if (startup) {
          PLAIN_LOG("[INFO][config][InitLocalIp] get local ip success:", *addr);
        } else {
          blog::INFO("[INFO][config][InitLocalIp] get local ip success:", *addr);
        }
        return *addr;
      }
      PLAIN_LOG("[ERROR][config][InitLocalIp] get local addr failed", addr.status(), "dial count:", i);
      Pause(opt);
    }
    // Only after every attempt on one server has failed is the next server tried.
    PLAIN_LOG("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk=", server);
  }
  return Status::Error("get local addr failed from all zk in ZkList");
}

void InitLocalIpWith(bool startup, const LocalIpOptions& opt) {
  // A usable SSH listen address takes precedence, and no server is dialled when one is found.
  if (auto ssh = getSSHAddr(opt.sshd_config)) {
    UpdateConfig([&](GlobalConfig& c) { c.ip = *ssh; });
    blog::INFOF("[INFO][config][InitLocalIp] Get ssh Addr:%s\n", *ssh);
    return;
  }
  // The server list is read from the configuration in effect at this call.
  auto addr = ResolveLocalIp(Config()->zk, startup, opt);
  if (!addr.ok()) {
    PLAIN_LOG("[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList");
    bc::Exit(1);
  }
  UpdateConfig([&](GlobalConfig& c) { c.ip = *addr; });
}

// Default-constructed options carry the production paths and timings.
void InitLocalIp(bool startup) { InitLocalIpWith(startup, LocalIpOptions{}); }

}  // namespace agent::config
