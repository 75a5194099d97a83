#include "agent/cron/log_cleaner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "basekit/common/duration.h"
#include "basekit/common/scheduler.h"
#include "basekit/common/status.h"
#include "basekit/log/log.h"
#include "common/file/path.h"

namespace agent::cron {

namespace {

namespace bc = basekit::common;
namespace blog = basekit::log;

constexpr int64_t kMinRetention = 3600;  // seconds
constexpr auto kPassPeriod = std::chrono::seconds(600);
// The levelled logger's own fallbacks for an empty directory and a size below 1.
constexpr const char* kDefaultLogDir = "log";
constexpr int64_t kDefaultLogSizeMiB = 50;

// The rotation index of a log file: the part of the name before its first
// ".", past the 13 characters of "agent" and the eight-digit date, read as a
// decimal number (anything else, or a number too large, counts as 0). A name
// too short to hold the prefix and the date has no index and takes no part
// in the count rule (it is still subject to the age rule).
constexpr size_t kIndexOffset = 13;
std::optional<int64_t> LogFileIndex(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  if (stem.size() < kIndexOffset) return std::nullopt;
  std::string_view rest = stem.substr(kIndexOffset);
  int64_t idx = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), idx);
  if (ec != std::errc() || p != rest.data() + rest.size()) idx = 0;
  return idx;
}

struct Entry {
  std::string name;
  std::chrono::system_clock::time_point mtime;
};

// The non-directory entries of the directory, sorted by name.
bc::Result<std::vector<Entry>> ListFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return bc::PathError("open", dir, errno);
  std::vector<Entry> out;
  int dfd = ::dirfd(d);
  while (dirent* de = ::readdir(d)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that went away meanwhile is simply not listed.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    auto mtime =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    out.push_back({std::move(name), mtime});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

void Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) {
    blog::INFOF("[cron][CleanLog] remove log %s success", path);
  } else {
    blog::ERRORF("[cron][CleanLog] remove log %s failed: %s", path,
                 bc::PathError("remove", path, errno).message());
  }
}

}  // namespace

void cleanLog(std::chrono::system_clock::time_point now) {
  if (agent::config::Config()->log.logprefix.empty()) return;
  if (agent::config::Config()->log.logretention < kMinRetention) {
    agent::config::UpdateConfig([](agent::config::GlobalConfig& c) {
      if (c.log.logretention < kMinRetention) c.log.logretention = kMinRetention;
    });
  }
  const auto cfg = agent::config::Config();
  const auto& lc = cfg->log;
  if (lc.logprefix.empty()) return;  // a reload emptied it meanwhile

  auto dir = common::file::Abs(lc.logdir.empty() ? kDefaultLogDir : lc.logdir);
  if (!dir.ok()) {
    blog::ERROR("[cron][CleanLog] can not get absolute path of log", dir.status());
    return;
  }
  auto files = ListFiles(*dir);
  if (!files.ok()) {
    blog::ERROR("[cron][CleanLog] read log dir failed:", files.status());
    return;
  }

  const int64_t size = lc.logsize < 1 ? kDefaultLogSizeMiB : lc.logsize;
  // A negative total would make every file, the current one included, "too far below".
  const int64_t max_files = std::max<int64_t>(lc.logtotalsize, 0) / size;
  // A huge retention means "keep for very long": the cut-off never wraps
  // into the future, where it would remove every file, the current one too.
  const auto cutoff = bc::MinusAge(now, std::max(lc.logretention, kMinRetention));

  struct Kept {
    std::string name;
    int64_t idx;
  };
  std::vector<Kept> kept;
  for (const Entry& e : *files) {
    if (e.name.compare(0, lc.logprefix.size(), lc.logprefix) != 0) continue;
    if (e.mtime < cutoff) {
      Remove(common::file::Join(*dir, e.name));
      continue;
    }
    if (auto idx = LogFileIndex(e.name)) kept.push_back({e.name, *idx});
  }

  if (static_cast<int64_t>(kept.size()) <= max_files) return;
  int64_t highest = 0;
  for (const Kept& k : kept) highest = std::max(highest, k.idx);
  for (const Kept& k : kept) {
    if (highest - k.idx > max_files) Remove(common::file::Join(*dir, k.name));
  }
}

void cleanLog() { cleanLog(std::chrono::system_clock::now()); }

void CleanLog() {
  // A pass at once, then one 600 seconds after each pass ended.
  bc::SharedScheduler().Repeat("[cron][CleanLog]", std::chrono::seconds(0), []() -> bc::Scheduler::Next {
    cleanLog();
    return kPassPeriod;
  });
}

}  // namespace agent::cron
