// The API's server (its real route tables: the API and the mini-host relay,
// each on a loopback port) under the loads by which one caller could take
// the API from everyone else. Prints what the other callers get; asserts
// nothing.
//
//   http_shares chunked     200 chunked heads to a server under an address-space
//                           limit (a child process), then GET /api/version
//   http_shares budget      nine relay connections with 8 MiB declared bodies
//                           (nothing sent, then all but the last byte), then
//                           POST /api/update on the API listener
//   http_shares slowloris   300 connections trickling heads at a byte a second,
//                           then GET /api/version on the same listener
//   http_shares pools       40 relay /heartbeat calls against a stalled heartbeat
//                           node, then POST /api/update on the API listener
//   http_shares all         each of them in turn
//
// A test central service is the transfer and the heartbeat node (found
// through the harness's ZooKeeper).
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/config.h"
#include "agent/grpc/pools.h"
#include "agent/http/http.h"
#include "agent/http/minihost.h"
#include "agent/http/server.h"
#include "basekit/common/task.h"
#include "basekit/utils/nameservice/nameservice.h"
#include "tests/central/central_service.h"
#include "tests/support/proc_counts.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_files.h"
#include "tests/zk/zk_fixture.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tests::support::RawAnswer;
using tests::support::RawConn;

const std::string kUpdateBody = R"([{"Metric":"a.b.c","Endpoint":"h","Value":1,"Timestamp":10}])";
const std::string kUpdate = "POST /api/update HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(kUpdateBody.size()) + "\r\n\r\n" + kUpdateBody;
const std::string kVersion = "GET /api/version HTTP/1.1\r\nHost: bench\r\n\r\n";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One request on a new connection: the status (0: none within `limit`) and
// the time it took.
std::pair<int, double> Ask(int port, const std::string& request, std::chrono::milliseconds limit) {
  auto t0 = Clock::now();
  std::optional<RawAnswer> a;
  if (auto c = RawConn::Connect("127.0.0.1", port); c && c->Send(request)) a = c->Read(limit);
  return {a ? a->status : 0, Ms(Clock::now() - t0)};
}

void Configure(const std::string& central) {
  agent::config::GlobalConfig cfg;
  cfg.ip = "10.1.2.3";
  cfg.transfer.addr = central;
  cfg.transfer.timeout = 5;
  cfg.transfer.token = "bench-token";
  cfg.heartbeat.timeout = 5;
  agent::config::SetConfig(cfg);
}

// The agent's two route tables on one server, as StartHttp sets them up.
struct Api {
  agent::http::HttpServer srv;
  int api = 0, relay = 0;
  bool Listen() {
    auto r = std::make_shared<agent::http::Router>();
    agent::http::BuildRouter(*r);
    auto a = srv.Listen("127.0.0.1", 0, r);
    auto rel = std::make_shared<agent::http::Router>();
    agent::http::BuildBareMetalRouter(*rel);
    auto b = srv.Listen("127.0.0.1", 0, rel);
    if (!a.ok() || !b.ok()) return false;
    api = *a;
    relay = *b;
    return true;
  }
};

// Child: serves under an address space of what it holds now plus `spare`
// MiB, on a task as the agent runs StartHttp, until it is killed.
int ServeLimited(const std::string& portfile, long spare) {
  Configure("127.0.0.1:9");
  Api s;
  if (!s.Listen()) return 1;
  const int64_t vm = tests::support::StatusKb("VmSize");
  rlimit rl{};
  rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(vm * 1024 + (spare << 20));
  if (::setrlimit(RLIMIT_AS, &rl) != 0) return 1;
  std::ofstream(portfile) << s.api << " " << s.relay << "\n";
  basekit::common::Go("StartHttp", [&s] { s.srv.Run(); });
  while (true) ::pause();
}

void Chunked(const char* self) {
  const std::string dir = tests::support::MakeTempDir("http_shares");  // under TMPDIR
  if (dir.empty()) {
    std::fprintf(stderr, "no temporary directory\n");
    return;
  }
  const std::string portfile = dir + "/ports";
  const std::string spare = "384";
  std::vector<std::string> words = {self, "serve-limited", portfile, spare};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, self, nullptr, nullptr, argv.data(), environ) != 0) {
    std::printf("chunked: cannot start the child\n");
    return;
  }
  int api = 0, relay = 0;
  for (int i = 0; i < 200 && api == 0; ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream(portfile) >> api >> relay;
  }
  std::vector<std::unique_ptr<RawConn>> heads;
  for (int i = 0; i < 200; ++i) {
    auto c = RawConn::Connect("127.0.0.1", i % 2 ? relay : api);
    if (c && c->Send(std::string("POST ") + (i % 2 ? "/upload" : "/api/update") +
                     " HTTP/1.1\r\nHost: bench\r\nTransfer-Encoding: chunked\r\n\r\n"))
      heads.push_back(std::move(c));
  }
  std::this_thread::sleep_for(1s);
  auto [st, ms] = Ask(api, kVersion, 5s);
  int wst = 0;
  const bool ended = ::waitpid(pid, &wst, WNOHANG) == pid;
  std::printf("chunked: %zu chunked heads sent (address space +%s MiB); then GET /api/version: %s in %.1f ms; "
              "the process %s\n",
              heads.size(), spare.c_str(), st ? ("answered " + std::to_string(st)).c_str() : "NOT answered", ms,
              ended ? "ENDED" : "runs on");
  heads.clear();
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wst, 0);
  }
  std::remove(portfile.c_str());
  ::rmdir(dir.c_str());
}

