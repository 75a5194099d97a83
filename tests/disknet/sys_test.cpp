// Readers of /proc/diskstats and /proc/net/dev, the kernel release rule and
// the white/black-list test, over fixture trees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/funcs/regexp_list.h"
#include "agent/toolkits/sys/diskstats.h"
#include "agent/toolkits/sys/kernel_release.h"
#include "agent/toolkits/sys/netdev.h"
#include "agent/toolkits/sys/proc_text.h"
#include "tests/disknet/support.h"

namespace {

using agent::sys::CheckKernelRelease;
using agent::sys::GeneKernelVersion;
using agent::sys::KernelVersion;
using agent::sys::ListDiskStats;
using agent::sys::NetIf;
using agent::sys::NetIfs;
using disknet_test::Count;
using disknet_test::Fixture;
using disknet_test::LogCapture;
using disknet_test::TempDir;
using ::testing::HasSubstr;

// Each release goes through GeneKernelVersion and only the first two dot-separated numbers are
// checked. A two-part release such as "5.10" is enough, and whatever follows the third field, like
// "-1160.el7.x86_64", is ignored.
TEST(KernelRelease, ParsesMajorAndMinor) {
  struct Case {
    const char* release;
    int major, minor;
  } cases[] = {{"3.10.0-1160.el7.x86_64", 3, 10},
               {"4.18.0-80.el8.x86_64", 4, 18},
               {"5.4.0-42-generic", 5, 4},
               {"6.18.44-fc", 6, 18},
               {"5.10", 5, 10}};
  for (const auto& c : cases) {
    auto kv = GeneKernelVersion(c.release);
    ASSERT_TRUE(kv.ok()) << c.release << ": " << kv.status().message();
    EXPECT_EQ(kv->Major, c.major) << c.release;
    EXPECT_EQ(kv->Minor, c.minor) << c.release;
  }
  // String() gives only major.minor, so the patch "0" of "3.10.0" is dropped from the text.
  EXPECT_EQ(GeneKernelVersion("3.10.0").value().String(), "3.10");
}

TEST(KernelRelease, BadReleasesFailWithTheirMessages) {
  // The capture starts before the failing calls so that the single split-failure line can be
  // counted afterwards.
  LogCapture log;
  ASSERT_TRUE(log.ok());
  // An empty release fails, and its message is the prefix followed by nothing.
  auto r = GeneKernelVersion("");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "InValid kernel version: ");
  r = GeneKernelVersion("6");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "InValid kernel version: 6");
  // A one-field release such as "6" fails at the split step, and that step writes exactly one log
  // line under the CheckKernelRelease tag.
  EXPECT_EQ(
      Count(log.Take(), "[sys][CheckKernelRelease] InValid kernel version: 6, Parse failed when split\n"), 1);

  r = GeneKernelVersion("x.10.0");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.status().message(), HasSubstr("parse major version: x.10.0 failed, err: "));
  r = GeneKernelVersion("5.-.0");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.status().message(), HasSubstr("parse minor version: 5.-.0 failed, err: "));
  // In "5.4rc1.0" the minor field "4rc1" begins with digits but is not wholly numeric, so the
  // minor parse still fails.
  r = GeneKernelVersion("5.4rc1.0");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.status().message(), HasSubstr("parse minor version: "));
  // Only the split failure is logged.
  EXPECT_EQ(Count(log.Take(), "ERROR"), 0);
  // CheckKernelRelease gives false, not an error, when the release cannot be parsed, whether it is
  // empty or non-numeric.
  EXPECT_FALSE(CheckKernelRelease(14, ""));
  EXPECT_FALSE(CheckKernelRelease(14, "a.b"));
}

