#pragma once
// Per-process statistics read from /proc: the process list, and per process
// its name, command line, creation time, resident memory, memory share, open
// descriptors and CPU times. Every reader takes a root directory (empty: the
// host) so fixture trees can stand in for /proc.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "basekit/common/status.h"

namespace agent::sys {

// Kernel clock ticks per second and the page size of this host; fixture
// trees are read with the same units.
int64_t ClockTicks();
int64_t PageSize();

// The fields of /proc/<pid>/stat this reader needs.
struct PidStat {
  std::string Comm;               // without the parentheses
  uint64_t Utime = 0, Stime = 0;  // clock ticks
  uint64_t StartTime = 0;         // clock ticks after boot
};
// Parses the text of /proc/<pid>/stat; the name may hold blanks and ')'.
basekit::common::Result<PidStat> ParsePidStat(std::string_view text);

// One process of a root. Methods read the files afresh each time, so a
// process that ended between two calls shows as an error.
class ProcessReader {
 public:
  ProcessReader(std::string root, int32_t pid) : root_(std::move(root)), pid_(pid) {}
  int32_t Pid() const { return pid_; }
  // Whether root still has this process (it may have ended since listing).
  bool Exists() const;

  // The "Name:" of its status file (the kernel's short name).
  basekit::common::Result<std::string> Name() const;
  // Its arguments; empty for kernel threads.
  basekit::common::Result<std::vector<std::string>> CmdlineSlice() const;
  // Creation time in milliseconds since the Unix epoch (boot time plus start).
  basekit::common::Result<int64_t> CreateTime() const;
  // Resident memory in bytes.
  basekit::common::Result<uint64_t> RSS() const;
  // Resident memory as a percent of the host's total memory.
  basekit::common::Result<double> MemoryPercent() const;
  // Entries of its descriptor directory whose link can be read.
  basekit::common::Result<int32_t> NumFDs() const;
  // User plus system CPU seconds used so far.
  basekit::common::Result<double> CPUTimes() const;

 private:
  std::string dir() const;
  std::string root_;
  int32_t pid_;
};

// The process of that pid, or an error when root has no such process.
basekit::common::Result<ProcessReader> NewProcess(int32_t pid, const std::string& root = "");
// Every process of root, in ascending pid order.
basekit::common::Result<std::vector<ProcessReader>> Processes(const std::string& root = "");

// How the CPU share waits its window and tells the time; tests replace both
// to change a fixture tree during the window.
struct CpuWindow {
  std::chrono::milliseconds length{1000};
  std::function<void(std::chrono::milliseconds)> wait;         // default: sleep
  std::function<std::chrono::steady_clock::time_point()> now;  // default: steady clock
};

// The share of one processor the process used over the window, in percent
// (two busy processors read 200). Blocks for the window. A clock that did
// not advance is an error; CPU times that went backwards (the pid was
// reused) read 0.
basekit::common::Result<double> CPUPercent(const ProcessReader& p, const CpuWindow& window = {});

}  // namespace agent::sys
