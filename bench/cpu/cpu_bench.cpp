// One CPU sample (CurrentProcStat + UpdateCpuStat: read and parse /proc/stat,
// push into the history) beside a bare read of the same file, and one
// CpuMetrics run over a prepared history. Reads the real host.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "agent/funcs/cpustat.h"
#include "basekit/log/log.h"
#include "basekit/log/logger.h"
#include "tests/support/temp_files.h"

namespace {

using namespace agent::funcs;

void BM_BareReadProcStat(benchmark::State& state) {
  char buf[65536];
  for (auto _ : state) {
    int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_BareReadProcStat);

void BM_CurrentProcStat(benchmark::State& state) {
  for (auto _ : state) {
    auto s = CurrentProcStat();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_CurrentProcStat);

// What the refresher does every second: one sample read, parsed and pushed.
void BM_UpdateCpuStat(benchmark::State& state) {
  CpuHistory h;
  for (auto _ : state) {
    auto st = h.Update();
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_UpdateCpuStat);

void BM_CpuMetrics(benchmark::State& state) {
  CpuHistory h;
  h.Update();
  ::usleep(200000);  // let the counters move so no cpu is skipped
  h.Update();
  size_t n = 0;
  for (auto _ : state) {
    auto l = CpuMetricsOf(h);
    n = l.size();
    benchmark::DoNotOptimize(l);
  }
  state.counters["records"] = static_cast<double>(n);
}
BENCHMARK(BM_CpuMetrics);

}  // namespace

int main(int argc, char** argv) {
  // The collector's lines go to a throw-away directory, at ERROR only.
  const std::string dir = tests::support::MakeTempDir("bench-cpu");  // under TMPDIR
  if (!dir.empty()) basekit::log::InitLogger(dir, "agent", ".log", 100, "ERROR");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  basekit::log::FlushAll(std::chrono::seconds(2));
  if (!dir.empty()) std::filesystem::remove_all(dir);
  return 0;
}
