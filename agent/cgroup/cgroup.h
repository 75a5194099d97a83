#pragma once
// Self-limits of the agent (CPU and memory groups, nice value).
#include <cstdint>
#include <string>

namespace agent::cgroup {

// Whether limits are applied; false on kernels whose release begins with "2.6".
extern bool CGroupSwitch;
// The running kernel's release; empty when it cannot be read. Written once by
// SetCGroupSwitch, before any task that reads it starts.
extern std::string ReleaseVersion;

// Reads the kernel release and decides CGroupSwitch.
void SetCGroupSwitch();
// Applies the self-limits sized from memTotal (kB; 0 when unknown). The
// limits are not part of this build yet: the call logs that once and never
// touches the cgroup tree or the process's priority.
void StartCGroup(uint64_t memTotal);

}  // namespace agent::cgroup
