#pragma once
// The built agent applies its self-limits at the end of start-up, so tests
// only ever start it in a private mount namespace with a tmpfs over
// /sys/fs/cgroup: nothing it does there reaches this machine's cgroups.
// Without such a namespace the tests that start it are skipped.
//
//   if (!tests::support::PrivateCgroupRootAvailable()) GTEST_SKIP() << ...;
//   auto argv = tests::support::PrivateCgroupArgv();   // then the program
//   argv.insert(argv.end(), {bin, "-c", cfg});
//   tests::support::AgentChild agent;
//   agent.Spawn(argv, dir, dir + "/stdout", dir + "/stderr", &why);
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tests::support {

// Whether such a namespace can be had here; probed once per binary.
inline bool PrivateCgroupRootAvailable() {
  static const bool ok =
      std::system("unshare -m --propagation private sh -c 'mount -t tmpfs none /sys/fs/cgroup' >/dev/null 2>&1") ==
      0;
  return ok;
}

// The words that run a program in such a namespace: the program and its
// arguments follow. `before`: shell commands run first, each ended by ";"
// or "&&" ("ulimit -n 64;").
inline std::vector<std::string> PrivateCgroupArgv(const std::string& before = "") {
  std::string script = "mount -t tmpfs none /sys/fs/cgroup && ";
  if (!before.empty()) script += before + " ";
  script += "exec \"$0\" \"$@\"";
  return {"unshare", "-m", "--propagation", "private", "sh", "-c", script};
}

// A child in a process group of its own, signals at their defaults and none
// blocked; killed by its pid (and its group) when the object goes away, so
// no failure path leaves it.
class AgentChild {
 public:
  AgentChild() = default;
  AgentChild(const AgentChild&) = delete;
  AgentChild& operator=(const AgentChild&) = delete;
  ~AgentChild() { Kill(); }

  // Standard input from /dev/null, output to `out`, errors to `err` (to
  // `out` as well when empty), in `cwd`. False with the reason in *why.
  bool Spawn(const std::vector<std::string>& args, const std::string& cwd, const std::string& out,
             const std::string& err, std::string* why) {
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (auto& a : words) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err.empty())
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    else
      posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      if (why) *why = std::string("posix_spawn: ") + std::strerror(rc);
      return false;
    }
    pid_ = pid;
    return true;
  }

  pid_t pid() const { return pid_; }
  // Spawned and not yet seen to end.
  bool Running() const { return pid_ > 1 && ::kill(pid_, 0) == 0; }

  // True once the child has ended; its wait status in *status.
  bool Exited(int* status) {
    if (pid_ <= 0) {
      *status = status_;
      return true;
    }
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = st;
      pid_ = -1;
      *status = st;
      return true;
    }
    return false;
  }

  void Signal(int sig) {
    if (pid_ > 1) ::kill(pid_, sig);
  }

  bool WaitExit(std::chrono::milliseconds bound, int* status) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      if (Exited(status)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Exited(status);
  }

  void Kill() {
    if (pid_ <= 1) return;
    ::kill(pid_, SIGKILL);
    ::kill(-pid_, SIGKILL);  // anything it started in its group
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = st;
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

}  // namespace tests::support
