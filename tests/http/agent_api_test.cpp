// The built agent's local API from outside, over plain sockets: an `ip` of
// 127.0.0.1 starts and is served once, one of 127.0.0.2 is served beside it; under a 1,024-descriptor limit, 2,000
// idle connections leave the thread count low, the API answering and the
// collection going on; a 300 MiB request costs the agent little memory; and
// under an address-space limit, many chunked heads leave the API serving. The
// agent runs in a private mount namespace with a tmpfs over /sys/fs/cgroup,
// so its self-limits never reach this machine's cgroups, and delivers to a
// test central service.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/central/central_service.h"
#include "tests/support/ports.h"
#include "agent/toolkits/sys/sanitizer.h"
#include "tests/support/private_cgroup.h"
#include "tests/support/proc_counts.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tests::central::CentralService;
using tests::central::Method;
using tests::support::RawConn;
using tests::support::StatusKb;

using tests::support::ReadFile;

// The agent in a private mount namespace and a process group of its own,
// killed by its pid when the object goes away.
class Agent {
 public:
  // `limits`: shell commands run before the agent starts (ulimit).
  bool Start(const std::string& bin, const fs::path& dir, const std::string& limits) {
    out_ = dir / "agent.out";
    auto argv = tests::support::PrivateCgroupArgv(limits);
    argv.insert(argv.end(), {bin, "-c", (dir / "cfg.json").string()});
    return child_.Spawn(argv, dir, out_, "", nullptr);
  }
  // Waits for "[main] start agent success" (false when the agent ended).
  bool WaitStarted(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Output().find("[main] start agent success") != std::string::npos) return true;
      int st = 0;
      if (child_.Exited(&st)) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool Running() const { return child_.Running(); }
  pid_t pid() const { return child_.pid(); }
  std::string Output() const { return ReadFile(out_); }
  // Standard output and error, fatal.log and the levelled log files.
  std::string AllLogs() const {
    std::string all = Output();
    std::error_code ec;
    for (auto it = fs::directory_iterator(out_.parent_path() / "log", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      all += ReadFile(it->path());
    return all;
  }

 private:
  tests::support::AgentChild child_;
  fs::path out_;
};

std::string Config(const fs::path& dir, int port, const std::string& central, const std::string& ip = "127.0.0.1") {
  std::string cfg = R"({
  "ip": "IP",
  "zk": "nonexistent.invalid:2181",
  "Plugin": {"dir": "DIR/plugin/", "wget": "http://127.0.0.1:9/plugins/"},
  "heartbeat": {"addr": "", "ns": "/vigil/heartbeat", "enabled": false, "interval": 60, "timeout": 5, "alive_interval": 60},
  "transfer": {"addr": "CENTRAL", "ns": "/vigil/transfer", "gray": "", "enabled": true, "interval": 60, "timeout": 5,
               "token": "t0ken"},
  "interval": {"cpu": 1, "net": 60, "mem": 60, "load": 60, "diskio": 60, "agent": 60},
  "log": {"logdir": "DIR/log", "logprefix": "agent", "logsuffix": ".log", "logsize": 10, "logtotalsize": 100,
          "loglevel": "INFO", "logretention": 3600},
  "limit": {"cpu": 50, "memory": 512},
  "collector": {"ifaceprefix": [], "diskstats": {"deviceName": {"whitelist": [], "blacklist": []}},
                "filesys": {"fileSystem": {"whitelist": [], "blacklist": []},
                            "mountDevice": {"whitelist": [], "blacklist": []},
                            "mountPoint": {"whitelist": [], "blacklist": []}}},
  "http": {"enabled": true, "listen_port": PORT},
  "package": {"size": 100, "frequency": 1, "queuelen": 1000},
  "resend": {"enabled": false, "splittime": 60, "retentiontime": 3600,
             "datadir": "DIR/resend", "datadirgray": "DIR/resend_gray"}
})";
  for (size_t p; (p = cfg.find("DIR")) != std::string::npos;) cfg.replace(p, 3, dir.string());
  cfg.replace(cfg.find("CENTRAL"), 7, central);
  cfg.replace(cfg.find("PORT"), 4, std::to_string(port));
  cfg.replace(cfg.find("\"IP\""), 4, "\"" + ip + "\"");
  return cfg;
}

