#pragma once
// Helpers shared by the collection tests: a temporary directory, the log
// lines written since a mark, the fixture root.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "basekit/log/log.h"
#include "basekit/log/logger.h"

namespace collect_test {

inline std::string SourceDir() {
  const char* s = std::getenv("AGENT_SOURCE_DIR");
  return s && *s ? s : AGENT_SOURCE_DIR_DEFAULT;
}

inline std::string Fixture(const std::string& rel) { return SourceDir() + "/tests/fixtures/" + rel; }

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "collect-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (p) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process-wide logger writes into one temporary directory for the whole
// test binary, set up before the first test and removed after the last (the
// logger is closed first so that no late line brings the directory back).
class LogDirEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    ok_ = basekit::log::InitLogger(dir_->path(), "agent", ".log", 100, "DEBUG");
  }
  void TearDown() override {
    basekit::log::FlushAll(std::chrono::seconds(5));
    if (auto l = basekit::log::Glogger()) l->Close();
    dir_.reset();
  }
  static LogDirEnvironment* Get() { return instance_; }
  bool ok() const { return ok_; }
  std::string All() const {
    basekit::log::FlushAll(std::chrono::seconds(5));
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir_->path()))
      if (e.is_regular_file()) all += ReadFile(e.path().string());
    return all;
  }

 private:
  static LogDirEnvironment* instance_;
  std::unique_ptr<TempDir> dir_;
  bool ok_ = false;
};

inline LogDirEnvironment* LogDirEnvironment::instance_ =
    static_cast<LogDirEnvironment*>(::testing::AddGlobalTestEnvironment(new LogDirEnvironment));

// The log lines written since it was made, or since the last Take.
class LogCapture {
 public:
  LogCapture() { Take(); }
  bool ok() const { return LogDirEnvironment::Get()->ok(); }
  std::string Take() {
    std::string all = LogDirEnvironment::Get()->All();
    std::string fresh = all.size() >= seen_ ? all.substr(seen_) : all;
    seen_ = all.size();
    return fresh;
  }

 private:
  size_t seen_ = 0;
};

inline int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
  return n;
}

}  // namespace collect_test
