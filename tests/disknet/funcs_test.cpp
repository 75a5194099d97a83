// Disk and interface histories, their differences and the two collectors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/cgroup/cgroup.h"
#include "agent/config/config.h"
#include "agent/funcs/collectors.h"
#include "agent/funcs/diskstats.h"
#include "agent/funcs/gauges.h"
#include "agent/funcs/ifstats.h"
#include "tests/disknet/support.h"

namespace {

using agent::funcs::DiskHistory;
using agent::funcs::MetricList;
using agent::funcs::NetHistory;
using agent::sys::DiskStats;
using agent::sys::NetIf;
using disknet_test::Fixture;
using disknet_test::LogCapture;
using disknet_test::TempDir;
using ::testing::HasSubstr;
using Clock = std::chrono::system_clock;

// A fixed, whole-second base so that gaps are exact.
const Clock::time_point kT0 = Clock::time_point(std::chrono::seconds(1800000000));

// Turns a possibly fractional offset in seconds into a point after kT0, truncated to the clock's
// tick. At(1.5) lies one and a half seconds after the base, and At(-3.0) lies three seconds before
// it.
Clock::time_point At(double seconds) {
  return kT0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Every counter gets the same base value and the major number is 8. A later reading with a larger
// base therefore gives equal deltas in all fields. The minor number and the in-flight count keep
// their defaults.
DiskStats Disk(const std::string& name, double at, uint64_t base = 0) {
  DiskStats d;
  d.Major = 8;
  d.Device = name;
  d.ReadRequests = d.ReadMerged = d.ReadSectors = d.MsecRead = base;
  d.WriteRequests = d.WriteMerged = d.WriteSectors = d.MsecWrite = base;
  d.MsecTotal = d.MsecWeightedTotal = base;
  d.TS = At(at);
  return d;
}

// metric -> value for the records of one tag.
std::map<std::string, double> ByMetric(const MetricList& records, const std::string& tags) {
  // Records under other tags are skipped, but each one is still checked to be a gauge. If a tag
  // repeats a metric, the last value wins.
  std::map<std::string, double> out;
  for (const auto& r : records) {
    EXPECT_EQ(r.metrictype(), "gauge");
    if (r.tags() == tags) out[r.metric()] = r.value();
  }
  return out;
}

TEST(DiskHistory, PairsFormAcrossSecondsOnly) {
  DiskHistory h;
  // A reading at 0.1 s with 100 sectors starts the device with no previous reading, so the delta
  // below is 0.
  h.Push({Disk("sda", 0.1, 100)});
  auto got = h.Get();
  ASSERT_EQ(got.count("sda"), 1u);
  EXPECT_TRUE(got["sda"][0]);
  EXPECT_FALSE(got["sda"][1]);
  EXPECT_EQ(h.IODelta("sda", agent::funcs::IOReadSectors), 0u);

  // A second reading within the same whole second changes nothing.
  h.Push({Disk("sda", 0.9, 200)});
  got = h.Get();
  EXPECT_EQ(got["sda"][0]->ReadSectors, 100u);
  EXPECT_FALSE(got["sda"][1]);

  // At 1.1 s the reading lands in a new whole second, so 300 becomes the newest and 100 the
  // previous. That gives 200 sectors and a time gap of 1000, which shows the disk history keeps
  // its gap in milliseconds.
  h.Push({Disk("sda", 1.1, 300)});
  got = h.Get();
  EXPECT_EQ(got["sda"][0]->ReadSectors, 300u);
  EXPECT_EQ(got["sda"][1]->ReadSectors, 100u);
  EXPECT_EQ(h.IODelta("sda", agent::funcs::IOReadSectors), 200u);
  EXPECT_EQ(h.IODelta("sda", agent::funcs::TS), 1000u);
  // A device the history has never seen has no pair, and the lookup gives 0 rather than failing.
  EXPECT_EQ(h.IODelta("nope", agent::funcs::TS), 0u);
}

TEST(DiskHistory, DevicesComingAndGoing) {
  DiskHistory h;
  h.Push({Disk("sda", 0, 0), Disk("sdb", 0, 0)});
  h.Push({Disk("sda", 1, 10), Disk("sdb", 1, 10)});
  // A disk is added: it has no previous sample; the others keep their pairs.
  h.Push({Disk("sda", 1.5, 20), Disk("sdb", 1.5, 20), Disk("sdc", 1.5, 5)});
  // sda still holds 10 over 0, because the reading at 1.5 shares whole second 1 with the one
  // before it. sdc, seen for the first time, is taken in at once with 5 sectors and no previous
  // reading.
  auto got = h.Get();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got["sda"][0]->ReadSectors, 10u);
  EXPECT_EQ(got["sda"][1]->ReadSectors, 0u);
  EXPECT_FALSE(got["sdc"][1]);
  // A disk is removed: gone after the refresh.
  h.Push({Disk("sda", 2, 30), Disk("sdc", 2, 6)});
  // The reading at 2 falls in a new second, so sdc's earlier 5 moves to the previous slot, and
  // sdb, missing from this push, is dropped.
  got = h.Get();
  EXPECT_EQ(got.count("sdb"), 0u);
  EXPECT_EQ(got["sdc"][1]->ReadSectors, 5u);
  // One disk replaced by another, same count: the vanished one is not kept
  // with its last pair.
  h.Push({Disk("sda", 3, 40), Disk("sdd", 3, 1)});
  // The history follows the names in the newest push, so equal device counts before and after do
  // not keep sdc.
  got = h.Get();
  EXPECT_EQ(got.count("sdc"), 0u);
  EXPECT_EQ(got.count("sdd"), 1u);
}

TEST(IOStatsMetrics, RatesOverTheGap) {
  // Each case sets the gap, the busy milliseconds and the expected await, read requests per second
  // and util. Util is busy time over the gap: 500 of 1000 ms is 50, and 500 of 2000 ms is 25. 1200
  // busy ms in a 1005 ms gap would be 119 by the same sum, and it is held at 100.
  struct Case {
    const char* what;
    double gap;
    uint64_t use;
    double await, readReq, util;
  } cases[] = {
      // 10 ms reading + 30 ms writing over 4 requests: 10 ms each.
      {"one second", 1.0, 500, 10, 4, 50},
      // The await figure is divided by the gap as the rates are.
      {"two seconds", 2.0, 500, 5, 2, 25},
      {"busy beyond the gap", 1.005, 1200, 10, 4, 100},
  };
  for (const auto& c : cases) {
    DiskHistory h;
    DiskStats a = Disk("sda", 0);
    DiskStats b = Disk("sda", c.gap);
    b.ReadRequests = 4;
    b.MsecRead = 10;
    b.MsecWrite = 30;
    b.ReadSectors = 8;    // 4096 bytes
    b.WriteSectors = 20;  // 10240 bytes
    b.ReadMerged = 6;
    b.WriteMerged = 2;
    b.MsecTotal = c.use;
    h.Push({a});
    h.Push({b});
    auto r = h.Metrics({".*"}, {});
    ASSERT_TRUE(r.has_value()) << c.what;
    // One device yields exactly eight records under its own tag, checked position by position in
    // this fixed order.
    ASSERT_EQ(r->size(), 8u) << c.what;
    const char* order[] = {"sys.host.disk.io.read.bytes",    "sys.host.disk.io.write.bytes",
                           "sys.host.disk.io.read.requests", "sys.host.disk.io.write.requests",
                           "sys.host.disk.io.await",         "sys.host.disk.io.rrqm.requests",
                           "sys.host.disk.io.wrqm.requests", "sys.host.disk.io.util"};
    for (size_t i = 0; i < 8; ++i) {
      EXPECT_EQ((*r)[i].metric(), order[i]) << c.what;
      EXPECT_EQ((*r)[i].tags(), "device=sda") << c.what;
    }
    auto m = ByMetric(*r, "device=sda");
    // s is the gap in whole seconds that divides every rate: 1 for both 1.0 and 1.005, and 2 for
    // 2.0. With s = 2, 8 read sectors give 4 per second, so 4 × 512 = 2048 bytes, and 6 merged
    // reads give 3.
    const double s = c.gap >= 2 ? 2 : 1;
    EXPECT_EQ(m["sys.host.disk.io.await"], c.await) << c.what;
    EXPECT_EQ(m["sys.host.disk.io.read.requests"], c.readReq) << c.what;
    // No write requests completed, so this rate stays 0 even though 30 ms of write time and 20
    // write sectors were added.
    EXPECT_EQ(m["sys.host.disk.io.write.requests"], 0) << c.what;
    EXPECT_EQ(m["sys.host.disk.io.read.bytes"], static_cast<uint64_t>(8 / s) * 512) << c.what;
    EXPECT_EQ(m["sys.host.disk.io.write.bytes"], static_cast<uint64_t>(20 / s) * 512) << c.what;
    EXPECT_EQ(m["sys.host.disk.io.rrqm.requests"], static_cast<uint64_t>(6 / s)) << c.what;
    EXPECT_EQ(m["sys.host.disk.io.wrqm.requests"], static_cast<uint64_t>(2 / s)) << c.what;
    EXPECT_NEAR(m["sys.host.disk.io.util"], c.util, 0.05) << c.what;

    // The gauges: plain request differences, bytes per second, util.
    const std::vector<std::string> label{"sda"};
    // In the two-second case this gauge shows 4 where the record shows 2. The byte gauges, by
    // contrast, match the byte records exactly.
    EXPECT_EQ(agent::funcs::ProIoReadRequests.WithLabelValues(label).Value(), 4) << c.what;
    EXPECT_NEAR(agent::funcs::ProIoUtil.WithLabelValues(label).Value(), c.util, 0.1) << c.what;
    EXPECT_EQ(agent::funcs::ProIoReadBytes.WithLabelValues(label).Value(), m["sys.host.disk.io.read.bytes"]);
    EXPECT_EQ(agent::funcs::ProIoWriteBytes.WithLabelValues(label).Value(),
              m["sys.host.disk.io.write.bytes"]);
  }
}

TEST(IOStatsMetrics, DeviceLists) {
  DiskHistory h;
  std::vector<DiskStats> first, second;
  for (const char* d : {"sda", "sdb", "sdc1", "vda"}) {
    first.push_back(Disk(d, 0));
    second.push_back(Disk(d, 1, 1));
  }
  h.Push(first);
  h.Push(second);
  // Collects the distinct tags of whatever Metrics returns, or an empty set when it returns
  // nothing.
  auto devices = [&](const std::vector<std::string>& white, const std::vector<std::string>& black) {
    std::set<std::string> out;
    if (auto r = h.Metrics(white, black))
      for (const auto& rec : *r) out.insert(rec.tags());
    return out;
  };
  using S = std::set<std::string>;
  // An empty whitelist selects no device, and Metrics then returns no value instead of an empty
  // list.
  EXPECT_EQ(devices({}, {}), S{});
  EXPECT_FALSE(h.Metrics({}, {}).has_value());
  // Patterns match anywhere in the name. "^sd" takes sda, sdb and sdc1, and the blacklist then
  // removes sda. With ".*", "[0-9]$" drops sdc1 and "^v" drops vda.
  EXPECT_EQ(devices({"^sd"}, {"sda"}), (S{"device=sdb", "device=sdc1"}));
  EXPECT_EQ(devices({".*"}, {}), (S{"device=sda", "device=sdb", "device=sdc1", "device=vda"}));
  EXPECT_EQ(devices({".*"}, {"[0-9]$", "^v"}), (S{"device=sda", "device=sdb"}));
}

TEST(IOStatsMetrics, NothingWithoutAUsablePair) {
  // First sample only.
  DiskHistory h;
  h.Push({Disk("sda", 0)});
  EXPECT_FALSE(h.Metrics({".*"}, {}).has_value());

  // The clock went backwards between the samples: skipped, no division by a wrapped gap.
  DiskHistory back;
  back.Push({Disk("sda", 5)});
  back.Push({Disk("sda", 3, 100)});
  // Readings at 5 and then 3 lie in different whole seconds, so a pair does form. The negative gap
  // is reported as 0, and the pair yields no metrics.
  ASSERT_TRUE(back.Get()["sda"][1]);
  EXPECT_EQ(back.IODelta("sda", agent::funcs::TS), 0u);
  EXPECT_FALSE(back.Metrics({".*"}, {}).has_value());
}

TEST(IOStatsMetrics, CountersGoingBackwardsCountAsZero) {
  DiskHistory h;
  h.Push({Disk("sda", 0, 1000)});
  DiskStats b = Disk("sda", 1, 10);  // device reset: every counter smaller
  b.ReadSectors = 1008;              // except this one
  h.Push({b});
  // Counters that fell, such as write sectors going from 1000 to 10, give 0 rather than a wrapped
  // unsigned difference.
  EXPECT_EQ(h.IODelta("sda", agent::funcs::IOWriteSectors), 0u);
  EXPECT_EQ(h.IODelta("sda", agent::funcs::IOAwait), 0u);
  auto r = h.Metrics({"sda"}, {});
  ASSERT_TRUE(r.has_value());
  auto m = ByMetric(*r, "device=sda");
  // Only read sectors grew, from 1000 to 1008, so 8 sectors at 512 bytes give 4096 bytes over the
  // one-second gap.
  EXPECT_EQ(m["sys.host.disk.io.read.bytes"], 8 * 512);
  EXPECT_EQ(m["sys.host.disk.io.write.bytes"], 0);
  EXPECT_EQ(m["sys.host.disk.io.read.requests"], 0);
  // Busy time also went back, so util is 0.
  EXPECT_EQ(m["sys.host.disk.io.util"], 0);
}

TEST(IOStatsMetrics, InvalidDeviceNameBecomesValidUtf8) {
  DiskHistory h;
  h.Push({Disk("sd\xff", 0)});
  h.Push({Disk("sd\xff", 1, 1)});
  auto r = h.Metrics({".*"}, {});
  ASSERT_TRUE(r.has_value());
  // The 0xFF byte is not valid UTF-8, and it comes out in the tag as the three bytes of the
  // Unicode replacement character.
  EXPECT_EQ((*r)[0].tags(), "device=sd\xEF\xBF\xBD");
}

TEST(DiskHistory, UpdateFromFixturesAndFailure) {
  LogCapture log;
  ASSERT_TRUE(log.ok());
  DiskHistory h;
  // The kernel release is passed in alongside the directory. The disk18 fixture read as 4.18.0
  // yields three devices.
  ASSERT_TRUE(h.Update(Fixture("disk18"), "4.18.0").ok());
  EXPECT_EQ(h.Get().size(), 3u);
  // A failed read logs the message with its cause and leaves the earlier history in place rather
  // than clearing it.
  auto st = h.Update(Fixture("diskbad"), "3.10.0");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(log.Take(), HasSubstr("[func][UpdateDiskStats] collect disk stats failed: "));
  EXPECT_EQ(h.Get().size(), 3u);  // unchanged
  TempDir tmp;
  // A directory with no statistics fails the same way and also keeps the three devices.
  EXPECT_FALSE(h.Update(tmp.path(), "4.18.0").ok());
  EXPECT_EQ(h.Get().size(), 3u);
}

// The lines of /proc/diskstats by device, as numbers, parsed here apart from
// the code under test: major, minor, then the counters from field 4 on.
std::map<std::string, std::vector<uint64_t>> HostDiskStats() {
  // Lines lacking the three leading fields are skipped, and a later line for the same name
  // overwrites an earlier one. v[2] is the count of completed reads.
  std::map<std::string, std::vector<uint64_t>> out;
  std::ifstream in("/proc/diskstats");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    uint64_t major = 0, minor = 0;
    std::string dev;
    if (!(f >> major >> minor >> dev)) continue;
    std::vector<uint64_t> v = {major, minor};
    for (uint64_t x; f >> x;) v.push_back(x);
    out[dev] = v;
  }
  return out;
}

