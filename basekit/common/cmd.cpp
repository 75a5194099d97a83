#include "basekit/common/cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "basekit/common/signals.h"
#include "basekit/log/log.h"

extern char** environ;

namespace basekit::common {

struct Cmd::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::string out, err;
  bool reaped = false;  // set under mu; the pid (and so its group id) is free only after this
  Status result;
};

namespace {

bool Executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string t = "signal: " + SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) t += " (core dumped)";
    return t;
  }
  return "exit status unknown";
}

// Collects both pipes until they close, then reaps the child. The zombie is
// reaped under the state's mutex, so a kill decided under the same mutex never
// reaches a process id that was already given back to the system.
void Collect(std::shared_ptr<Cmd::State> st, pid_t pid, int out_fd, int err_fd) {
  struct pollfd fds[2];
  int nfds = 0;
  if (out_fd >= 0) fds[nfds++] = {out_fd, POLLIN, 0};
  if (err_fd >= 0) fds[nfds++] = {err_fd, POLLIN, 0};
  int open = nfds;
  char buf[16384];
  while (open > 0) {
    int r = ::poll(fds, static_cast<nfds_t>(nfds), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < nfds; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open;
        continue;
      }
      std::lock_guard<std::mutex> lk(st->mu);
      (fds[i].fd == out_fd ? st->out : st->err).append(buf, static_cast<size_t>(n));
    }
  }
  for (int i = 0; i < nfds; ++i)
    if (fds[i].fd >= 0) ::close(fds[i].fd);

  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> lk(st->mu);
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) {
    st->result = Status::Error("wait: " + ErrnoText(errno), kErrExitStatus);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    st->result = Status();
  } else {
    st->result = Status::Error(ExitText(status), kErrExitStatus);
  }
  st->reaped = true;
  st->cv.notify_all();
}

struct SpawnParts {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnParts() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnParts() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (Executable(name)) return name;
    struct stat st;
    int e = ::stat(name.c_str(), &st) != 0 ? errno : EACCES;
    return Status::Error("exec: \"" + name + "\": " + ErrnoText(e), kErrNotStarted);
  }
  const char* env = ::getenv("PATH");
  std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string dir = path.substr(i, j - i);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    if (Executable(full)) return full;
    i = j + 1;
  }
  return Status::Error("exec: \"" + name + "\": executable file not found in $PATH", kErrNotStarted);
}

std::shared_ptr<Cmd> Cmd::Start(CmdSpec spec) {
  std::shared_ptr<Cmd> cmd(new Cmd());
  cmd->st_ = std::make_shared<State>();
  if (spec.argv.empty()) {
    cmd->start_err_ = Status::Error("exec: no command", kErrNotStarted);
    return cmd;
  }
  cmd->path_ = spec.argv[0];
  auto found = LookPath(spec.argv[0]);
  if (!found.ok()) {
    cmd->start_err_ = found.status();
    return cmd;
  }
  cmd->path_ = *found;

  int out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {out[0], out[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
  };
  // Pipes are close-on-exec, so a command started by another task meanwhile never inherits them.
  if (spec.stdout_to == CmdOutput::Capture && ::pipe2(out, O_CLOEXEC) != 0) {
    cmd->start_err_ = Status::Error("pipe: " + ErrnoText(errno), kErrNotStarted);
    return cmd;
  }
  if (spec.stderr_to == CmdOutput::Capture && ::pipe2(err, O_CLOEXEC) != 0) {
    cmd->start_err_ = Status::Error("pipe: " + ErrnoText(errno), kErrNotStarted);
    close_all();
    return cmd;
  }
  // A daemon started with standard descriptors closed gets pipe ends numbered
  // 0 to 2, which the child's own set-up of 0, 1 and 2 below would overwrite.
  for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) {
    if (*fd < 0 || *fd > 2) continue;
    int moved = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      cmd->start_err_ = Status::Error("pipe: " + ErrnoText(errno), kErrNotStarted);
      close_all();
      return cmd;
    }
    ::close(*fd);
    *fd = moved;
  }

  SpawnParts sp;
  posix_spawn_file_actions_addopen(&sp.fa, 0, "/dev/null", O_RDONLY, 0);
  if (out[1] >= 0)
    posix_spawn_file_actions_adddup2(&sp.fa, out[1], 1);
  else
    posix_spawn_file_actions_addopen(&sp.fa, 1, "/dev/null", O_WRONLY, 0);
  if (err[1] >= 0)
    posix_spawn_file_actions_adddup2(&sp.fa, err[1], 2);
  else if (spec.stderr_to == CmdOutput::Stdout && out[1] >= 0)
    posix_spawn_file_actions_adddup2(&sp.fa, out[1], 2);
  else
    posix_spawn_file_actions_addopen(&sp.fa, 2, "/dev/null", O_WRONLY, 0);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&sp.fa, spec.dir.c_str());
  // Whatever the agent holds open without close-on-exec stays with the agent.
  posix_spawn_file_actions_addclosefrom_np(&sp.fa, 3);

  sigset_t none, all;
  sigemptyset(&none);
  // Every signal back to its default, the C library's internal ones (which
  // sigfillset leaves out and the spawn would otherwise leave ignored) included.
  std::memset(&all, 0xff, sizeof all);
  posix_spawnattr_setsigmask(&sp.attr, &none);
  posix_spawnattr_setsigdefault(&sp.attr, &all);
  posix_spawnattr_setpgroup(&sp.attr, 0);  // a group of its own, led by the child
  posix_spawnattr_setflags(&sp.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (auto& a : spec.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, cmd->path_.c_str(), &sp.fa, &sp.attr, argv.data(), environ);
  if (out[1] >= 0) {
    ::close(out[1]);
    out[1] = -1;
  }
  if (err[1] >= 0) {
    ::close(err[1]);
    err[1] = -1;
  }
  if (rc != 0) {
    cmd->start_err_ = Status::Error("fork/exec " + cmd->path_ + ": " + ErrnoText(rc), kErrNotStarted);
    close_all();
    return cmd;
  }
  cmd->pid_ = pid;
  try {
    std::thread(Collect, cmd->st_, pid, out[0], err[0]).detach();
  } catch (const std::system_error& e) {
    // No task to collect and reap: end the child here rather than leave it unreaped.
    ::kill(-pid, SIGKILL);
    close_all();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    cmd->pid_ = -1;
    cmd->start_err_ = Status::Error(std::string("start: ") + e.what(), kErrNotStarted);
  }
  return cmd;
}

