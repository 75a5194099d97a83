#pragma once
// Shared by the disk and interface tests: fixture paths, temporary
// directories and the log lines written since a mark.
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

namespace disknet_test {

inline std::string Fixture(const std::string& rel) {
  const char* s = std::getenv("AGENT_SOURCE_DIR");
  return std::string(s && *s ? s : AGENT_SOURCE_DIR_DEFAULT) + "/tests/fixtures/disknet/" + rel;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "disknet-XXXXXX").string();
    if (char* p = ::mkdtemp(tmpl.data())) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  void Write(const std::string& rel, const std::string& text) const {
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

 private:
  std::string path_;
};

// The process-wide logger writes into one temporary directory for the whole
// binary; closed before the directory goes.
class LogEnv : public ::testing::Environment {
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
  static LogEnv* Get() { return instance_; }
  bool ok() const { return ok_; }
  std::string All() const {
    basekit::log::FlushAll(std::chrono::seconds(5));
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir_->path())) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

 private:
  static LogEnv* instance_;
  std::unique_ptr<TempDir> dir_;
  bool ok_ = false;
};

inline LogEnv* LogEnv::instance_ = static_cast<LogEnv*>(::testing::AddGlobalTestEnvironment(new LogEnv));

// The log lines written since it was made, or since the last Take.
class LogCapture {
 public:
  LogCapture() { Take(); }
  bool ok() const { return LogEnv::Get()->ok(); }
  std::string Take() {
    std::string all = LogEnv::Get()->All();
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

}  // namespace disknet_test
