// Record builder, collector table, shell helper, catalogue and exposition gauges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>
#include <signal.h>

#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "agent/config/config.h"
#include "agent/define/metric.h"
#include "agent/funcs/gauges.h"
#include "agent/funcs/mappers.h"
#include "agent/funcs/metric_value.h"
#include "test_support.h"
#include "tests/support/wait.h"

namespace {

using namespace agent::funcs;
using collect_test::Count;
using ::testing::HasSubstr;
using ::testing::Not;

// Each case gives the wanted result of rounding to one decimal, and the comments give the reason
// for each. 2.25 and 0.25 are exact in binary, so they are true ties and go to the even digit
// (2.2, 0.2). 2.35 and 1.45 are stored slightly above and slightly below their halves, so they
// round up and down. 99.95 carries into a new digit, and 1e300 and both infinities come back
// unchanged.
TEST(RoundOneDecimal, FollowsTheExactBinaryValueWithTiesToEven) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in, want;
  } cases[] = {
      {2.25, 2.2},     // exact tie: to even
      {2.35, 2.4},     // binary value lies above the half
      {0.05, 0.1},     // binary value lies above the half
      {99.95, 100.0},  // binary value lies above the half: carries into a new digit
      {1.45, 1.4},     // binary value lies below the half
      {0.25, 0.2},     // exact tie: to even
      {3.14159, 3.1}, {-2.25, -2.2}, {-0.04, -0.0}, {80.0, 80.0}, {123456789.96, 123456790.0},
      {1e300, 1e300}, {inf, inf},    {-inf, -inf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the next line compares the sign bit separately:
    // -0.04 must round to negative zero.
    double got = RoundOneDecimal(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(std::signbit(got), std::signbit(c.want));
  }
  // NaN compares unequal to itself, so it cannot sit in the table and is checked with isnan
  // instead.
  EXPECT_TRUE(std::isnan(RoundOneDecimal(std::nan(""))));
}

// Every byte that is not part of a well-formed sequence becomes its own copy of R, so the number
// of R's equals the number of bad bytes. The two-byte overlong form gives two, the surrogate
// three, the four-byte value above the top code point four, and a three-byte sequence cut after
// two bytes gives two. Valid multi-byte text and the empty string pass through unchanged.
TEST(ValidUtf8, ReplacesEachInvalidByte) {
  // R holds the three bytes that replace each invalid input byte.
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"eth0", "eth0"},
      {"", ""},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},  // valid three-byte sequences
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // valid four-byte sequence
      {"ab\xFF", "ab" + R},
      {"\xC0\xAF", R + R},                  // overlong
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"x\xE6\x97", "x" + R + R},           // cut short at the end
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\x80mount", R + "mount"},           // stray continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.in), c.want) << c.in;
}

// GaugeValue applies the same one-decimal rounding (3.14159 becomes 3.1) and sets the type to
// gauge. It leaves endpoint, timestamp and frequency at zero.
TEST(GaugeValue, BuildsRoundedGaugeRecordsWithJoinedTags) {
  auto mv = GaugeValue("sys.host.x", 3.14159, {});
  EXPECT_EQ(mv.metric(), "sys.host.x");
  EXPECT_EQ(mv.value(), 3.1);
  EXPECT_EQ(mv.metrictype(), "gauge");
  EXPECT_EQ(mv.tags(), "");
  EXPECT_EQ(mv.endpoint(), "");
  EXPECT_EQ(mv.timestamp(), 0);
  EXPECT_EQ(mv.frequency(), 0);

  // Tags are joined with commas in the order given, and slashes and equals signs inside a tag pass
  // through as written.
  EXPECT_EQ(GaugeValue("m", 1, {"a=1", "b=2"}).tags(), "a=1,b=2");
  // A list holding only an empty string yields an empty tags field.
  EXPECT_EQ(GaugeValue("m", 1, {""}).tags(), "");
  EXPECT_EQ(GaugeValue("m", 1, {"device=/dev/vda1", "mount=/"}).tags(), "device=/dev/vda1,mount=/");
  // NewMetricValue takes the type string from its caller instead of fixing it to gauge.
  EXPECT_EQ(NewMetricValue("m", 1, "counter", {}).metrictype(), "counter");
  // NaN survives the rounding step unchanged.
  EXPECT_TRUE(std::isnan(GaugeValue("m", std::nan(""), {}).value()));
}

