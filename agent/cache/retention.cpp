#include "agent/cache/retention.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "agent/cache/env.h"
#include "agent/cache/file_memo.h"
#include "agent/cache/file_state.h"
#include "agent/cache/store_files.h"
#include "agent/config/config.h"
#include "basekit/common/duration.h"
#include "basekit/log/log.h"

namespace agent::cache {

std::atomic<int64_t> LatestFileName{0};

namespace parts {

namespace blog = basekit::log;

namespace {

std::mutex g_unremovableMu;  // guards g_unremovable
// Entries past retention whose removal failed and was reported: reported
// once, not at every scan.
std::set<std::string> g_unremovable;

// Removes a directory entry past retention, whatever it is: a link or a
// FIFO is unlinked (never followed, never opened), a directory only when it
// is empty (what it holds is not the store's). Not while it is being written.
// A removal that fails is reported once, not at every scan.
void removeEntry(const std::string& name, const std::string& path) {
  GetFileStateMap().RunIfNotWriting(name, [&] {
    int e = GetEnv()->removeFile(path);
    if (e == EISDIR) e = ::rmdir(path.c_str()) == 0 ? 0 : errno;
    if (e != 0 && e != ENOENT) {
      bool first;
      {
        std::lock_guard<std::mutex> lk(g_unremovableMu);
        first = g_unremovable.insert(path).second;
      }
      if (first) blog::ERRORF("[cache][getFileNameArr]  remove file err: %v\n", sysErr("remove", path, e));
      return;
    }
    forgetFile(path);
    std::lock_guard<std::mutex> lk(g_unremovableMu);
    g_unremovable.erase(path);
  });
}

}  // namespace

bool newerFileEligible(const std::string& dataDir, int64_t than) {
  auto list = getFileNameArr(GetEnv()->nowUnix(), dataDir);
  return !list.empty() && list.back() > than;
}

void resetRetentionForTest() {
  std::lock_guard<std::mutex> lk(g_unremovableMu);
  g_unremovable.clear();
}

}  // namespace parts

using namespace parts;

std::vector<int64_t> getFileNameArr(int64_t nowTime, const std::string& dataDir) {
  std::vector<int64_t> out;
  if (!dirExists(dataDir)) return out;
  std::vector<std::string> names;
  int err = 0;
  if (!listDir(dataDir, &names, &err)) {
    blog::ERRORF("[cache][getFileNameArr] Find data dir err: %v\n", sysErr("open", dataDir, err));
    return out;
  }
  auto cfg = agent::config::Config();
  // Ages in whole seconds, never negative; a huge one means "very long".
  const int64_t retention = basekit::common::ClampSeconds(cfg->resend.retentiontime);
  const int64_t split = basekit::common::ClampSeconds(cfg->resend.splittime);
  for (const auto& n : names) {
    const std::string path = joinPath(dataDir, n);
    if (parseSideTempName(n)) {
      removeEntry(n, path);  // left by a side file's replacement that was stopped
      continue;
    }
    auto num = ParseFileNumber(n);
    const bool side = !num && (num = parseSideName(n)).has_value();
    if (!num) {
      blog::ERRORF("[cache][getFileNameArr] Invalid file Name: %s, err: %v\n", n, invalidNameError(n));
      continue;
    }
    const int64_t age = nowTime - *num;
    if (age > retention) {
      removeEntry(n, path);
      continue;
    }
    if (side) continue;  // read after the resend files (sendSideFiles)
    struct stat st;
    if (!isRegularNoFollow(path, &st)) continue;  // nor is anything but a regular file
    if (!GetFileState(n) && age > split && !isResting(path, st, nowTime)) out.push_back(*num);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool checkLatestFileChange() {
  auto list = getFileNameArr(GetEnv()->nowUnix(), agent::config::Config()->resend.datadir);
  return !list.empty() && list.back() != LatestFileName.load();
}

}  // namespace agent::cache
