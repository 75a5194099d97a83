#include "agent/cgroup/cgroup.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cstring>

#include "basekit/common/status.h"
#include "basekit/common/stdlog.h"
#include "basekit/log/log.h"

namespace agent::cgroup {

bool CGroupSwitch = true;
std::string ReleaseVersion;

void SetCGroupSwitch() {
  struct utsname u;
  if (::uname(&u) != 0) {
    basekit::log::ERRORF("[cgroup][SetCGroupSwitch] Get uname info error: %v\n",
                         basekit::common::ErrnoText(errno));
    return;
  }
  ReleaseVersion.assign(u.release, strnlen(u.release, sizeof u.release));
  if (ReleaseVersion.rfind("2.6", 0) == 0) {
    CGroupSwitch = false;
    PLAIN_LOGF("[cgroup][SetCGroupSwitch] cgroup is off, release version: %s\n", ReleaseVersion);
  } else {
    PLAIN_LOGF("[cgroup][SetCGroupSwitch] cgroup is on, release version: %s\n", ReleaseVersion);
  }
}

void StartCGroup(uint64_t memTotal) {
  basekit::log::WARNF(
      "[cgroup][StartCGroup] self-limits are not part of this build; nothing applied (memTotal %d kB)\n",
      memTotal);
}

}  // namespace agent::cgroup
