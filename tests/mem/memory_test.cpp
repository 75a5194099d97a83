// /proc/meminfo and /proc/loadavg readers over texts and fixture trees, and
// the memory and load collectors with their gauges.
#include "agent/funcs/memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "agent/funcs/collectors.h"
#include "agent/funcs/gauges.h"
#include "agent/toolkits/sys/loadavg.h"
#include "agent/toolkits/sys/memory.h"
#include "mem_test_support.h"

namespace {

using namespace agent::funcs;
using agent::sys::Mem;
using mem_test::Fixture;
using ::testing::HasSubstr;
using ::testing::Not;

// Records are flattened to name and value in their order, so the comparisons check that order as
// well.
std::vector<std::pair<std::string, double>> Pairs(const MetricList& l) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& mv : l) out.emplace_back(mv.metric(), mv.value());
  return out;
}

// A line is taken only when it has exactly three words, its key is wanted and matches as a whole
// word, and its number is a whole unsigned number. "SwapCached:" is not taken for "Cached:".
// SwapUsed is SwapTotal minus SwapFree: 2048 - 1024 = 1024.
TEST(ParseMemInfo, TakesOnlyWantedThreeWordLines) {
  Mem m = agent::sys::ParseMemInfo(
      "MemTotal:       24682124 kB\n"
      "MemFree:        15700920 kB\n"
      "MemAvailable:   22100384 kB\n"
      "Buffers:           27040 kB\n"
      "Cached:          6498336 kB\n"
      "SwapCached:          777 kB\n"        // not wanted, although it ends in "Cached:"
      "SwapTotal:          4096 kB extra\n"  // four words: ignored
      "SwapTotal:          2048 kB\n"
      "SwapFree:           1024 kB\n"
      "HugePages_Total:       0\n"     // two words
      "Cached:            -5 kB\n"     // no sign allowed: left alone
      "Buffers:            12x kB\n"   // not a whole number: left alone
      "MemTotal:       24682125 kB");  // a repeated key keeps its last value; no final newline
  // The last MemTotal line wins even without a trailing newline.
  EXPECT_EQ(m.MemTotal, 24682125u);
  EXPECT_EQ(m.MemFree, 15700920u);
  EXPECT_EQ(m.MemAvailable, 22100384u);
  EXPECT_EQ(m.Buffers, 27040u);
  EXPECT_EQ(m.Cached, 6498336u);
  EXPECT_EQ(m.SwapTotal, 2048u);
  EXPECT_EQ(m.SwapFree, 1024u);
  EXPECT_EQ(m.SwapUsed, 1024u);
}

TEST(ParseMemInfo, MissingKeysAndOddSwap) {
  Mem empty = agent::sys::ParseMemInfo("");
  EXPECT_EQ(empty.MemTotal, 0u);
  EXPECT_EQ(empty.SwapUsed, 0u);
  // More free swap than total must not wrap around.
  Mem odd = agent::sys::ParseMemInfo("SwapTotal: 10 kB\nSwapFree: 20 kB\n");
  EXPECT_EQ(odd.SwapUsed, 0u);
  // A number too big for 64 bits is left alone.
  Mem big = agent::sys::ParseMemInfo("MemTotal: 18446744073709551616 kB\n");
  EXPECT_EQ(big.MemTotal, 0u);
}

// ReadMemInfo reads proc/meminfo beneath the given root. With no argument it reads the host's
// file.
TEST(ReadMemInfo, FixtureAndMissingFile) {
  auto m = agent::sys::ReadMemInfo(Fixture("meminfo/full"));
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ(m->MemTotal, 8000u);
  EXPECT_EQ(m->SwapUsed, 1000u);

  auto missing = agent::sys::ReadMemInfo(Fixture("nothing-here"));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.status().message(), HasSubstr("/proc/meminfo: no such file or directory"));

  auto host = agent::sys::ReadMemInfo();
  ASSERT_TRUE(host.ok()) << host.status().message();
  EXPECT_GT(host->MemTotal, 0u);
}