// Invalid bytes in a tag are replaced before the record is built, and each of the two bad bytes
// here becomes the three-byte replacement. The resulting tags text survives a protobuf
// serialize-and-parse round trip unchanged.
TEST(GaugeValue, InvalidHostTextStillEncodes) {
  auto mv = GaugeValue("sys.host.process.alive", 1, {"name=bad\xFF\xFEname", "pid=1"});
  EXPECT_EQ(mv.tags(), "name=bad\xEF\xBF\xBD\xEF\xBF\xBDname,pid=1");
  vigil3::TransferRequest_MetricValue back;
  std::string wire;
  ASSERT_TRUE(mv.SerializeToString(&wire));
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.tags(), mv.tags());
}

// Flattens the function names of every group in group order, so a single ElementsAre check covers
// both the order of the groups and the order inside each group.
std::vector<std::string> Names(const std::vector<FuncsAndInterval>& m) {
  std::vector<std::string> out;
  for (const auto& g : m)
    for (const auto& c : g.Fs) out.push_back(c.name);
  return out;
}

// The seven arguments are the interval keys in the order of the comment above: transfer 7, diskio
// 11, load 12, mem 13, cpu 14, net 15 and agent 16.
TEST(Mappers, FifteenGroupsInTableOrderWithTheirIntervals) {
  // transfer, diskio, load, mem, cpu, net, agent
  auto m = MakeMappers(7, 11, 12, 13, 14, 15, 16);
  // Fifteen groups yield the seventeen names checked below, so some groups hold more than one
  // function.
  ASSERT_EQ(m.size(), 15u);
  // Groups 0, 2, 7 and 9 to 14 take the transfer value 7. Groups 1, 3, 4, 5, 6 and 8 carry the
  // other six keys in argument order.
  const int64_t want[] = {7, 11, 7, 12, 13, 14, 15, 7, 16, 7, 7, 7, 7, 7, 7};
  for (size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i].Interval, want[i]) << "group " << i;
  EXPECT_THAT(Names(m),
              ::testing::ElementsAre(
                  "agent/funcs.PortMetrics", "agent/funcs.ProcessMetricsSafe", "agent/funcs.IOStatsMetrics",
                  "agent/funcs.Top", "agent/funcs.SocketStatSummaryMetrics", "agent/funcs.LoadAvgMetrics",
                  "agent/funcs.MemMetrics", "agent/funcs.CpuMetrics", "agent/funcs.NetMetrics",
                  "agent/funcs.DfMetrics", "agent/funcs.AgentMetrics", "agent/funcs.ProcessPercent",
                  "agent/funcs.AgentAddrResolution", "agent/funcs.AgentRetry",
                  "agent/funcs.FilledDataMetrics", "agent/funcs.KernelLog", "agent/funcs.OpenFileNum"));
  // c.fn must test true for every entry, so no group holds an empty callable.
  for (const auto& g : m)
    for (const auto& c : g.Fs) EXPECT_TRUE(static_cast<bool>(c.fn)) << c.name;
}

// A key of zero or below is replaced by 60, while positive values are kept, even 1. Changing only
// the fifth argument (cpu) moves only group 5.
TEST(Mappers, IntervalKeysBelowOneBecomeSixty) {
  struct Case {
    int64_t cpu, want;
  } cases[] = {{0, 60}, {-5, 60}, {1, 1}, {30, 30}};
  for (const auto& c : cases) EXPECT_EQ(MakeMappers(7, 1, 1, 1, c.cpu, 1, 1)[5].Interval, c.want) << c.cpu;
  // Every non-transfer key is zero or -1 here, and each of the six groups they drive falls back to
  // 60.
  auto m = MakeMappers(7, 0, -1, 0, 0, 0, 0);
  for (size_t g : {1, 3, 4, 5, 6, 8}) EXPECT_EQ(m[g].Interval, 60) << "group " << g;
}