TEST(DiskHistory, ReadsTheHost) {
  agent::cgroup::SetCGroupSwitch();  // keeps the kernel release
  DiskHistory h;
  // The host is read three times: before the first update, and just before and just after the
  // second. The last two bracket the history's newest sample.
  const auto initial = HostDiskStats();
  ASSERT_TRUE(h.Update("", agent::cgroup::ReleaseVersion).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the next whole second
  const auto before = HostDiskStats();
  auto st = h.Update("", agent::cgroup::ReleaseVersion);
  const auto after = HostDiskStats();
  ASSERT_TRUE(st.ok()) << st.message();

  // Exactly the devices that have completed a read, among those listed
  // throughout; each with both samples, the newest bracketed by the readings
  // around it (in-flight I/Os excepted: a level, not a counter).
  const auto got = h.Get();
  for (const auto& [dev, v] : before) {
    if (!after.count(dev) || v.size() < 4) continue;
    SCOPED_TRACE(dev);
    // Taken from the reading made just before the second update.
    const bool read = v[2] != 0;
    // A device whose first read completed while the history read it could
    // be either way.
    if (!initial.count(dev) || initial.at(dev).size() < 4 || (initial.at(dev)[2] != 0) != read ||
        after.at(dev).size() < 4 || (after.at(dev)[2] != 0) != read)
      continue;
    // Only devices with at least one completed read appear in the history. Devices whose read
    // count left zero during the run were skipped above.
    ASSERT_EQ(got.count(dev), read ? 1u : 0u)
        << (read ? "has reads but is not in the history" : "has no reads");
    if (!read) continue;
    const auto& pair = got.at(dev);
    // The 1.1-second sleep puts the two updates in different whole seconds, so every kept device
    // must have both samples.
    ASSERT_TRUE(pair[0].has_value() && pair[1].has_value()) << "sampled in two seconds";
    const DiskStats& n = *pair[0];
    const DiskStats& p = *pair[1];
    EXPECT_EQ(static_cast<uint64_t>(n.Major), v[0]);
    EXPECT_EQ(static_cast<uint64_t>(n.Minor), v[1]);
    const uint64_t newest[] = {n.ReadRequests,  n.ReadMerged,  n.ReadSectors,      n.MsecRead,
                               n.WriteRequests, n.WriteMerged, n.WriteSectors,     n.MsecWrite,
                               n.IosInProgress, n.MsecTotal,   n.MsecWeightedTotal};
    const uint64_t previous[] = {p.ReadRequests,  p.ReadMerged,  p.ReadSectors,      p.MsecRead,
                                 p.WriteRequests, p.WriteMerged, p.WriteSectors,     p.MsecWrite,
                                 p.IosInProgress, p.MsecTotal,   p.MsecWeightedTotal};
    for (size_t i = 0; i < std::size(newest); ++i) {
      if (i == 8) continue;  // I/Os in progress
      // Index i maps to v[2 + i] and to field i + 4 of the line, since major, minor and name take
      // fields 1 to 3. Each counter must lie between the readings around the update and must not
      // fall below the previous sample.
      EXPECT_LE(v[2 + i], newest[i]) << "field " << i + 4;
      EXPECT_LE(newest[i], after.at(dev)[2 + i]) << "field " << i + 4;
      EXPECT_LE(previous[i], newest[i]) << "field " << i + 4 << " went back";
    }
  }

  // Each device of the history reports its eight rates under its own tag.
  auto m = h.Metrics({".*"}, {});
  // With no device in the history there is nothing more to check. Otherwise Metrics must return a
  // value.
  if (got.empty()) return;
  ASSERT_TRUE(m.has_value());
  std::map<std::string, size_t> per_tag;
  for (const auto& mv : *m) ++per_tag[mv.tags()];
  for (const auto& [dev, _] : got) EXPECT_EQ(per_tag["device=" + dev], 8u) << dev;
  // Eight records per device and no others, so the total is eight times the device count.
  EXPECT_EQ(m->size(), 8 * got.size());
}

TEST(DiskStatsJson, NewestFirstNullForAbsent) {
  DiskHistory h;
  DiskStats a = Disk("sda", 0.25, 1);
  a.Major = 8;
  a.Minor = 3;
  h.Push({a});
  // With a single reading the previous slot is written as null. The 0.25-second offset must appear
  // as the fraction ".25" in the timestamp, followed by Z or a numeric offset.
  std::string json = agent::funcs::DiskStatsJson(h.Get());
  EXPECT_THAT(json, HasSubstr("{\"sda\":[{\"Major\":8,\"Minor\":3,\"Device\":\"sda\",\"ReadRequests\":1,"));
  EXPECT_THAT(json, HasSubstr("\"MsecWeightedTotal\":1,\"TS\":\""));
  EXPECT_THAT(json, HasSubstr("},null]}"));
  std::smatch m;
  std::regex ts("\"TS\":\"(\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.25(Z|[+-]\\d{2}:\\d{2}))\"");
  EXPECT_TRUE(std::regex_search(json, m, ts)) << json;
  // An empty history serialises to an empty JSON object.
  EXPECT_EQ(agent::funcs::DiskStatsJson({}), "{}");
}

NetIf Net(const std::string& name, double at) {
  // Only the name and time are set; every counter and percent keeps its default.
  NetIf n;
  n.Iface = name;
  n.TS = At(at);
  return n;
}

TEST(NetHistory, PairsAndVanishingInterfaces) {
  NetHistory h;
  h.Push({Net("eth0", 0), Net("eth1", 0)});
  auto got = h.Get();
  EXPECT_FALSE(got["eth0"][1]);
  // A single push per interface gives no pair and so no metrics.
  EXPECT_FALSE(h.Metrics().has_value());
  NetIf b = Net("eth0", 10);
  b.InBytes = 1000000;
  h.Push({b, Net("eth1", 10)});
  EXPECT_EQ(h.NetDelta("eth0", agent::funcs::NetInBytes), 1000000);
  // The interface history keeps its gap in seconds, 10 here, unlike the disk history's
  // milliseconds.
  EXPECT_EQ(h.NetDelta("eth0", agent::funcs::NetTS), 10);
  EXPECT_EQ(h.NetDelta("nope", agent::funcs::NetTS), 0);
  // eth1 goes away: dropped, not reported with its last values for ever.
  h.Push({Net("eth0", 20)});
  got = h.Get();
  EXPECT_EQ(got.count("eth1"), 0u);
  // eth0's previous slot now holds the reading at 10 with its 1000000 bytes.
  EXPECT_EQ(got["eth0"][1]->InBytes, 1000000);
}

TEST(NetMetrics, RatesPercentsAndDrops) {
  NetHistory h;
  NetIf a = Net("eth0", 0);
  a.InPercent = 5;
  NetIf b = Net("eth0", 10.7);  // 10 whole seconds
  b.InBytes = 125000000;        // at 1000 Mbit/s: +100 in InPercent
  b.InPercent = 105;
  b.OutBytes = 1000000;
  b.OutPercent = 0.8;
  b.InPackages = 7;
  b.InDropped = 3;
  b.OutPackages = 20;
  b.InErrors = 20;
  b.OutErrors = 5;
  b.OutDropped = 0;
  h.Push({a});
  h.Push({b});
  auto r = h.Metrics();
  ASSERT_TRUE(r.has_value());
  // Twelve records for one interface, in the order listed below.
  ASSERT_EQ(r->size(), 12u);
  const char* order[] = {
      "sys.host.net.in.bytes",    "sys.host.net.out.bytes",          "sys.host.net.in.packets",
      "sys.host.net.out.packets", "sys.host.net.in.errors",          "sys.host.net.out.errors",
      "sys.host.net.in.dropped",  "sys.host.net.out.dropped",        "sys.host.net.in.percent",
      "sys.host.net.out.percent", "sys.host.net.in.dropped.percent", "sys.host.net.out.dropped.percent"};
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ((*r)[i].metric(), order[i]);
    EXPECT_EQ((*r)[i].tags(), "iface=eth0");
  }
  auto m = ByMetric(*r, "iface=eth0");
  // Each difference is divided by the 10 whole seconds. 125000000 / 10 = 12500000 bytes, 7 packets
  // give 0.7, and 20 errors give 2.
  EXPECT_EQ(m["sys.host.net.in.bytes"], 12500000);
  EXPECT_EQ(m["sys.host.net.out.bytes"], 100000);
  EXPECT_EQ(m["sys.host.net.in.packets"], 0.7);
  EXPECT_EQ(m["sys.host.net.out.packets"], 2);
  EXPECT_EQ(m["sys.host.net.in.errors"], 2);
  EXPECT_EQ(m["sys.host.net.out.errors"], 0.5);
  EXPECT_EQ(m["sys.host.net.in.dropped"], 3);  // the plain difference
  EXPECT_EQ(m["sys.host.net.out.dropped"], 0);
  // The percent is the growth of InPercent over the gap: (105 - 5) / 10 = 10.
  EXPECT_EQ(m["sys.host.net.in.percent"], 10);
  // 0.8 / 10 is 0.08, and the record carries 0.1.
  EXPECT_EQ(m["sys.host.net.out.percent"], 0.1);
  EXPECT_EQ(m["sys.host.net.in.dropped.percent"], 42);  // 3 of 7, truncated
  EXPECT_EQ(m["sys.host.net.out.dropped.percent"], 0);

  const std::vector<std::string> label{"eth0"};
  EXPECT_EQ(agent::funcs::ProNetInBytes.WithLabelValues(label).Value(), 12500000);
  EXPECT_EQ(agent::funcs::ProNetOutBytes.WithLabelValues(label).Value(), 100000);
  EXPECT_DOUBLE_EQ(agent::funcs::ProNetInPercent.WithLabelValues(label).Value(), 10);
  // The gauge keeps 0.08 where the record shows 0.1.
  EXPECT_DOUBLE_EQ(agent::funcs::ProNetOutPercent.WithLabelValues(label).Value(), 0.08);
}

