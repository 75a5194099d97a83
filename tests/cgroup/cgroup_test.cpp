// Self-limits against a temporary tree. Every test points the discovery at a
// mount table whose cgroup line lies inside its own temporary directory and
// checks the derived root before anything is written; renicing and moving are
// done on a child started for the purpose, never on this process.
#include "agent/cgroup/cgroup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "basekit/common/cmd.h"
#include "basekit/log/log.h"
#include "basekit/log/logger.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

namespace fs = std::filesystem;
namespace cg = agent::cgroup;

// A DEBUG file logger and standard error in a temporary directory, for the whole binary.
constexpr auto& Logs = tests::support::BinaryLogs<"cgroup_logs">;

// ---- helpers

std::string Slurp(const fs::path& p) {
  // Reads the whole file as bytes; the tests compare exact contents, so a trailing newline or
  // leftover old text would show.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates, so a shorter later write leaves nothing of the earlier text.
void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

int NiceOf(int pid) {
  // getpriority can return -1 as a real nice value, so errno is cleared first and checked
  // afterwards to tell an error from that value.
  errno = 0;
  int n = getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  EXPECT_EQ(errno, 0) << "getpriority " << pid;
  return n;
}

void SetLimits(double cpu, int32_t memory) {
  // Installs a global config holding these limits, marked present, before the start code runs.
  agent::config::GlobalConfig c;
  c.limit.cpu = cpu;
  c.limit.memory = memory;
  c.limit.present = true;
  agent::config::SetConfig(c);
}

// A temporary cgroup root with a mount table pointing into it, and a child
// process to limit.
class CgroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every file the tests write goes under this directory, and the check below refuses to go on
    // unless it lies under the system temporary directory.
    root_ = tests::support::MakeTempDir("cgroup_tree");
    ASSERT_FALSE(root_.empty());
    ASSERT_EQ(root_.rfind(std::filesystem::temp_directory_path().string() + "/", 0), 0u);
    mounts_ = root_ + "/mounts";
    ownNice_ = NiceOf(0);

    basekit::common::CmdSpec spec;
    // A sleeping child is the process that gets reniced and moved into the groups. Its 30 s
    // outlasts each test, and TearDown kills it.
    spec.argv = {"sleep", "30"};
    spec.stdout_to = basekit::common::CmdOutput::Discard;
    child_ = basekit::common::Cmd::Start(spec);
    ASSERT_GT(child_->Pid(), 1) << child_->StartError().message();
    pid_ = child_->Pid();
  }
  void TearDown() override {
    // Killing and then waiting reaps the child, so no sleeping or zombie process is left behind.
    if (child_ && child_->Pid() > 1) {
      kill(child_->Pid(), SIGKILL);
      child_->Wait();
    }
    // This process's own priority never changes.
    EXPECT_EQ(NiceOf(0), ownNice_);
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // Writes the mount table; "@" stands for the temporary root.
  void Mounts(const std::string& text) {
    std::string t = text;
    // Each pass replaces the first remaining "@" and searches again from the start.
    for (size_t at; (at = t.find('@')) != std::string::npos;) t.replace(at, 1, root_);
    WriteText(mounts_, t);
  }
  // The standard table: a tmpfs, then the first cgroup hierarchy.
  void StandardMounts() {
    // The tmpfs and cgroup2 lines are passed over. The first cgroup line's mount point,
    // @/cpu,cpuacct, gives its parent @ as the cgroup root, so the groups land in
    // root_/cpu/vigil3_agent and root_/memory/vigil3_agent.
    Mounts(
        "sysfs /sys sysfs rw,nosuid 0 0\n"
        "tmpfs @ tmpfs ro,mode=755 0 0\n"
        "cgroup2 @/unified cgroup2 rw 0 0\n"
        "cgroup @/cpu,cpuacct cgroup rw,cpu,cpuacct 0 0\n"
        "cgroup @/memory cgroup rw,memory 0 0\n");
  }
  // Derives the groups from the table and refuses to go on unless all three
  // lie inside the temporary root.
  void DeriveInside() {
    ASSERT_TRUE(cg::findCGroupsMountPoint(mounts_).ok());
    // A derived directory outside the root, or one holding a /sys/ path, fails fatally here, so
    // callers that check HasFatalFailure write nothing.
    for (const std::string* d : {&cg::CGroupDir, &cg::CGroupDirCpu, &cg::CGroupDirMem})
      ASSERT_TRUE(d->rfind(root_, 0) == 0 && d->find("/sys/") == std::string::npos) << *d;
  }
  void Start(uint64_t memTotal, bool on) {
    DeriveInside();
    // DeriveInside failed, so nothing is started and no file outside the root gets written.
    if (HasFatalFailure()) return;
    cg::startCGroupAt(
        memTotal, mounts_, [] {}, on, pid_);
  }
  std::string Cpu(const std::string& f) const { return root_ + "/cpu/vigil3_agent/" + f; }
  std::string Mem(const std::string& f) const { return root_ + "/memory/vigil3_agent/" + f; }

  std::string root_, mounts_;
  int ownNice_ = 0;
  int pid_ = -1;
  std::shared_ptr<basekit::common::Cmd> child_;
};