// Compare(size) decides whether a diskstats line of that many fields fits the release. The cases
// show 14 fields up to 4.17 (2.6 and 3.10 included), 18 fields from 4.18 to 5.4, and 20 fields
// from 5.5 on. Any other count, such as 21 on 6.1 or 3 on 5.10, is refused.
TEST(KernelRelease, OneFieldCountPerRelease) {
  struct Case {
    int major, minor, size;
    bool ok;
  } cases[] = {{3, 10, 14, true},  {3, 10, 18, false}, {4, 17, 14, true}, {4, 18, 18, true},
               {4, 18, 14, false}, {5, 4, 18, true},   {5, 4, 20, false}, {5, 5, 20, true},
               {5, 5, 18, false},  {5, 10, 20, true},  {6, 1, 20, true},  {6, 1, 21, false},
               {2, 6, 14, true},   {5, 10, 3, false}};
  for (const auto& c : cases) {
    KernelVersion kv{c.major, c.minor};
    EXPECT_EQ(kv.Compare(c.size), c.ok) << kv.String() << " " << c.size;
  }
  // A refused comparison is logged with the version and the field count. Here 5.4 is traced
  // against a 20-field line, which 5.4 does not take.
  LogCapture log;
  ASSERT_TRUE(log.ok());
  EXPECT_FALSE(CheckKernelRelease(20, "5.4.0-42-generic"));
  EXPECT_THAT(
      log.Take(),
      HasSubstr("[util][KernelVersion][Compare] compare kernel version got false, version: 5.4, size: 20"));
}

TEST(ListDiskStats, AcceptsTheLayoutOfTheRelease) {
  auto before = std::chrono::system_clock::now();
  // Fixture names a root directory, and ListDiskStats reads proc/diskstats under it. A 4.18
  // release takes the 18-field lines.
  auto r = ListDiskStats(Fixture("disk18"), "4.18.0-80.el8.x86_64");
  ASSERT_TRUE(r.ok()) << r.status().message();
  // sdc never completed a read; loop0's short line fits no layout.
  ASSERT_EQ(r->size(), 3u);
  // Entries keep the order of the file's lines: sda, then sdb, then nvme0n1.
  const auto& sda = (*r)[0];
  EXPECT_EQ(sda.Major, 8);
  EXPECT_EQ(sda.Minor, 0);
  EXPECT_EQ(sda.Device, "sda");
  EXPECT_EQ(sda.ReadRequests, 1000u);
  EXPECT_EQ(sda.ReadMerged, 10u);
  EXPECT_EQ(sda.ReadSectors, 20000u);
  EXPECT_EQ(sda.MsecRead, 300u);
  EXPECT_EQ(sda.WriteRequests, 2000u);
  EXPECT_EQ(sda.WriteMerged, 20u);
  EXPECT_EQ(sda.WriteSectors, 40000u);
  EXPECT_EQ(sda.MsecWrite, 600u);
  EXPECT_EQ(sda.IosInProgress, 0u);
  EXPECT_EQ(sda.MsecTotal, 800u);
  EXPECT_EQ(sda.MsecWeightedTotal, 900u);
  EXPECT_EQ((*r)[1].Device, "sdb");
  EXPECT_EQ((*r)[2].Device, "nvme0n1");
  EXPECT_EQ((*r)[2].Major, 259);
  // One reading, one time.
  EXPECT_GE(sda.TS, before);
  // TS is taken once per call, so every entry of one reading carries the same time.
  EXPECT_EQ((*r)[1].TS, sda.TS);
  EXPECT_EQ((*r)[2].TS, sda.TS);

  // A 3.10 release takes the 14-field lines of disk14.
  auto r14 = ListDiskStats(Fixture("disk14"), "3.10.0-1160.el7.x86_64");
  ASSERT_TRUE(r14.ok());
  EXPECT_EQ(r14->size(), 2u);

  auto r20 = ListDiskStats(Fixture("disk20"), "5.10.0-21-amd64");
  ASSERT_TRUE(r20.ok()) << r20.status().message();
  ASSERT_EQ(r20->size(), 2u);
  // The largest 64-bit unsigned value still parses as a counter; one more than that fails the call
  // (see Failures).
  EXPECT_EQ((*r20)[0].ReadRequests, 18446744073709551615u);
  EXPECT_EQ((*r20)[0].MsecWeightedTotal, 11u);  // fields after the fourteenth are not read
}