class AgentApi : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("AGENT_BINARY");
    if (!bin || !*bin) GTEST_SKIP() << "AGENT_BINARY is not set";
    if (!tests::support::PrivateCgroupRootAvailable()) GTEST_SKIP() << "no private mount namespace: the self-limits could reach real cgroups";
    bin_ = bin;
    dir_ = tests::support::MakeTempDir("agent_api");  // under TMPDIR
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(central_.Start());
    port_ = tests::support::FreeLoopbackPort();
    std::ofstream(dir_ / "cfg.json") << Config(dir_, port_, central_.Address());
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::optional<tests::support::RawAnswer> Version(std::chrono::milliseconds limit,
                                                   const std::string& addr = "127.0.0.1") {
    auto c = RawConn::Connect(addr, port_);
    if (!c || !c->Send("GET /api/version HTTP/1.1\r\nHost: t\r\n\r\n")) return std::nullopt;
    return c->Read(limit);
  }

  std::string bin_;
  fs::path dir_;
  CentralService central_;
  int port_ = 0;
};

// `ip` 127.0.0.1 with the API on: one listener on 127.0.0.1, no second bind
// of the same address, and start-up goes on. Any other `ip`, another
// loopback address too, has a listener of its own beside 127.0.0.1. The
// start-up line names what listens.
TEST_F(AgentApi, LoopbackIpsStartAndEveryAddressIsServed) {
  struct Case {
    std::string ip;
    std::vector<std::string> listening;
  } cases[] = {
      {"127.0.0.1", {"127.0.0.1"}},
      {"127.0.0.2", {"127.0.0.2", "127.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    std::ofstream(dir_ / "cfg.json", std::ios::trunc) << Config(dir_, port_, central_.Address(), c.ip);
    Agent agent;
    ASSERT_TRUE(agent.Start(bin_, dir_, ""));
    ASSERT_TRUE(agent.WaitStarted(60s)) << agent.Output();
    std::string line = "[INFO][http][StartHttp] http listening";
    for (const auto& addr : c.listening) {
      line += " " + addr + ":" + std::to_string(port_);
      auto a = Version(10s, addr);
      ASSERT_TRUE(a) << addr << "\n" << agent.Output();
      EXPECT_EQ(a->status, 200) << addr;
      EXPECT_NE(a->body.find("\"version\":\"2.3.4\""), std::string::npos) << a->body;
    }
    EXPECT_NE(agent.Output().find(line + "\n"), std::string::npos) << agent.Output();
    EXPECT_TRUE(agent.Running());
    EXPECT_EQ(agent.Output().find("address already in use"), std::string::npos) << agent.Output();
  }
}

// The agent under a common 1,024-descriptor limit with 2,000 idle
// connections: its thread count stays low, the API answers on loopback, and
// the collectors (which need descriptors of their own) keep delivering.
TEST_F(AgentApi, IdleConnectionsHoldNeitherThreadsNorTheDescriptorsCollectionNeeds) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
  ::setrlimit(RLIMIT_NOFILE, &rl);
  const int conns = static_cast<int>(std::min<rlim_t>(2000, rl.rlim_cur - 64));
  if (conns < 1100) GTEST_SKIP() << "this test process may not open enough descriptors";

  Agent agent;
  ASSERT_TRUE(agent.Start(bin_, dir_, "ulimit -n 1024 &&"));
  ASSERT_TRUE(agent.WaitStarted(60s)) << agent.Output();
  ASSERT_TRUE(central_.WaitForCount(Method::kUpdate, 1, 30s)) << "no delivery before the connections";

  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < conns; ++i) {
    auto c = RawConn::Connect("127.0.0.1", port_);
    ASSERT_TRUE(c) << "connection " << i;
    idle.push_back(std::move(c));
  }
  const size_t before = central_.Count(Method::kUpdate);
  std::this_thread::sleep_for(3s);

  EXPECT_LT(StatusKb("Threads", agent.pid()), 300);
  auto a = Version(30s);  // a bound against a hang only
  ASSERT_TRUE(a) << "the API did not answer with " << conns << " idle connections open";
  EXPECT_EQ(a->status, 200);
  // Collection goes on: new batches arrive while the connections are open.
  EXPECT_TRUE(central_.WaitForCount(Method::kUpdate, before + 2, 30s));
  EXPECT_TRUE(agent.Running());
  const std::string logs = agent.AllLogs();
  EXPECT_EQ(logs.find("too many open files"), std::string::npos) << logs.substr(0, 4000);
}

