#pragma once
// The five busiest processes as top orders them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/toolkits/sys/timed_shell.h"
#include "basekit/common/status.h"

namespace agent::sys {

struct TopUsage {
  uint32_t Pid = 0;
  std::string Process;  // top's command name, or the full name when top cut it
  std::string User;
  double Cpu = 0;   // %CPU
  double Mem = 0;   // %MEM
  double File = 0;  // entries of /proc/<pid>/fd/ as "ls -f" lists them: descriptors + 2
};

inline constexpr const char* kTopCmd = "top -bn1|head -20";

// Runs kTopCmd and reads its table: at most five entries in top's order, top
// itself left out. Each counted line costs a descriptor count and, for a cut
// name, a name look-up; every command has a 5-second limit.
basekit::common::Result<std::vector<TopUsage>> Top(const ShellRunner& run = HostShell());

// The table part of Top over output already in hand.
std::vector<TopUsage> ParseTop(std::string_view out, const ShellRunner& run = HostShell());

// top marks a cut name with a trailing "+": such a name is replaced by the
// "Name:" of /proc/<pid>/status when that look-up yields a text; any other
// name comes back unchanged without running anything.
std::string postProcessName(uint32_t pid, const std::string& name, const ShellRunner& run = HostShell());

}  // namespace agent::sys