TEST(ListDiskStats, WrongLayoutSkipsEveryLineWithALogLine) {
  LogCapture log;
  ASSERT_TRUE(log.ok());
  // With a 3.10 release every 18-field line of disk18 fails Compare and is skipped. The call still
  // succeeds, with an empty list.
  auto r = ListDiskStats(Fixture("disk18"), "3.10.0-1160.el7.x86_64");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  std::string lines = log.Take();
  // sda, sdb, nvme0n1 (18 fields) and loop0 (7): one line each; sdc is skipped before.
  EXPECT_EQ(Count(lines, "compare kernel version got false, version: 3.10, size: 18"), 3);
  EXPECT_EQ(Count(lines, "compare kernel version got false, version: 3.10, size: 7"), 1);

  // An empty release cannot be parsed, so no line is accepted, yet the call still returns ok with
  // no entries.
  auto none = ListDiskStats(Fixture("disk14"), "");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(ListDiskStats, Failures) {
  // One non-numeric counter fails the whole call, and the message quotes the bad text.
  auto bad = ListDiskStats(Fixture("diskbad"), "3.10.0");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.status().message(), HasSubstr("\"x\""));

  TempDir tmp;
  // An empty temporary root has no proc/diskstats, and the message is the path followed by
  // "/proc/diskstats not exists".
  auto missing = ListDiskStats(tmp.path(), "5.10.0");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), tmp.path() + "/proc/diskstats not exists");

  // Too large for a 64-bit counter, or signed: not a counter.
  for (const char* v : {"18446744073709551616", "-1", "+1"}) {
    // The device name plus twelve numbers make 14 fields, which fits the 3.10 layout. The first
    // read count is 1, so the line is not skipped for lacking reads. Only the second counter
    // varies.
    tmp.Write("proc/diskstats", std::string("8 0 sda 1 ") + v + " 1 1 1 1 1 1 1 1 1\n");
    EXPECT_FALSE(ListDiskStats(tmp.path(), "3.10").ok()) << v;
  }
}

// This is a linear search by name. The pointer it returns points into v and is valid only while v
// lives; nullptr means the name is absent.
const NetIf* Find(const std::vector<NetIf>& v, const std::string& name) {
  for (const auto& n : v)
    if (n.Iface == name) return &n;
  return nullptr;
}