// A transfer interval below one also becomes 60 in all nine groups that use it, and the fallback
// writes a single warning, not one per group.
TEST(Mappers, TransferIntervalBelowOneBecomesSixtyWithOneWarning) {
  collect_test::LogCapture log;
  ASSERT_TRUE(log.ok());
  auto m = MakeMappers(0, 5, 5, 5, 5, 5, 5);
  for (size_t g : {0, 2, 7, 9, 10, 11, 12, 13, 14}) EXPECT_EQ(m[g].Interval, 60) << "group " << g;
  // Take returns the log written since the previous Take, so each count sees only the call just
  // before it.
  EXPECT_EQ(Count(log.Take(), "[WARN]"), 1);
  // A valid transfer interval of 2 writes no warning.
  MakeMappers(2, 5, 5, 5, 5, 5, 5);
  EXPECT_EQ(Count(log.Take(), "[WARN]"), 0);
}

// BuildMappers reads the record installed by SetConfig and fills the shared Mappers table.
// Transfer 7 reaches group 0, mem 3 reaches group 4, and cpu 0 is replaced by 60 in group 5.
TEST(Mappers, BuildMappersReadsTheCurrentRecordAndLeavesItUnchanged) {
  agent::config::GlobalConfig cfg;
  cfg.transfer.interval = 7;
  cfg.interval.cpu = 0;
  cfg.interval.mem = 3;
  agent::config::SetConfig(cfg);
  BuildMappers();
  ASSERT_EQ(Mappers.size(), 15u);
  EXPECT_EQ(Mappers[5].Interval, 60);
  EXPECT_EQ(Mappers[4].Interval, 3);
  EXPECT_EQ(Mappers[0].Interval, 7);
  // The fallback to 60 is applied only in the table, and the stored record still says cpu 0.
  EXPECT_EQ(agent::config::Config()->interval.cpu, 0);
}

// getCmdOutBytes returns the command's standard output, trailing newline included, only on a zero
// exit.
TEST(GetCmdOutBytes, OutputFailureAndTimeout) {
  auto ok = getCmdOutBytes("echo 42");
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_EQ(*ok, "42\n");

  collect_test::LogCapture log;
  ASSERT_TRUE(log.ok());
  // A non-zero exit fails with kCmdFailedError and a log line naming the command, even though the
  // command printed output first.
  auto failed = getCmdOutBytes("echo 42; exit 1");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message(), kCmdFailedError);
  EXPECT_THAT(log.Take(), HasSubstr("[sys][getCmdOutBytes] exec cmd:echo 42; exit 1 failed, error:"));

  collect_test::TempDir dir;
  const std::string pidFile = dir.path() + "/pid";
  // The background sleep is in the command's process group: the kill at the
  // limit must reach it too.
  auto slow = getCmdOutBytes("sleep 10 & echo $! > " + pidFile + "; wait");
  // The shell waits on a sleep that outlasts the command limit, so the call must end with
  // kCmdTimeoutError and a line ending in "timeout, killed".
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.status().message(), kCmdTimeoutError);
  EXPECT_THAT(log.Take(), HasSubstr("[sys][getCmdOutBytes] exec cmd:sleep 10 & echo $! > " + pidFile +
                                    "; wait timeout, killed"));
  // The shell wrote the background sleep's pid to the file before it began waiting.
  pid_t pid = std::stoi(collect_test::ReadFile(pidFile));
  // In /proc/<pid>/stat the state letter follows the closing parenthesis of the command name, so
  // ") Z" means the sleep was killed but not yet reaped. An empty read means the process is gone.
  // Either state counts as killed, and WaitUntil retries until one of them holds or its own limit
  // runs out.
  EXPECT_TRUE(tests::support::WaitUntil([&] {
    std::string st = collect_test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    return st.empty() || st.find(") Z") != std::string::npos;
  })) << "background child "
      << pid << " outlived the limit";
}

// ReadFile yields an empty string when the file cannot be read, so the empty check reports a wrong
// path instead of a confusing diff. After that, MetricOverviewJson must match the golden text byte
// for byte.
TEST(MetricCatalogue, JsonMatchesTheGoldenText) {
  std::string golden =
      collect_test::ReadFile(collect_test::SourceDir() + "/tests/collect/golden/metric_overview.json");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(agent::define::MetricOverviewJson(), golden);
}

