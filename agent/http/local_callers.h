#pragma once
// Which requests may use the routes that change the agent's state or show the
// process's insides (reload, run-time settings, profiling): those of the host
// itself, that is from a loopback peer or a peer whose address is the agent's
// own `ip`, and not sent by a web browser on behalf of a page of another site
// (a browser on the host is a local peer too, and any page it shows can make
// it send a request, or point a name of its own at 127.0.0.1).
//
//   if (!IsLocalRequest(peer, Config()->ip, req.headers)) answer 403 kLocalOnlyText;
#include <httplib.h>
#include <sys/socket.h>

#include <string_view>

namespace agent::http {

inline constexpr const char* kLocalOnlyText = "forbidden: local callers only";

// 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8 (the text form of an address).
bool IsLoopbackAddress(std::string_view text);

// The peer is a loopback address or equals own_ip (IPv4 or IPv6 text; an
// IPv4-mapped peer is compared as IPv4). An own_ip that is not wholly an
// address text matches nothing.
bool IsLocalCaller(const sockaddr* peer, std::string_view own_ip);

// Whether the headers and the request target show a request that a browser
// may have sent for a page of another site: a Host (or the authority of an
// absolute-form target, which stands for Host) that is neither an IP
// literal nor "localhost" (either with or without a port; IPv6 in
// brackets), an Origin whose scheme, host and port are not those of the
// Host (plain http) or of the target ("null" included), or a Sec-Fetch-Site
// other than "same-origin" or "none". A request without these headers
// (curl, scripts, HTTP/1.0 without Host) is not one.
bool MaybeForAnotherSite(const httplib::Headers& headers, std::string_view target = {});

// IsLocalCaller and not MaybeForAnotherSite.
bool IsLocalRequest(const sockaddr* peer, std::string_view own_ip, const httplib::Headers& headers,
                    std::string_view target = {});

}  // namespace agent::http
