#pragma once
// Which callers may use the routes that change the agent's state or show the
// process's insides (reload, run-time settings, profiling): the host itself,
// that is a loopback peer or a peer whose address is the agent's own `ip`.
//
//   if (!IsLocalCaller(peer, Config()->ip)) answer 403 kLocalOnlyText;
#include <sys/socket.h>

#include <string_view>

namespace agent::http {

inline constexpr const char* kLocalOnlyText = "forbidden: local callers only";

// 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8 (the text form of an address).
bool IsLoopbackAddress(std::string_view text);

// The peer is a loopback address or equals own_ip (IPv4 or IPv6 text; an
// IPv4-mapped peer is compared as IPv4). An own_ip that is no address text
// matches nothing.
bool IsLocalCaller(const sockaddr* peer, std::string_view own_ip);

}  // namespace agent::http