// ---- kernel release

TEST(CGroupSwitchTest, ReleaseDecidesSwitch) {
  // Only a release starting with "2.6" turns the switch off. Others, including "2.4.37" and the
  // empty string, leave it on, and the release is stored exactly as given.
  struct Case {
    std::string release;
    bool on;
  } cases[] = {{"2.6.32-754.el6.x86_64", false},
               {"2.6", false},
               {"3.10.0-1160.el7.x86_64", true},
               {"4.18.0", true},
               {"2.4.37", true},
               {"", true}};
  for (const auto& c : cases) {
    cg::setCGroupSwitchFrom(c.release);
    EXPECT_EQ(cg::CGroupSwitch, c.on) << c.release;
    EXPECT_EQ(cg::ReleaseVersion, c.release);
  }
  // The plain standard-error log: descriptor 2 is a file of the capture.
  bool sawOff = false, sawOn = false;
  // The capture also holds descriptor 2, so the switch's plain lines show among its lines; the
  // count below shows they carry no [INFO] prefix.
  for (const auto& l : Logs().Lines()) {
    if (l.find("[cgroup][SetCGroupSwitch] cgroup is off, release version: 2.6.32-754.el6.x86_64") !=
        std::string::npos)
      sawOff = true;
    if (l.find("[cgroup][SetCGroupSwitch] cgroup is on, release version: 4.18.0") != std::string::npos)
      sawOn = true;
  }
  EXPECT_TRUE(sawOff);
  EXPECT_TRUE(sawOn);
  // Not through the levelled log.
  EXPECT_EQ(Logs().Count("[INFO]", "[cgroup][SetCGroupSwitch]"), 0u);
}

TEST(CGroupSwitchTest, RunningKernel) {
  cg::SetCGroupSwitch();
  EXPECT_FALSE(cg::ReleaseVersion.empty());
  // The same rule applied to the running kernel's release. The switch is then set back to true
  // because it is global and shared by the tests that run after this one.
  EXPECT_EQ(cg::CGroupSwitch, cg::ReleaseVersion.rfind("2.6", 0) != 0);
  cg::CGroupSwitch = true;
}

// ---- mount table