std::string Cmd::Stdout() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->out;
}

std::string Cmd::Stderr() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->err;
}

Status Cmd::Wait() {
  if (pid_ < 0) return start_err_;
  std::unique_lock<std::mutex> lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->reaped; });
  return st_->result;
}

CmdRunResult CmdRunWithTimeout(const std::shared_ptr<Cmd>& cmd, std::chrono::nanoseconds timeout,
                               int64_t job_id) {
  if (!cmd) return {Status::Error("exec: not started", kErrNotStarted), false};
  if (cmd->pid_ < 0) return {cmd->start_err_, false};
  auto& st = *cmd->st_;
  // The wait's deadline is now + timeout: keep it far from overflowing.
  timeout = std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(24 * 365 * 100));
  std::unique_lock<std::mutex> lk(st.mu);
  if (st.cv.wait_for(lk, timeout, [&] { return st.reaped; })) return {st.result, false};

  // The limit: the child is not reaped yet (we hold the mutex), so its
  // process id still names its group. The collecting task reaps it later.
  log::WARNF("[plugins][CmdRunWithTimeout] timeout, process:%s will be killed,jobid:%d", cmd->path_, job_id);
  Status kill_err;
  if (cmd->pid_ <= 1) {
    kill_err = Status::Error("refusing to signal process group " + std::to_string(cmd->pid_));
  } else if (::kill(-cmd->pid_, SIGKILL) != 0) {
    kill_err = Status::Error(ErrnoText(errno));
  }
  lk.unlock();
  if (!kill_err.ok()) {
    log::ERRORF("[plugins][CmdRunWithTimeout] kill process:%s failed, error:%s,jobid:%d", cmd->path_,
                kill_err.message(), job_id);
  }
  return {kill_err, true};
}

namespace {
CmdResult RunSpec(CmdSpec spec, std::chrono::milliseconds timeout, int64_t job_id) {
  auto cmd = Cmd::Start(std::move(spec));
  CmdRunResult r = CmdRunWithTimeout(cmd, timeout, job_id);
  CmdResult out;
  out.err = r.err;
  out.killed = r.killed;
  out.out = cmd->Stdout();
  return out;
}
}  // namespace

CmdResult RunShell(const std::string& text, std::chrono::milliseconds timeout, int64_t job_id) {
  CmdSpec spec;
  spec.argv = {"sh", "-c", text};
  return RunSpec(std::move(spec), timeout, job_id);
}

CmdResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                     int64_t job_id) {
  CmdSpec spec;
  spec.argv = argv;
  return RunSpec(std::move(spec), timeout, job_id);
}

}  // namespace basekit::common
