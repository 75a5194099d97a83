// CPU statistics over /proc/stat fixture sequences.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/funcs/collectors.h"
#include "agent/funcs/cpustat.h"
#include "agent/funcs/gauges.h"
#include "test_support.h"

namespace {

using namespace agent::funcs;
using collect_test::Count;
using collect_test::Fixture;
using ::testing::HasSubstr;

std::string Step(const std::string& seq, int i) {
  return Fixture("procstat/" + seq + "/" + std::to_string(i));
}

// records by "metric|tags"
std::map<std::string, double> ByKey(const MetricList& l) {
  std::map<std::string, double> m;
  for (const auto& mv : l) m[mv.metric() + "|" + mv.tags()] = mv.value();
  return m;
}

TEST(ParseProcStat, CpuLinesAndCounters) {
  ProcStat ps = ParseProcStat(
      "cpu  10 20 30 40 50 60 70 80 90 100\n"
      "cpu3 1 2 3\n"
      "cpux 5\n"
      "cp 1 2\n"
      "cpu\n"
      "ctxt 99\n"
      "processes x\n"
      "procs_running 4\n"
      "procs_blocked 18446744073709551615\n"
      "intr 1 2 3\n");
  ASSERT_TRUE(ps.Cpus.count("cpu"));
  const CpuUsage& all = ps.Cpus["cpu"];
  EXPECT_EQ(all.User, 10u);
  EXPECT_EQ(all.Nice, 20u);
  EXPECT_EQ(all.Iowait, 50u);
  EXPECT_EQ(all.Guest, 90u);
  EXPECT_EQ(all.Total, 550u);  // guest_nice counts in Total
  EXPECT_EQ(ps.Cpus["cpu3"].Total, 6u);
  EXPECT_EQ(ps.Cpus["cpu3"].System, 3u);
  EXPECT_EQ(ps.Cpus["cpux"].User, 5u);  // any word of more than two letters starting "cpu"
  EXPECT_FALSE(ps.Cpus.count("cp"));
  EXPECT_EQ(ps.Ctxt, 99u);
  EXPECT_EQ(ps.Processes, 0u);  // a word that does not parse gives 0
  EXPECT_EQ(ps.ProcsRunning, 4u);
  EXPECT_EQ(ps.ProcsBlocked, 18446744073709551615u);
}

TEST(ParseProcStat, BadWordIsLeftOutWithAWarning) {
  collect_test::LogCapture log;
  ASSERT_TRUE(log.ok());
  ProcStat ps = ParseProcStat("cpu0 10 -3 30 abc 50 99999999999999999999\n");
  const CpuUsage& c = ps.Cpus["cpu0"];
  // Fields go by the word's place; a bad word leaves its field at 0.
  EXPECT_EQ(c.User, 10u);
  EXPECT_EQ(c.Nice, 0u);
  EXPECT_EQ(c.System, 30u);
  EXPECT_EQ(c.Idle, 0u);
  EXPECT_EQ(c.Iowait, 50u);
  EXPECT_EQ(c.Total, 90u);
  EXPECT_EQ(Count(log.Take(), "[funcs][parseCpuFields] strconv.ParseUint failed:"), 3);
}

TEST(CpuHistory, UnreadableFileLeavesTheHistoryAlone) {
  collect_test::LogCapture log;
  ASSERT_TRUE(log.ok());
  CpuHistory h;
  ASSERT_TRUE(h.Update(Step("moving", 1)).ok());
  EXPECT_FALSE(h.Update("/nonexistent-root").ok());
  EXPECT_THAT(log.Take(), HasSubstr("[funcs][CurrentProcStat] read /proc/stat failed:"));
  ProcStats s = h.Get();
  EXPECT_TRUE(s[0].has_value());
  EXPECT_FALSE(s[1].has_value());
  EXPECT_FALSE(h.Prepared());
}

TEST(CpuHistory, MovingSequence) {
  collect_test::LogCapture log;
  ASSERT_TRUE(log.ok());
  CpuHistory h;

  ASSERT_TRUE(h.Update(Step("moving", 1)).ok());
  EXPECT_TRUE(CpuMetricsOf(h).empty());  // one sample: nothing yet
  EXPECT_FALSE(h.Percents("cpu0").has_value());

  ASSERT_TRUE(h.Update(Step("moving", 2)).ok());
  ASSERT_TRUE(h.Prepared());
  log.Take();
  MetricList l = CpuMetricsOf(h);
  EXPECT_EQ(l.size(), 3u * 10 + 4);
  auto m = ByKey(l);
  // cpu0 moved 100 ticks: 10 user, 10 system, 20 idle, 5 iowait, 50 softirq, 5 steal.
  EXPECT_EQ(m["sys.host.cpu.usage|cpu=cpu0"], 80);
  EXPECT_EQ(m["sys.host.cpu.idle|cpu=cpu0"], 20);
  EXPECT_EQ(m["sys.host.cpu.softirq|cpu=cpu0"], 50);
  EXPECT_EQ(m["sys.host.cpu.iowait|cpu=cpu0"], 5);
  EXPECT_EQ(m["sys.host.cpu.steal|cpu=cpu0"], 5);
  EXPECT_EQ(m["sys.host.cpu.user|cpu=cpu0"], 10);
  EXPECT_EQ(m["sys.host.cpu.guest|cpu=cpu0"], 0);
  // cpu1's iowait went backwards: 0 for the interval, the rest reported.
  EXPECT_EQ(m["sys.host.cpu.iowait|cpu=cpu1"], 0);
  EXPECT_EQ(m["sys.host.cpu.user|cpu=cpu1"], 50);
  EXPECT_EQ(m["sys.host.cpu.usage|cpu=cpu1"], 50);
  // The all-processor line, rounded to one decimal in the records.
  EXPECT_EQ(m["sys.host.cpu.user|cpu=cpu"], 36.7);
  EXPECT_EQ(m["sys.host.cpu.softirq|cpu=cpu"], 16.7);
  EXPECT_EQ(m["sys.host.cpu.usage|cpu=cpu"], 60);
  // A softirq share of exactly 50 counts for the first threshold only; the
  // all-processor line never counts.
  EXPECT_EQ(m["sys.host.cpu.softirq.higher50|"], 1);
  EXPECT_EQ(m["sys.host.cpu.softirq.higher70|"], 0);
  EXPECT_EQ(m["sys.host.cpu.softirq.higher85|"], 0);
  EXPECT_EQ(m["sys.host.cpu.softirq.higher90|"], 0);
  for (const auto& mv : l) {
    EXPECT_EQ(mv.metrictype(), "gauge");
    EXPECT_EQ(mv.endpoint(), "");
    EXPECT_EQ(mv.timestamp(), 0);
  }
  // Records end with the four counts, without tags.
  EXPECT_EQ(l.back().metric(), "sys.host.cpu.softirq.higher90");
  // Ten records per cpu, in the catalogue's order.
  EXPECT_EQ(l[0].metric(), "sys.host.cpu.usage");
  EXPECT_EQ(l[9].metric(), "sys.host.cpu.guest");
  std::string lines = log.Take();
  EXPECT_EQ(
      Count(lines,
            "[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than procStatHistory[1].Cpu.Iowait"),
      2);
  EXPECT_EQ(Count(lines, "Value nan exist"), 0);

  // The gauges carry the unrounded values.
  EXPECT_DOUBLE_EQ(ProcCpuUser.WithLabelValues({"cpu"}).Value(), 100.0 * 110 / 300);
  EXPECT_DOUBLE_EQ(ProCpuUsage.WithLabelValues({"cpu0"}).Value(), 80);
  EXPECT_EQ(ProCpuSoftIrqHigher50.ChildCount(), 0u);  // never exposed: it keeps nothing

  // Step 3: cpu0 did not move and keeps the percentages of its last moving interval.
  ASSERT_TRUE(h.Update(Step("moving", 3)).ok());
  m = ByKey(CpuMetricsOf(h));
  EXPECT_EQ(m["sys.host.cpu.usage|cpu=cpu0"], 80);
  EXPECT_EQ(m["sys.host.cpu.softirq|cpu=cpu0"], 50);
  EXPECT_EQ(m["sys.host.cpu.usage|cpu=cpu1"], 100);
  EXPECT_EQ(m["sys.host.cpu.usage|cpu=cpu"], 100);
  EXPECT_EQ(m["sys.host.cpu.softirq.higher50|"], 1);
  EXPECT_EQ(Count(log.Take(), "[funcs][cpuIowait]"), 0);
}

TEST(CpuHistory, StillCountersSkipTheCpuWithTheErrorLine) {
  collect_test::LogCapture log;
  ASSERT_TRUE(log.ok());
  CpuHistory h;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(h.Update(Step("still", i)).ok());
    MetricList l = CpuMetricsOf(h);
    if (i == 1) {
      EXPECT_TRUE(l.empty());
      continue;
    }
    // Only the four counts: every cpu has a zero total difference.
    ASSERT_EQ(l.size(), 4u) << "step " << i;
    for (const auto& mv : l) EXPECT_EQ(mv.value(), 0);
    std::string lines = log.Take();
    EXPECT_EQ(Count(lines, "[ERROR][funcs][CpuMetrics] Value nan exist. cpu: cpu0, total: 1000 \n"), 1)
        << lines;
    EXPECT_EQ(Count(lines, "[ERROR][funcs][CpuMetrics] Value nan exist. cpu: cpu, total: 1000 \n"), 1)
        << lines;
  }
}