TEST_F(CgroupTest, FindMountPointTable) {
  const std::string longOpts(10000, 'x');  // longer than the reader's buffer
  // The root is the parent of the first line whose type field is exactly cgroup: @/cpu,cpuacct
  // gives @, and @/b/cpu gives @/b. Lines with fewer than three fields and cgroup2 lines are
  // passed over, while a line longer than the reader's buffer does not hide the cgroup line after
  // it. A mount point with no slash has no parent and is an error.
  struct Case {
    std::string name, table, wantDir, wantErr;
  } cases[] = {
      {"first cgroup line wins", "cgroup @/cpu,cpuacct cgroup rw 0 0\ncgroup @/other/memory cgroup rw 0 0\n",
       "@", ""},
      {"cgroup2 is passed over", "cgroup2 @/a/unified cgroup2 rw 0 0\ncgroup @/b/cpu cgroup rw 0 0\n", "@/b",
       ""},
      {"short lines passed over", "\nnone\ncgroup @/x\ncgroup @/c/cpu cgroup\n", "@/c", ""},
      {"a line longer than the buffer", "tmpfs @/t tmpfs " + longOpts + " 0 0\ncgroup @/d/cpu cgroup rw 0 0",
       "@/d", ""},
      {"type must be exact", "cgroupx @/e/cpu cgroupx rw 0 0\n cgroup @/e/cpu cgroup\n", "",
       "cgroup is not mount"},
      {"cgroup2 only", "cgroup2 @/unified cgroup2 rw,nsdelegate 0 0\n", "", "cgroup is not mount"},
      {"empty table", "", "", "cgroup is not mount"},
      {"mount point without a slash", "cgroup relative cgroup rw 0 0\n", "",
       "cgroup mount point has no parent: relative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failing case must leave these values in place, which shows a failure assigns nothing.
    cg::CGroupDir = cg::CGroupDirCpu = cg::CGroupDirMem = "unset";
    Mounts(c.table);
    auto st = cg::findCGroupsMountPoint(mounts_);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(st.ok()) << st.message();
      std::string want = c.wantDir;
      // Puts the temporary root in place of the leading "@".
      want.replace(0, 1, root_);
      EXPECT_EQ(cg::CGroupDir, want);
      EXPECT_EQ(cg::CGroupDirCpu, want + "/cpu/vigil3_agent");
      EXPECT_EQ(cg::CGroupDirMem, want + "/memory/vigil3_agent");
    } else {
      EXPECT_EQ(st.message(), c.wantErr);
      EXPECT_EQ(cg::CGroupDir, "unset");
    }
  }
}

TEST_F(CgroupTest, UnreadableMountTable) {
  auto st = cg::findCGroupsMountPoint(root_ + "/missing");
  EXPECT_FALSE(st.ok());
  // The text names /proc/self/mounts although another file was read; only the open error carries
  // the real path.
  EXPECT_EQ(
      Logs().CountExact("[ERROR]", "[cgroup][findCGroupsMountPoint] read /proc/self/mounts failed: open " +
                                       root_ + "/missing: no such file or directory"),
      1u);
}

// ---- computed limits

TEST(LimitValuesTest, CpuQuota) {
  struct Case {
    double cpu;
    const char* want;
  } cases[] = {
      {50, "50000"},
      {0.5, "1000"},
      {0, "1000"},
      {250.9, "250000"},
      {1, "1000"},
      {-20, "1000"},
      {-0.5, "1000"},
      {NAN, "1000"},
      {INFINITY, "1000"},
      {-INFINITY, "1000"},
      {1e300, "1000"},                // beyond int64: counts as below 1
      {1e17, "9223372036854775807"},  // fits int64 but not once multiplied: saturates
  };
  // The CPU value is cut to a whole number and multiplied by 1000, with 1000 as the floor: 250.9
  // gives 250 and so 250000, and 0.5 gives 0 and so 1000. NaN, infinities, negatives and values
  // beyond int64 all get the floor, and a product past int64 saturates at its maximum.
  for (const auto& c : cases) EXPECT_EQ(cg::CpuQuota(c.cpu), c.want) << c.cpu;
}