TEST(MemRecords, AvailableFallbackSwapAndZeroTotal) {
  struct Case {
    const char* name;
    Mem mem;
    std::vector<std::pair<std::string, double>> want;
  };
  // SwapUsed is filled by plain subtraction, and every case below keeps swapFree at or below
  // swapTotal.
  auto mem = [](uint64_t total, uint64_t free, uint64_t avail, uint64_t buffers, uint64_t cached,
                uint64_t swapTotal, uint64_t swapFree) {
    Mem m;
    m.MemTotal = total, m.MemFree = free, m.MemAvailable = avail, m.Buffers = buffers, m.Cached = cached;
    m.SwapTotal = swapTotal, m.SwapFree = swapFree, m.SwapUsed = swapTotal - swapFree;
    return m;
  };
  // Used is MemTotal minus free memory, with free memory taken as MemAvailable: 8000 - 2469 =
  // 5531. The percents round to one decimal, so 2469 / 8000 = 30.86% becomes 30.9 and 5531 / 8000
  // = 69.14% becomes 69.1. When MemAvailable is 0, free is MemFree + Buffers + Cached = 3000. With
  // MemTotal 0, used is not wrapped and every percent is 0.
  const std::vector<Case> cases = {
      {"available",
       mem(8000, 1000, 2469, 100, 900, 4000, 3000),
       {{"sys.host.memory.used", 5531},
        {"sys.host.memory.free", 2469},
        {"sys.host.memory.swap.used", 1000},
        {"sys.host.memory.swap.free", 3000},
        {"sys.host.memory.free.percent", 30.9},
        {"sys.host.memory.used.percent", 69.1},
        {"sys.host.memory.swap.free.percent", 75},
        {"sys.host.memory.swap.used.percent", 25}}},
      {"no MemAvailable: free + buffers + cached",
       mem(8000, 1000, 0, 200, 1800, 3000, 1000),
       {{"sys.host.memory.used", 5000},
        {"sys.host.memory.free", 3000},
        {"sys.host.memory.swap.used", 2000},
        {"sys.host.memory.swap.free", 1000},
        {"sys.host.memory.free.percent", 37.5},
        {"sys.host.memory.used.percent", 62.5},
        {"sys.host.memory.swap.free.percent", 33.3},
        {"sys.host.memory.swap.used.percent", 66.7}}},
      {"no swap",
       mem(8000, 1000, 2000, 0, 0, 0, 0),
       {{"sys.host.memory.used", 6000},
        {"sys.host.memory.free", 2000},
        {"sys.host.memory.swap.used", 0},
        {"sys.host.memory.swap.free", 0},
        {"sys.host.memory.free.percent", 25},
        {"sys.host.memory.used.percent", 75},
        {"sys.host.memory.swap.free.percent", 0},
        {"sys.host.memory.swap.used.percent", 0}}},
      {"no MemTotal: percents 0, used not wrapped",
       mem(0, 500, 0, 0, 0, 0, 0),
       {{"sys.host.memory.used", 0},
        {"sys.host.memory.free", 500},
        {"sys.host.memory.swap.used", 0},
        {"sys.host.memory.swap.free", 0},
        {"sys.host.memory.free.percent", 0},
        {"sys.host.memory.used.percent", 0},
        {"sys.host.memory.swap.free.percent", 0},
        {"sys.host.memory.swap.used.percent", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetricList l = MemRecords(c.mem);
    EXPECT_EQ(Pairs(l), c.want);
    for (const auto& mv : l) {
      EXPECT_EQ(mv.tags(), "");
      EXPECT_EQ(mv.metrictype(), "gauge");
    }
  }
  // The gauges follow the last sample, percents rounded like the records.
  MemRecords(mem(8000, 1000, 2469, 100, 900, 0, 0));
  EXPECT_EQ(ProMemUsed.Value(), 5531);
  EXPECT_EQ(ProMemFree.Value(), 2469);
  EXPECT_EQ(ProMemUsedPercent.Value(), 69.1);
  EXPECT_EQ(ProMemFreePercent.Value(), 30.9);
}

// The only test of this binary that runs the collector on a readable file, so
// the registration state is known at its start.
TEST(MemMetrics, RegistersGaugesOnFirstSuccessfulRunOnly) {
  // Registration state lives for the whole process. A run that fails to read leaves the gauges
  // unregistered and unexposed. The first successful run registers them.
  ASSERT_FALSE(MemGaugesRegistered());
  mem_test::LogCapture log;
  EXPECT_FALSE(MemMetricsFrom(Fixture("nothing-here")).has_value());
  EXPECT_THAT(log.Fresh(), HasSubstr("[funcs][MemMetrics] get memory info failed: open "));
  EXPECT_FALSE(MemGaugesRegistered());
  EXPECT_THAT(ExposedText(), Not(HasSubstr("sys_host_memory_used")));

  auto l = MemMetricsFrom(Fixture("meminfo/no_available"));
  ASSERT_TRUE(l.has_value());
  ASSERT_EQ(l->size(), 8u);
  EXPECT_EQ((*l)[0].value(), 5000);  // 8000 - (1000 + 200 + 1800)
  EXPECT_TRUE(MemGaugesRegistered());
  std::string text = ExposedText();
  EXPECT_THAT(text, HasSubstr("sys_host_memory_used 5000"));
  EXPECT_THAT(text, HasSubstr("sys_host_memory_free 3000"));
  EXPECT_THAT(text, HasSubstr("sys_host_memory_used_percent 62.5"));
  EXPECT_THAT(text, HasSubstr("sys_host_memory_free_percent 37.5"));

  // Later runs only update the values.
  ASSERT_TRUE(MemMetricsFrom(Fixture("meminfo/no_swap")).has_value());
  text = ExposedText();
  EXPECT_THAT(text, HasSubstr("sys_host_memory_used 6000"));
  // A second "# TYPE" header would show a second registration. Its absence shows later runs only
  // update the values.
  size_t first = text.find("# TYPE sys_host_memory_used gauge");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("# TYPE sys_host_memory_used gauge", first + 1), std::string::npos);

  // The host's own file.
  auto host = MemMetrics();
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->size(), 8u);
}

// Leading blanks are skipped, and the first three fields are read as doubles. Fewer than three
// fields gives an error naming the count found. A field with trailing text gives an invalid-syntax
// error, and 1e999 gives an out-of-range error.
TEST(ParseLoadAvg, FieldsAndFailures) {
  auto ok = agent::sys::ParseLoadAvg("  0.52 0.58 0.59 1/234 5678\n");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Avg1min, 0.52);
  EXPECT_EQ(ok->Avg5min, 0.58);
  EXPECT_EQ(ok->Avg15min, 0.59);

  // Three fields are enough.
  EXPECT_TRUE(agent::sys::ParseLoadAvg("1 2 3").ok());

  struct Bad {
    const char* text;
    const char* err;
  };
  for (const Bad& b : std::vector<Bad>{{"0.52 0.58", "2 fields"},
                                       {"", "0 fields"},
                                       {"x 0.58 0.59 1/2 3", "parsing \"x\": invalid syntax"},
                                       {"0.52 0.58 0.59x 1/2 3", "parsing \"0.59x\": invalid syntax"},
                                       {"0.52 1e999 0.59", "parsing \"1e999\": value out of range"}}) {
    SCOPED_TRACE(b.text);
    auto r = agent::sys::ParseLoadAvg(b.text);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.status().message(), HasSubstr(b.err));
  }
}