TEST(CpuHistory, HotPlugIsSkippedForTheInterval) {
  collect_test::LogCapture log;
  ASSERT_TRUE(log.ok());
  CpuHistory h;
  ASSERT_TRUE(h.Update(Step("hotplug", 1)).ok());
  ASSERT_TRUE(h.Update(Step("hotplug", 2)).ok());
  log.Take();
  auto m = ByKey(CpuMetricsOf(h));  // cpu1 is new: no counterpart yet
  EXPECT_EQ(m.count("sys.host.cpu.usage|cpu=cpu1"), 0u);
  EXPECT_EQ(m["sys.host.cpu.usage|cpu=cpu0"], 50);
  EXPECT_EQ(m["sys.host.cpu.usage|cpu=cpu"], 40);
  EXPECT_EQ(Count(log.Take(), "Value nan exist"), 0);

  // cpu1 did not move since it came on line: nothing to keep, not finite, skipped.
  ASSERT_TRUE(h.Update(Step("hotplug", 3)).ok());
  m = ByKey(CpuMetricsOf(h));
  EXPECT_EQ(m.count("sys.host.cpu.usage|cpu=cpu1"), 0u);
  EXPECT_EQ(m["sys.host.cpu.usage|cpu=cpu0"], 50);
  EXPECT_THAT(log.Take(), HasSubstr("Value nan exist. cpu: cpu1, total: 300 \n"));

  // cpu1 went off line.
  ASSERT_TRUE(h.Update(Step("hotplug", 4)).ok());
  m = ByKey(CpuMetricsOf(h));
  EXPECT_EQ(m.count("sys.host.cpu.usage|cpu=cpu1"), 0u);
  EXPECT_EQ(m["sys.host.cpu.user|cpu=cpu0"], 50);
}