TEST(NetMetrics, VentNamesGetNoPercentRecordsButSetTheGauges) {
  NetHistory h;
  NetIf a = Net("vent0", 0);
  NetIf b = Net("vent0", 2);
  b.InPercent = 8;
  b.InBytes = 10;
  b.OutPackages = 0;
  h.Push({a});
  h.Push({b});
  auto r = h.Metrics();
  ASSERT_TRUE(r.has_value());
  // A name containing "vent" loses the two percent records, leaving ten of the twelve.
  EXPECT_EQ(r->size(), 10u);
  auto m = ByMetric(*r, "iface=vent0");
  EXPECT_EQ(m.count("sys.host.net.in.percent"), 0u);
  EXPECT_EQ(m.count("sys.host.net.out.percent"), 0u);
  // With no packets the drop percent is 0 instead of a division by zero.
  EXPECT_EQ(m["sys.host.net.out.dropped.percent"], 0);  // no packets
  // The gauge is still set: InPercent 8 over 2 seconds gives 4.
  EXPECT_EQ(agent::funcs::ProNetInPercent.WithLabelValues({"vent0"}).Value(), 4);

  // The test is on the text "vent" itself: "venet0" does not contain it.
  NetHistory v;
  v.Push({Net("venet0", 0)});
  v.Push({Net("venet0", 1)});
  ASSERT_TRUE(v.Metrics().has_value());
  // "venet0" does not contain the text, so all twelve records come back.
  EXPECT_EQ(v.Metrics()->size(), 12u);
}