// 300 MiB declared, or streamed in chunks, to a path with no POST route:
// refused at the bound, and the agent's resident memory grows by less than
// 16 MiB (32 MiB for a sanitized agent, which keeps freed blocks aside for a
// while: a chunked body's buffer leaves some behind as it grows).
TEST_F(AgentApi, A300MiBRequestCostsLittleMemory) {
#if AGENT_SANITIZER_ALLOCATOR
  constexpr long kGrowthKb = 32 * 1024;
#else
  constexpr long kGrowthKb = 16 * 1024;
#endif
  Agent agent;
  ASSERT_TRUE(agent.Start(bin_, dir_, ""));
  ASSERT_TRUE(agent.WaitStarted(60s)) << agent.Output();
  ASSERT_TRUE(Version(10s));

  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared");
    const long base = StatusKb("VmRSS", agent.pid());
    std::atomic<bool> done{false};
    std::atomic<long> peak{base};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), StatusKb("VmRSS", agent.pid()));
        std::this_thread::sleep_for(5ms);
      }
    });
    // Stopped and joined on every way out, a failed ASSERT's too (a joinable
    // thread destroyed would end the binary).
    struct StopSampler {
      std::atomic<bool>& done;
      std::thread& sampler;
      void operator()() {
        done = true;
        if (sampler.joinable()) sampler.join();
      }
      ~StopSampler() { (*this)(); }
    } stopSampler{done, sampler};
    auto c = RawConn::Connect("127.0.0.1", port_);
    ASSERT_TRUE(c);
    const size_t total = 300u << 20;
    std::string head = "POST /api/version HTTP/1.1\r\nHost: t\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(total) + "\r\n\r\n";
    bool ok = c->Send(head);
    const std::string block(1 << 20, ' ');
    const std::string chunk = "100000\r\n" + block + "\r\n";
    pollfd p{c->fd(), POLLIN, 0};
    for (size_t sent = 0; ok && sent < total && ::poll(&p, 1, 0) == 0; sent += block.size())
      ok = c->Send(chunked ? chunk : block);
    auto a = c->Read(30s);
    std::this_thread::sleep_for(100ms);
    stopSampler();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413);
    EXPECT_LT(peak - base, kGrowthKb) << "VmRSS grew from " << base << " kB to " << peak << " kB";
  }
  EXPECT_TRUE(agent.Running());
}

// The agent under an address space of what it holds and 384 MiB more: 200
// chunked heads from one caller (which would once have been given the whole
// 8 MiB body bound each, on the event loop) leave the API answering, and
// the agent running with its API.
TEST_F(AgentApi, ChunkedHeadsUnderAnAddressSpaceLimitLeaveTheApiServing) {
#if AGENT_SANITIZER_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#endif
  Agent agent;
  ASSERT_TRUE(agent.Start(bin_, dir_, ""));
  ASSERT_TRUE(agent.WaitStarted(60s)) << agent.Output();
  ASSERT_TRUE(Version(10s));
  rlimit rl{};
  rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(StatusKb("VmSize", agent.pid())) * 1024 + (384u << 20);
  ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_AS, &rl, nullptr), 0);

  std::vector<std::unique_ptr<RawConn>> heads;
  for (int i = 0; i < 200; ++i) {
    heads.push_back(RawConn::Connect("127.0.0.1", port_));
    ASSERT_TRUE(heads.back());
    ASSERT_TRUE(heads.back()->Send("POST /api/update HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
  }
  auto a = Version(10s);
  ASSERT_TRUE(a) << agent.Output();
  EXPECT_EQ(a->status, 200);
  // Every one of them is still served as its body comes.
  const std::string values = R"([{"Metric":"a.b.c","Endpoint":"h","Value":1,"Timestamp":10}])";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", values.size());
  for (auto& h : heads) {
    ASSERT_TRUE(h->Send(std::string(size) + "\r\n" + values + "\r\n0\r\n\r\n"));
    a = h->Read(30s);
    ASSERT_TRUE(a) << agent.Output();
    EXPECT_EQ(a->status, 200) << a->body;
  }
  EXPECT_TRUE(agent.Running());
  EXPECT_EQ(agent.Output().find("StartHttp ended"), std::string::npos) << agent.Output();
}

}  // namespace
