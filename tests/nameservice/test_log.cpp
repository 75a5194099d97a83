// The tests' log lines go to a temporary directory, removed at exit.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "basekit/log/log.h"

namespace {
std::string& Dir() {
  static std::string d;
  return d;
}
void RemoveDir() {
  std::error_code ec;
  if (!Dir().empty() && !std::getenv("KEEP_TEST_LOGS")) std::filesystem::remove_all(Dir(), ec);
}
struct TestLog {
  TestLog() {
    char tmpl[] = "/tmp/nstest_log.XXXXXX";
    if (const char* dir = ::mkdtemp(tmpl)) {
      Dir() = dir;
      basekit::log::InitLogger(dir, "test", ".log", 50, "DEBUG");
      std::atexit(RemoveDir);
    }
  }
} g_test_log;
}  // namespace