TEST(NetMetrics, NegativeLinkSpeedGivesNegativePercents) {
  // A speed of -1 makes InPercent fall as the bytes grow.
  NetHistory h;
  NetIf a = Net("eth9", 0);
  NetIf b = Net("eth9", 2);
  b.InBytes = 1000;
  b.InPercent = -0.8;
  h.Push({a});
  h.Push({b});
  auto r = h.Metrics();
  ASSERT_TRUE(r.has_value());
  auto m = ByMetric(*r, "iface=eth9");
  // InPercent falling from 0 to -0.8 over 2 seconds gives -0.4 in both the record and the gauge,
  // while InBytes grew by 1000.
  EXPECT_DOUBLE_EQ(m["sys.host.net.in.percent"], -0.4);
  EXPECT_DOUBLE_EQ(agent::funcs::ProNetInPercent.WithLabelValues({"eth9"}).Value(), -0.4);
}

TEST(NetMetrics, BackwardsCountersAndClock) {
  // Re-created interface: counters restart from low values.
  NetHistory h;
  NetIf a = Net("eth0", 0);
  a.InBytes = 5000;
  a.InPercent = 4;
  a.InPackages = 50;
  a.InDropped = 10;
  a.OutBytes = 100;
  NetIf b = Net("eth0", 1);
  b.InBytes = 10;
  b.InPercent = 0.5;
  b.InPackages = 1;
  b.InDropped = 0;
  b.OutBytes = 300;
  h.Push({a});
  h.Push({b});
  auto r = h.Metrics();
  ASSERT_TRUE(r.has_value());
  auto m = ByMetric(*r, "iface=eth0");
  // InBytes fell from 5000 to 10, so its rate is 0. The in percent, packets, drops and drop
  // percent, all lower than before, are 0 as well.
  EXPECT_EQ(m["sys.host.net.in.bytes"], 0);
  EXPECT_EQ(m["sys.host.net.in.percent"], 0);
  EXPECT_EQ(m["sys.host.net.in.packets"], 0);
  EXPECT_EQ(m["sys.host.net.in.dropped"], 0);
  EXPECT_EQ(m["sys.host.net.in.dropped.percent"], 0);
  // OutBytes grew from 100 to 300 over 1 second, giving 200.
  EXPECT_EQ(m["sys.host.net.out.bytes"], 200);

  // Samples less than a whole second apart, or the clock stepped back: no rates.
  for (double at : {0.6, -3.0}) {
    NetHistory g;
    g.Push({Net("eth0", 0)});
    g.Push({Net("eth0", at)});
    // 0.6 seconds is under one whole second and -3 is a backward step; either way there are no
    // metrics.
    EXPECT_FALSE(g.Metrics().has_value()) << at;
  }
}

