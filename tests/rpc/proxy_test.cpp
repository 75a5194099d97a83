// Pooled channels never use a proxy; per-call channels follow the
// environment's proxy settings. Its own binary: it changes the environment.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/config.h"
#include "agent/grpc/pools.h"
#include "agent/grpc/transfer.h"
#include "tests/central/central_service.h"
#include "tests/support/log_dir.h"

namespace agent::rpc {
namespace {

// Accepts connections on loopback, keeps the first request line of each
// (an HTTP CONNECT when a client tunnels through it) and hangs up.
class FakeProxy {
 public:
  FakeProxy() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeProxy() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // Until the line is whole or the client gives up, however long a
      // loaded machine takes to send it.
      std::string got;
      char buf[512];
      while (!stop_ && got.find("\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 50) <= 0) continue;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      // Kept before the hang-up: the client's call ends on it, and the test
      // reads the lines then.
      {
        std::lock_guard lk(mu_);
        lines_.push_back(got.substr(0, got.find("\r\n")));
      }
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
  std::thread thread_;
};

TEST(ProxyRule, PooledChannelsGoDirectAndPerCallChannelsTunnelThroughTheProxy) {
  tests::central::CentralService central;
  ASSERT_TRUE(central.Start());
  FakeProxy proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // The environment as the test found it when it ends (a repeated run
  // begins with no exceptions to the proxy).
  struct Restore {
    ~Restore() {
      for (const char* v : {"http_proxy", "https_proxy", "grpc_proxy", "no_proxy", "no_grpc_proxy"}) unsetenv(v);
    }
  } restore;
  unsetenv("no_proxy");
  unsetenv("no_grpc_proxy");
  setenv("http_proxy", proxy_url.c_str(), 1);
  setenv("https_proxy", proxy_url.c_str(), 1);
  setenv("grpc_proxy", proxy_url.c_str(), 1);

  agent::config::GlobalConfig cfg;
  cfg.ip = "10.1.2.3";
  cfg.transfer.addr = central.Address();
  cfg.transfer.timeout = 5;
  cfg.transfer.token = "proxy-test-token";
  agent::config::SetConfig(cfg);

  MetricValue m;
  m.set_metric("sys.host.cpu.idle");
  EXPECT_TRUE(Update({&m}, 0).ok());
  EXPECT_EQ(central.TransferRequests().size(), 1u);
  EXPECT_TRUE(proxy.Lines().empty());

  // The fake proxy hangs up, so the per-call upload fails after asking it.
  EXPECT_FALSE(StringUpdate({}).ok());
  EXPECT_EQ(central.StringTransferRequests().size(), 0u);
  auto lines = proxy.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("CONNECT " + central.Address() + " ", 0), 0u) << lines[0];

  // Hosts listed in no_proxy are reached directly.
  setenv("no_proxy", "127.0.0.1", 1);
  setenv("no_grpc_proxy", "127.0.0.1", 1);
  EXPECT_TRUE(StringUpdate({}).ok());
  EXPECT_EQ(central.StringTransferRequests().size(), 1u);
}

}  // namespace
}  // namespace agent::rpc