TEST(NetIfs, ReadsCountersAndLinkSpeed) {
  // An empty prefix list keeps every interface of the fixture tree.
  auto r = NetIfs({}, Fixture("net"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  std::vector<std::string> names;
  for (const auto& n : *r) names.push_back(n.Iface);
  // ifb0 never moved a packet; "short" has too few fields.
  EXPECT_THAT(names, ::testing::ElementsAre("lo", "eth0", "eth1", "bond1", "venet0"));

  const NetIf* eth0 = Find(*r, "eth0");
  ASSERT_NE(eth0, nullptr);
  // The expected values follow the column order of /proc/net/dev: eight receive counters, then
  // eight transmit counters.
  const int64_t want[] = {125000000, 7, 1, 3, 4, 5, 6, 8, 2000, 20, 2, 1, 9, 10, 11, 12};
  const int64_t got[] = {eth0->InBytes,     eth0->InPackages,    eth0->InErrors,       eth0->InDropped,
                         eth0->InFifoErrs,  eth0->InFrameErrs,   eth0->InCompressed,   eth0->InMulticast,
                         eth0->OutBytes,    eth0->OutPackages,   eth0->OutErrors,      eth0->OutDropped,
                         eth0->OutFifoErrs, eth0->OutCollisions, eth0->OutCarrierErrs, eth0->OutCompressed};
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(got[i], want[i]) << "field " << i;
  // Each total sums receive and transmit. Bytes are 125000000+2000=125002000, packages 7+20=27,
  // errors 1+2=3 and dropped 3+1=4.
  EXPECT_EQ(eth0->TotalBytes, 125002000);
  EXPECT_EQ(eth0->TotalPackages, 27);
  EXPECT_EQ(eth0->TotalErrors, 3);
  EXPECT_EQ(eth0->TotalDropped, 4);
  // 1000 Mbit/s: 125 MB is one second of the link.
  EXPECT_DOUBLE_EQ(eth0->InPercent, 100.0);
  // A percent is bytes*8*100 divided by the speed in Mbit times 1e6. For eth0's output that is
  // 2000*8*100/1e9, which is 0.0016.
  EXPECT_DOUBLE_EQ(eth0->OutPercent, 2000.0 * 8 * 100 / 1e9);

  // Only received: still sampled; a speed that is not a number gives 0.
  const NetIf* eth1 = Find(*r, "eth1");
  ASSERT_NE(eth1, nullptr);
  // eth1 has received packets and sent none, and it is still sampled.
  EXPECT_EQ(eth1->InPackages, 5);
  EXPECT_EQ(eth1->InPercent, 0);
  // No speed file.
  EXPECT_EQ(Find(*r, "lo")->InPercent, 0);
  // An unparsable counter is 0; the kernel's -1 ("unknown speed") still counts
  // as a capacity, so the percent is negative.
  const NetIf* bond1 = Find(*r, "bond1");
  ASSERT_NE(bond1, nullptr);
  EXPECT_EQ(bond1->OutBytes, 0);
  // With a speed of -1, 800 bytes in give 800*8*100/-1e6, which is -0.64.
  EXPECT_DOUBLE_EQ(bond1->InPercent, 800.0 * 8 * 100 / -1e6);
  // The unparsable out counter reads as 0 bytes, so the out percent is also 0.
  EXPECT_EQ(bond1->OutPercent, 0);
  // Surrounding white space of the speed text is removed.
  EXPECT_DOUBLE_EQ(Find(*r, "venet0")->InPercent, 100.0 * 8 * 100 / 1e8);
}

// A prefix matches the start of the name, case-sensitively. "ETH" therefore matches nothing, while
// "eth0" keeps only eth0.
TEST(NetIfs, PrefixFilter) {
  struct Case {
    std::vector<std::string> prefixes;
    std::vector<std::string> names;
  } cases[] = {
      {{"eth", "bond"}, {"eth0", "eth1", "bond1"}},
      {{"eth0"}, {"eth0"}},
      {{"ETH"}, {}},
      {{"ifb"}, {}},  // filtered by its zero packet counts
  };
  for (const auto& c : cases) {
    auto r = NetIfs(c.prefixes, Fixture("net"));
    ASSERT_TRUE(r.ok());
    std::vector<std::string> names;
    for (const auto& n : *r) names.push_back(n.Iface);
    // Each case has at least one prefix, so prefixes[0] is always there.
    EXPECT_EQ(names, c.names) << c.prefixes[0];
  }
}

TEST(NetIfs, UnreadableFileFails) {
  TempDir tmp;
  // An empty temporary root lacks proc/net/dev, and the error names that path.
  auto r = NetIfs({}, tmp.path());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.status().message(), HasSubstr("/proc/net/dev"));
}

// The 16 counters of every interface line of /proc/net/dev, and the link
// speed where it reads, parsed here apart from the code under test.
struct HostIf {
  // c holds the counters in column order; a line whose count is not exactly 16 is dropped. speed
  // holds the sysfs value, left empty when it is unreadable or 0.
  std::vector<int64_t> c;
  std::optional<int64_t> speed;
};
// This parses the host's /proc/net/dev independently of NetIfs and keys the result by interface
// name.
std::map<std::string, HostIf> HostNetDev() {
  std::map<std::string, HostIf> out;
  std::ifstream in("/proc/net/dev");
  for (std::string line; std::getline(in, line);) {
    size_t colon = line.find(':');
    // The header lines of /proc/net/dev have no colon and are skipped here.
    if (colon == std::string::npos) continue;
    std::istringstream name_in(line.substr(0, colon)), fields(line.substr(colon + 1));
    std::string name;
    name_in >> name;
    HostIf h;
    // Reading stops at the first token that is not an integer, so such a line falls short of 16
    // fields.
    for (int64_t x; fields >> x;) h.c.push_back(x);
    if (h.c.size() != 16) continue;
    std::ifstream sp("/sys/class/net/" + name + "/speed");
    // A speed of 0, or one that does not parse, stays empty; a speed of -1 is kept.
    if (int64_t v; sp >> v && v != 0) h.speed = v;
    out[name] = h;
  }
  return out;
}

TEST(NetIfs, ReadsTheHost) {
  // Readings taken before and after the call bound each sampled counter. This relies on counters
  // not going down between the readings.
  const auto before = HostNetDev();
  // With no root argument, NetIfs reads the live host.
  auto r = NetIfs({});
  const auto after = HostNetDev();
  ASSERT_TRUE(r.ok()) << r.status().message();

  std::set<std::string> got;
  for (const NetIf& n : *r) {
    SCOPED_TRACE(n.Iface);
    got.insert(n.Iface);
    // An interface made or removed during the reading has no bounds.
    if (!before.count(n.Iface) || !after.count(n.Iface)) continue;
    const HostIf &lo = before.at(n.Iface), &hi = after.at(n.Iface);
    const int64_t read[16] = {n.InBytes,     n.InPackages,    n.InErrors,       n.InDropped,
                              n.InFifoErrs,  n.InFrameErrs,   n.InCompressed,   n.InMulticast,
                              n.OutBytes,    n.OutPackages,   n.OutErrors,      n.OutDropped,
                              n.OutFifoErrs, n.OutCollisions, n.OutCarrierErrs, n.OutCompressed};
    // Each counter of the sample lies between the readings taken around it.
    for (int i = 0; i < 16; ++i) {
      // Fields are numbered from 1 in the failure messages.
      EXPECT_LE(lo.c[i], read[i]) << "field " << i + 1;
      EXPECT_LE(read[i], hi.c[i]) << "field " << i + 1;
    }
    EXPECT_EQ(n.TotalBytes, n.InBytes + n.OutBytes);
    EXPECT_EQ(n.TotalPackages, n.InPackages + n.OutPackages);
    // Bytes since boot as a percent of one second of link capacity.
    if (!lo.speed || lo.speed != hi.speed) {
      // When neither reading has a speed, both percents must be 0. When the speed changed or was
      // read only once, nothing is checked.
      if (!lo.speed && !hi.speed) {
        EXPECT_EQ(n.InPercent, 0);
        EXPECT_EQ(n.OutPercent, 0);
      }
      continue;
    }
    // The capacity is speed in Mbit times 1e6, in bits per second. At 1000 Mbit, 125000000 bytes
    // give 125000000*8*100/1e9, which is 100.
    const double cap = static_cast<double>(*lo.speed) * 1e6;
    auto pct = [&](int64_t bytes) { return static_cast<double>(bytes * 8 * 100) / cap; };
    // min and max are used because a negative speed such as -1 reverses the order of the two
    // bounds.
    EXPECT_GE(n.InPercent, std::min(pct(lo.c[0]), pct(hi.c[0])));
    EXPECT_LE(n.InPercent, std::max(pct(lo.c[0]), pct(hi.c[0])));
    EXPECT_GE(n.OutPercent, std::min(pct(lo.c[8]), pct(hi.c[8])));
    EXPECT_LE(n.OutPercent, std::max(pct(lo.c[8]), pct(hi.c[8])));
  }
  // Exactly the interfaces that have received or sent a packet, among those
  // present throughout.
  for (const auto& [name, h] : before) {
    if (!after.count(name)) continue;
    // Columns 1 and 9 are the received and sent packet counts.
    const bool moved = h.c[1] != 0 || h.c[9] != 0;
    const bool still = after.at(name).c[1] == 0 && after.at(name).c[9] == 0;
    // An interface that was silent before but moved packets before the second reading falls into
    // neither branch, so either outcome passes.
    if (moved) {
      EXPECT_TRUE(got.count(name)) << name << " has traffic but was not read";
    } else if (still) {
      EXPECT_FALSE(got.count(name)) << name << " has no packets but was read";
    }
  }
  // When the host has a loopback interface, it must be among those read.
  EXPECT_TRUE(got.count("lo") || !before.count("lo")) << "loopback carries this machine's own traffic";
}

// A kept descriptor reads the kernel's current text at each call, whole.
TEST(ReadKernelText, FreshWholeTextThroughAKeptDescriptor) {
  using agent::sys::ReadKernelText;
  using agent::sys::ReadWholeText;
  // The uptime text changes over time, so two equal texts after the sleep would mean a cached
  // copy.
  auto first = ReadKernelText("/proc/uptime");
  ASSERT_TRUE(first.ok()) << first.status().message();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto second = ReadKernelText("/proc/uptime");
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*first, *second);  // the clock moved: not a cached copy
  // The whole text is returned, including its final newline.
  EXPECT_EQ(second->back(), '\n');

  // Longer than one read: the same text as a fresh open gives.
  // A long text that holds still: the kernel's symbol table (the process's
  // own memory map moves with every allocation the reads make).
  auto kept = ReadKernelText("/proc/kallsyms");
  // ReadWholeText opens the file afresh on each call, which gives a reference text to compare
  // against.
  auto fresh = ReadWholeText("/proc/kallsyms");
  // The two reads happen at slightly different moments, so a mismatch is retried up to three times
  // before the comparison counts.
  for (int i = 0; i < 3 && kept.ok() && fresh.ok() && *kept != *fresh; ++i) {
    kept = ReadKernelText("/proc/kallsyms");
    fresh = ReadWholeText("/proc/kallsyms");
  }
  ASSERT_TRUE(kept.ok() && fresh.ok());
  // More than 4096 bytes means one read alone cannot return the whole text.
  EXPECT_GT(kept->size(), 4096u);
  EXPECT_EQ(*kept, *fresh);

  auto missing = ReadKernelText("/proc/no-such-file");
  ASSERT_FALSE(missing.ok());
  // For a missing path both readers fail with the same message.
  EXPECT_EQ(missing.status().message(), ReadWholeText("/proc/no-such-file").status().message());
}

