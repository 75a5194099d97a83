// Update of 1000-record batches over a pooled connection to the loopback test
// central service, at log level WARN and at INFO (where every first attempt
// also logs its request in text form). Prints records per second and the
// bytes per record that the client sends on the wire.
//
// The byte figure is measured, not computed: a short pass goes through a
// counting TCP relay (so HTTP/2 framing and headers are included), then the
// pool is emptied and the timed loop talks to the service directly.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/config.h"
#include "agent/grpc/pools.h"
#include "agent/grpc/transfer.h"
#include "basekit/log/log.h"
#include "basekit/log/logger.h"
#include "tests/central/central_service.h"

namespace {

namespace fs = std::filesystem;
using agent::rpc::MetricValue;

constexpr int kBatch = 1000;
constexpr int kWireBatches = 50;  // batches sent through the relay to count bytes

std::string TempDir() {
  std::string t = (fs::temp_directory_path() / "bench_rpc_XXXXXX").string();
  std::vector<char> b(t.begin(), t.end());
  b.push_back('\0');
  const char* d = ::mkdtemp(b.data());
  return d ? d : "";
}

MetricValue Sample(int i) {
  MetricValue m;
  m.set_metric("sys.host.cpu.usage.percent");
  m.set_endpoint("10.1.2.3");
  m.set_tags("cpu=cpu" + std::to_string(i % 64));
  m.set_value(12.5 + static_cast<double>(i % 100));
  m.set_timestamp(1700000000 + i);
  m.set_metrictype("gauge");
  m.set_frequency(60);
  return m;
}

int Listen(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loopback TCP relay to one port that counts the bytes going each way.
class CountingRelay {
 public:
  explicit CountingRelay(int upstream_port) : upstream_(upstream_port) {
    listen_fd_ = Listen(&port_);
    if (listen_fd_ >= 0) accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~CountingRelay() {
    stop_ = true;
    if (accept_thread_.joinable()) accept_thread_.join();
    {
      std::lock_guard lk(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  bool ok() const { return listen_fd_ >= 0; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int64_t ToServer() const { return to_server_.load(); }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(listen_fd_, nullptr, nullptr);
      if (c < 0) continue;
      int u = ConnectLoopback(upstream_);
      if (u < 0) {
        ::close(c);
        continue;
      }
      std::lock_guard lk(mu_);
      fds_.push_back(c);
      fds_.push_back(u);
      pumps_.emplace_back([this, c, u] { Pump(c, u, &to_server_); });
      pumps_.emplace_back([this, c, u] { Pump(u, c, &to_client_); });
    }
  }
  // Copies from -> to until either side ends; then ends both directions.
  static void Pump(int from, int to, std::atomic<int64_t>* count) {
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      ssize_t off = 0;
      while (off < n) {
        ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
        if (w <= 0) {
          off = -1;
          break;
        }
        off += w;
      }
      if (off < 0) break;
      count->fetch_add(n);
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }

  int upstream_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> to_server_{0};
  std::atomic<int64_t> to_client_{0};
  std::thread accept_thread_;
  std::mutex mu_;  // guards fds_ and pumps_
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

agent::config::GlobalConfig Config(const std::string& addr) {
  agent::config::GlobalConfig cfg;
  cfg.ip = "10.1.2.3";
  cfg.transfer.addr = addr;
  cfg.transfer.timeout = 10;
  cfg.transfer.token = "bench-token";
  return cfg;
}

// Idle pooled connections of any address are lent to any target: empty the
// pool so that the next upload dials the configured address.
void EmptyPool() {
  std::vector<std::string> keys;
  for (const auto& [a, n] : agent::rpc::GGrpcCache->GetConnNums()) keys.push_back(a);
  agent::rpc::GGrpcCache->ClearConn(keys);
}

void UpdateBatches(benchmark::State& state, const char* level) {
  for (const char* v : {"http_proxy", "https_proxy", "grpc_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) ::unsetenv(v);
  const std::string root = TempDir();
  if (root.empty() || !basekit::log::InitLogger(root + "/log", "agent", "log", 256, level)) {
    state.SkipWithError("no log directory");
    return;
  }
  tests::central::CentralService central;
  if (!central.Start()) {
    state.SkipWithError("central service did not start");
    return;
  }
  agent::rpc::InitGrpcCaches();

  std::vector<MetricValue> recs;
  recs.reserve(kBatch);
  for (int i = 0; i < kBatch; ++i) recs.push_back(Sample(i));
  agent::rpc::MetricRefs refs;
  for (const auto& r : recs) refs.push_back(&r);

  // Bytes on the wire, client to service, through the counting relay.
  double wire_per_record = 0;
  {
    CountingRelay relay(central.Port());
    if (!relay.ok()) {
      state.SkipWithError("relay did not start");
      return;
    }
    EmptyPool();
    agent::config::SetConfig(Config(relay.Address()));
    if (!agent::rpc::Update(refs, 0).ok()) {  // connection set-up not counted
      state.SkipWithError("update through the relay failed");
      return;
    }
    const int64_t before = relay.ToServer();
    for (int i = 0; i < kWireBatches; ++i) {
      if (!agent::rpc::Update(refs, 0).ok()) {
        state.SkipWithError("update through the relay failed");
        return;
      }
    }
    wire_per_record = static_cast<double>(relay.ToServer() - before) / (kWireBatches * kBatch);
    EmptyPool();  // before the relay goes away
  }

  agent::config::SetConfig(Config(central.Address()));
  if (!agent::rpc::Update(refs, 0).ok()) {
    state.SkipWithError("update failed");
    return;
  }
  central.ClearRecorded();
  int64_t total = 0;
  int since_clear = 0;
  for (auto _ : state) {
    if (!agent::rpc::Update(refs, 0).ok()) {
      state.SkipWithError("update failed");
      break;
    }
    total += kBatch;
    // The service keeps a copy of every request; keep its memory flat.
    if (++since_clear == 64) {
      central.ClearRecorded();
      since_clear = 0;
    }
  }
  state.SetItemsProcessed(total);
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["wire_bytes_per_record"] = wire_per_record;
  EmptyPool();
  basekit::log::FlushAll(std::chrono::seconds(10));
  std::error_code ec;
  fs::remove_all(root, ec);
}

void BM_Update1000_WARN(benchmark::State& s) { UpdateBatches(s, "WARN"); }
void BM_Update1000_INFO(benchmark::State& s) { UpdateBatches(s, "INFO"); }
BENCHMARK(BM_Update1000_WARN)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Update1000_INFO)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