TEST(LimitValuesTest, MemoryLimit) {
  // The limit is the configured megabytes times 1048576, at least 1048576: 512 gives 536870912,
  // and 2147483647 gives 2^51 − 2^20 = 2251799812636672 with no int32 overflow. A total above
  // 133169152 (127 × 1048576, the 127GB of the log line) gives 1 GB, 1073741824, instead; a total
  // of 0 logs no line.
  struct Case {
    int32_t memory;
    uint64_t total;
    int64_t want;
    const char* line;  // nullptr: no INFO line
  } cases[] = {
      {512, 0, 536870912, nullptr},
      {0, 0, 1048576, nullptr},
      {-7, 1000, 1048576, "[cgroup][StartCGroup] Memory <= 127GB, 1000, set cgroup limit memory as 1048576"},
      {512, 133169152, 536870912,
       "[cgroup][StartCGroup] Memory <= 127GB, 133169152, set cgroup limit memory as 536870912"},
      {512, 133169153, 1073741824,
       "[cgroup][StartCGroup] Memory > 127GB, 133169153, set cgroup limit memory as 1GB"},
      {2147483647, 2000, 2251799812636672,
       "[cgroup][StartCGroup] Memory <= 127GB, 2000, set cgroup limit memory as 2251799812636672"},
  };
  for (const auto& c : cases) {
    // The log is shared by the whole binary, so counts are compared with those taken before each
    // call. The general count also shows that no other such line appeared.
    size_t before = Logs().Count("[INFO]", "set cgroup limit memory");
    size_t beforeLine = c.line ? Logs().CountExact("[INFO]", c.line) : 0;
    EXPECT_EQ(cg::MemoryLimit(c.memory, c.total), c.want) << c.memory << " " << c.total;
    if (c.line) {
      EXPECT_EQ(Logs().CountExact("[INFO]", c.line), beforeLine + 1) << c.line;
      EXPECT_EQ(Logs().Count("[INFO]", "set cgroup limit memory"), before + 1);
    } else {
      EXPECT_EQ(Logs().Count("[INFO]", "set cgroup limit memory"), before);
    }
  }
}

// ---- the whole start

TEST_F(CgroupTest, StartWithLimitsOn) {
  struct Case {
    double cpu;
    int32_t memory;
    uint64_t total;
    std::string quota, limit;
  } cases[] = {
      {50, 512, 16000000, "50000", "536870912"},
      {0.5, 0, 0, "1000", "1048576"},
      {250.9, 512, 133169153, "250000", "1073741824"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quota + " " + c.limit);
    // Each case starts from an empty group tree, so the files checked are the ones this case
    // wrote.
    fs::remove_all(root_ + "/cpu");
    fs::remove_all(root_ + "/memory");
    // Setting the child to nice 3 makes the -5 from the start a visible change; only root may
    // lower nice that far, hence the euid checks.
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(pid_), 3), 0);
    StandardMounts();
    SetLimits(c.cpu, c.memory);
    testing::internal::CaptureStdout();
    Start(c.total, true);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(Slurp(Cpu("cpu.cfs_period_us")), "100000");
    EXPECT_EQ(Slurp(Cpu("cpu.cfs_quota_us")), c.quota);
    EXPECT_EQ(Slurp(Mem("memory.limit_in_bytes")), c.limit);
    EXPECT_EQ(Slurp(Mem("memory.oom_control")), "1\n");
    EXPECT_EQ(Slurp(Cpu("cgroup.procs")), std::to_string(pid_));
    EXPECT_EQ(Slurp(Mem("cgroup.procs")), std::to_string(pid_));
    // The start prints "add <pid>" once on standard output, captured above.
    EXPECT_EQ(out, "add " + std::to_string(pid_) + "\n");
    if (geteuid() == 0) {
      EXPECT_EQ(NiceOf(pid_), -5);
    }
  }
  if (geteuid() == 0) {
    // At least three, one per case, because the log also keeps lines from other tests.
    EXPECT_GE(Logs().CountExact("[INFO]", "[cgroup][SetPriority] succeed to set nice: -5"), 3u);
  }
  // The quota file is left with mode 0644.
  EXPECT_EQ((fs::status(Cpu("cpu.cfs_quota_us")).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(CgroupTest, RewritesExistingFilesWhole) {
  StandardMounts();
  fs::create_directories(Cpu(""));
  fs::create_directories(Mem(""));
  // The old contents are longer than the new values, so the files must end up exactly "7000" (7 ×
  // 1000) and "2097152" (2 × 1048576), with no tail of the old text.
  WriteText(Cpu("cpu.cfs_quota_us"), "123456789012345");
  WriteText(Mem("memory.limit_in_bytes"), "99999999999999999");
  SetLimits(7, 2);
  testing::internal::CaptureStdout();
  Start(0, true);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Slurp(Cpu("cpu.cfs_quota_us")), "7000");
  EXPECT_EQ(Slurp(Mem("memory.limit_in_bytes")), "2097152");
}

TEST_F(CgroupTest, StartWithLimitsOff) {
  StandardMounts();
  SetLimits(50, 512);
  testing::internal::CaptureStdout();
  // With the switch argument false, only the CPU period and a quota of -1 are written. Nothing is
  // moved, printed or reniced, and no memory group is made.
  Start(1000, false);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Slurp(Cpu("cpu.cfs_period_us")), "100000");
  EXPECT_EQ(Slurp(Cpu("cpu.cfs_quota_us")), "-1");
  EXPECT_FALSE(fs::exists(Cpu("cgroup.procs")));
  EXPECT_FALSE(fs::exists(root_ + "/memory"));
  EXPECT_EQ(out, "");
  EXPECT_EQ(NiceOf(pid_), ownNice_) << "the child keeps the nice value it inherited";
}

