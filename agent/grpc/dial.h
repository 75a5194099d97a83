#pragma once
// Dial targets and channels of the upload and heartbeat calls.
//
// A node address ("ip:port", from the configuration or the name service) is
// turned into a gRPC target only when it is a literal IPv4/IPv6 address or a
// host name with a port from 1 to 65535; the target's scheme is always ours
// ("ipv4:", "ipv6:" or "dns:///"), so no address text can pick another
// transport such as a unix socket. Pool keys and log lines keep the "ip:port"
// text as it came.
#include <grpcpp/channel.h>

#include <memory>
#include <string>
#include <string_view>

#include "basekit/common/status.h"

namespace agent::rpc {

// "ipv4:1.2.3.4:5", "ipv6:[::1]:5" or "dns:///host:5"; an error otherwise.
// IPv6 may be written bracketed ("[::1]:5") or bare ("::1:5", split at the
// last colon), as the name service joins ip and port.
basekit::common::Result<std::string> BuildDialTarget(std::string_view addr);

// A pooled channel: plaintext, proxying switched off, a subchannel pool of
// its own so that it never shares a connection with another channel. Returns
// at once; the connection is made in the background on first use.
basekit::common::Result<std::shared_ptr<::grpc::Channel>> DialPooled(std::string_view addr);

// A channel for one call (string and grey-release uploads). Its proxy rule is
// gRPC's own reading of the environment: grpc_proxy, then https_proxy, then
// http_proxy name an HTTP CONNECT proxy; hosts listed in no_grpc_proxy (or,
// when that is unset, no_proxy) are reached directly. Also its own
// connection, dropped with the channel.
basekit::common::Result<std::shared_ptr<::grpc::Channel>> DialOwn(std::string_view addr);

}  // namespace agent::rpc
