#pragma once
// Client stubs of the Transfer and HeartBeater services: thin wrappers over
// the generated stubs. One unary call per operation, no retry, no logging:
// the caller's context carries the deadline, and the result is either the
// reply or gRPC's status error with no reply.
//
// Before anything is encoded every string field of the request (at any
// depth) is checked for valid UTF-8: protobuf's C++ runtime would otherwise
// send it. An invalid one fails the call with INTERNAL and nothing is sent.
//
//   auto client = vigil3::NewTransferClient(channel);
//   grpc::ClientContext ctx;
//   ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
//   auto r = client->Update(&ctx, req);
//   if (!r.ok()) ... r.status.error_code() ...; else ... r.reply->total() ...
#include <chrono>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "vigil3.grpc.pb.h"
#include "vigil3.pb.h"

namespace vigil3 {

template <typename Reply>
struct CallResult {
  grpc::Status status;
  std::unique_ptr<Reply> reply;  // set exactly when status.ok()
  bool ok() const { return status.ok(); }
};

// Empty when every string field of m is valid UTF-8; otherwise the full name
// of the first field found that is not.
std::string FindInvalidUtf8(const google::protobuf::Message& m);

class TransferClient {
 public:
  virtual ~TransferClient() = default;
  virtual CallResult<TransferStringResponse> StringUpdate(grpc::ClientContext* ctx,
                                                          const TransferStringRequest& req) = 0;
  virtual CallResult<TransferResponse> Update(grpc::ClientContext* ctx, const TransferRequest& req) = 0;
};

class HeartBeaterClient {
 public:
  virtual ~HeartBeaterClient() = default;
  virtual CallResult<AgentUpdateResponse> AgentUpdate(grpc::ClientContext* ctx, const AgentUpdateRequest& req) = 0;
  virtual CallResult<HeartbeatAliveResponse> HeartbeatAlive(grpc::ClientContext* ctx,
                                                            const HeartbeatAliveRequest& req) = 0;
  virtual CallResult<IPMITargetsResponse> IPMITargets(grpc::ClientContext* ctx, const IPMITargetsRequest& req) = 0;
  virtual CallResult<KernelLogConfResponse> KernelLogConf(grpc::ClientContext* ctx,
                                                          const KernelLogConfRequest& req) = 0;
  virtual CallResult<AgentPluginsResponse> MinePlugins(grpc::ClientContext* ctx, const AgentHeartbeatRequest& req) = 0;
  virtual CallResult<SnmpAgentPluginsResponse> SnmpAgentPlugins(grpc::ClientContext* ctx,
                                                                const SnmpAgentPluginsRequest& req) = 0;
};

// The stub holds the channel and nothing else; the channel stays the caller's.
std::unique_ptr<TransferClient> NewTransferClient(std::shared_ptr<grpc::Channel> cc);
std::unique_ptr<HeartBeaterClient> NewHeartBeaterClient(std::shared_ptr<grpc::Channel> cc);

// A context whose deadline is now + timeout.
std::unique_ptr<grpc::ClientContext> ContextWithTimeout(std::chrono::milliseconds timeout);

}  // namespace vigil3