TEST_F(CgroupTest, NoCgroupMountTouchesNothing) {
  Mounts("cgroup2 @/unified cgroup2 rw 0 0\n");
  ASSERT_FALSE(cg::findCGroupsMountPoint(mounts_).ok());  // nothing can be derived, so nothing is written
  SetLimits(50, 512);
  bool waited = false;
  testing::internal::CaptureStdout();
  // The callable still runs although the start fails, the only error logged is the missing mount,
  // and the root is left holding just the mounts file.
  cg::startCGroupAt(
      1000, mounts_, [&] { waited = true; }, true, pid_);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(waited);
  EXPECT_EQ(Logs().CountExact("[ERROR]", "[cgroup][StartCGroup] start cgroup failed, cgroup is not mount"),
            1u);
  EXPECT_EQ(out, "");
  EXPECT_EQ(NiceOf(pid_), ownNice_) << "the child keeps the nice value it inherited";
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root_)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"mounts"});
}

TEST_F(CgroupTest, EachStepGoesOnAfterAFailure) {
  StandardMounts();
  WriteText(root_ + "/cpu", "not a directory");  // the CPU group cannot be made
  SetLimits(50, 512);
  testing::internal::CaptureStdout();
  Start(0, true);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(
      Logs().CountExact("[ERROR]", "[cgroup][LimitCpu] mkdir " + root_ + "/cpu/vigil3_agent failed,mkdir " +
                                       root_ + "/cpu: not a directory"),
      1u);
  // The memory group, the priority and the "add" line still happen.
  EXPECT_EQ(Slurp(Mem("memory.limit_in_bytes")), "536870912");
  EXPECT_EQ(Slurp(Mem("memory.oom_control")), "1\n");
  if (geteuid() == 0) {
    EXPECT_EQ(NiceOf(pid_), -5);
  }
  EXPECT_EQ(out, "add " + std::to_string(pid_) + "\n");
  // The move stops at the CPU group.
  EXPECT_EQ(Logs().CountExact("[ERROR]", "[cgroup][AddTask] failed to add cpu tasks, open " + root_ +
                                             "/cpu/vigil3_agent/cgroup.procs: not a directory"),
            1u);
  EXPECT_FALSE(fs::exists(Mem("cgroup.procs")));
}

// ---- file writers

TEST_F(CgroupTest, LimitCpuFailures) {
  // A directory placed at a file's path makes open fail with "is a directory"; that is how each
  // writer's failure is provoked here.
  const std::string dir = root_ + "/g";
  // period unwritable: quota not tried
  fs::create_directories(dir + "/cpu.cfs_period_us");
  cg::LimitCpu(dir, "100000", "5000");
  EXPECT_EQ(Logs().CountExact("[ERROR]", "[cgroup][LimitCpu] failed to set cgroups cpu.cfs_period_us, open " +
                                             dir + "/cpu.cfs_period_us: is a directory"),
            1u);
  EXPECT_FALSE(fs::exists(dir + "/cpu.cfs_quota_us"));
  // quota unwritable: period written
  fs::remove_all(dir);
  fs::create_directories(dir + "/cpu.cfs_quota_us");
  cg::LimitCpu(dir, "100000", "5000");
  EXPECT_EQ(Slurp(dir + "/cpu.cfs_period_us"), "100000");
  EXPECT_EQ(Logs().CountExact("[ERROR]", "[cgroup][LimitCpu] failed to set cgroups cpu.cfs_quota_us, open " +
                                             dir + "/cpu.cfs_quota_us: is a directory"),
            1u);
}