TEST(NetHistory, UpdateFromFixtureAndFailure) {
  LogCapture log;
  ASSERT_TRUE(log.ok());
  NetHistory h;
  // With the filter "eth", the fixture yields two interfaces.
  ASSERT_TRUE(h.Update({"eth"}, Fixture("net")).ok());
  EXPECT_EQ(h.Get().size(), 2u);
  ASSERT_TRUE(h.Update({"eth"}, Fixture("net")).ok());
  // The second read gives eth0 a previous sample.
  EXPECT_TRUE(h.Get()["eth0"][1]);
  TempDir tmp;
  // An empty directory fails with an open error in the log, and the history keeps both interfaces
  // and eth0's pair.
  EXPECT_FALSE(h.Update({}, tmp.path()).ok());
  EXPECT_THAT(log.Take(), HasSubstr("[funcs][UpdateIfStats] collect iface stats failed: open "));
  EXPECT_EQ(h.Get().size(), 2u);
  EXPECT_TRUE(h.Get()["eth0"][1]);
}

TEST(Collectors, ProcessWideHistoriesFollowTheConfiguration) {
  agent::cgroup::SetCGroupSwitch();
  agent::config::GlobalConfig cfg;
  cfg.collector.diskstats.deviceName.whitelist.items = {".*"};
  cfg.collector.ifaceprefix.items = {"lo"};
  agent::config::SetConfig(cfg);
  // Both process-wide histories are emptied first, so the single update below is each one's only
  // sample.
  agent::funcs::GlobalDiskHistory().Reset();
  agent::funcs::GlobalNetHistory().Reset();
  EXPECT_TRUE(agent::funcs::UpdateDiskStats().ok());
  EXPECT_TRUE(agent::funcs::UpdateIfStats().ok());
  // Every interface kept must begin with the configured prefix "lo".
  for (const auto& [name, pair] : agent::funcs::GlobalNetHistory().Get()) EXPECT_EQ(name.rfind("lo", 0), 0u);
  // One sample each so far: nothing to report yet.
  EXPECT_FALSE(agent::funcs::NetMetrics().has_value());
  EXPECT_FALSE(agent::funcs::IOStatsMetrics().has_value());
}

}  // namespace

