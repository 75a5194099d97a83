// What the resend store does with records the transfer nodes refuse, with
// the real reader against loopback stand-ins of the central service, on a
// clock sped up by --scale (virtual seconds per real second; every wait of
// the store is shortened by it, the stand-in's phases too). For each
// scenario it prints the records stored, delivered, in side files at the end,
// delivered after having been set aside, and the upload calls.
//
//   refusal_figures [--scale N] [--limit S]   (S: virtual seconds per scenario)
//
// 1. Two transfer nodes; the one holding the pooled connection answers
//    INVALID_ARGUMENT for one metric (every record ending in 7); 2,500 stored.
// 2. One record of a 2,500-line file refused with RESOURCE_EXHAUSTED in
//    another library's words; an older file of 500 behind it.
// 3a. A 12-s node-wide INVALID_ARGUMENT window over 2,312 stored records.
// 3b. A refusal that stops after 12 calls, same file.
// 4. A node refusing everything for the whole run: 20,000 stored records.
//
// Only interfaces the store has long had are used, so that the program can
// be built against an older tree for comparison.
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "agent/cache/env.h"
#include "agent/cache/resend_store.h"
#include "agent/config/config.h"
#include "agent/grpc/pools.h"
#include "basekit/common/exit.h"
#include "basekit/log/log.h"
#include "basekit/utils/nameservice/name_container.h"
#include "tests/central/central_service.h"
#include "tests/support/temp_files.h"

namespace {

namespace fs = std::filesystem;
using tests::central::CentralService;
using tests::central::Method;
using Clock = std::chrono::steady_clock;

constexpr int64_t kT0 = 1700000000;
double g_scale = 50;
int64_t g_limit = 1800;

struct VirtualClock {
  Clock::time_point start = Clock::now();
  int64_t base = kT0 + 1000;
  int64_t Now() const {
    return base + static_cast<int64_t>(std::chrono::duration<double>(Clock::now() - start).count() * g_scale);
  }
};

std::chrono::milliseconds RealOf(double virtualSeconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(virtualSeconds * 1000 / g_scale));
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Record ids ("r<i>" / "o<i>" after "sys.host.") named in a text.
void Collect(const std::string& text, std::set<std::string>* out) {
  constexpr std::string_view kKey = "\"Metric\":\"sys.host.";
  for (size_t p = text.find(kKey); p != std::string::npos; p = text.find(kKey, p + 1)) {
    size_t b = p + kKey.size();
    out->insert(text.substr(b, text.find('"', b) - b));
  }
}

void WriteStored(const std::string& path, char file, int n) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::app);
  for (int i = 0; i < n; ++i)
    out << "{\"Metric\":\"sys.host." << file << i << "\",\"Endpoint\":\"10.1.2.3\",\"Value\":1.5,\"Timestamp\":" << kT0
        << "}\n";
}

struct Scenario {
  const char* name;
  int nodes;
  int newer, older;  // lines of the newer and the older file
  std::function<void(CentralService&)> arrange;
};

