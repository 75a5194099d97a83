#include "basekit/common/cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "basekit/common/signals.h"
#include "basekit/common/task.h"
#include "basekit/log/log.h"

extern char** environ;

namespace basekit::common {

namespace {

// Output kept in an anonymous mapping of its own that grows in place
// (mremap): a run's output never goes through the heap, so what a big run
// took is given back to the system as soon as the output is released, and
// never stays behind as free heap that the allocator keeps.
class OutBuf {
 public:
  OutBuf() = default;
  OutBuf(const OutBuf&) = delete;
  OutBuf& operator=(const OutBuf&) = delete;
  ~OutBuf() { Release(); }

  bool Append(const char* p, size_t n) {
    if (size_ + n > cap_ && !Grow(size_ + n)) return false;
    std::memcpy(data_ + size_, p, n);
    size_ += n;
    return true;
  }
  std::string_view View() const { return {data_ ? data_ : "", size_}; }
  std::string Take() {
    std::string s(View());
    Release();
    return s;
  }
  void Release() {
    if (data_) ::munmap(data_, cap_);
    data_ = nullptr;
    size_ = cap_ = 0;
  }

 private:
  bool Grow(size_t need) {
    size_t cap = cap_ ? cap_ : size_t{64} << 10;
    while (cap < need) cap *= 2;
    void* p = data_ ? ::mremap(data_, cap_, cap, MREMAP_MAYMOVE)
                    : ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<char*>(p);
    cap_ = cap;
    return true;
  }

  char* data_ = nullptr;
  size_t size_ = 0, cap_ = 0;
};

}  // namespace

struct Cmd::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  OutBuf out, err;
  bool exited = false;  // the leader has exited; it is reaped at most kCmdDrain later
  bool reaped = false;  // set under mu; the pid (and so its group id) is free only after this
  Status fail;          // the output could not be kept (bound passed, no memory): group killed
  Status result;
};

namespace {

using SteadyClock = std::chrono::steady_clock;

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

std::string OverflowText() {
  return "output exceeds " + std::to_string(kCmdOutputLimit) + " bytes (16 MiB), process group killed";
}

// A descriptor that becomes readable when the leader exits; -1 where the
// kernel has none (the collector then looks every few milliseconds).
int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);  // close-on-exec by default
  if (fd >= 0) return static_cast<int>(fd);
#endif
  (void)pid;
  return -1;
}

