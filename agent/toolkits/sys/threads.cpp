#include "agent/toolkits/sys/threads.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include "agent/toolkits/sys/number_text.h"
#include "agent/toolkits/sys/proc_text.h"
#include "basekit/common/fmt.h"
#include "basekit/log/log.h"

namespace agent::sys {

namespace blog = basekit::log;
using basekit::common::PathError;
using basekit::common::Result;
using basekit::common::Status;

namespace {

bool StartsWithDigit(const std::string& s) { return !s.empty() && s[0] >= '0' && s[0] <= '9'; }

// The names of a directory's entries, in name order, "." and ".." left out;
// on failure *err (when given) holds the errno.
Result<std::vector<std::string>> ListNames(const std::string& dir, int* err = nullptr) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (err) *err = errno;
    return PathError("open", dir, errno);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) {
    if (err) *err = e;
    return PathError("readdirent", dir, e);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<Process> ProcessPercentThread(const std::string& root) {
  const std::string pidMaxPath = UnderRoot(root, "/proc/sys/kernel/pid_max");
  auto pidMaxText = ReadWholeText(pidMaxPath);
  if (!pidMaxText.ok()) return pidMaxText.status();
  auto pidMax = ParseFloat(TrimBlank(*pidMaxText));
  if (!pidMax.ok()) return pidMax.status();
  // The kernel never reports a limit below 1; a percent of nothing is no figure.
  if (!(*pidMax > 0)) return Status::Error(pidMaxPath + ": pid_max is not positive");

  const std::string procDir = UnderRoot(root, "/proc/");
  auto entries = ListNames(procDir);
  if (!entries.ok()) {
    blog::ERRORF("[sys][ProcessPercentThread] read file %s error", procDir);
    return entries.status();
  }
  std::set<std::string> threads;
  for (const std::string& name : *entries) {
    if (!StartsWithDigit(name)) continue;
    const std::string taskDir = procDir + name + "/task";
    int err = 0;
    auto tasks = ListNames(taskDir, &err);
    if (!tasks.ok()) {
      // A process that ended since /proc was listed has no threads left to
      // count; it is passed over, not a failure of the whole count.
      if (err == ENOENT || err == ESRCH) continue;
      blog::ERRORF("[sys][ProcessPercentThread] read file %s error", taskDir);
      return tasks.status();
    }
    for (std::string& t : *tasks)
      if (StartsWithDigit(t)) threads.insert(std::move(t));
  }
  Process p;
  p.Count = static_cast<double>(threads.size());
  p.UsedPercent = p.Count * 100 / *pidMax;
  return p;
}

}  // namespace agent::sys
