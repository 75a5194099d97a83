#pragma once
// Shell commands of the probes: "sh" "-c" text in a process group of its own,
// standard output collected in memory, standard error discarded, under the
// timed runner. The runner is a parameter so that the probes' parsing can be
// driven by fixed outputs in tests.
#include <chrono>
#include <functional>
#include <string>

#include "basekit/common/status.h"

namespace agent::sys {

struct ShellOutcome {
  std::string out;                // standard output (what was written before a kill)
  basekit::common::Status err;    // the exit result; after a kill, the kill's error
  bool killed = false;            // the limit was reached and the group was killed
};

using ShellRunner = std::function<ShellOutcome(const std::string& text, std::chrono::milliseconds limit)>;

// Runs text with a job number drawn below 1000. After a kill it waits (at
// most a couple of seconds) for the killed group to stop writing before it
// reads the output, so the text handed back no longer changes.
ShellOutcome RunShellSettled(const std::string& text, std::chrono::milliseconds limit);

// The runner the probes use on the host.
const ShellRunner& HostShell();

}  // namespace agent::sys
