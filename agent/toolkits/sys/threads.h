#pragma once
// Number of threads on the host against the kernel's pid limit.
#include <string>

#include "basekit/common/status.h"

namespace agent::sys {

struct Process {
  double Count = 0;        // threads on the host
  double UsedPercent = 0;  // Count as a percent of pid_max
};

// Counts the thread ids under root + "/proc/<pid>/task/" against
// root + "/proc/sys/kernel/pid_max"; an empty root reads the host. A process
// that ended between the two listings (its task directory is gone) is passed
// over; a task list that cannot be read for another reason fails the count.
basekit::common::Result<Process> ProcessPercentThread(const std::string& root = "");

}  // namespace agent::sys
