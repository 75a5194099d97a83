#include "agent/grpc/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>

#include "basekit/common/report_limit.h"
#include "basekit/log/log.h"

namespace agent::rpc {

namespace {

// Descriptors open now: the entries of /proc/self/fd (-1 when it cannot be
// read, which is likely when none is left to read it with).
int64_t OpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int64_t n = 0;
  while (struct dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the directory's own
}

basekit::common::ReportLimit& Limit() {
  static basekit::common::ReportLimit* l = new basekit::common::ReportLimit(std::chrono::minutes(1));
  return *l;
}

}  // namespace

bool DescriptorsExhausted(int err) { return err == EMFILE || err == ENFILE; }

bool DescriptorsExhausted(const std::string& failureText) {
  return failureText.find("Too many open files") != std::string::npos;
}

void ReportDescriptorsExhausted(const std::string& where, const std::string& what) {
  uint64_t leftOut = 0;
  if (!Limit().Pass(std::chrono::steady_clock::now(), &leftOut)) return;
  struct rlimit rl {};
  const int64_t limit = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 ? static_cast<int64_t>(rl.rlim_cur) : -1;
  basekit::log::ERRORF(
      "%s out of file descriptors: %d open, limit %d (ulimit -n); calls, connections and "
      "files fail until some are closed: %s%s",
      where, OpenDescriptors(), limit, what, basekit::common::LeftOutNote(leftOut));
}

}  // namespace agent::rpc
