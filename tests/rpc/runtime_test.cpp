// The gRPC runtime is sized for the agent's few calls, whatever the host's
// processor count: its thread pools start small.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "agent/grpc/dial.h"
#include "agent/grpc/pools.h"
#include "tests/support/ports.h"
#include "tests/support/proc_counts.h"

namespace agent::rpc {
namespace {

using namespace std::chrono_literals;

using tests::support::ThreadsNamed;

TEST(GrpcRuntime, PoolsStartSmallOnAnyHost) {
  InitGrpcCaches();
  // A channel that tries and fails to connect runs the client's whole
  // machinery: resolver, connector, timers, event engine.
  const int port = tests::support::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto ch = DialPooled(addr);
  ASSERT_TRUE(ch.ok());
  auto deadline = std::chrono::system_clock::now() + 20s;
  auto s = (*ch)->GetState(true);
  while (s != GRPC_CHANNEL_TRANSIENT_FAILURE && (*ch)->WaitForStateChange(s, deadline)) s = (*ch)->GetState(true);
  ASSERT_EQ(s, GRPC_CHANNEL_TRANSIENT_FAILURE);

  // Sized by the host, the event engine alone holds one thread per processor
  // (8 on an 8-processor host) and the iomgr timers use two shards each.
  EXPECT_LE(ThreadsNamed("event_engine"), 3u);
  EXPECT_LE(ThreadsNamed("grpc_global_tim"), 2u);
  EXPECT_LE(ThreadsNamed("default-executo"), 1u);
}

}  // namespace
}  // namespace agent::rpc
