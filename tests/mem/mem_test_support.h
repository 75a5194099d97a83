#pragma once
// Fixture roots and the log lines of the process-wide logger, for the memory
// and file-system tests.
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

namespace mem_test {

inline std::string Fixture(const std::string& rel) {
  const char* s = std::getenv("AGENT_SOURCE_DIR");
  std::string src = s && *s ? s : AGENT_SOURCE_DIR_DEFAULT;
  return src + "/tests/fixtures/mem/" + rel;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "memtest-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The logger writes into one temporary directory for the whole binary.
class LogEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    basekit::log::InitLogger(dir_->path(), "agent", ".log", 100, "DEBUG");
  }
  void TearDown() override {
    basekit::log::FlushAll(std::chrono::seconds(5));
    if (auto l = basekit::log::Glogger()) l->Close();
    dir_.reset();
  }
  static LogEnv* Get() { return instance_; }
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
};

inline LogEnv* LogEnv::instance_ = static_cast<LogEnv*>(::testing::AddGlobalTestEnvironment(new LogEnv));

// The log text written since it was made.
class LogCapture {
 public:
  LogCapture() : seen_(LogEnv::Get()->All().size()) {}
  std::string Fresh() const {
    std::string all = LogEnv::Get()->All();
    return all.size() >= seen_ ? all.substr(seen_) : all;
  }

 private:
  size_t seen_;
};

}  // namespace mem_test
