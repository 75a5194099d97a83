/*
 * Turns gRPC statuses into the program's Status, with the text "rpc error: code = <Name> desc =
 * <message>" and the numeric gRPC code as its kind, and reads them back. CodeOf recovers the code
 * only from a status that carries that prefix, so IsRefusal, IsUnreached and IsTooLarge answer
 * false for errors made elsewhere. The deadline helpers use the system clock.
 */
#include "agent/grpc/rpc_error.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "basekit/common/duration.h"
#include "basekit/common/fmt.h"

namespace agent::rpc {
namespace {

// Codes outside the list fall to "Unknown", the same name UNKNOWN gets, though the kind still
// keeps the real number.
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

// An ok status maps to an ok Status, so every reply can be converted unconditionally.
basekit::common::Status FromGrpcStatus(const ::grpc::Status& s) {
  if (s.ok()) return basekit::common::Status();
  return basekit::common::Status::Error(
      basekit::common::Sprintf("rpc error: code = %s desc = %s", CodeName(s.error_code()), s.error_message()),
      static_cast<int>(s.error_code()));
}

namespace {

constexpr std::string_view kPrefix = "rpc error: code = ";

// The gRPC code of a status FromGrpcStatus made; OK for any other.
::grpc::StatusCode CodeOf(const basekit::common::Status& s) {
  // A status whose text lacks the prefix counts as OK even when its kind is set.
  if (s.ok() || s.message().rfind(kPrefix, 0) != 0) return ::grpc::OK;
  return static_cast<::grpc::StatusCode>(s.kind());
}

// Handles ASCII only; other bytes pass through unchanged.
std::string Lower(std::string_view t) {
  std::string out(t);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The decimal numbers of a text, as far as they fit.
std::vector<double> Numbers(std::string_view t) {
  // Only runs of digits count: "4.5" gives 4 and 5, and "-3" gives 3.
  std::vector<double> out;
  for (size_t i = 0; i < t.size();) {
    if (t[i] < '0' || t[i] > '9') {
      ++i;
      continue;
    }
    double v = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) v = v * 10 + (t[i] - '0');
    out.push_back(v);
  }
  return out;
}

}  // namespace

bool IsRefusal(const basekit::common::Status& s) {
  const auto code = CodeOf(s);
  return code == ::grpc::INVALID_ARGUMENT || code == ::grpc::RESOURCE_EXHAUSTED;
}

bool IsUnreached(const basekit::common::Status& s) {
  const auto code = CodeOf(s);
  return code == ::grpc::UNAVAILABLE || code == ::grpc::DEADLINE_EXCEEDED;
}

bool IsTooLarge(const basekit::common::Status& s, double* ratio) {
  if (ratio) *ratio = 0;
  if (CodeOf(s) != ::grpc::RESOURCE_EXHAUSTED) return false;
  // The lowercased text after the prefix, for example "resourceexhausted desc = received message
  // larger than max (5000 vs. 4000)".
  const std::string t = Lower(std::string_view(s.message()).substr(kPrefix.size()));
  const bool aboutSize = t.find("message") != std::string::npos &&
                         (t.find("larger") != std::string::npos || t.find("exceed") != std::string::npos ||
                          t.find("too large") != std::string::npos || t.find("too big") != std::string::npos);
  if (!aboutSize) return false;
  // The code's name comes first ("ResourceExhausted"): no digits there.
  const auto n = Numbers(t);
  // Only exactly two positive numbers give a ratio: 5000 and 4000 give 1.25 in either order. One,
  // three or two equal numbers leave it at 0, and the function still returns true.
  if (ratio && n.size() == 2 && n[0] > 0 && n[1] > 0) {
    const double big = std::max(n[0], n[1]), small = std::min(n[0], n[1]);
    if (big > small) *ratio = big / small;
  }
  return true;
}

std::chrono::system_clock::time_point CallDeadline(int64_t timeout_seconds) {
  return basekit::common::PlusPeriod(std::chrono::system_clock::now(), timeout_seconds);
}

// The deadline itself already counts as passed.
bool DeadlinePassed(std::chrono::system_clock::time_point deadline) {
  return std::chrono::system_clock::now() >= deadline;
}

// Shaped as FromGrpcStatus makes it, so IsUnreached is true for it.
basekit::common::Status DeadlineExceededError() {
  return FromGrpcStatus(::grpc::Status(::grpc::DEADLINE_EXCEEDED, "Deadline Exceeded"));
}

}  // namespace agent::rpc