TEST_F(CgroupTest, LimitMemFailures) {
  WriteText(root_ + "/file", "x");
  // The parent is a plain file, so making the group directory fails.
  cg::LimitMem(root_ + "/file/m", "1048576");
  EXPECT_EQ(Logs().CountExact("[ERROR]", "[cgroup][LimitMem] mkdir " + root_ + "/file/m failed,mkdir " +
                                             root_ + "/file: not a directory"),
            1u);
  const std::string dir = root_ + "/m";
  // The group directory can be made, so only the limit write fails.
  fs::create_directories(dir + "/memory.limit_in_bytes");
  cg::LimitMem(dir, "1048576");
  EXPECT_EQ(
      Logs().CountExact("[ERROR]", "[cgroup][LimitMem] failed to set cgroups memory.limit_in_bytes, open " +
                                       dir + "/memory.limit_in_bytes: is a directory"),
      1u);
  EXPECT_FALSE(fs::exists(dir + "/memory.oom_control"));  // OOM control not tried
}

TEST_F(CgroupTest, AddTaskMovesIntoBothGroups) {
  StandardMounts();
  DeriveInside();
  ASSERT_FALSE(HasFatalFailure());
  const std::string pid = std::to_string(pid_);
  // Groups missing: the CPU write fails and the memory one is not tried.
  testing::internal::CaptureStdout();
  // AddTask prints the add line before writing, so the line appears even when the CPU write fails.
  cg::AddTask(pid);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "add " + pid + "\n");
  EXPECT_EQ(Logs().CountExact("[ERROR]", "[cgroup][AddTask] failed to add cpu tasks, open " +
                                             cg::CGroupDirCpu + "/cgroup.procs: no such file or directory"),
            1u);
  EXPECT_FALSE(fs::exists(root_ + "/memory"));
  // Memory group refuses.
  fs::create_directories(Cpu(""));
  // Now the CPU procs file can be created, while the memory one is a directory and refuses the
  // write.
  fs::create_directories(Mem("cgroup.procs"));
  testing::internal::CaptureStdout();
  cg::AddTask(pid);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Slurp(Cpu("cgroup.procs")), pid);
  EXPECT_EQ(Logs().CountExact("[ERROR]", "[cgroup][AddTask] failed to add memory tasks, open " +
                                             cg::CGroupDirMem + "/cgroup.procs: is a directory"),
            1u);
}

// ---- OOM control command

TEST_F(CgroupTest, CloseOOMControlWritesOne) {
  const std::string f = root_ + "/oom_control";
  WriteText(f, "0\nold contents");
  // The old two lines are gone: the file holds exactly "1\n".
  cg::CloseOOMControl(f);
  EXPECT_EQ(Slurp(f), "1\n");
}

TEST_F(CgroupTest, CloseOOMControlFailure) {
  const std::string f = root_ + "/absent/oom_control";
  cg::CloseOOMControl(f);
  // Count rather than CountExact, because the exit status number follows the matched text.
  EXPECT_EQ(Logs().Count("[ERROR]",
                         "[cgroup][CloseOOMControl] exec cmd:echo 1 > " + f + " failed, error:exit status "),
            1u);
}

