#pragma once
// Timed command runner. Commands start through posix_spawn as the leader of a
// process group of their own, with an empty signal mask, default dispositions
// and no inherited descriptors but their pipes; at the limit the whole group
// gets SIGKILL, and the child is reaped in the background.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "basekit/common/status.h"

namespace basekit::common {

struct CmdResult {
  std::string out;      // standard output, collected in memory
  Status err;           // exit result (ok for status 0) or the kill's error
  bool killed = false;  // the limit was reached and the kill was sent
};

// Runs "sh" "-c" text with standard output captured.
CmdResult RunShell(const std::string& text, std::chrono::milliseconds timeout, int64_t job_id);
// Runs argv[0] (looked up in PATH) with the given arguments.
CmdResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, int64_t job_id);

}  // namespace basekit::common