// When flag is true the list is a whitelist, and a name passes only if a pattern matches it, so an
// empty list passes nothing. When flag is false it is a blacklist, and a name passes unless a
// pattern matches, so an empty list passes all. Patterns may match anywhere in the name unless
// anchored, e.g. "n1" in nvme0n1.
TEST(CheckRegexpList, WhiteAndBlackLists) {
  using agent::funcs::CheckRegexpList;
  struct Case {
    const char* name;
    std::vector<std::string> list;
    bool flag, want;
  } cases[] = {
      {"sda", {}, true, false},
      {"sda", {}, false, true},
      {"sdb", {"^sd"}, true, true},
      {"vda", {"^sd"}, true, false},
      {"sda", {"sda"}, false, false},
      {"sdb", {"sda"}, false, true},
      {"nvme0n1", {"n1"}, true, true},
      {"nvme0n1", {"^n1$"}, true, false},
      {"sda", {".*"}, true, true},
      {"", {".*"}, true, true},
      {"dm-0", {"^sd", "^dm-"}, true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckRegexpList(c.name, c.list, c.flag), c.want)
        << c.name << " flag " << c.flag << " list size " << c.list.size();
}

TEST(CheckRegexpList, BadPatternMatchesNothingAndIsLogged) {
  using agent::funcs::CheckRegexpList;
  LogCapture log;
  ASSERT_TRUE(log.ok());
  // An invalid pattern such as "(sd" matches nothing. As a whitelist alone it rejects, but "^s"
  // after it still accepts. As a blacklist alone it keeps the name, but "a$" after it rejects.
  EXPECT_FALSE(CheckRegexpList("sda", {"(sd"}, true));
  EXPECT_TRUE(CheckRegexpList("sda", {"(sd", "^s"}, true));
  EXPECT_TRUE(CheckRegexpList("sda", {"(sd"}, false));
  EXPECT_FALSE(CheckRegexpList("sda", {"(sd", "a$"}, false));
  std::string lines = log.Take();
  // The invalid pattern is logged under the CheckRegexpList tag with its text in quotes.
  EXPECT_THAT(lines, HasSubstr("[CheckRegexpList]"));
  EXPECT_THAT(lines, HasSubstr("\"(sd\""));
}

}  // namespace