TEST(MetricCatalogue, CategoriesAndUncategorisedEntries) {
  namespace d = agent::define;
  const auto& o = d::MetricOverview();
  // The overview maps ten category keys to optional lists: PROC lists six entries, CPU fourteen,
  // and NET has no list at all, which the JSON writes as null.
  EXPECT_EQ(o.size(), 10u);
  ASSERT_TRUE(o.at(d::PROC).has_value());
  EXPECT_EQ(o.at(d::PROC)->size(), 6u);
  EXPECT_EQ(o.at(d::CPU)->size(), 14u);
  EXPECT_FALSE(o.at(d::NET).has_value());
  // String() gives the category's JSON key, which differs from the constant's own name for MEM,
  // KLOG and SELF.
  EXPECT_EQ(d::MEM.String(), "memory");
  EXPECT_EQ(d::KLOG.String(), "kernel_log");
  EXPECT_EQ(d::SELF.String(), "self_monitor");
  // ProcTotalCount and ProcCountUsedPercent are defined but sit in no category list, and the JSON
  // carries no sys.host.process.count entry.
  for (const auto& [type, list] : o)
    if (list)
      for (const auto* m : *list) {
        EXPECT_NE(m, &d::ProcTotalCount);
        EXPECT_NE(m, &d::ProcCountUsedPercent);
      }
  std::string json = d::MetricOverviewJson();
  EXPECT_THAT(json, HasSubstr("\"net\":null"));
  EXPECT_THAT(json, Not(HasSubstr("sys.host.process.count")));
}

// Every gauge gets a child whose label values are the label positions, so
// the collected labels tell the declared order.
void SetVec(GaugeVec& v, size_t n) {
  std::vector<std::string> values;
  for (size_t i = 0; i < n; ++i) values.push_back(std::to_string(i));
  // n must equal the vector's label count. Value i at position i lets Describe put each label name
  // back at its index.
  v.WithLabelValues(values).Set(1);
}

