/*
 * Decides from the kernel release whether the agent limits itself and, when it does, sizes and
 * applies its CPU and memory limits. startCGroupAt waits, locates the cgroup mount and reads the
 * configuration; then it either lifts the CPU quota (switch off) or writes both limits, renices
 * the process and moves it into the groups, in that order. CpuQuota and MemoryLimit turn the
 * configured values into the quota text and the byte count, both raising values below 1 to 1.
 */
#include "agent/cgroup/cgroup.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "agent/config/config.h"
#include "basekit/common/status.h"
#include "basekit/common/stdlog.h"
#include "basekit/log/log.h"

namespace agent::cgroup {

// True until setCGroupSwitchFrom decides otherwise, so limits apply when SetCGroupSwitch was never
// called or uname failed.
bool CGroupSwitch = true;
std::string ReleaseVersion;

namespace {
namespace blog = basekit::log;

// Hosts above this (kB) get a fixed 1 GiB limit whatever the configuration says.
constexpr uint64_t kBigHostKb = 133169152;  // 127 GiB
constexpr int64_t kBigHostLimit = 1073741824;
constexpr int64_t kMiB = 1048576;
}  // namespace

void SetCGroupSwitch() {
  struct utsname u;
  if (::uname(&u) != 0) {
    blog::ERRORF("[cgroup][SetCGroupSwitch] Get uname info error: %v\n", basekit::common::ErrnoText(errno));
    return;
  }
  // strnlen stops at the array's size, so a release without a terminating null is still read
  // within bounds.
  setCGroupSwitchFrom(std::string(u.release, strnlen(u.release, sizeof u.release)));
}

void setCGroupSwitchFrom(const std::string& release) {
  ReleaseVersion = release;
  // rfind at position 0 tests for a prefix: "2.6.32" turns limits off, while "3.10.0" and "" keep
  // them on.
  CGroupSwitch = ReleaseVersion.rfind("2.6", 0) != 0;
  if (!CGroupSwitch) {
    PLAIN_LOGF("[cgroup][SetCGroupSwitch] cgroup is off, release version: %s\n", ReleaseVersion);
  } else {
    PLAIN_LOGF("[cgroup][SetCGroupSwitch] cgroup is on, release version: %s\n", ReleaseVersion);
  }
}

std::string CpuQuota(double limitCpu) {
  // trunc toward zero; NaN, infinities and values beyond int64 count as below 1.
  int64_t t = 1;
  // For example, 2.7 gives t = 2 and the quota "2000"; 0.5, 0 and -3 give "1000".
  if (limitCpu >= 1.0 && limitCpu < 9223372036854775808.0) t = static_cast<int64_t>(limitCpu);
  // Saturate instead of wrapping round into a negative (= unlimited) quota.
  constexpr int64_t kMaxT = INT64_MAX / 1000;
  int64_t quota = t > kMaxT ? INT64_MAX : t * 1000;
  return std::to_string(quota);
}

int64_t MemoryLimit(int32_t limitMemory, uint64_t memTotal) {
  // Widened to int64 before multiplying, so even INT32_MAX MiB does not overflow; 300 gives
  // 314572800 bytes, and 0 or a negative value gives 1 MiB.
  int64_t limit = static_cast<int64_t>(std::max<int32_t>(1, limitMemory)) * kMiB;
  // With memTotal unknown, the configured limit applies and nothing is logged.
  if (memTotal == 0) return limit;
  if (memTotal <= kBigHostKb) {
    blog::INFOF("[cgroup][StartCGroup] Memory <= 127GB, %d, set cgroup limit memory as %d\n", memTotal, limit);
    return limit;
  }
  blog::INFOF("[cgroup][StartCGroup] Memory > 127GB, %d, set cgroup limit memory as 1GB\n", memTotal);
  return kBigHostLimit;
}

void startCGroupAt(uint64_t memTotal, const std::string& mountsPath, const std::function<void()>& waitFn,
                   bool switchOn, int pid) {
  // The wait comes before the mount search and the configuration read, so both see the state after
  // it.
  if (waitFn) waitFn();
  auto st = findCGroupsMountPoint(mountsPath);
  if (!st.ok()) {
    blog::ERROR("[cgroup][StartCGroup] start cgroup failed,", st);
    return;
  }
  auto cfg = agent::config::Config();
  // With no configuration both values are 0, which become a quota of "1000" and a 1 MiB limit.
  double limitCpu = cfg ? cfg->limit.cpu : 0;
  int32_t limitMemory = cfg ? cfg->limit.memory : 0;
  int64_t memLimit = MemoryLimit(limitMemory, memTotal);

  // MemoryLimit has already run and logged on this path too.
  if (!switchOn) {
    // Only lift the quota of the agent's CPU group.
    LimitCpu(CGroupDirCpu, kCpuPeriod, "-1");
    return;
  }
  LimitCpu(CGroupDirCpu, kCpuPeriod, CpuQuota(limitCpu));
  LimitMem(CGroupDirMem, std::to_string(memLimit));
  SetPriority(pid, -5);
  AddTask(std::to_string(pid));
}

void StartCGroup(uint64_t memTotal) {
  // Production values: a 2-second sleep, the global switch and this process's own pid.
  startCGroupAt(
      memTotal, kMountsPath, [] { std::this_thread::sleep_for(std::chrono::seconds(2)); }, CGroupSwitch,
      static_cast<int>(::getpid()));
}

}  // namespace agent::cgroup