void Budget(Api& s) {
  for (bool send : {false, true}) {
    std::vector<std::unique_ptr<RawConn>> hold;
    const std::string head = "POST /upload HTTP/1.1\r\nHost: bench\r\nContent-Length: 8388608\r\n\r\n";
    const std::string most(8388607, ' ');
    for (int i = 0; i < 9; ++i) {
      auto c = RawConn::Connect("127.0.0.1", s.relay);
      if (c && c->Send(head) && (!send || c->Send(most))) hold.push_back(std::move(c));
    }
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < 3; ++i) {
      auto [st, ms] = Ask(s.api, kUpdate, 10s);
      std::printf("budget: nine relay bodies of 8 MiB %s; POST /api/update on the API: %d in %.1f ms\n",
                  send ? "all but the last byte sent" : "declared, nothing sent", st, ms);
    }
  }
}

void Slowloris(Api& s) {
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 300; ++i) {
    auto c = RawConn::Connect("127.0.0.1", s.api);
    if (c) slow.push_back(std::move(c));
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string head = "GET /api/version HTTP/1.1\r\nX-Slow: " + std::string(4000, 'a');
    for (size_t k = 0; !stop && k < head.size(); ++k) {
      for (auto& c : slow) c->Send(std::string(1, head[k]));
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(3s);
  for (int i = 0; i < 2; ++i) {
    auto [st, ms] = Ask(s.api, kVersion, 70s);
    std::printf("slowloris: 300 connections trickling heads, 1 byte/s each; GET /api/version on the same listener: "
                "%s in %.1f ms\n",
                st ? ("answered " + std::to_string(st)).c_str() : "NOT answered", ms);
  }
  stop = true;
  trickle.join();
}

void Pools(Api& s, tests::central::CentralService& central) {
  central.SetMode(tests::central::Method::kHeartbeatAlive, tests::central::Mode::kStall);
  std::vector<std::unique_ptr<RawConn>> calls;
  const std::string body = R"({"Count":1})";
  for (int i = 0; i < 40; ++i) {
    auto c = RawConn::Connect("127.0.0.1", s.relay);
    if (c && c->Send("POST /heartbeat HTTP/1.1\r\nHost: bench\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body))
      calls.push_back(std::move(c));
  }
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 3; ++i) {
    auto [st, ms] = Ask(s.api, kUpdate, 60s);
    std::printf("pools: 40 relay /heartbeat calls stalled upstream; POST /api/update on the API: %d in %.1f ms\n", st,
                ms);
  }
  central.SetMode(tests::central::Method::kHeartbeatAlive, tests::central::Mode::kNormal);
  for (auto& c : calls) c->Read(30s);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "serve-limited") return ServeLimited(a[1], std::atol(a[2].c_str()));
  const std::string what = a.empty() ? "all" : a[0];
  ::signal(SIGPIPE, SIG_IGN);
  if (what == "chunked" || what == "all") Chunked("/proc/self/exe");
  if (what == "chunked") return 0;

  tests::central::CentralService central;
  if (!central.Start()) return 1;
  Configure(central.Address());
  auto& zk = tests::zk::SharedServer();
  const std::string root = tests::zk::UniqueRoot("shares");
  auto cli = tests::zk::ZkClient::Connect(zk.ConnectString());
  if (!cli.ok() || !(*cli)->Create(root + "/hbs/a", tests::zk::NameNodeBytes("127.0.0.1", central.Port())).ok())
    return 1;
  basekit::nameservice::InitListNameService(zk.ConnectString(), {{"heartbeatns", root + "/hbs"}});
  agent::rpc::InitGrpcCaches();
  Api s;
  if (!s.Listen()) return 1;
  s.srv.Start();
  if (what == "budget" || what == "all") Budget(s);
  if (what == "slowloris" || what == "all") Slowloris(s);
  if (what == "pools" || what == "all") Pools(s, central);
  return 0;
}