// Holds one entry per declared gauge. Vectors get a child through SetVec with their label count of
// 1 or 2, and plain gauges are set directly. The loop that calls these entries ignores the name
// string.
const std::vector<std::pair<const char*, void (*)()>> kAllGauges = {
    {"ProCpuUsage", [] { SetVec(ProCpuUsage, 1); }},
    {"ProCpuIowait", [] { SetVec(ProCpuIowait, 1); }},
    {"ProCpuIrq", [] { SetVec(ProCpuIrq, 1); }},
    {"ProCpuSoftIrq", [] { SetVec(ProCpuSoftIrq, 1); }},
    {"ProCpuSoftIrqHigher50", [] { SetVec(ProCpuSoftIrqHigher50, 1); }},
    {"ProCpuSoftIrqHigher70", [] { SetVec(ProCpuSoftIrqHigher70, 1); }},
    {"ProCpuSoftIrqHigher85", [] { SetVec(ProCpuSoftIrqHigher85, 1); }},
    {"ProCpuSoftIrqHigher90", [] { SetVec(ProCpuSoftIrqHigher90, 1); }},
    {"ProcCpuIdle", [] { SetVec(ProcCpuIdle, 1); }},
    {"ProcCpuUser", [] { SetVec(ProcCpuUser, 1); }},
    {"ProcCpuNice", [] { SetVec(ProcCpuNice, 1); }},
    {"ProcCpuSystem", [] { SetVec(ProcCpuSystem, 1); }},
    {"ProcCpuSteal", [] { SetVec(ProcCpuSteal, 1); }},
    {"ProcCpuGuest", [] { SetVec(ProcCpuGuest, 1); }},
    {"ProMemUsed", [] { ProMemUsed.Set(1); }},
    {"ProMemFree", [] { ProMemFree.Set(1); }},
    {"ProMemUsedPercent", [] { ProMemUsedPercent.Set(1); }},
    {"ProMemFreePercent", [] { ProMemFreePercent.Set(1); }},
    {"ProIoReadRequests", [] { SetVec(ProIoReadRequests, 1); }},
    {"ProIoWriteRequests", [] { SetVec(ProIoWriteRequests, 1); }},
    {"ProIoUtil", [] { SetVec(ProIoUtil, 1); }},
    {"ProDfFree", [] { SetVec(ProDfFree, 2); }},
    {"ProDfUsed", [] { SetVec(ProDfUsed, 2); }},
    {"ProDfFreePercent", [] { SetVec(ProDfFreePercent, 2); }},
    {"ProDfUsedPercent", [] { SetVec(ProDfUsedPercent, 2); }},
    {"ProInodesFree", [] { SetVec(ProInodesFree, 2); }},
    {"ProInodesUsed", [] { SetVec(ProInodesUsed, 2); }},
    {"ProInodesFreePercent", [] { SetVec(ProInodesFreePercent, 2); }},
    {"ProInodesUsedPercent", [] { SetVec(ProInodesUsedPercent, 2); }},
    {"ProIoReadBytes", [] { SetVec(ProIoReadBytes, 1); }},
    {"ProIoWriteBytes", [] { SetVec(ProIoWriteBytes, 1); }},
    {"ProNetInBytes", [] { SetVec(ProNetInBytes, 1); }},
    {"ProNetOutBytes", [] { SetVec(ProNetOutBytes, 1); }},
    {"ProNetInPercent", [] { SetVec(ProNetInPercent, 1); }},
    {"ProNetOutPercent", [] { SetVec(ProNetOutPercent, 1); }},
    {"ProLoadAvg1Min", [] { ProLoadAvg1Min.Set(1); }},
    {"ProLoadAvg5Min", [] { ProLoadAvg5Min.Set(1); }},
    {"ProLoadAvg15Min", [] { ProLoadAvg15Min.Set(1); }},
    {"ProPluginCurrentLatency", [] { SetVec(ProPluginCurrentLatency, 1); }},
    {"ProPluginMaxLatency", [] { SetVec(ProPluginMaxLatency, 1); }},
    {"ProPluginFailNum", [] { SetVec(ProPluginFailNum, 1); }},
    {"ProProcessCpu", [] { SetVec(ProProcessCpu, 2); }},
    {"ProProcessMem", [] { SetVec(ProProcessMem, 2); }},
    {"ProProcessOpenFile", [] { SetVec(ProProcessOpenFile, 2); }},
    {"ProProcessEtime", [] { SetVec(ProProcessEtime, 2); }},
    {"ProProcessRss", [] { SetVec(ProProcessRss, 2); }},
    {"ProProcessAlive", [] { SetVec(ProProcessAlive, 2); }},
    {"ProTopProcessCpu", [] { SetVec(ProTopProcessCpu, 2); }},
    {"ProTopProcessMem", [] { SetVec(ProTopProcessMem, 2); }},
    {"ProTopProcessOpenFile", [] { SetVec(ProTopProcessOpenFile, 2); }},
    {"ProPortAlive", [] { SetVec(ProPortAlive, 1); }},
    {"ProTcpConnCount", [] { SetVec(ProTcpConnCount, 1); }},
    {"ProAgentStatus", [] { SetVec(ProAgentStatus, 1); }},
    {"ProAgentAddrResolution", [] { ProAgentAddrResolution.Set(1); }},
    {"ProAgentRetry", [] { ProAgentRetry.Set(1); }},
    {"ProAgentRetryGray", [] { ProAgentRetryGray.Set(1); }},
    {"ProAgentUpdateStatus", [] { SetVec(ProAgentUpdateStatus, 1); }},
    {"ProKernelLogWarn", [] { SetVec(ProKernelLogWarn, 1); }},
    {"ProFillDataVolume", [] { ProFillDataVolume.Set(1); }},
    {"ProOpenFileNumUsed", [] { ProOpenFileNumUsed.Set(1); }},
    {"ProOpenFileUsedPercent", [] { ProOpenFileUsedPercent.Set(1); }},
    {"ProOpenFileNumMax", [] { ProOpenFileNumMax.Set(1); }},
};

