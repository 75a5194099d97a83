#pragma once
// The gRPC client's error of a call as the agent reports it, and the call
// deadline made from a configured time-out in seconds.
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>

#include "basekit/common/status.h"

namespace agent::rpc {

// "rpc error: code = DeadlineExceeded desc = Deadline Exceeded"; the kind is
// the gRPC status code, so callers can tell a deadline from a refusal.
basekit::common::Status FromGrpcStatus(const ::grpc::Status& s);

// The node refused the request itself rather than failing to serve it:
// INVALID_ARGUMENT, or RESOURCE_EXHAUSTED (a message limit or a quota),
// whatever the text says, since every gRPC library words its size limit
// differently. Such a request is worth sending in parts or to another node;
// every other answer is retried as it is. Only statuses made by
// FromGrpcStatus qualify.
bool IsRefusal(const basekit::common::Status& s);

// The call did not reach a node that could serve it: UNAVAILABLE (no
// connection, or the node is going away) or DEADLINE_EXCEEDED (no answer in
// time). Only statuses made by FromGrpcStatus qualify.
bool IsUnreached(const basekit::common::Status& s);

// A refusal that says the call was too large for the node (RESOURCE_EXHAUSTED
// with a text about a message size, in whichever words), as opposed to a
// quota. When the text holds the size and the limit ("... larger than max
// (131204 vs. 65536)", "... exceeds maximum size 4194304: 5118829"),
// *ratio is the size over the limit (above 1); 0 when it does not.
bool IsTooLarge(const basekit::common::Status& s, double* ratio = nullptr);

// now + timeout_seconds; a time-out of 0 or less gives a deadline that has
// already passed, a huge one is capped at basekit::common::kMaxPeriod so
// the sum cannot overflow.
std::chrono::system_clock::time_point CallDeadline(int64_t timeout_seconds);

// gRPC rounds a deadline up to its millisecond, so a call on a ready
// loopback connection could still finish after its deadline; a call whose
// deadline has passed fails before it starts, as the client would fail it.
bool DeadlinePassed(std::chrono::system_clock::time_point deadline);
basekit::common::Status DeadlineExceededError();

}  // namespace agent::rpc
