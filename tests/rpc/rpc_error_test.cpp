// How the store reads a node's answer: a refusal, a call too large for the
// node (in the words of several gRPC libraries), or a node not reached.
#include "agent/grpc/rpc_error.h"

#include <gtest/gtest.h>

namespace agent::rpc {
namespace {

using basekit::common::Status;

// Turns a gRPC code and text into the library's status through FromGrpcStatus, so each case is
// judged as the store would judge a real call's answer.
Status Grpc(grpc::StatusCode code, const std::string& text) {
  return FromGrpcStatus(grpc::Status(code, text));
}

// By the expected values, RESOURCE_EXHAUSTED and INVALID_ARGUMENT are refusals, but only
// RESOURCE_EXHAUSTED with size-limit words is too large; UNAVAILABLE and DEADLINE_EXCEEDED are
// unreached; a plain error and OK are none of the three. The ratio is the size named over the
// limit named, wherever the two stand in the text: 5118829 over 4194304 in both the Go and Java
// wordings, 9 over 4 giving 2.25.
TEST(RpcError, AnswersAreToldApartByCodeAndText) {
  struct Case {
    const char* name;
    Status st;
    bool refusal, tooLarge, unreached;
    double ratio;
  } cases[] = {
      {"cpp_limit", Grpc(grpc::RESOURCE_EXHAUSTED, "Received message larger than max (131204 vs. 65536)"),
       true, true, false, 131204.0 / 65536},
      {"go_limit",
       Grpc(grpc::RESOURCE_EXHAUSTED, "grpc: received message larger than max (5118829 vs. 4194304)"), true,
       true, false, 5118829.0 / 4194304},
      {"java_limit", Grpc(grpc::RESOURCE_EXHAUSTED, "gRPC message exceeds maximum size 4194304: 5118829"),
       true, true, false, 5118829.0 / 4194304},
      {"limit_without_figures",
       Grpc(grpc::RESOURCE_EXHAUSTED, "Received message exceeds the maximum configured message size."), true,
       true, false, 0},
      {"own_send_limit", Grpc(grpc::RESOURCE_EXHAUSTED, "Sent message larger than max (9 vs. 4)"), true, true,
       false, 2.25},
      {"quota", Grpc(grpc::RESOURCE_EXHAUSTED, "quota exceeded for this host, try later"), true, false, false,
       0},
      {"invalid", Grpc(grpc::INVALID_ARGUMENT, "message too large"), true, false, false, 0},
      {"unavailable", Grpc(grpc::UNAVAILABLE, "failed to connect to all addresses"), false, false, true, 0},
      {"deadline", Grpc(grpc::DEADLINE_EXCEEDED, "Deadline Exceeded"), false, false, true, 0},
      {"not_a_call", Status::Error("get transfer addr from zk failed"), false, false, false, 0},
      {"ok", Status(), false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at -1, so the check below shows that IsTooLarge writes the ratio in every case, 0
    // when there are no figures or no limit.
    double ratio = -1;
    EXPECT_EQ(IsRefusal(c.st), c.refusal);
    EXPECT_EQ(IsTooLarge(c.st, &ratio), c.tooLarge);
    EXPECT_DOUBLE_EQ(ratio, c.ratio);
    EXPECT_EQ(IsUnreached(c.st), c.unreached);
  }
}

}  // namespace
}  // namespace agent::rpc