TEST_F(CgroupTest, PathIsNeverRunAsShell) {
  // A mount point holding shell syntax: the path is written, nothing is run.
  const std::string marker = root_ + "/INJECTED";
  // The mount point holds shell command substitution. The derived paths keep it as literal text,
  // oom_control is written under that literal path, and the marker stays absent, so nothing
  // expanded or ran it.
  Mounts("cgroup @/r$(touch${IFS}" + marker + ")/cpu cgroup rw 0 0\n");
  DeriveInside();
  ASSERT_FALSE(HasFatalFailure());
  cg::LimitMem(cg::CGroupDirMem, "1048576");
  EXPECT_EQ(Slurp(cg::CGroupDirMem + "/memory.oom_control"), "1\n");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(CgroupTest, CloseOOMControlHangIsKilled) {
  // Nobody ever opens the FIFO for reading, so the shell blocks in its open.
  const std::string fifo = root_ + "/oom_fifo";
  // The FIFO has no reader, so the shell's open for writing blocks until the command is killed at
  // its timeout.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  cg::CloseOOMControl(fifo);
  EXPECT_EQ(Logs().CountExact("[ERROR]",
                              "[cgroup][CloseOOMControl] exec cmd:echo 1 > " + fifo + " timeout, killed"),
            1u);
  // One timeout warning from the command runner and no "failed" line: the timeout is reported in
  // place of a failure.
  EXPECT_EQ(Logs().Count("[WARN]", "[plugins][CmdRunWithTimeout] timeout, process:"), 1u);
  EXPECT_EQ(Logs().Count("[ERROR]", "[cgroup][CloseOOMControl] exec cmd:echo 1 > " + fifo + " failed"), 0u);
}

// ---- priority

TEST_F(CgroupTest, SetPriorityOnChild) {
  cg::SetPriority(pid_, 7);
  EXPECT_EQ(NiceOf(pid_), 7);
  EXPECT_EQ(Logs().CountExact("[INFO]", "[cgroup][SetPriority] succeed to set nice: 7"), 1u);
}

// Every thread of a process of several threads gets the value, and threads
// made afterwards (by an old thread or by the main one) inherit it.
TEST(SetPriorityThreads, EveryThreadAndLaterOnes) {
  const int own = NiceOf(0);
  // A value this process may set whatever it runs at.
  const int target = own <= 16 ? own + 3 : own - 3;
  if (target < own && geteuid() != 0) GTEST_SKIP() << "running at nice " << own << " without privilege";
  tests::support::TempDir dir("cgroup_nice");
  ASSERT_FALSE(dir.path().empty());
  const std::string logdir = dir.path();
  // The helper binary takes the target and a log directory and prints "tid nice" pairs for its
  // threads, each of which must show the target.
  auto r = basekit::common::RunCommand({NICE_THREADS_BINARY, std::to_string(target), logdir},
                                       std::chrono::seconds(30), 1);
  ASSERT_FALSE(r.killed);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  std::istringstream lines(r.out);
  int tid = 0, nice = 0;
  size_t threads = 0;
  while (lines >> tid >> nice) {
    ++threads;
    EXPECT_EQ(nice, target) << "thread " << tid << " of\n" << r.out;
  }
  EXPECT_GE(threads, 7u) << r.out;  // main, log writer, three before, two after
  std::string log;
  // The helper's log files are joined and searched for its success line.
  for (const auto& e : fs::directory_iterator(logdir)) log += Slurp(e.path());
  EXPECT_NE(log.find("[INFO][cgroup][SetPriority] succeed to set nice: " + std::to_string(target)),
            std::string::npos)
      << log;
  // The value was set in the helper process, so this process keeps its own nice.
  EXPECT_EQ(NiceOf(0), own);
}

TEST_F(CgroupTest, SetPriorityOfNoProcess) {
  // Above the kernel's pid limit: no process can have this id.
  std::ifstream in("/proc/sys/kernel/pid_max");
  long pidMax = 0;
  in >> pidMax;
  ASSERT_GT(pidMax, 1);
  cg::SetPriority(static_cast<int>(pidMax + 1), 3);
  // setpriority's ESRCH is logged with its text, "no such process".
  EXPECT_EQ(Logs().CountExact("[ERROR]", "[cgroup][SetPriority] set nice error:no such process"), 1u);
}

}  // namespace
