// The gRPC runtime is sized for the agent's few calls, whatever the host's
// processor count: its thread pools start small.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>

#include "agent/grpc/dial.h"
#include "agent/grpc/pools.h"
#include "tests/support/ports.h"

namespace agent::rpc {
namespace {

using namespace std::chrono_literals;

std::map<std::string, int> ThreadsByName() {
  std::map<std::string, int> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(f, name);
    out[name]++;
  }
  closedir(d);
  return out;
}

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

  auto threads = ThreadsByName();
  // Sized by the host, the event engine alone holds one thread per processor
  // (8 on an 8-processor host) and the iomgr timers use two shards each.
  EXPECT_LE(threads["event_engine"], 3);
  EXPECT_LE(threads["grpc_global_tim"], 2);
  EXPECT_LE(threads["default-executo"], 1);
}

}  // namespace
}  // namespace agent::rpc