namespace {

// The refresher and the collector run on different tasks; the locks must
// let them interleave freely (a self-deadlock would hang here). Each side
// goes on until the other has run a good number of turns, so the two
// overlap however the threads are scheduled, on one processor too.
TEST(Histories, RefreshWhileCollecting) {
  constexpr int kTurns = 200;
  DiskHistory disks;
  NetHistory nets;
  std::atomic<int> pushes{0}, reads{0};
  std::thread writer([&] {
    // The writer stops only after 2000 pushes and once the reader has done kTurns turns, so
    // neither side ends before the other has run for a while.
    for (int i = 0; i < 2000 || reads.load() < kTurns; ++i) {
      // sdb and sdc alternate, so every push drops one device and adds the other while the reader
      // may be walking the history.
      disks.Push({Disk("sda", i, static_cast<uint64_t>(i)), Disk(i % 2 ? "sdb" : "sdc", i, 1)});
      NetIf n = Net("eth0", i);
      n.InBytes = i;
      nets.Push({n});
      pushes.fetch_add(1);
    }
  });
  // The reader in turn goes on until the writer has made 2000 pushes.
  while (reads.load() < kTurns || pushes.load() < 2000) {
    disks.Metrics({".*"}, {});
    nets.Metrics();
    disks.Get();
    reads.fetch_add(1);
  }
  writer.join();
  EXPECT_GE(pushes.load(), 2000);
  EXPECT_GE(reads.load(), kTurns);
  auto r = disks.Metrics({"sda"}, {});
  ASSERT_TRUE(r.has_value());
  // The last two sda readings come from consecutive seconds i - 1 and i, with read sectors
  // differing by 1, so the rate is 512 bytes per second.
  EXPECT_EQ(ByMetric(*r, "device=sda")["sys.host.disk.io.read.bytes"], 512);
}

}  // namespace