TEST(LoadAvgMetrics, RecordsRoundedGaugesNot) {
  // The records are rounded to one decimal, so 0.52, 0.58 and 0.59 become 0.5, 0.6 and 0.6. The
  // gauges keep the raw values.
  auto l = LoadAvgMetricsFrom(Fixture("loadavg/ok"));
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(Pairs(*l), (std::vector<std::pair<std::string, double>>{{"sys.host.loadavg1min", 0.5},
                                                                    {"sys.host.loadavg5min", 0.6},
                                                                    {"sys.host.loadavg15min", 0.6}}));
  for (const auto& mv : *l) EXPECT_EQ(mv.tags(), "");
  EXPECT_EQ(ProLoadAvg1Min.Value(), 0.52);
  EXPECT_EQ(ProLoadAvg5Min.Value(), 0.58);
  EXPECT_EQ(ProLoadAvg15Min.Value(), 0.59);
  EXPECT_THAT(ExposedText(), HasSubstr("sys_host_loadavg1min 0.52"));
}

TEST(LoadAvgMetrics, FailuresGiveNoListAndKeepTheGauges) {
  // The successful run first sets the 5-minute gauge to 0.58. Each failing read below must leave
  // it unchanged while logging the failure and returning no list.
  ASSERT_TRUE(LoadAvgMetricsFrom(Fixture("loadavg/ok")).has_value());
  for (const char* root : {"loadavg/short", "loadavg/bad", "nothing-here"}) {
    SCOPED_TRACE(root);
    mem_test::LogCapture log;
    EXPECT_FALSE(LoadAvgMetricsFrom(Fixture(root)).has_value());
    EXPECT_THAT(log.Fresh(), HasSubstr("[funcs][LoadAvgMetrics] get loadavg failed: "));
    EXPECT_EQ(ProLoadAvg5Min.Value(), 0.58);
  }
  // The host's own file gives the three load averages.
  auto host = LoadAvgMetrics();
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->size(), 3u);
}

}  // namespace
