// Mount listing and admission, file-system figures, and the file-system
// collector over a fixture /proc/mounts with made-up statfs figures.
#include "agent/funcs/filesystem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "agent/config/config.h"
#include "agent/funcs/collectors.h"
#include "agent/funcs/gauges.h"
#include "agent/funcs/metric_value.h"
#include "agent/funcs/regexp_list.h"
#include "agent/toolkits/sys/mounts.h"
#include "mem_test_support.h"

namespace {

using namespace agent::funcs;
using agent::config::FileSysConfig;
using agent::sys::DeviceUsage;
using agent::sys::FsStats;
using agent::sys::MountEntry;
using basekit::common::Result;
using basekit::common::Status;
using mem_test::Fixture;
using ::testing::HasSubstr;
using ::testing::Not;

// Shortest text that reads back the same double: 3276800, 84.2.
std::string Num(double v) {
  // std::to_chars with no format or precision writes the shortest text that parses back to the
  // same double. 64 bytes is more than any double needs, so the error code in r is left unread and
  // r.ptr marks the end.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// An admission callback that ignores all three fields it is given, so every well-formed mounts
// line is kept. It is used where merging or reading is under test rather than the lists.
bool AdmitAll(std::string_view, std::string_view, std::string_view) { return true; }

// The six lists, set by name: Lists().DevW({"^/dev/"}).FsB({"tmpfs"}).
struct Lists {
  using V = std::vector<std::string>;
  // The names follow Config below: dev is the mount-device lists, mp the mount-point lists and fs
  // the file-system lists. A trailing W is the white list and a trailing B the black list. All six
  // start empty.
  V devW, devB, mpW, mpB, fsW, fsB;
  // Each setter copies *this and replaces one list, leaving the original untouched. A chain such
  // as Lists().DevW(...).FsB(...) therefore builds a value from the all-empty start, one list per
  // call.
  Lists DevW(V v) const {
    Lists l = *this;
    l.devW = std::move(v);
    return l;
  }
  Lists DevB(V v) const {
    Lists l = *this;
    l.devB = std::move(v);
    return l;
  }
  Lists MpW(V v) const {
    Lists l = *this;
    l.mpW = std::move(v);
    return l;
  }
  Lists MpB(V v) const {
    Lists l = *this;
    l.mpB = std::move(v);
    return l;
  }
  Lists FsW(V v) const {
    Lists l = *this;
    l.fsW = std::move(v);
    return l;
  }
  Lists FsB(V v) const {
    Lists l = *this;
    l.fsB = std::move(v);
    return l;
  }
};

// Copies each of the six lists into its place in a default FileSysConfig. Every other config field
// keeps its default.
FileSysConfig Config(const Lists& l) {
  FileSysConfig c;
  c.mountDevice.whitelist.items = l.devW;
  c.mountDevice.blacklist.items = l.devB;
  c.mountPoint.whitelist.items = l.mpW;
  c.mountPoint.blacklist.items = l.mpB;
  c.fileSystem.whitelist.items = l.fsW;
  c.fileSystem.blacklist.items = l.fsB;
  return c;
}

// With flag true the list is a white list, and the result is true only when some pattern is found
// in the text. With flag false it is a black list, and the result is true unless some pattern is
// found.
TEST(CheckRegexpList, WhiteAndBlackSemantics) {
  struct Case {
    const char* text;
    std::vector<std::string> list;
    bool flag;
    bool want;
  };
  // "nvme0n1" fails against {"^sd"} because the anchor pins the match to the start of the text.
  // Adding the unanchored "nvme" admits it, since a match anywhere in the text counts.
  const std::vector<Case> cases = {
      {"sda", {}, true, false},  // empty white list admits nothing
      {"sda", {}, false, true},  // empty black list refuses nothing
      {"sda1", {"^sd"}, true, true},
      {"nvme0n1", {"^sd", "nvme"}, true, true},  // searched anywhere, any pattern
      {"nvme0n1", {"^sd"}, true, false},
      {"loop3", {"loop"}, false, false},
      {"sda", {"loop"}, false, true},
      {"/dev/sda1", {"^/dev/sda1$"}, true, true},
      {"sda", {"("}, true, false},       // a pattern that does not compile never matches
      {"sda", {"(", "sd"}, true, true},  // ... and does not spoil the others
      {"sda", {"("}, false, true},
  };
  for (const Case& c : cases) {
    // Each failure is labelled with its text, the list's role and the patterns, so a failing row
    // of the table can be identified.
    SCOPED_TRACE(std::string(c.text) + (c.flag ? " white " : " black ") + ::testing::PrintToString(c.list));
    EXPECT_EQ(CheckRegexpList(c.text, c.list, c.flag), c.want);
  }
}

// The same broken pattern is compiled and fails on both calls. find equal to rfind, together with
// HasSubstr, shows the pattern appears exactly once in the captured log.
TEST(CheckRegexpList, BadPatternIsLoggedOnce) {
  mem_test::LogCapture log;
  EXPECT_FALSE(CheckRegexpList("x", {"a[b"}, true));
  EXPECT_FALSE(CheckRegexpList("y", {"a[b"}, true));  // every run compiles the lists again
  const std::string lines = log.Fresh();
  EXPECT_THAT(lines, HasSubstr("[funcs][CheckRegexpList] regexp \"a[b\" does not compile"));
  EXPECT_EQ(lines.find("a[b"), lines.rfind("a[b"));
}

// ParseMounts yields a device, a mount point and "1" or "0" for read-only for each kept line. A
// line with too few fields is dropped, and so is the empty line. "rox" is not the option "ro", so
// /c reads "0".
TEST(ParseMounts, FieldsFlagsAndMerging) {
  const std::string text =
      "/dev/sda1 /data/backup ext4 ro,relatime 0 0\n"
      "/dev/sda1 /mnt ext4 rw,relatime 0 0\n"
      "tmpfs /run tmpfs rw,nosuid 0 0\n"
      "tmpfs /run/user tmpfs ro,nosuid 0 0\n"
      "/dev/sdb1 /b ext4 ro 0 0\n"
      "/dev/sdc1 /c ext4 rox,relatime 0 0\n"
      "/dev/sdd1 /d\\040e xfs rw 0 0\n"
      "only three fields\n"
      "\n";
  // /dev/sda1 appears twice: first read-only at /data/backup, then read-write at /mnt. The two
  // lines merge into one entry that takes the shorter mount point and the first line's flag, and
  // it holds the place of the first line.
  std::vector<MountEntry> got = agent::sys::ParseMounts(text, AdmitAll);
  EXPECT_EQ(got, (std::vector<MountEntry>{
                     {"/dev/sda1", "/mnt", "1"},  // shorter mount point, first mount's flag
                     {"tmpfs", "/run", "0"},
                     {"tmpfs", "/run/user", "1"},  // devices outside /dev are never merged
                     {"/dev/sdb1", "/b", "1"},     // a lone "ro" is read-only too
                     {"/dev/sdc1", "/c", "0"},
                     {"/dev/sdd1", "/d\\040e", "0"},  // escapes kept as written
                 }));

  // The reverse order gives the same entry.
  std::vector<MountEntry> rev = agent::sys::ParseMounts(
      "/dev/sda1 /mnt ext4 rw,relatime 0 0\n/dev/sda1 /data/backup ext4 ro,relatime 0 0\n", AdmitAll);
  // In this order the first mount is the read-write /mnt, so the merged entry carries "0".
  EXPECT_EQ(rev, (std::vector<MountEntry>{{"/dev/sda1", "/mnt", "0"}}));

  // Only admitted lines take part in merging.
  auto notMnt = [](std::string_view, std::string_view mp, std::string_view) { return mp != "/mnt"; };
  // The callback refuses /mnt, so only the /data/backup line of /dev/sda1 is left to merge. It
  // stays as it is, with its own "1".
  EXPECT_EQ(agent::sys::ParseMounts(text, notMnt)[0], (MountEntry{"/dev/sda1", "/data/backup", "1"}));
}

// ListMountPoint reads proc/mounts beneath the given root, as the error checked at the end shows.
// The fixture tree stands in for the host's file.
TEST(MountAdmit, ConfiguredLists) {
  const std::string root = Fixture("mounts/host");
  auto points = [&](const Lists& l) {
    // MountAdmitOf turns the six configured lists into an admission callback for ListMountPoint.
    auto r = agent::sys::ListMountPoint(MountAdmitOf(Config(l)), root);
    EXPECT_TRUE(r.ok());
    std::vector<std::string> out;
    for (const auto& e : *r) out.push_back(e.Device + " " + e.MountPoint);
    return out;
  };
  using V = std::vector<std::string>;
  // With all three white lists empty, no mount is admitted, whatever the black lists hold.
  EXPECT_EQ(points(Lists()), V{});  // no white list: nothing
  EXPECT_EQ(points(Lists().DevW({"^/dev/"})),
            (V{"/dev/sda1 /", "/dev/sda2 /mnt", "/dev/sdb1 /srv/empty\\040dir", "/dev/sdc1 /nospace",
               "/dev/sdd1 /broken"}));
  // Both tmpfs lines at /run are listed. Their device lies outside /dev, so they are not merged.
  EXPECT_EQ(points(Lists().MpW({"^/run$"})), (V{"tmpfs /run", "tmpfs /run"}));
  EXPECT_EQ(points(Lists().FsW({"^xfs$"})), (V{"/dev/sda2 /mnt"}));
  // Any one white list admits; any one black list refuses.
  EXPECT_EQ(points(Lists().MpW({".*"}).FsB({"tmpfs", "proc"})),
            (V{"/dev/sda1 /", "/dev/sda2 /mnt", "/dev/sdb1 /srv/empty\\040dir", "/dev/sdc1 /nospace",
               "/dev/sdd1 /broken"}));
  // Each black list removes one mount: sdd drops /broken, ^/srv drops /srv/empty\040dir, and vfat
  // drops /nospace. Only sda1 and sda2 remain.
  EXPECT_EQ(points(Lists().DevW({"^/dev/"}).DevB({"sdd"}).MpB({"^/srv"}).FsB({"vfat"})),
            (V{"/dev/sda1 /", "/dev/sda2 /mnt"}));
  // A broken pattern in a black list refuses nothing.
  EXPECT_EQ(points(Lists().FsW({"^ext4$"}).DevB({"("})),
            (V{"/dev/sda1 /", "/dev/sdb1 /srv/empty\\040dir", "/dev/sdd1 /broken"}));

  // A root with no proc/mounts beneath it yields an error status naming the file, rather than an
  // empty list.
  auto missing = agent::sys::ListMountPoint(AdmitAll, Fixture("nothing-here"));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.status().message(), HasSubstr("/proc/mounts: no such file or directory"));
}

// DeviceUsageOf multiplies the block counts by FragmentSize to give bytes. Used is Blocks minus
// BlocksFree, here 800 blocks or 3276800 bytes. Free is BlocksAvail, here 150 blocks or 614400
// bytes, so the blocks reserved for privileged use count as neither used nor free.
TEST(DeviceUsageOf, Figures) {
  FsStats st{.FragmentSize = 4096,
             .Blocks = 1000,
             .BlocksFree = 200,
             .BlocksAvail = 150,
             .Files = 400,
             .FilesFree = 100};
  DeviceUsage u = agent::sys::DeviceUsageOf("/dev/sda1", "/", "1", st);
  EXPECT_EQ(u.MountDevice, "/dev/sda1");
  EXPECT_EQ(u.MountPoint, "/");
  EXPECT_EQ(u.BlocksAll, 1000u * 4096);
  EXPECT_EQ(u.BlocksUsed, 800u * 4096);
  EXPECT_EQ(u.BlocksFree, 150u * 4096);
  // The denominator is used plus available, 800 + 150 = 950, not Blocks. That gives 84.2105...,
  // which rounds to 84.2.
  EXPECT_DOUBLE_EQ(u.BlocksUsedPercent, 800.0 * 100 / 950);
  EXPECT_EQ(RoundOneDecimal(u.BlocksUsedPercent), 84.2);
  EXPECT_EQ(RoundOneDecimal(u.BlocksFreePercent), 15.8);
  // Inodes used is Files minus FilesFree, 400 - 100 = 300, so the used share is 300 * 100 / 400 =
  // 75.
  EXPECT_EQ(u.InodesAll, 400u);
  EXPECT_EQ(u.InodesUsed, 300u);
  EXPECT_EQ(u.InodesFree, 100u);
  EXPECT_EQ(u.InodesUsedPercent, 75);
  EXPECT_EQ(u.InodesFreePercent, 25);
  EXPECT_EQ(u.ReadOnly, 1);

  struct Case {
    const char* name;
    FsStats st;
    const char* ro;
    double usedPct, inodesUsedPct, readOnly;
    uint64_t used, inodesUsed;
  };
  // The positional FsStats fields are FragmentSize, Blocks, BlocksFree, BlocksAvail, Files and
  // FilesFree. With nothing used and nothing available the used share reads 100, not 0. A free
  // count above the total yields a used count of 0 instead of a wrapped value. Any flag other than
  // "1" reads as 0.
  const std::vector<Case> cases = {
      {"no blocks, no inodes", {4096, 0, 0, 0, 0, 0}, "0", 100, 100, 0, 0, 0},
      {"all free blocks reserved, none used", {4096, 10, 10, 0, 5, 5}, "0", 100, 0, 0, 0, 0},
      {"free above total", {1024, 10, 20, 5, 5, 9}, "x", 0, 0, 0, 0, 0},
      {"unparsable flag", {1024, 10, 5, 5, 10, 0}, "yes", 50, 100, 0, 5 * 1024, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceUsage d = agent::sys::DeviceUsageOf("d", "m", c.ro, c.st);
    EXPECT_EQ(d.BlocksUsedPercent, c.usedPct);
    // The free shares are checked as exact complements of the used shares.
    EXPECT_EQ(d.BlocksFreePercent, 100 - c.usedPct);
    EXPECT_EQ(d.InodesUsedPercent, c.inodesUsedPct);
    EXPECT_EQ(d.InodesFreePercent, 100 - c.inodesUsedPct);
    EXPECT_EQ(d.ReadOnly, c.readOnly);
    EXPECT_EQ(d.BlocksUsed, c.used);
    EXPECT_EQ(d.InodesUsed, c.inodesUsed);
  }
}

// BuildDeviceUsage queries the file system holding a real path. A missing path fails with exactly
// the message checked below.
TEST(BuildDeviceUsage, RealFileSystemAndMissingPath) {
  mem_test::TempDir dir;
  auto u = agent::sys::BuildDeviceUsage("somedev", dir.path(), "0");
  ASSERT_TRUE(u.ok()) << u.status().message();
  EXPECT_GT(u->BlocksAll, 0u);
  EXPECT_LE(u->BlocksUsed, u->BlocksAll);
  EXPECT_EQ(u->MountPoint, dir.path());

  auto missing = agent::sys::BuildDeviceUsage("somedev", dir.path() + "/not-there", "0");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "no such file or directory");
}

// Figures per mount point of the fixture /proc/mounts.
Result<DeviceUsage> FakeUsage(const std::string& dev, const std::string& mp, const std::string& ro) {
  // The figures are keyed by mount point, and the map is built once. A mount point not in the map,
  // such as /broken, gets an error in place of its figures.
  static const std::map<std::string, FsStats> figures = {
      {"/", {4096, 1000, 200, 150, 400, 100}},
      {"/mnt", {1024, 100, 50, 50, 10, 10}},
      {"/srv/empty\\040dir", {1024, 1, 1, 1, 1, 1}},
      {"/nospace", {512, 200, 100, 100, 0, 0}},  // no inodes (vfat)
      {"/run", {4096, 0, 0, 0, 0, 0}},           // nothing: a pseudo file system
  };
  auto it = figures.find(mp);
  if (it == figures.end()) return Status::Error("no such file or directory");
  return agent::sys::DeviceUsageOf(dev, mp, ro, it->second);
}

// The config admits every /dev device except sdb, plus /run. /broken has no figures, so it is
// logged and skipped. /run, whose figures are all zero, gives no records. /nospace has no inodes,
// so it gives only the five block and read-only records, while / and /mnt give all nine.
TEST(DfMetrics, RecordsTagsGaugesAndFailures) {
  mem_test::LogCapture log;
  auto l = DfMetricsOf(Config(Lists().DevW({"^/dev/"}).MpW({"^/run$"}).DevB({"sdb"})), Fixture("mounts/host"),
                       FakeUsage);
  ASSERT_TRUE(l.has_value());
  std::vector<std::string> got;
  for (const auto& mv : *l) {
    EXPECT_EQ(mv.metrictype(), "gauge");
    // Num prints the shortest exact form, so the recorded percent matches "84.2" exactly. The
    // record holds the rounded value.
    got.push_back(mv.metric() + " " + mv.tags() + " " + Num(mv.value()));
  }
  const std::string root = "device=/dev/sda1,mount=/", mnt = "device=/dev/sda2,mount=/mnt",
                    nospace = "device=/dev/sdc1,mount=/nospace";
  // For /mnt, 100 blocks of 1024 bytes with 50 free and 50 available give 51200 used, 51200 free
  // and 50 percent. Its 10 inodes, all free, give 0 used and 100 percent free.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "sys.host.disk.df.used " + root + " 3276800",
                     "sys.host.disk.df.free " + root + " 614400",
                     "sys.host.disk.df.used.percent " + root + " 84.2",
                     "sys.host.disk.df.free.percent " + root + " 15.8",
                     "sys.host.disk.fs.ro " + root + " 0",
                     "sys.host.disk.inodes.used " + root + " 300",
                     "sys.host.disk.inodes.free " + root + " 100",
                     "sys.host.disk.inodes.used.percent " + root + " 75",
                     "sys.host.disk.inodes.free.percent " + root + " 25",
                     // /dev/sda2: first mounted read-only at /data/backup, then at /mnt
                     "sys.host.disk.df.used " + mnt + " 51200",
                     "sys.host.disk.df.free " + mnt + " 51200",
                     "sys.host.disk.df.used.percent " + mnt + " 50",
                     "sys.host.disk.df.free.percent " + mnt + " 50",
                     "sys.host.disk.fs.ro " + mnt + " 1",
                     "sys.host.disk.inodes.used " + mnt + " 0",
                     "sys.host.disk.inodes.free " + mnt + " 10",
                     "sys.host.disk.inodes.used.percent " + mnt + " 0",
                     "sys.host.disk.inodes.free.percent " + mnt + " 100",
                     "sys.host.disk.df.used " + nospace + " 51200",
                     "sys.host.disk.df.free " + nospace + " 51200",
                     "sys.host.disk.df.used.percent " + nospace + " 50",
                     "sys.host.disk.df.free.percent " + nospace + " 50",
                     "sys.host.disk.fs.ro " + nospace + " 0",
                 }));
  // The mount whose figures cannot be had is logged and skipped.
  EXPECT_THAT(log.Fresh(),
              HasSubstr("[funcs][DfMetrics] collect disk capacity failed: no such file or directory "
                        "/dev/sdd1 /broken"));

  // In the exposed text the dots of a metric name become underscores and the tags become quoted
  // labels. The gauge keeps the unrounded percent, 84.21052631578..., where the record has 84.2.
  const std::string text = ExposedText();
  EXPECT_THAT(text, HasSubstr("sys_host_disk_df_free{device=\"/dev/sda1\",mount=\"/\"} 614400"));
  EXPECT_THAT(text,
              HasSubstr("sys_host_disk_df_used_percent{device=\"/dev/sda1\",mount=\"/\"} 84.21052631578"));
  EXPECT_THAT(text, HasSubstr("sys_host_disk_inodes_used{device=\"/dev/sda2\",mount=\"/mnt\"} 0"));
  // Without inodes no gauge is set; a pseudo file system gives nothing at all.
  EXPECT_THAT(text, Not(HasSubstr("mount=\"/nospace\"")));
  EXPECT_THAT(text, Not(HasSubstr("mount=\"/run\"")));
}

