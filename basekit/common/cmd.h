#pragma once
// Timed command runner. Commands start through posix_spawn as the leader of a
// process group of their own, with an empty signal mask, default dispositions
// and no inherited descriptors but their pipes (standard input is /dev/null);
// at the limit the whole group gets SIGKILL, and the child is reaped in the
// background.
//
// A run ends with its leader: once the leader has exited, what the pipes
// still hold is read for at most kCmdDrain, then the pipes are closed and the
// leader is reaped, whoever else (a daemon that left the group, a background
// child) still holds them open. One run keeps at most kCmdOutputLimit bytes of
// output (both streams together); beyond that the whole group is killed and
// the run fails with an error of kind kErrOutputBound.
//
//   CmdSpec spec;
//   spec.argv = {"sh", "-c", text};                          // stdout captured, stderr discarded
//   auto cmd = Cmd::Start(spec);
//   auto [err, killed] = CmdRunWithTimeout(cmd, std::chrono::seconds(3), job_id);
//   if (killed) ...; else if (!err.ok()) ...; else use(cmd->Stdout());
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "basekit/common/status.h"

namespace basekit::common {

inline constexpr size_t kCmdOutputLimit = size_t{16} << 20;  // 16 MiB
inline constexpr std::chrono::milliseconds kCmdDrain{100};
inline constexpr int kErrOutputBound = 4301;  // the run wrote more than kCmdOutputLimit

enum class CmdOutput {
  Discard,  // /dev/null
  Capture,  // a pipe, collected in memory
  Stdout,   // standard error only: into the standard-output buffer
};

struct CmdSpec {
  std::vector<std::string> argv;  // argv[0]: a path, or a name looked up in PATH
  CmdOutput stdout_to = CmdOutput::Capture;
  CmdOutput stderr_to = CmdOutput::Discard;
  std::string dir;  // working directory of the child; empty: the agent's
};

struct CmdRunResult {
  Status err;           // exit result when it ended in time; after a kill, the kill's error
  bool killed = false;  // the limit was reached and the kill was sent
};

class Cmd;
CmdRunResult CmdRunWithTimeout(const std::shared_ptr<Cmd>& cmd, std::chrono::nanoseconds timeout,
                               int64_t job_id);

// A started command. Its output is collected by a task of its own from the
// start, so a command that writes a lot never blocks on a full pipe; that
// task also reaps the command. Shared between the caller and that task.
class Cmd {
 public:
  // Never null. A command that could not start keeps its error: Pid() is -1
  // and the runner answers that error at once.
  static std::shared_ptr<Cmd> Start(CmdSpec spec);

  const std::string& Path() const { return path_; }  // the program path, as logged
  int Pid() const { return pid_; }
  const Status& StartError() const { return start_err_; }

  // What the command wrote so far (all of it once it has ended). After an
  // output overflow both are empty: the run's output is not kept.
  std::string Stdout() const;
  std::string Stderr() const;
  // The same, handed over (the command keeps nothing).
  std::string TakeStdout();
  // The whole output without a copy, once the command is reaped (empty
  // before); valid until ReleaseOutput or the end of this object.
  std::string_view StdoutView() const;
  std::string_view StderrView() const;
  // Gives the output's memory back at once (after the reap only).
  void ReleaseOutput();

  // Waits without a limit: the exit result (ok for status 0; "exit status 2",
  // "signal: killed", the output-bound error, or the start error).
  Status Wait();
  // Waits at most `limit`; false when the command is not reaped by then.
  bool WaitFor(std::chrono::nanoseconds limit);

  struct State;  // shared with the collecting task

 private:
  Cmd() = default;
  std::string path_;
  int pid_ = -1;
  Status start_err_;
  std::shared_ptr<State> st_;
  friend CmdRunResult CmdRunWithTimeout(const std::shared_ptr<Cmd>&, std::chrono::nanoseconds, int64_t);
};

// Waits at most `timeout` for a started command's leader to exit. At the
// limit: a WARN line, SIGKILL to the command's process group, an ERROR line
// when the kill fails; the late exit is reaped in the background. A run that
// overflowed its output bound ends with an ERROR line and (that error, false).
// job_id only labels the lines. Callers test `killed` first, then `err`.
CmdRunResult CmdRunWithTimeout(const std::shared_ptr<Cmd>& cmd, std::chrono::nanoseconds timeout,
                               int64_t job_id);

struct CmdResult {
  std::string out;      // standard output, collected in memory
  Status err;           // exit result (ok for status 0) or the kill's error
  bool killed = false;  // the limit was reached and the kill was sent
};

// Runs "sh" "-c" text with standard output captured.
CmdResult RunShell(const std::string& text, std::chrono::milliseconds timeout, int64_t job_id);
// Runs argv[0] (looked up in PATH) with the given arguments.
CmdResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, int64_t job_id);

// The PATH lookup of Start: a name with a slash is taken as it is.
Result<std::string> LookPath(const std::string& name);

}  // namespace basekit::common
