#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "basekit/log/log.h"
#include "basekit/log/logger.h"
#include "tests/support/temp_files.h"

namespace blog = basekit::log;

namespace {

struct Dir {
  std::string path;
  Dir() : path(tests::support::MakeTempDir("bench_log")) {}  // under TMPDIR
  ~Dir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

Dir& TheDir() {
  static Dir d;
  return d;
}

void Init(const char* level) {
  static bool once = [] { return blog::InitLogger(TheDir().path, "agent", ".log", 1024, "DEBUG"); }();
  (void)once;
  blog::SetLogLevel(level);
}

// A DEBUGF line below the level returns before formatting.
void BM_FilteredDebugf(benchmark::State& st) {
  Init("ERROR");
  for (auto _ : st) blog::DEBUGF("[bench] value %d of %s\n", 42, "name");
}
BENCHMARK(BM_FilteredDebugf)->Threads(1)->Threads(4);

// Format, header, rotation check and hand-over to the writer thread; the
// writer's disk time shows only when the queue fills.
void BM_InfofToFile(benchmark::State& st) {
  Init("DEBUG");
  for (auto _ : st) blog::INFOF("[bench] value %d of %s\n", 42, "name");
  blog::FlushAll(std::chrono::seconds(10));
}
BENCHMARK(BM_InfofToFile)->Threads(1)->Threads(4);

void BM_Sprintf(benchmark::State& st) {
  for (auto _ : st)
    benchmark::DoNotOptimize(basekit::common::Sprintf("[bench] value %d of %s %v\n", 42, "name", 1.5));
}
BENCHMARK(BM_Sprintf);

}  // namespace
