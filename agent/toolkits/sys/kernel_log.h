#pragma once
// The kernel-log watcher: follows the system log, matches kernel lines
// against the keyword rules and remembers the matches for the KernelLog
// collector.
#include <string>

namespace agent::sys {

// The watcher task, started once by the history task with log.logdir.
// The follower is not written yet: for now it returns at once.
void CollectKernelLog(const std::string& logdir);

}  // namespace agent::sys