// A counter that went backwards counts as 0 for the interval instead of a
// wrapped difference of about 1.8e19 ticks.
TEST(CpuHistory, BackwardsCountersCountAsZero) {
  collect_test::LogCapture log;
  ASSERT_TRUE(log.ok());
  const std::string before = "cpu0 100 100 100 100 100 100 100 100 100 0\n";
  struct Case {
    const char* name;
    std::string after;
    const char* zeroMetric;  // the record that must be 0; nullptr: the cpu is skipped
  } cases[] = {
      {"user", "cpu0 90 110 110 110 110 110 110 110 110 0\n", "sys.host.cpu.user"},
      {"steal", "cpu0 110 110 110 110 110 110 110 90 110 0\n", "sys.host.cpu.steal"},
      {"idle", "cpu0 110 110 110 90 110 110 110 110 110 0\n", "sys.host.cpu.idle"},
      {"total", "cpu0 10 10 10 10 10 10 10 10 10 0\n", nullptr},  // counters reset
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CpuHistory h;
    h.Push(ParseProcStat(before));
    h.Push(ParseProcStat(c.after));
    log.Take();
    auto m = ByKey(CpuMetricsOf(h));
    if (!c.zeroMetric) {
      EXPECT_EQ(m.count("sys.host.cpu.usage|cpu=cpu0"), 0u);
      EXPECT_THAT(log.Take(), HasSubstr("[funcs][CpuMetrics] Value nan exist. cpu: cpu0, total: 90 \n"));
      continue;
    }
    ASSERT_TRUE(m.count(std::string(c.zeroMetric) + "|cpu=cpu0"));
    EXPECT_EQ(m[std::string(c.zeroMetric) + "|cpu=cpu0"], 0);
    for (const auto& [k, v] : m) EXPECT_LE(v, 100) << k;
    EXPECT_EQ(Count(log.Take(), "Value nan exist"), 0);
  }
}

