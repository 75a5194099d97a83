// Temporary minimal implementation so that other modules link while the
// real logger is written; replaced by logger.cpp / rotate.cpp.
#include "basekit/log/log.h"
#include <cstdio>
#include <mutex>
namespace basekit::log {
namespace { std::mutex mu; int g_level = LevelDebug; }
bool InitLogger(const std::string&, const std::string&, const std::string&, int64_t, const std::string&) { return true; }
bool InitDefaultLogger() { return true; }
void SetLogLevel(const std::string&) {}
bool Enabled(int level) { return level >= g_level; }
void Emit(int level, std::string message) {
  std::lock_guard<std::mutex> lk(mu);
  std::fprintf(stderr, "[L%d]%s%s", level, message.c_str(), (!message.empty() && message.back() == '\n') ? "" : "\n");
}
}  // namespace basekit::log