void Run(const Scenario& s) {
  const std::string root = tests::support::MakeTempDir("refusal_figures");  // under TMPDIR
  if (root.empty()) {
    fprintf(stderr, "no temporary directory\n");
    exit(1);
  }
  basekit::log::InitLogger(root + "/log", "agent", "log", 4096, "INFO");
  CentralService a, b;
  if (!a.Start() || !b.Start()) {
    fprintf(stderr, "the stand-ins did not start\n");
    exit(1);
  }
  agent::rpc::InitGrpcCaches();
  agent::rpc::GGrpcCache->ExpireAbsent({});
  {
    std::vector<std::string> names;
    std::vector<std::shared_ptr<const basekit::nameservice::NameNodeContent>> recs;
    for (CentralService* c : {&a, &b}) {
      if (static_cast<int>(names.size()) == s.nodes) break;
      auto r = std::make_shared<basekit::nameservice::NameNodeContent>();
      r->ip = "127.0.0.1";
      r->port = static_cast<uint32_t>(c->Port());
      names.push_back("/transfer/n" + std::to_string(names.size()));
      recs.push_back(r);
    }
    basekit::nameservice::GlobalNameContainer().SetNameBatch("transferns", names, recs);
  }
  agent::config::GlobalConfig cfg;
  cfg.ip = "10.1.2.3";
  cfg.transfer.addr = "";
  cfg.transfer.timeout = 5;
  cfg.resend.splittime = 60;
  cfg.resend.retentiontime = 86400;
  cfg.resend.datadir = root + "/data";
  cfg.resend.datadirgray = root + "/datagray";
  agent::config::SetConfig(cfg);
  agent::cache::ResetResendStateForTest();
  VirtualClock clock;
  agent::cache::Env env;
  env.nowUnix = [&clock] { return clock.Now(); };
  env.sleepMillis = [](int64_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(ms * 1000 / g_scale)));
  };
  agent::cache::SetEnv(env);

  const std::string dir = cfg.resend.datadir;
  const int64_t newer = kT0 + 100, older = kT0;
  if (s.older > 0) WriteStored(dir + "/" + std::to_string(older), 'o', s.older);
  WriteStored(dir + "/" + std::to_string(newer), 'r', s.newer);
  s.arrange(a);
  {
    auto got = agent::rpc::GGrpcCache->GetOneConn(a.Address());  // a holds the pooled connection
    if (got.conn) got.conn->Close();
  }

  std::set<std::string> everAside;
  auto scanAside = [&](std::set<std::string>* out, bool* resendLeft) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string n = e.path().filename().string();
      if (n.find(".refused") != std::string::npos)
        Collect(Slurp(e.path()), out);
      else if (resendLeft)
        *resendLeft = true;
    }
  };
  auto accepted = [&] {
    std::set<std::string> out;
    for (const CentralService* c : {&a, &b})
      for (const auto& r : c->AcceptedRecords()) out.insert(r.metric().substr(9));
    return out;
  };
  const size_t stored = static_cast<size_t>(s.newer + s.older);
  const int64_t began = clock.Now();
  int64_t doneAt = -1;
  {
    auto task = agent::cache::StartFillPointTask(dir);
    while (clock.Now() < began + g_limit) {
      bool left = false;
      scanAside(&everAside, &left);
      if (!left && accepted().size() == stored) {
        doneAt = clock.Now() - began;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::set<std::string> asideNow;
  bool left = false;
  scanAside(&asideNow, &left);
  const auto acc = accepted();
  size_t later = 0;
  for (const auto& r : everAside) later += acc.count(r);
  size_t logBytes = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root + "/log", ec))
    if (e.is_regular_file()) logBytes += e.file_size();
  printf("%s: stored %zu, delivered %zu, in side files at the end %zu, ever set aside %zu, delivered later %zu, "
         "resend files left %s, calls %zu (refused or failed %zu; node 1 %zu, node 2 %zu), log %zu kB, %s\n",
         s.name, stored, acc.size(), asideNow.size(), everAside.size(), later, left ? "yes" : "no",
         a.Count(Method::kUpdate) + b.Count(Method::kUpdate),
         a.FailedCount(Method::kUpdate) + b.FailedCount(Method::kUpdate), a.Count(Method::kUpdate),
         b.Count(Method::kUpdate), logBytes / 1024,
         doneAt >= 0 ? ("all delivered at +" + std::to_string(doneAt) + " s").c_str()
                     : ("stopped at +" + std::to_string(g_limit) + " s").c_str());
  basekit::nameservice::GlobalNameContainer().ClearNameValues("transferns");
  fs::remove_all(root, ec);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--scale") g_scale = atof(argv[i + 1]);
    if (a == "--limit") g_limit = atoll(argv[i + 1]);
    if (a == "--only") only = argv[i + 1];
  }
  if (g_scale <= 0) g_scale = 50;
  const auto refuseAll = [](double seconds) {
    return [seconds](CentralService& n) {
      // From the node's first call on.
      auto started = std::make_shared<std::atomic<bool>>(false);
      n.OnTransfer([&n, seconds, started](const vigil3::TransferRequest&) {
        if (!started->exchange(true))
          n.SetFailSchedule(Method::kUpdate, {{RealOf(seconds), grpc::StatusCode::INVALID_ARGUMENT, "refused"}});
      });
    };
  };
  const Scenario scenarios[] = {
      {"1 two nodes, the pooled one refuses a metric", 2, 2500, 0,
       [](CentralService& n) {
         n.RefuseRecords([](const vigil3::TransferRequest_MetricValue& v) { return v.metric().back() == '7'; },
                         grpc::StatusCode::INVALID_ARGUMENT, "unknown metric");
       }},
      {"2 one record too large in other words, older file behind", 1, 2500, 500,
       [](CentralService& n) {
         n.RefuseRecords([](const vigil3::TransferRequest_MetricValue& v) { return v.metric() == "sys.host.r1700"; },
                         grpc::StatusCode::RESOURCE_EXHAUSTED, "gRPC message exceeds maximum size 4194304: 5118829");
       }},
      {"3a a 12-s node-wide refusal", 1, 2312, 0, refuseAll(12)},
      {"3b a refusal that stops after 12 calls", 1, 2312, 0,
       [](CentralService& n) {
         n.SetFailStatus(grpc::StatusCode::INVALID_ARGUMENT, "refused");
         n.FailNext(Method::kUpdate, 12);
       }},
      {"4 a node refusing everything, 20,000 stored", 1, 20000, 0, refuseAll(1e9)},
  };
  for (const auto& s : scenarios)
    if (only.empty() || only == std::string(s.name).substr(0, only.size())) Run(s);
  basekit::common::Exit(0);
}
