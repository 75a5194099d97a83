// Writing the groups' files, the OOM-control command, the nice value and the
// move of a process into the groups.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "agent/cgroup/cgroup.h"
#include "basekit/common/cmd.h"
#include "basekit/common/random.h"
#include "basekit/log/log.h"
#include "common/file/file.h"

namespace agent::cgroup {

namespace {
namespace blog = basekit::log;
using basekit::common::PathError;
using basekit::common::Status;

// The text alone, no line end; created 0644 when missing, truncated otherwise.
Status WriteFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return PathError("open", path, errno);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return PathError("write", path, e);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return PathError("close", path, errno);
  return Status();
}
}  // namespace

void LimitCpu(const std::string& dir, const std::string& period, const std::string& quota) {
  Status st = common::file::EnsureDir(dir);
  if (!st.ok()) {
    blog::ERRORF("[cgroup][LimitCpu] mkdir %s failed,%s", dir, st.message());
    return;
  }
  st = WriteFile(dir + "/cpu.cfs_period_us", period);
  if (!st.ok()) {
    blog::ERROR("[cgroup][LimitCpu] failed to set cgroups cpu.cfs_period_us,", st);
    return;
  }
  st = WriteFile(dir + "/cpu.cfs_quota_us", quota);
  if (!st.ok()) blog::ERROR("[cgroup][LimitCpu] failed to set cgroups cpu.cfs_quota_us,", st);
}

void LimitMem(const std::string& dir, const std::string& limit) {
  Status st = common::file::EnsureDir(dir);
  if (!st.ok()) {
    blog::ERRORF("[cgroup][LimitMem] mkdir %s failed,%s", dir, st.message());
    return;
  }
  st = WriteFile(dir + "/memory.limit_in_bytes", limit);
  if (!st.ok()) {
    blog::ERROR("[cgroup][LimitMem] failed to set cgroups memory.limit_in_bytes,", st);
    return;
  }
  CloseOOMControl(dir + "/memory.oom_control");
}

void CloseOOMControl(const std::string& filePath) {
  int64_t jobId = basekit::common::RandIntn(1000);
  // The command as it is logged; the path reaches the shell as an argument,
  // never as part of the script, so no character of it is interpreted.
  const std::string cmdText = "echo 1 > " + filePath;
  basekit::common::CmdSpec spec;
  spec.argv = {"sh", "-c", "echo 1 > \"$1\"", "sh", filePath};
  spec.stdout_to = basekit::common::CmdOutput::Discard;
  spec.stderr_to = basekit::common::CmdOutput::Discard;
  auto cmd = basekit::common::Cmd::Start(std::move(spec));
  auto [err, killed] = basekit::common::CmdRunWithTimeout(cmd, std::chrono::seconds(3), jobId);
  if (killed) blog::ERRORF("[cgroup][CloseOOMControl] exec cmd:%s timeout, killed", cmdText);
  if (!err.ok()) blog::ERRORF("[cgroup][CloseOOMControl] exec cmd:%s failed, error:%s", cmdText, err.message());
}

namespace {

// The thread ids of a process; empty when its task list cannot be read.
std::vector<pid_t> TasksOf(int pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/task";
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t tid = 0;
    auto r = std::from_chars(name.data(), name.data() + name.size(), tid);
    if (r.ec == std::errc() && r.ptr == name.data() + name.size() && tid > 0) out.push_back(tid);
  }
  return out;
}

}  // namespace

void SetPriority(int pid, int nice) {
  // On Linux a nice value belongs to one thread, and a new thread takes the
  // value of the thread that creates it: every thread the process has is set,
  // and the list is read again until no new thread turns up, so that no
  // thread is left that could still create one with the old value.
  int err = 0;
  std::set<pid_t> done;
  for (int pass = 0; pass < 16; ++pass) {
    std::vector<pid_t> tasks = TasksOf(pid);
    if (tasks.empty()) {
      // No task list (no such process, no /proc): the process id itself.
      if (pass == 0 && ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice) != 0) err = errno;
      break;
    }
    bool fresh = false;
    for (pid_t tid : tasks) {
      if (!done.insert(tid).second) continue;
      fresh = true;
      // A thread that ended meanwhile needs nothing.
      if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0 && errno != ESRCH && err == 0)
        err = errno;
    }
    if (!fresh) break;
  }
  if (err != 0) {
    blog::ERRORF("[cgroup][SetPriority] set nice error:%v\n", basekit::common::ErrnoText(err));
    return;
  }
  blog::INFOF("[cgroup][SetPriority] succeed to set nice: %d\n", nice);
}

void AddTask(const std::string& pid) {
  std::fputs(("add " + pid + "\n").c_str(), stdout);
  std::fflush(stdout);
  // Without a discovered root the paths would land in "/".
  if (CGroupDirCpu.empty() || CGroupDirMem.empty()) {
    blog::ERROR("[cgroup][AddTask] failed to add cpu tasks,", Status::Error("cgroup is not mount"));
    return;
  }
  // cgroup.procs moves the whole process with all its threads.
  Status st = WriteFile(CGroupDirCpu + "/cgroup.procs", pid);
  if (!st.ok()) {
    blog::ERROR("[cgroup][AddTask] failed to add cpu tasks,", st);
    return;
  }
  st = WriteFile(CGroupDirMem + "/cgroup.procs", pid);
  if (!st.ok()) blog::ERROR("[cgroup][AddTask] failed to add memory tasks,", st);
}

}  // namespace agent::cgroup
