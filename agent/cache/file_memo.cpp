#include "agent/cache/file_memo.h"

#include <mutex>

namespace agent::cache::parts {

namespace {

struct FileMemo {
  dev_t dev;
  ino_t ino;
  off_t size;
  Progress progress;
};
std::mutex g_memoMu;  // guards g_memo
std::map<std::string, FileMemo> g_memo;

// The memo of path, dropped when it is another file now, or a shorter one
// (g_memoMu held). A file that grew keeps it: lines are only appended.
FileMemo* memoLocked(const std::string& path, const struct stat& st) {
  auto it = g_memo.find(path);
  if (it == g_memo.end()) return nullptr;
  const FileMemo& m = it->second;
  if (m.dev != st.st_dev || m.ino != st.st_ino || st.st_size < m.size ||
      (m.progress.done && st.st_size != m.size)) {
    g_memo.erase(it);
    return nullptr;
  }
  return &it->second;
}

}  // namespace

std::optional<Progress> progressOf(const std::string& path, const struct stat& st) {
  std::lock_guard<std::mutex> lk(g_memoMu);
  const FileMemo* m = memoLocked(path, st);
  if (!m) return std::nullopt;
  return m->progress;
}

void keepProgress(const std::string& path, const struct stat& st, Progress p) {
  std::lock_guard<std::mutex> lk(g_memoMu);
  if (p.empty()) {
    g_memo.erase(path);
    return;
  }
  g_memo[path] = FileMemo{st.st_dev, st.st_ino, st.st_size, std::move(p)};
}

bool isResting(const std::string& path, const struct stat& st, int64_t now) {
  std::lock_guard<std::mutex> lk(g_memoMu);
  const FileMemo* m = memoLocked(path, st);
  return m && (m->progress.done || m->progress.restUntil > now);
}

void forgetFile(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_memoMu);
  g_memo.erase(path);
}

void resetFileMemoForTest() {
  std::lock_guard<std::mutex> lk(g_memoMu);
  g_memo.clear();
}

}  // namespace agent::cache::parts
