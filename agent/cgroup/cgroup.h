#pragma once
// Self-limits of the agent: a version 1 CPU group and memory group of its own,
// the memory group's OOM killer switched off, and nice -5.
//
//   agent::cgroup::SetCGroupSwitch();          // early in start-up
//   ...
//   agent::cgroup::StartCGroup(memTotalKb);    // at the end of start-up
//
// Every function that touches the file system takes its paths, so that it can
// run against a temporary tree; StartCGroup is the production wrapper that
// reads the real mount table and acts on the agent's own process.
#include <cstdint>
#include <functional>
#include <string>

#include "basekit/common/status.h"

namespace agent::cgroup {

// Whether limits are applied; false on kernels whose release begins with "2.6".
extern bool CGroupSwitch;
// The running kernel's release; empty when it cannot be read. Written once by
// SetCGroupSwitch, before any task that reads it starts.
extern std::string ReleaseVersion;
// The cgroup root (the first version 1 mount point without its last component)
// and the agent's two groups below it. Set by findCGroupsMountPoint.
extern std::string CGroupDir;
extern std::string CGroupDirCpu;
extern std::string CGroupDirMem;

inline constexpr const char* kMountsPath = "/proc/self/mounts";
inline constexpr const char* kCpuPeriod = "100000";

// Reads the kernel release and decides CGroupSwitch.
void SetCGroupSwitch();
// The decision for a given release text: sets ReleaseVersion and CGroupSwitch.
void setCGroupSwitchFrom(const std::string& release);

// Applies the self-limits to the agent's own process, sized from memTotal
// (kB; 0 when unknown). Waits 2 seconds first; returns when all is written.
void StartCGroup(uint64_t memTotal);

// StartCGroup with its surroundings given: the mount table to search, the
// wait before acting, whether limits are on, and the process to limit, renice
// and move. The limits are read from the current configuration after the wait.
void startCGroupAt(uint64_t memTotal, const std::string& mountsPath, const std::function<void()>& waitFn,
                   bool switchOn, int pid);

// Sets CGroupDir, CGroupDirCpu and CGroupDirMem from the first mount of type
// "cgroup"; "cgroup is not mount" when there is none.
basekit::common::Status findCGroupsMountPoint(const std::string& mountsPath = kMountsPath);

// The quota text for limit.cpu (hundredths of a CPU): max(1, trunc(cpu)) x 1000.
std::string CpuQuota(double limitCpu);
// The memory limit in bytes for limit.memory (MiB, below 1 counts as 1) on a
// host of memTotal kB; logs which rule applied (nothing when memTotal is 0).
int64_t MemoryLimit(int32_t limitMemory, uint64_t memTotal);

// Create the group directory and write its limit files; failures are logged.
void LimitCpu(const std::string& dir, const std::string& period, const std::string& quota);
// Also switches the group's OOM killer off.
void LimitMem(const std::string& dir, const std::string& limit);
// Writes "1" and a line end to filePath through a shell command, killed with
// its process group after 3 seconds.
void CloseOOMControl(const std::string& filePath);
// Sets the nice value of every thread of the process pid (each task of
// /proc/<pid>/task), so that threads it creates later inherit it.
void SetPriority(int pid, int nice);
// Moves the process pid (decimal text) into CGroupDirCpu, then CGroupDirMem.
void AddTask(const std::string& pid);

}  // namespace agent::cgroup