// Turns each collected family into a "registry|name|help|labels" line, with the label names
// reordered by the position numbers stored as label values. A family with no child yields an empty
// label list. Every family must also be a gauge.
std::vector<std::string> Describe(const char* reg, const std::vector<prometheus::MetricFamily>& fams) {
  std::vector<std::string> out;
  for (const auto& f : fams) {
    std::vector<std::string> labels;
    if (!f.metric.empty()) {
      labels.resize(f.metric[0].label.size());
      // stoul parses the stored position, and the vector was sized from the same child's label
      // count, so each index lands inside it.
      for (const auto& l : f.metric[0].label) labels[std::stoul(l.value)] = l.name;
    }
    std::string joined;
    for (size_t i = 0; i < labels.size(); ++i) joined += (i ? "," : "") + labels[i];
    out.push_back(std::string(reg) + "|" + f.name + "|" + f.help + "|" + joined);
    EXPECT_EQ(f.type, prometheus::MetricType::Gauge) << f.name;
  }
  return out;
}

// One test walks the registration states in order: the gauges are process-wide.
TEST(ExpositionGauges, NamesHelpLabelsAndRegistrationStates) {
  // A registered vector that nothing has set yet shows nothing.
  std::string before = ExposedText();
  // Vector families with no child are left out of the text entirely, not printed with a zero.
  EXPECT_THAT(before, Not(HasSubstr("sys_host_disk_io_util")));
  EXPECT_THAT(before, Not(HasSubstr("sys_host_cpu_usage")));
  // Plain gauges always have their one child.
  EXPECT_THAT(before, HasSubstr("sys_host_loadavg1min 0"));

  // These calls set children on exposed vectors, on a plain memory gauge whose registry is not
  // registered yet, and on vectors that are never registered. The next text can then tell the
  // three states apart.
  ProIoUtil.WithLabelValues({"sda"}).Set(12.5);
  ProIoWriteBytes.WithLabelValues({"sda"}).Set(3);
  ProMemUsed.Set(100);
  ProProcessAlive.WithLabelValues({"nginx", "12"}).Set(1);
  ProTopProcessCpu.WithLabelValues({"java", "13"}).Set(2);
  ProKernelLogWarn.WithLabelValues({"oom"}).Set(3);
  ProCpuSoftIrqHigher50.WithLabelValues({"cpu"}).Set(4);

  std::string mid = ExposedText();
  EXPECT_THAT(mid, HasSubstr("# HELP sys_host_disk_io_util node disk io util\n"));
  EXPECT_THAT(mid, HasSubstr("# TYPE sys_host_disk_io_util gauge\n"));
  EXPECT_THAT(mid, HasSubstr("sys_host_disk_io_util{device=\"sda\"} 12.5\n"));
  EXPECT_THAT(mid, HasSubstr("sys_host_disk_io_Write_bytes{device=\"sda\"} 3\n"));
  EXPECT_THAT(mid, Not(HasSubstr("sys_host_memory_used")));  // before the first memory run
  // These hidden vectors were just set, yet none of their names appears, so setting a
  // never-registered vector leaves no trace in the exposition.
  for (const char* hidden : {"sys_host_process_alive", "sys_host_top_process_cpu", "sys_host_kernel_log",
                             "sys_host_cpu_softirq_higher50"})
    EXPECT_THAT(mid, Not(HasSubstr(hidden))) << hidden;

  // RegisterMemGauges adds the memory registry once, so its TYPE line appears exactly once. The
  // value 100, set before registration, shows up, and an unset memory gauge reads 0.
  EXPECT_FALSE(MemGaugesRegistered());
  RegisterMemGauges();
  RegisterMemGauges();  // only the first call counts
  EXPECT_TRUE(MemGaugesRegistered());
  std::string after = ExposedText();
  EXPECT_THAT(after, HasSubstr("sys_host_memory_used 100\n"));
  EXPECT_EQ(Count(after, "# TYPE sys_host_memory_used gauge"), 1);
  EXPECT_THAT(after, HasSubstr("sys_host_memory_free_percent 0\n"));
  EXPECT_THAT(after, Not(HasSubstr("sys_host_process_alive")));

  // A child keeps its last value for good (a device that went away stays).
  EXPECT_THAT(after, HasSubstr("sys_host_disk_io_util{device=\"sda\"} 12.5\n"));

  // Families come sorted by name.
  EXPECT_LT(after.find("sys_host_disk_io_Write_bytes"), after.find("sys_host_disk_io_util"));
  // Families sort by byte value, so capital W in Write_bytes comes before lowercase u in util, and
  // "d" comes before "l" here.
  EXPECT_LT(after.find("sys_host_disk_io_util"), after.find("sys_host_loadavg15min"));

  // Collectables of other modules (the connection gauges) join the exposition.
  auto extra = std::make_shared<prometheus::Registry>();
  // A registry passed to ExposedText is collected together with the agent's own, so its labelled
  // gauge appears in the same text.
  prometheus::BuildGauge().Name("transfer_conn").Help("h").Register(*extra).Add({{"addr", "a"}}).Set(2);
  EXPECT_THAT(ExposedText({extra}), HasSubstr("transfer_conn{addr=\"a\"} 2\n"));

  // Every declared gauge: its name, help, label names and registry.
  for (const auto& [name, set] : kAllGauges) set();
  // The 62 gauges split as 33 in the start registry, 4 in the memory registry and 25 hidden. Of
  // the hidden ones, 7 live in the hidden registry and 18 are in hiddenVecs, as the counts at the
  // end confirm.
  EXPECT_EQ(kAllGauges.size(), 62u);
  // Each line is tagged with its registry, so moving a gauge to another registry changes the
  // golden text.
  std::vector<std::string> got = Describe("start", StartRegistry().Collect());
  for (auto& s : Describe("mem", MemRegistry().Collect())) got.push_back(s);
  for (auto& s : Describe("hidden", HiddenRegistry().Collect())) got.push_back(s);
  // The never-registered vectors were set above and kept nothing: nobody
  // could read a child, and one per pid would pile up for ever. They are
  // described by their declaration.
  GaugeVec* const hiddenVecs[] = {
      &ProCpuSoftIrqHigher50, &ProCpuSoftIrqHigher70, &ProCpuSoftIrqHigher85, &ProCpuSoftIrqHigher90,
      &ProProcessCpu,         &ProProcessMem,         &ProProcessOpenFile,    &ProProcessEtime,
      &ProProcessRss,         &ProProcessAlive,       &ProTopProcessCpu,      &ProTopProcessMem,
      &ProTopProcessOpenFile, &ProPortAlive,          &ProTcpConnCount,       &ProAgentStatus,
      &ProAgentUpdateStatus,  &ProKernelLogWarn,
  };
  // Never-registered vectors keep no children, so ChildCount is 0 right after kAllGauges set them.
  // Their line is built from Name, Help and LabelNames in the Describe format.
  for (GaugeVec* v : hiddenVecs) {
    EXPECT_FALSE(v->KeepsChildren()) << v->Name();
    EXPECT_EQ(v->ChildCount(), 0u) << v->Name();
    std::string labels;
    for (const auto& l : v->LabelNames()) labels += (labels.empty() ? "" : ",") + l;
    got.push_back("hidden|" + v->Name() + "|" + v->Help() + "|" + labels);
  }
  // A registered vector keeps its children, which is why the sda child set earlier is still
  // exposed.
  EXPECT_TRUE(ProIoUtil.KeepsChildren());
  // Lines are sorted so that the order of Collect and of hiddenVecs does not affect the comparison
  // with the golden file.
  std::sort(got.begin(), got.end());
  std::string text;
  for (const auto& s : got) text += s + "\n";
  EXPECT_EQ(text, collect_test::ReadFile(collect_test::SourceDir() + "/tests/collect/golden/gauges.txt"));
  // The family counts 33 + 4 + 25 add up to 62, every declared gauge.
  EXPECT_EQ(StartRegistry().Collect().size(), 33u);
  EXPECT_EQ(MemRegistry().Collect().size(), 4u);
  EXPECT_EQ(HiddenRegistry().Collect().size() + std::size(hiddenVecs), 25u);
}

}  // namespace
