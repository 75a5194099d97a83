#pragma once
// Host address resolution: finds the address the agent names itself by when
// the configuration's `ip` is empty or unusable. First the private IPv4
// address the SSH daemon is told to listen on, otherwise the local address of
// a TCP connection to one of the ZooKeeper servers.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "basekit/common/status.h"

namespace agent::config {

// Finds the host address and stores it in `ip` of the current record;
// `startup` selects where the success line goes (the plain standard-error
// log at start-up, the levelled log afterwards). Returns only on success:
// when no ZooKeeper server can be reached the process ends with status 1.
void InitLocalIp(bool startup);

// ---- the pieces, exposed for tests ----

// Where the resolution looks and how long it waits. The defaults are the
// production values.
struct LocalIpOptions {
  std::string sshd_config = "/etc/ssh/sshd_config";
  int attempts = 10;                              // per ZooKeeper server
  std::chrono::milliseconds dial_timeout{10000};  // per attempt
  std::chrono::milliseconds retry_pause{6000};    // after every failed attempt
  // Pauses between attempts; empty means sleeping on the calling thread.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// InitLocalIp with its sources given.
void InitLocalIpWith(bool startup, const LocalIpOptions& opt);

// The address found, or the error after every server failed (the caller ends
// the process). Writes the per-attempt lines; stores nothing.
basekit::common::Result<std::string> ResolveLocalIp(const std::string& zk, bool startup,
                                                    const LocalIpOptions& opt);

// An IP address in its 16-byte form; IPv4 addresses are IPv4-mapped.
using IP = std::array<uint8_t, 16>;
// Parses dotted IPv4 or textual IPv6 (IPv4-mapped forms included), the
// whole text and nothing else; nothing for any other text (a blank, a port,
// a zone, a NUL byte anywhere).
std::optional<IP> ParseIP(std::string_view text);

// Whether the address is in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool isPriviteIP(const IP& ip);
// Whether an address text is usable as the host address.
bool checkAddr(std::string_view text);
// The first usable "ListenAddress <addr>" of the SSH daemon's configuration.
std::optional<std::string> getSSHAddr(const std::string& path = "/etc/ssh/sshd_config");

// One TCP connection to "host:port" within the time limit; answers the
// connection's local address without its port.
basekit::common::Result<std::string> DialLocalAddr(const std::string& server,
                                                   std::chrono::milliseconds timeout);

}  // namespace agent::config
