// Records per second through the metric queue to a loopback transfer server
// (batches of 1000) at two log levels, and through the resend writer and
// reader.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/cache/env.h"
#include "agent/cache/receive_data.h"
#include "agent/cache/resend_store.h"
#include "agent/config/config.h"
#include "agent/grpc/pools.h"
#include "basekit/log/log.h"
#include "tests/central/central_service.h"

namespace {

namespace fs = std::filesystem;
using agent::cache::MetricValue;

// Builds a "bench_cache_<tag>_XXXXXX" template under the system temp directory; mkdtemp creates
// the directory by overwriting the trailing X's in place, which is why the template is copied into
// a writable, NUL-terminated buffer.
std::string TempDir(const char* tag) {
  std::string t = (fs::temp_directory_path() / (std::string("bench_cache_") + tag + "_XXXXXX")).string();
  std::vector<char> b(t.begin(), t.end());
  b.push_back('\0');
  return ::mkdtemp(b.data());
}

// Builds a deterministic record from its index. For example, i = 1234 gives tags "cpu=cpu18" (1234
// % 64), value 46.5 (12.5 + 34) and timestamp 1700000001, because the timestamp advances one
// second every 1000 records.
MetricValue Sample(int64_t i) {
  MetricValue m;
  m.set_metric("sys.host.cpu.usage.percent");
  m.set_endpoint("10.1.2.3");
  m.set_tags("cpu=cpu" + std::to_string(i % 64));
  m.set_value(12.5 + static_cast<double>(i % 100));
  m.set_timestamp(1700000000 + i / 1000);
  m.set_metrictype("gauge");
  m.set_frequency(60);
  return m;
}

agent::config::GlobalConfig Config(const std::string& root, const std::string& addr) {
  agent::config::GlobalConfig cfg;
  cfg.ip = "10.1.2.3";
  cfg.transfer.addr = addr;
  cfg.transfer.timeout = 10;
  cfg.transfer.token = "bench-token";
  // A package size of 1000 matches the 1000-record request whose size is measured for
  // wire_bytes_per_record.
  cfg.package.size = 1000;
  cfg.package.frequency = 1;
  cfg.package.queuelen = 20000;
  cfg.resend.splittime = 60;
  cfg.resend.retentiontime = 3600;
  cfg.resend.datadir = root + "/data";
  cfg.resend.datadirgray = root + "/datagray";
  return cfg;
}

// No waits: the start delay and the reader's pauses would dominate.
void QuietEnv() {
  agent::cache::Env env;
  env.randInt = [](int64_t) -> int64_t { return 0; };
  env.sleepMillis = [](int64_t) {};
  agent::cache::SetEnv(env);
}

// Setup runs once per benchmark; each timed iteration covers only enqueueing n records and waiting
// until the server has accepted them.
void QueueToServer(benchmark::State& state, const char* level) {
  std::string root = TempDir("q");
  basekit::log::InitLogger(root + "/log", "agent", "log", 256, level);
  tests::central::CentralService central;
  if (!central.Start()) {
    state.SkipWithError("central service did not start");
    return;
  }
  agent::rpc::InitGrpcCaches();
  agent::config::SetConfig(Config(root, central.Address()));
  QuietEnv();
  const int64_t n = state.range(0);
  int64_t total = 0;
  size_t wireBytes = 0;
  {
    vigil3::TransferRequest req;
    for (int i = 0; i < 1000; ++i) *req.add_metricvalues() = Sample(i);
    req.set_sessionid("00000000-0000-4000-8000-000000000000");
    req.set_ip("10.1.2.3");
    req.set_token("bench-token");
    wireBytes = req.ByteSizeLong();
  }
  for (auto _ : state) {
    // Clearing the server's record and building fresh receive data each iteration keeps one
    // iteration's accepted count from satisfying the next iteration's wait.
    state.PauseTiming();
    central.ClearRecorded();
    // Room for every record: a producer that had to wait would have records
    // dropped (the queue sheds load), and only delivery is measured here.
    auto rd = agent::cache::NewReceiveData(n + 1);
    rd->StoreMetricValue(n + 1);
    std::vector<agent::cache::MetricPtr> recs;
    recs.reserve(n);
    for (int64_t i = 0; i < n; ++i) recs.push_back(std::make_unique<MetricValue>(Sample(i)));
    state.ResumeTiming();
    for (auto& r : recs) rd->AddData(std::move(r));
    // Waits up to 60 real seconds for n accepted records; on timeout the benchmark is marked as
    // failed and the loop ends.
    if (!central.WaitForAcceptedRecords(static_cast<size_t>(n), std::chrono::seconds(60))) {
      state.SkipWithError("records did not arrive");
      break;
    }
    state.PauseTiming();
    // Stop runs with timing paused, so shutdown cost is not counted as delivery.
    rd->Stop();
    state.ResumeTiming();
    total += n;
  }
  state.SetItemsProcessed(total);
  // kIsRate divides the total by elapsed time, giving records per second over all iterations.
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["wire_bytes_per_record"] = static_cast<double>(wireBytes) / 1000.0;
  fs::remove_all(root);
}

void BM_QueueToServer_WARN(benchmark::State& s) { QueueToServer(s, "WARN"); }
void BM_QueueToServer_INFO(benchmark::State& s) { QueueToServer(s, "INFO"); }
// Delivery happens on other threads, so real time is measured; the run is fixed at 3 iterations of
// 100,000 records each.
BENCHMARK(BM_QueueToServer_WARN)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_QueueToServer_INFO)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ResendWriter(benchmark::State& state) {
  std::string root = TempDir("w");
  basekit::log::InitLogger(root + "/log", "agent", "log", 256, "WARN");
  // Port 1 on loopback names a transfer address that is not served; only writing to disk is
  // measured.
  agent::config::SetConfig(Config(root, "127.0.0.1:1"));
  QuietEnv();
  std::vector<MetricValue> recs;
  for (int i = 0; i < 1000; ++i) recs.push_back(Sample(i));
  agent::rpc::MetricRefs refs;
  // refs hold pointers into recs, so recs must not grow or be reallocated after this point.
  for (auto& r : recs) refs.push_back(&r);
  int64_t total = 0;
  for (auto _ : state) {
    // Every iteration appends to the same data directory, so the files grow over the run.
    agent::cache::StoreBatch(root + "/data", refs);
    total += 1000;
  }
  state.SetItemsProcessed(total);
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  fs::remove_all(root);
}
BENCHMARK(BM_ResendWriter)->Unit(benchmark::kMicrosecond);

