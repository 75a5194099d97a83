#include "agent/toolkits/sys/timed_shell.h"

#include <memory>

#include "basekit/common/cmd.h"
#include "basekit/common/random.h"

namespace agent::sys {

namespace bc = basekit::common;

namespace {

// How long the output may take to settle once the group got SIGKILL. The
// group dies at once and the runner stops reading a short drain after the
// leader's exit; this only bounds a leader that takes long to die.
constexpr std::chrono::seconds kSettle{2};

}  // namespace

ShellOutcome RunShellSettled(const std::string& text, std::chrono::milliseconds limit) {
  bc::CmdSpec spec;
  spec.argv = {"sh", "-c", text};
  spec.stdout_to = bc::CmdOutput::Capture;
  spec.stderr_to = bc::CmdOutput::Discard;
  auto cmd = bc::Cmd::Start(std::move(spec));
  const int64_t job = bc::RandIntn(1000);
  bc::CmdRunResult r = bc::CmdRunWithTimeout(cmd, limit, job);
  if (r.killed) cmd->WaitFor(kSettle);
  return ShellOutcome{cmd->TakeStdout(), r.err, r.killed};
}

const ShellRunner& HostShell() {
  static const ShellRunner runner = RunShellSettled;
  return runner;
}

}  // namespace agent::sys