TEST(CpuHistory, SnapshotsAndJsonForm) {
  CpuHistory h;
  EXPECT_EQ(ProcStatsJson(h.Get()), "[null,null]");
  ASSERT_TRUE(h.Update(Step("still", 1)).ok());
  ProcStats first = h.Get();
  const std::string one =
      "{\"Cpus\":{"
      "\"cpu\":{\"User\":100,\"Nice\":0,\"System\":100,\"Idle\":800,\"Iowait\":0,\"Irq\":0,\"SoftIrq\":0,"
      "\"Steal\":0,\"Guest\":0,\"Total\":1000},"
      "\"cpu0\":{\"User\":100,\"Nice\":0,\"System\":100,\"Idle\":800,\"Iowait\":0,\"Irq\":0,\"SoftIrq\":0,"
      "\"Steal\":0,\"Guest\":0,\"Total\":1000}},"
      "\"Ctxt\":5,\"Processes\":0,\"ProcsRunning\":0,\"ProcsBlocked\":0}";
  EXPECT_EQ(ProcStatsJson(first), "[" + one + ",null]");

  // Later updates (with the unchanged-total shift) never touch a snapshot.
  ASSERT_TRUE(h.Update(Step("moving", 1)).ok());
  ASSERT_TRUE(h.Update(Step("moving", 1)).ok());
  ASSERT_TRUE(h.Update(Step("moving", 1)).ok());
  EXPECT_EQ(ProcStatsJson(first), "[" + one + ",null]");
  EXPECT_EQ(h.Get()[0]->Ctxt, 123u);

  EXPECT_EQ(
      first[0]->Cpus["cpu0"].String(),
      "{User:100, Nice:0, System:100, Idle:800, Iowait:0, Irq:0, SoftIrq:0, Steal:0, Guest:0, Total:1000}");
}

// The cpu names of this host's /proc/stat ("cpu", "cpu0", ...), read apart
// from the code under test.
std::set<std::string> HostCpuNames() {
  std::ifstream in("/proc/stat");
  std::set<std::string> names;
  for (std::string line; std::getline(in, line);) {
    std::string word = line.substr(0, line.find_first_of(" \t"));
    if (word.size() >= 3 && word.compare(0, 3, "cpu") == 0) names.insert(word);
  }
  return names;
}

// The first nine counters of every cpu line of /proc/stat, parsed here.
std::map<std::string, std::vector<uint64_t>> HostCpuCounters() {
  std::ifstream in("/proc/stat");
  std::map<std::string, std::vector<uint64_t>> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    if (name.size() < 3 || name.compare(0, 3, "cpu") != 0) continue;
    std::vector<uint64_t> v;
    for (uint64_t x; v.size() < 9 && (words >> x);) v.push_back(x);
    v.resize(9, 0);
    out[name] = v;
  }
  return out;
}

