#include "agent/toolkits/sys/timed_shell.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "basekit/common/cmd.h"
#include "basekit/common/random.h"

namespace agent::sys {

namespace bc = basekit::common;

namespace {

// How long the output may take to settle once the group got SIGKILL. The
// group dies at once; only a child that left the group and kept the pipe
// could hold it longer, and then the output is taken as it stands.
constexpr std::chrono::seconds kSettle{2};

void WaitEnded(const std::shared_ptr<bc::Cmd>& cmd) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto d = std::make_shared<Done>();
  try {
    std::thread([cmd, d] {
      cmd->Wait();
      std::lock_guard<std::mutex> lk(d->mu);
      d->done = true;
      d->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return;  // no thread to wait with: take the output as it stands
  }
  std::unique_lock<std::mutex> lk(d->mu);
  d->cv.wait_for(lk, kSettle, [&] { return d->done; });
}

}  // namespace

ShellOutcome RunShellSettled(const std::string& text, std::chrono::milliseconds limit) {
  bc::CmdSpec spec;
  spec.argv = {"sh", "-c", text};
  spec.stdout_to = bc::CmdOutput::Capture;
  spec.stderr_to = bc::CmdOutput::Discard;
  auto cmd = bc::Cmd::Start(std::move(spec));
  const int64_t job = bc::RandIntn(1000);
  bc::CmdRunResult r = bc::CmdRunWithTimeout(cmd, limit, job);
  if (r.killed && cmd->Pid() > 0) WaitEnded(cmd);
  return ShellOutcome{cmd->Stdout(), r.err, r.killed};
}

const ShellRunner& HostShell() {
  static const ShellRunner runner = RunShellSettled;
  return runner;
}

}  // namespace agent::sys