bool LeaderExited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Collects both pipes until they close, or, once the leader has exited, for
// at most kCmdDrain more: a descendant that keeps a pipe open (a daemon that
// left the group, a background child) must not keep the run, its thread and
// its descriptors alive. Then reaps the leader. The zombie is reaped under the
// state's mutex, so a kill decided under the same mutex never reaches a
// process id that was already given back to the system.
void Collect(std::shared_ptr<Cmd::State> st, pid_t pid, int out_fd, int err_fd, int pidfd) {
  NameThisThread("cmd-collect");
  enum { kOut, kErr, kPid };
  struct pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
  int open_pipes = (out_fd >= 0) + (err_fd >= 0);
  bool exited = false;
  SteadyClock::time_point drain_end{};
  size_t total = 0;
  auto close_fd = [&](int i) {
    if (fds[i].fd < 0) return;
    ::close(fds[i].fd);
    fds[i].fd = -1;  // poll ignores negative descriptors
    if (i != kPid) --open_pipes;
  };
  auto mark_exited = [&] {
    exited = true;
    drain_end = SteadyClock::now() + kCmdDrain;
    close_fd(kPid);
    std::lock_guard<std::mutex> lk(st->mu);
    st->exited = true;
  };
  char buf[65536];
  while (open_pipes > 0) {
    int wait_ms = -1;
    if (exited) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(drain_end - SteadyClock::now()).count();
      if (left <= 0) break;
      wait_ms = static_cast<int>(left);
    } else if (fds[kPid].fd < 0) {
      wait_ms = 20;
    }
    int r = ::poll(fds, 3, wait_ms);
    if (r < 0 && errno != EINTR) break;
    if (!exited && (fds[kPid].fd >= 0 ? (r > 0 && fds[kPid].revents != 0) : LeaderExited(pid))) mark_exited();
    if (r <= 0) continue;
    bool overflow = false;
    for (int i : {kOut, kErr}) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        close_fd(i);
        continue;
      }
      std::lock_guard<std::mutex> lk(st->mu);
      if (total + static_cast<size_t>(n) > kCmdOutputLimit) {
        st->fail = Status::Error(OverflowText(), kErrOutputBound);
      } else if (!(i == kOut ? st->out : st->err).Append(buf, static_cast<size_t>(n))) {
        st->fail = Status::Error("cannot keep the output: " + ErrnoText(errno) + ", process group killed");
      } else {
        total += static_cast<size_t>(n);
        continue;
      }
      // Not reaped yet (only this task reaps), so the pid still names the group.
      if (pid > 1) ::kill(-pid, SIGKILL);
      st->out.Release();
      st->err.Release();
      overflow = true;
      break;
    }
    if (overflow) break;
  }
  for (int i : {kOut, kErr, kPid}) close_fd(i);

  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> lk(st->mu);
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (!st->fail.ok()) {
    st->result = st->fail;
  } else if (r < 0) {
    st->result = Status::Error("wait: " + ErrnoText(errno), kErrExitStatus);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    st->result = Status();
  } else {
    st->result = Status::Error(ExitText(status), kErrExitStatus);
  }
  st->exited = true;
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
  int pidfd = OpenPidfd(pid);
  try {
    std::thread(Collect, cmd->st_, pid, out[0], err[0], pidfd).detach();
  } catch (const std::system_error& e) {
    // No task to collect and reap: end the child here rather than leave it unreaped.
    ::kill(-pid, SIGKILL);
    close_all();
    if (pidfd >= 0) ::close(pidfd);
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
  return std::string(st_->out.View());
}

std::string Cmd::Stderr() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return std::string(st_->err.View());
}

std::string Cmd::TakeStdout() {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->out.Take();
}

std::string_view Cmd::StdoutView() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->reaped ? st_->out.View() : std::string_view();
}

std::string_view Cmd::StderrView() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->reaped ? st_->err.View() : std::string_view();
}

void Cmd::ReleaseOutput() {
  std::lock_guard<std::mutex> lk(st_->mu);
  if (!st_->reaped) return;
  st_->out.Release();
  st_->err.Release();
}

Status Cmd::Wait() {
  if (pid_ < 0) return start_err_;
  std::unique_lock<std::mutex> lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->reaped; });
  return st_->result;
}

bool Cmd::WaitFor(std::chrono::nanoseconds limit) {
  if (pid_ < 0) return true;
  limit = std::min<std::chrono::nanoseconds>(limit, std::chrono::hours(24 * 365 * 100));
  std::unique_lock<std::mutex> lk(st_->mu);
  return st_->cv.wait_for(lk, limit, [&] { return st_->reaped; });
}

CmdRunResult CmdRunWithTimeout(const std::shared_ptr<Cmd>& cmd, std::chrono::nanoseconds timeout,
                               int64_t job_id) {
  if (!cmd) return {Status::Error("exec: not started", kErrNotStarted), false};
  if (cmd->pid_ < 0) return {cmd->start_err_, false};
  auto& st = *cmd->st_;
  // The wait's deadline is now + timeout: keep it far from overflowing.
  timeout = std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(24 * 365 * 100));
  std::unique_lock<std::mutex> lk(st.mu);
  bool reaped = st.cv.wait_for(lk, timeout, [&] { return st.reaped; });
  // A leader that exited in time is reaped at most one drain later: that is
  // an end in time, not a kill.
  if (!reaped && st.exited) {
    st.cv.wait(lk, [&] { return st.reaped; });
    reaped = true;
  }
  if (reaped) {
    Status result = st.result;
    lk.unlock();
    if (result.Is(kErrOutputBound)) {
      log::ERRORF("[plugins][CmdRunWithTimeout] output of process:%s exceeds %d bytes, killed,jobid:%d",
                  cmd->path_, kCmdOutputLimit, job_id);
    }
    return {result, false};
  }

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
  out.out = cmd->TakeStdout();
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