TEST(CpuMetrics, ProcessHistoryReadsTheHost) {
  // Two samples of the real /proc/stat far enough apart that the counters of
  // every online processor move.
  ASSERT_TRUE(UpdateCpuStat().ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto before = HostCpuCounters();
  ASSERT_TRUE(UpdateCpuStat().ok());
  const auto after = HostCpuCounters();
  ASSERT_TRUE(CpuPrepared());
  const ProcStats samples = GetProcStats();
  ASSERT_TRUE(samples[0].has_value() && samples[1].has_value());

  // The newest sample is this host's: each counter lies between the two
  // readings taken around it (iowait only roughly: the kernel lets it step
  // back a little).
  for (const auto& [name, cu] : samples[0]->Cpus) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(before.count(name) && after.count(name));
    const std::vector<uint64_t> got = {cu.User, cu.Nice,    cu.System, cu.Idle, cu.Iowait,
                                       cu.Irq,  cu.SoftIrq, cu.Steal,  cu.Guest};
    for (size_t i = 0; i < got.size(); ++i) {
      const uint64_t lo = before.at(name)[i], hi = after.at(name)[i];
      if (i == 4) {
        EXPECT_LE(got[i], hi + 100) << "iowait";
        EXPECT_GE(got[i] + 100, lo) << "iowait";
        continue;
      }
      EXPECT_LE(lo, got[i]) << "field " << i + 1;
      EXPECT_LE(got[i], hi) << "field " << i + 1;
    }
  }
  auto l = CpuMetrics();
  ASSERT_TRUE(l.has_value());

  // One set of ten percentages per cpu line of the host, and the four
  // softirq counts without tags.
  const std::set<std::string> host = HostCpuNames();
  ASSERT_TRUE(host.count("cpu"));
  std::map<std::string, std::map<std::string, double>> by_tag;
  for (const auto& mv : *l) by_tag[mv.tags()][mv.metric()] = mv.value();
  std::set<std::string> want_tags = {""};
  for (const auto& n : host) want_tags.insert("cpu=" + n);
  std::set<std::string> tags;
  for (const auto& [t, _] : by_tag) tags.insert(t);
  EXPECT_EQ(tags, want_tags);
  EXPECT_EQ(l->size(), 10 * host.size() + 4);

  for (const auto& [tag, v] : by_tag) {
    SCOPED_TRACE(tag);
    if (tag.empty()) {
      ASSERT_EQ(v.size(), 4u);
      const double per_core = static_cast<double>(host.size() - 1);
      for (const auto& [m, x] : v) {
        EXPECT_EQ(x, std::floor(x)) << m << " is a count";
        EXPECT_GE(x, 0) << m;
        EXPECT_LE(x, per_core) << m << ": more cores than the host has";
      }
      EXPECT_GE(v.at("sys.host.cpu.softirq.higher50"), v.at("sys.host.cpu.softirq.higher70"));
      EXPECT_GE(v.at("sys.host.cpu.softirq.higher70"), v.at("sys.host.cpu.softirq.higher85"));
      EXPECT_GE(v.at("sys.host.cpu.softirq.higher85"), v.at("sys.host.cpu.softirq.higher90"));
      continue;
    }
    ASSERT_EQ(v.size(), 10u);
    for (const auto& [m, x] : v) {
      EXPECT_GE(x, 0) << m;
      EXPECT_LE(x, 100) << m;
    }
    // Busy and idle shares split the interval (each rounded to 0.1); the
    // states without guest (which the kernel counts inside user) add up to
    // at most the whole.
    EXPECT_NEAR(v.at("sys.host.cpu.usage") + v.at("sys.host.cpu.idle"), 100, 0.11);
    double states = 0;
    for (const char* m :
         {"sys.host.cpu.user", "sys.host.cpu.nice", "sys.host.cpu.system", "sys.host.cpu.idle",
          "sys.host.cpu.iowait", "sys.host.cpu.irq", "sys.host.cpu.softirq", "sys.host.cpu.steal"})
      states += v.at(m);
    EXPECT_LE(states, 100.5);
  }
}

}  // namespace
