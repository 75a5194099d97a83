// CPU of one run of each collector and history refresh that reads the host
// in-process (no command), with the example configuration's filters, and of
// one trim of the agent's own memory. Reads the real host; prints records per
// run where a collector returns some.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "agent/config/config.h"
#include "agent/funcs/collectors.h"
#include "agent/toolkits/sys/self_memory.h"
#include "basekit/log/log.h"
#include "basekit/log/logger.h"
#include "tests/support/temp_files.h"

namespace {

using namespace agent::funcs;

template <CollectorResult (*Fn)()>
void BM_Collector(benchmark::State& state) {
  size_t n = 0;
  for (auto _ : state) {
    auto r = Fn();
    n = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["records"] = static_cast<double>(n);
}
BENCHMARK(BM_Collector<MemMetrics>)->Name("MemMetrics");
BENCHMARK(BM_Collector<LoadAvgMetrics>)->Name("LoadAvgMetrics");
BENCHMARK(BM_Collector<CpuMetrics>)->Name("CpuMetrics");
BENCHMARK(BM_Collector<NetMetrics>)->Name("NetMetrics");
BENCHMARK(BM_Collector<IOStatsMetrics>)->Name("IOStatsMetrics");
BENCHMARK(BM_Collector<DfMetrics>)->Name("DfMetrics");
BENCHMARK(BM_Collector<OpenFileNum>)->Name("OpenFileNum");
BENCHMARK(BM_Collector<ProcessPercent>)->Name("ProcessPercent");
BENCHMARK(BM_Collector<AgentRetry>)->Name("AgentRetry");
BENCHMARK(BM_Collector<KernelLog>)->Name("KernelLog");

template <basekit::common::Status (*Fn)()>
void BM_Refresh(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Fn());
}
BENCHMARK(BM_Refresh<UpdateCpuStat>)->Name("UpdateCpuStat");
BENCHMARK(BM_Refresh<UpdateDiskStats>)->Name("UpdateDiskStats");
BENCHMARK(BM_Refresh<UpdateIfStats>)->Name("UpdateIfStats");

// One trim: smaps read, clean file mappings let go of, heap trimmed (the
// pages this benchmark runs on fault back in at each iteration).
void BM_ReleaseUnusedMemory(benchmark::State& state) {
  for (auto _ : state) agent::sys::ReleaseUnusedMemory();
}
BENCHMARK(BM_ReleaseUnusedMemory)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = tests::support::MakeTempDir("bench-collectors");  // under TMPDIR
  if (dir.empty()) return 1;
  basekit::log::InitLogger(dir, "agent", ".log", 100, "ERROR");
  // The example configuration's filters (AGENT_SOURCE_DIR, else the tree
  // this benchmark was built from).
  const char* src = std::getenv("AGENT_SOURCE_DIR");
  const std::string cfg = std::string(src ? src : AGENT_SOURCE_DIR_DEFAULT) + "/etc/cfg.example.json";
  if (!agent::config::LoadConfig(cfg, false).ok()) return 1;
  // Two samples a second apart for the rate collectors.
  UpdateCpuStat();
  UpdateDiskStats();
  UpdateIfStats();
  ::sleep(1);
  UpdateCpuStat();
  UpdateDiskStats();
  UpdateIfStats();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  basekit::log::FlushAll(std::chrono::seconds(2));
  std::filesystem::remove_all(dir);
  return 0;
}
