#pragma once
// What the test process holds, read from /proc: threads, descriptors, zombie
// children and resident memory. For tests that check that repeated work
// leaves nothing behind, or that one input costs a bounded amount of memory.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tests::support {

inline size_t CountEntries(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// /proc/<pid>, or /proc/self for pid 0 (this process).
inline std::string ProcDir(pid_t pid = 0) { return pid > 0 ? "/proc/" + std::to_string(pid) : "/proc/self"; }

inline size_t ThreadCount(pid_t pid = 0) { return CountEntries(ProcDir(pid) + "/task"); }
inline size_t FdCount(pid_t pid = 0) { return CountEntries(ProcDir(pid) + "/fd"); }

// Threads of the process (this one for pid 0) whose name (comm) is exactly
// `name`.
inline size_t ThreadsNamed(const std::string& name, pid_t pid = 0) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(ProcDir(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) ++n;
  }
  return n;
}

// Descriptors of this process whose target begins with `kind` ("pipe:",
// "anon_inode:[pidfd]").
inline size_t FdsOfKind(const std::string& kind) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code rec;
    auto target = std::filesystem::read_symlink(it->path(), rec).string();
    if (!rec && target.rfind(kind, 0) == 0) ++n;
  }
  return n;
}

// Children of this process that have exited and were not reaped.
inline size_t ZombieChildren() {
  const std::string self = std::to_string(::getpid());
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (state == "Z" && ppid == self) ++n;
  }
  return n;
}

// The figure of a "VmRSS:"-style line of /proc/<pid>/status (this
// process's for pid 0): KiB for the Vm lines, a count for "Threads". -1
// when the process or the line is not there.
inline int64_t StatusKb(const std::string& key, pid_t pid = 0) {
  std::ifstream in(ProcDir(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}
inline int64_t RssKb() { return StatusKb("VmRSS"); }
inline int64_t PeakRssKb() { return StatusKb("VmHWM"); }
// Starts a new peak from the current resident size; false where the kernel
// cannot (the peak then covers the whole process life).
inline bool ResetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Kills the processes whose ids are listed one per line in the file.
inline void KillListed(const std::string& pidfile) {
  std::ifstream in(pidfile);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(line));
    if (pid > 1) ::kill(pid, SIGKILL);
  }
}

}  // namespace tests::support
