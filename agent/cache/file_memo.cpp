#include "agent/cache/file_memo.h"

#include <map>
#include <mutex>

namespace agent::cache::parts {

namespace {

struct FileMemo {
  dev_t dev;
  ino_t ino;
  off_t size;
  bool done = false;
};
std::mutex g_memoMu;  // guards g_memo
std::map<std::string, FileMemo> g_memo;

// The memo of path, dropped when the file changed (g_memoMu held).
FileMemo* memoLocked(const std::string& path, const struct stat& st, bool create) {
  auto it = g_memo.find(path);
  if (it != g_memo.end() &&
      (it->second.dev != st.st_dev || it->second.ino != st.st_ino || it->second.size != st.st_size)) {
    g_memo.erase(it);
    it = g_memo.end();
  }
  if (it != g_memo.end()) return &it->second;
  if (!create) return nullptr;
  FileMemo& m = g_memo[path];
  m = FileMemo{st.st_dev, st.st_ino, st.st_size, false};
  return &m;
}

}  // namespace

bool isRememberedDelivered(const std::string& path, const struct stat& st) {
  std::lock_guard<std::mutex> lk(g_memoMu);
  const FileMemo* m = memoLocked(path, st, false);
  return m && m->done;
}

void rememberDelivered(const std::string& path, const struct stat& st) {
  std::lock_guard<std::mutex> lk(g_memoMu);
  memoLocked(path, st, true)->done = true;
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