// The mount point contains a byte that is not valid UTF-8. Both the record's tag and the exposed
// label carry the same three-byte replacement sequence in its place.
TEST(DfMetrics, TagsAndLabelsAreValidUtf8) {
  mem_test::TempDir root;
  std::filesystem::create_directories(root.path() + "/proc");
  std::ofstream(root.path() + "/proc/mounts") << "/dev/sdx1 /data\xff ext4 rw,relatime 0 0\n";
  auto l = DfMetricsOf(
      Config(Lists().DevW({"sdx"})), root.path(),
      [](const std::string& dev, const std::string& mp, const std::string& ro) {
        return Result<DeviceUsage>(agent::sys::DeviceUsageOf(dev, mp, ro, FsStats{1024, 10, 5, 5, 10, 5}));
      });
  ASSERT_TRUE(l.has_value());
  // With 10 inodes, 5 of them free, the inode records are present, so all nine records are
  // produced.
  ASSERT_EQ(l->size(), 9u);
  EXPECT_EQ((*l)[0].tags(), "device=/dev/sdx1,mount=/data\xEF\xBF\xBD");
  EXPECT_THAT(ExposedText(), HasSubstr("mount=\"/data\xEF\xBF\xBD\""));
}

// A run that yields no records gives no list at all rather than an empty one. This holds when
// nothing is admitted and when only the all-zero /run is admitted. An unreadable mounts file is
// logged and gives no list as well.
TEST(DfMetrics, NoListWhenNothingOrUnreadable) {
  EXPECT_FALSE(DfMetricsOf(Config(Lists()), Fixture("mounts/host"), FakeUsage).has_value());
  EXPECT_FALSE(DfMetricsOf(Config(Lists().MpW({"^/run$"})), Fixture("mounts/host"), FakeUsage).has_value());
  mem_test::LogCapture log;
  EXPECT_FALSE(DfMetricsOf(Config(Lists().MpW({".*"})), Fixture("nothing-here"), FakeUsage).has_value());
  EXPECT_THAT(log.Fresh(), HasSubstr("[funcs][DfMetrics] get disk mount point failed: open "));
}

// DfMetrics reads the configuration set by SetConfig at the moment it is called, and the host's
// own mounts. Setting the "^/$" mount-point white list therefore changes the next result.
TEST(DfMetrics, HostUsesCurrentConfiguration) {
  agent::config::GlobalConfig cfg;
  agent::config::SetConfig(cfg);
  EXPECT_FALSE(DfMetrics().has_value());  // no white list
  cfg.collector.filesys.mountPoint.whitelist.items = {"^/$"};
  agent::config::SetConfig(cfg);
  auto l = DfMetrics();
  ASSERT_TRUE(l.has_value());
  // The root mount gives at least the five block and read-only records, and the mount tag follows
  // the device tag.
  ASSERT_GE(l->size(), 5u);
  EXPECT_THAT((*l)[0].tags(), HasSubstr(",mount=/"));
}

}  // namespace
