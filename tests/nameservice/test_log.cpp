// The tests' log lines go to a temporary directory, removed at exit.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "basekit/log/log.h"
#include "tests/support/temp_files.h"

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
    if (std::string dir = tests::support::MakeTempDir("nstest_log"); !dir.empty()) {
      Dir() = dir;
      basekit::log::InitLogger(dir, "test", ".log", 50, "DEBUG");
      std::atexit(RemoveDir);
    }
  }
} g_test_log;
}  // namespace
