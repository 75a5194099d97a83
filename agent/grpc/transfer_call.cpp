#include "agent/grpc/transfer_call.h"

#include <grpcpp/client_context.h>

#include "basekit/common/fmt.h"
#include "message/proto3/vigil3/client.h"

namespace agent::rpc {
namespace {

using basekit::common::Status;

const char* CodeName(::grpc::StatusCode c) {
  switch (c) {
    case ::grpc::OK:
      return "OK";
    case ::grpc::CANCELLED:
      return "Canceled";
    case ::grpc::UNKNOWN:
      return "Unknown";
    case ::grpc::INVALID_ARGUMENT:
      return "InvalidArgument";
    case ::grpc::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case ::grpc::NOT_FOUND:
      return "NotFound";
    case ::grpc::ALREADY_EXISTS:
      return "AlreadyExists";
    case ::grpc::PERMISSION_DENIED:
      return "PermissionDenied";
    case ::grpc::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case ::grpc::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case ::grpc::ABORTED:
      return "Aborted";
    case ::grpc::OUT_OF_RANGE:
      return "OutOfRange";
    case ::grpc::UNIMPLEMENTED:
      return "Unimplemented";
    case ::grpc::INTERNAL:
      return "Internal";
    case ::grpc::UNAVAILABLE:
      return "Unavailable";
    case ::grpc::DATA_LOSS:
      return "DataLoss";
    case ::grpc::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

Status FromGrpc(const ::grpc::Status& s) {
  if (s.ok()) return Status();
  return Status::Error(
      basekit::common::Sprintf("rpc error: code = %s desc = %s", CodeName(s.error_code()), s.error_message()),
      static_cast<int>(s.error_code()));
}

// gRPC rounds a deadline up to its millisecond, so a call on a ready
// loopback connection could still finish "in time" after its deadline has
// passed; a passed deadline fails the call as the client would.
bool Passed(std::chrono::system_clock::time_point deadline) {
  return std::chrono::system_clock::now() >= deadline;
}

Status DeadlineError() { return FromGrpc(::grpc::Status(::grpc::DEADLINE_EXCEEDED, "Deadline Exceeded")); }

}  // namespace

Status CallUpdate(const std::shared_ptr<::grpc::Channel>& ch, std::chrono::system_clock::time_point deadline,
                  const vigil3::TransferRequest& req, vigil3::TransferResponse* reply) {
  if (Passed(deadline)) return DeadlineError();
  ::grpc::ClientContext ctx;
  ctx.set_deadline(deadline);
  auto r = vigil3::NewTransferClient(ch)->Update(&ctx, req);
  if (!r.ok()) return FromGrpc(r.status);
  reply->Swap(r.reply.get());
  return Status();
}

Status CallStringUpdate(const std::shared_ptr<::grpc::Channel>& ch,
                        std::chrono::system_clock::time_point deadline,
                        const vigil3::TransferStringRequest& req, vigil3::TransferStringResponse* reply) {
  if (Passed(deadline)) return DeadlineError();
  ::grpc::ClientContext ctx;
  ctx.set_deadline(deadline);
  auto r = vigil3::NewTransferClient(ch)->StringUpdate(&ctx, req);
  if (!r.ok()) return FromGrpc(r.status);
  reply->Swap(r.reply.get());
  return Status();
}

}  // namespace agent::rpc