void BM_ResendReader(benchmark::State& state) {
  std::string root = TempDir("r");
  basekit::log::InitLogger(root + "/log", "agent", "log", 256, "WARN");
  agent::config::SetConfig(Config(root, "127.0.0.1:1"));
  agent::cache::Env env;
  env.randInt = [](int64_t) -> int64_t { return 0; };
  env.sleepMillis = [](int64_t) {};
  std::atomic<int64_t> got{0};
  // Counts the records instead of sending them and returns a default Status; got is captured by
  // reference and outlives the reader call.
  env.update = [&](const agent::rpc::MetricRefs& v, int) {
    got += static_cast<int64_t>(v.size());
    return basekit::common::Status();
  };
  agent::cache::SetEnv(env);
  std::vector<MetricValue> recs;
  for (int i = 0; i < 1000; ++i) recs.push_back(Sample(i));
  agent::rpc::MetricRefs refs;
  for (auto& r : recs) refs.push_back(&r);
  const std::string dir = root + "/data";
  int64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Resetting the resend state and deleting the directory makes each iteration read a freshly
    // written file, not one already consumed.
    agent::cache::ResetResendStateForTest();
    fs::remove_all(dir);
    for (int i = 0; i < 10; ++i) agent::cache::StoreBatch(dir, refs);  // 10,000 records, one file
    // Takes the first directory entry as the file to read.
    std::string file = dir + "/" + fs::directory_iterator(dir)->path().filename().string();
    state.ResumeTiming();
    // Only the read of the 10,000 records is timed.
    if (!agent::cache::ReadThroughBuff(file)) {
      state.SkipWithError("read failed");
      break;
    }
    total += 10000;
  }
  state.SetItemsProcessed(total);
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  fs::remove_all(root);
}
BENCHMARK(BM_ResendReader)->Unit(benchmark::kMillisecond);

}  // namespace

// Expands to the main function that runs every registered benchmark.
BENCHMARK_MAIN();
