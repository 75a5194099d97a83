#include "agent/grpc/rpc_error.h"

#include <string>
#include <string_view>

#include "basekit/common/duration.h"
#include "basekit/common/fmt.h"

namespace agent::rpc {
namespace {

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

}  // namespace

basekit::common::Status FromGrpcStatus(const ::grpc::Status& s) {
  if (s.ok()) return basekit::common::Status();
  return basekit::common::Status::Error(
      basekit::common::Sprintf("rpc error: code = %s desc = %s", CodeName(s.error_code()), s.error_message()),
      static_cast<int>(s.error_code()));
}

bool IsRefusal(const basekit::common::Status& s) {
  constexpr std::string_view kPrefix = "rpc error: code = ";
  if (s.ok() || s.message().rfind(kPrefix, 0) != 0) return false;
  const auto code = static_cast<::grpc::StatusCode>(s.kind());
  return code == ::grpc::INVALID_ARGUMENT || code == ::grpc::RESOURCE_EXHAUSTED;
}

std::chrono::system_clock::time_point CallDeadline(int64_t timeout_seconds) {
  return basekit::common::PlusPeriod(std::chrono::system_clock::now(), timeout_seconds);
}

bool DeadlinePassed(std::chrono::system_clock::time_point deadline) {
  return std::chrono::system_clock::now() >= deadline;
}

basekit::common::Status DeadlineExceededError() {
  return FromGrpcStatus(::grpc::Status(::grpc::DEADLINE_EXCEEDED, "Deadline Exceeded"));
}

}  // namespace agent::rpc
