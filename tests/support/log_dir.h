#pragma once
// The process-wide logger writing into one temporary directory for the whole
// test binary, and the log text written since a mark. Including this header
// registers that environment in the binary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "basekit/log/log.h"
#include "basekit/log/logger.h"
#include "tests/support/temp_files.h"

namespace tests::support {

// The process-wide logger writes into one temporary directory for the whole
// test binary, set up before the first test and removed after the last (the
// logger is closed first so that no late line brings the directory back).
// A child of the binary that runs its tests too (a death test's, or one a
// test starts and kills) logs into a directory of its own inside its
// parent's, which goes with the parent's: a child that is killed or ends
// with _exit removes nothing.
class LogDirEnvironment : public ::testing::Environment {
 public:
  static constexpr const char* kParentVar = "TESTS_PARENT_LOG_DIR";
  void SetUp() override {
    if (const char* parent = std::getenv(kParentVar); parent && *parent) {
      path_ = std::string(parent) + "/child-" + std::to_string(::getpid());
      std::error_code ec;
      std::filesystem::create_directories(path_, ec);
    } else {
      dir_ = std::make_unique<TempDir>("testlogs");
      path_ = dir_->path();
      ::setenv(kParentVar, path_.c_str(), 1);
    }
    ok_ = basekit::log::InitLogger(path_, "agent", ".log", 100, "DEBUG");
  }
  void TearDown() override {
    basekit::log::FlushAll(std::chrono::seconds(5));
    if (auto l = basekit::log::Glogger()) l->Close();
    if (dir_) ::unsetenv(kParentVar);
    dir_.reset();
  }
  static LogDirEnvironment* Get() { return instance_; }
  bool ok() const { return ok_; }
  // Everything logged so far, all files one after another.
  std::string All() const {
    basekit::log::FlushAll(std::chrono::seconds(5));
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(path_))
      if (e.is_regular_file()) all += ReadFile(e.path().string());
    return all;
  }

 private:
  static LogDirEnvironment* instance_;
  std::unique_ptr<TempDir> dir_;  // the parent's own
  std::string path_;
  bool ok_ = false;
};

inline LogDirEnvironment* LogDirEnvironment::instance_ =
    static_cast<LogDirEnvironment*>(::testing::AddGlobalTestEnvironment(new LogDirEnvironment));

// The log text written since it was made (Fresh), or since the last Take.
class LogCapture {
 public:
  LogCapture() { Take(); }
  bool ok() const { return LogDirEnvironment::Get()->ok(); }
  std::string Fresh() const {
    std::string all = LogDirEnvironment::Get()->All();
    return all.size() >= seen_ ? all.substr(seen_) : all;
  }
  std::string Take() {
    std::string all = LogDirEnvironment::Get()->All();
    std::string fresh = all.size() >= seen_ ? all.substr(seen_) : all;
    seen_ = all.size();
    return fresh;
  }

 private:
  size_t seen_ = 0;
};

// How often needle occurs in text, without overlaps.
inline int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
  return n;
}

}  // namespace tests::support
