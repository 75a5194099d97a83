// What the resend store keeps through a node that fails and recovers, with
// the real queue, resend writer and reader against the loopback stand-in of
// the central service, on a clock sped up by --scale (virtual seconds per
// real second; every wait of the queue and the store is shortened by it, the
// stand-in's phases too). Prints the records made, stored, delivered after
// recovery and set aside.
//
//   resend_recovery [--scale N] [--splittime S]
//
// 1. A 120-s outage (the node is gone), then 60 s of RESOURCE_EXHAUSTED with
//    a quota text, then a healthy node; records are made at about 6 a second
//    through the whole 180 s and go through the queue (batches of 100 records
//    or a timer every 5 s, as in the example configuration).
// 2. A stored file of 2,500 records, of which the node refuses the record at
//    line 1,500 for good.
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "agent/cache/env.h"
#include "agent/cache/receive_data.h"
#include "agent/cache/resend_store.h"
#include "agent/config/config.h"
#include "agent/grpc/pools.h"
#include "basekit/common/exit.h"
#include "basekit/log/log.h"
#include "tests/central/central_service.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tests::central::CentralService;
using tests::central::Method;

constexpr int64_t kT0 = 1700000000;

// Virtual time: kT0 at the start, scale virtual seconds per real second.
struct VirtualClock {
  Clock::time_point start = Clock::now();
  double scale = 20;
  int64_t Now() const {
    double real = std::chrono::duration<double>(Clock::now() - start).count();
    return kT0 + static_cast<int64_t>(real * scale);
  }
  std::chrono::microseconds Real(double virtualSeconds) const {
    return std::chrono::microseconds(static_cast<int64_t>(virtualSeconds * 1e6 / scale));
  }
  void SleepUntil(int64_t virtualSecond) const {
    while (Now() < virtualSecond) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
};

std::string TempDir(const char* tag) {
  std::string t = (fs::temp_directory_path() / (std::string("resend_recovery_") + tag + "_XXXXXX")).string();
  std::vector<char> b(t.begin(), t.end());
  b.push_back('\0');
  return ::mkdtemp(b.data());
}

void UseClock(const VirtualClock& clock) {
  agent::cache::Env env;
  env.nowUnix = [&clock] { return clock.Now(); };
  env.sleepMillis = [&clock](int64_t ms) {
    if (ms > 0) std::this_thread::sleep_for(clock.Real(static_cast<double>(ms) / 1000));
  };
  agent::cache::SetEnv(env);
}

agent::config::GlobalConfig Config(const std::string& root, const std::string& addr, int64_t splittime) {
  agent::config::GlobalConfig cfg;
  cfg.ip = "10.1.2.3";
  cfg.transfer.addr = addr;
  cfg.transfer.timeout = 2;
  cfg.transfer.token = "bench-token";
  cfg.package.size = 100;
  cfg.package.frequency = 5;
  cfg.package.queuelen = 10000;
  cfg.resend.enabled = true;
  cfg.resend.splittime = splittime;
  cfg.resend.retentiontime = 86400;
  cfg.resend.datadir = root + "/data";
  cfg.resend.datadirgray = root + "/datagray";
  return cfg;
}

agent::cache::MetricPtr Record(int i) {
  auto m = std::make_unique<agent::cache::MetricValue>();
  m->set_metric("sys.host.r" + std::to_string(i));
  m->set_endpoint("10.1.2.3");
  m->set_value(1.5);
  m->set_timestamp(kT0);
  m->set_metrictype("gauge");
  m->set_frequency(60);
  return m;
}

// The record numbers named in a text of stored lines.
void CollectNumbers(const std::string& text, std::set<int>* out) {
  constexpr std::string_view kKey = "\"Metric\":\"sys.host.r";
  for (size_t p = text.find(kKey); p != std::string::npos; p = text.find(kKey, p + 1)) {
    const char* b = text.data() + p + kKey.size();
    int n = 0;
    auto [e, ec] = std::from_chars(b, text.data() + text.size(), n);
    if (ec == std::errc() && e != b && *e == '"') out->insert(n);
  }
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct DirCount {
  int resendFiles = 0;
  int sideFiles = 0;
  std::set<int> aside;  // records in side files
};

DirCount CountDir(const std::string& dir) {
  DirCount c;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 8 && name.substr(name.size() - 8) == ".refused") {
      ++c.sideFiles;
      CollectNumbers(Slurp(e.path()), &c.aside);
    } else {
      ++c.resendFiles;
    }
  }
  return c;
}

std::set<int> Accepted(const CentralService& central) {
  std::set<int> out;
  for (const auto& r : central.AcceptedRecords()) {
    std::string_view m = r.metric();
    int n = 0;
    if (m.substr(0, 10) == "sys.host.r" &&
        std::from_chars(m.data() + 10, m.data() + m.size(), n).ec == std::errc())
      out.insert(n);
  }
  return out;
}

// One scenario's world: a temporary root, the stand-in, the configuration
// and the sped-up clock, all fresh.
struct Stage {
  Stage(const char* tag, double scale, int64_t splittime) : root(TempDir(tag)) {
    basekit::log::InitLogger(root + "/log", "agent", "log", 256, "INFO");
    if (!central.Start()) {
      fprintf(stderr, "the stand-in did not start\n");
      exit(1);
    }
    agent::rpc::InitGrpcCaches();
    cfg = Config(root, central.Address(), splittime);
    agent::config::SetConfig(cfg);
    agent::cache::ResetBackoffForTest();
    agent::cache::ResetResendStateForTest();
    clock.scale = scale;
    UseClock(clock);
  }
  ~Stage() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string root;
  CentralService central;
  agent::config::GlobalConfig cfg;
  VirtualClock clock;
};

