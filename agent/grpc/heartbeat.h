#pragma once
// Calls to the heartbeat service, each over a pooled connection of
// HbsGrpcCache to the node that the hash ring picks for this host's own ip.
// One attempt each; what a reply means is the caller's business, and the
// periodic callers try again at their next period.
//
//   auto r = agent::rpc::MineHeartbeatAlive(count, cfg->ip);
//   if (!r.ok()) ... r.status() ...;   // already logged here
//   else ... r->count() ...
//
// `ip` fills only the request's Ip (a mini host's relay passes its own
// text); the node is always chosen by the configured ip. Errors are those of
// GetOneHbsConn (name service, ring, dial) or the client's error of the call,
// unchanged (its kind is the gRPC status code).
#include <cstdint>
#include <string>

#include "basekit/common/status.h"
#include "vigil3.pb.h"

namespace agent::rpc {

// "/vigil3.HeartBeater/MinePlugins": plugin assignments, watched processes
// and ports.
basekit::common::Result<vigil3::AgentPluginsResponse> MinePlugins(const std::string& ip);
// "/vigil3.HeartBeater/HeartbeatAlive": the numbered alive signal.
basekit::common::Result<vigil3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count,
                                                                           const std::string& ip);
// "/vigil3.HeartBeater/KernelLogConf": the kernel-log keyword rules.
basekit::common::Result<vigil3::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip);

// The JSON texts with which the replies are logged (not the messages' JSON
// form: fixed keys, zero values written, ScriptTimeout and ModifyTime of the
// rules left out).
std::string AgentPluginsResponseLog(const vigil3::AgentPluginsResponse& r);
std::string AgentAliveResponseLog(const vigil3::HeartbeatAliveResponse& r);
std::string KlogResponseLog(const vigil3::KernelLogConfResponse& r);

}  // namespace agent::rpc