void QuotaAfterOutage(double scale, int64_t splittime) {
  Stage st("quota", scale, splittime);
  auto& central = st.central;
  auto& cfg = st.cfg;
  auto& clock = st.clock;
  const std::string dir = cfg.resend.datadir;

  // Everything ever seen in a resend file: the records stored.
  std::set<int> stored;
  std::atomic<bool> polling{true};
  std::thread poller([&] {
    while (polling) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec)) CollectNumbers(Slurp(e.path()), &stored);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  central.Stop();  // 0 to 120 s: gone
  int made = 0;
  {
    agent::cache::ReceiveData rd(cfg.package.queuelen);
    rd.StoreMetricValue(cfg.package.queuelen);
    auto reader = agent::cache::StartFillPointTask(dir);
    std::thread producer([&] {
      // About 6.3 records a second, as the collectors of a host make them.
      for (int64_t sec = kT0; sec < kT0 + 180; ++sec) {
        clock.SleepUntil(sec);
        for (int k = 0; k < ((sec - kT0) % 3 == 0 ? 7 : 6); ++k) rd.AddData(Record(made++));
      }
    });
    // The batch timer, every package.frequency virtual seconds.
    std::atomic<bool> ticking{true};
    std::thread timer([&] {
      for (int64_t sec = kT0 + cfg.package.frequency; ticking; sec += cfg.package.frequency) {
        clock.SleepUntil(sec);
        rd.Tick();
      }
    });
    clock.SleepUntil(kT0 + 120);
    // 120 to 180 s: back, shedding load with a quota answer.
    central.SetFailSchedule(Method::kUpdate,
                            {{std::chrono::duration_cast<std::chrono::milliseconds>(clock.Real(60)),
                              grpc::StatusCode::RESOURCE_EXHAUSTED, "quota exceeded for this host, try later"}});
    if (!central.Restart()) {
      fprintf(stderr, "the stand-in did not come back\n");
      exit(1);
    }
    producer.join();
    // Until the queue, the batch and every resend file are empty (or an
    // hour of virtual time has passed).
    const int64_t limit = kT0 + 180 + 3600;
    while (clock.Now() < limit &&
           (CountDir(dir).resendFiles > 0 || rd.receiveQueue.Len() > 0 || rd.BatchLen() > 0))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ticking = false;
    timer.join();
  }
  polling = false;
  poller.join();
  const auto accepted = Accepted(central);
  const DirCount left = CountDir(dir);
  int deliveredAfter = 0;
  for (int n : stored) deliveredAfter += accepted.count(n);
  int lost = 0;
  for (int i = 0; i < made; ++i) lost += !accepted.count(i) && !left.aside.count(i);
  printf("quota after outage (scale %.0f, splittime %lld s): made %d, stored %zu, delivered after recovery %d of "
         "the stored, set aside %zu in %d side files, resend files left %d, made but neither delivered nor set "
         "aside %d, queue and resend files empty at +%lld s\n",
         scale, static_cast<long long>(splittime), made, stored.size(), deliveredAfter, left.aside.size(),
         left.sideFiles, left.resendFiles, lost, static_cast<long long>(clock.Now() - kT0));
}

void OneRefusedRecord(double scale) {
  Stage st("refused", scale, 60);
  auto& central = st.central;
  auto& clock = st.clock;
  const std::string dir = st.cfg.resend.datadir;
  {
    std::vector<agent::cache::MetricPtr> own;
    agent::rpc::MetricRefs refs;
    for (int i = 0; i < 2500; ++i) {
      own.push_back(Record(i));
      refs.push_back(own.back().get());
    }
    agent::cache::StoreBatch(dir, refs);
  }
  central.RefuseRecords([](const vigil3::TransferRequest_MetricValue& v) { return v.metric() == "sys.host.r1499"; },
                        grpc::StatusCode::INVALID_ARGUMENT, "record refused");
  clock.SleepUntil(kT0 + 61);
  const int64_t began = clock.Now();
  {
    auto reader = agent::cache::StartFillPointTask(dir);
    while (clock.Now() < began + 3600 && CountDir(dir).resendFiles > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto accepted = Accepted(central);
  const DirCount left = CountDir(dir);
  printf("2,500-line file, record at line 1,500 refused for good (scale %.0f): delivered %zu distinct (%zu "
         "accepted in all), set aside %zu, resend file left %d, %zu upload calls, %lld s\n",
         scale, accepted.size(), central.AcceptedRecords().size(), left.aside.size(), left.resendFiles,
         central.Count(Method::kUpdate), static_cast<long long>(clock.Now() - began));
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  double scale = 20;
  int64_t splittime = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--scale") scale = atof(argv[i + 1]);
    if (a == "--splittime") splittime = atoll(argv[i + 1]);
  }
  if (scale <= 0) scale = 20;
  QuotaAfterOutage(scale, splittime);
  OneRefusedRecord(scale);
  basekit::common::Exit(0);  // gRPC's threads may outlive main
}
