#pragma once
// The lines the agent logs during a test binary: a file logger at DEBUG in a
// temporary directory, with standard error captured there too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "basekit/log/log.h"
#include "basekit/log/logger.h"

namespace tests::plugins {

class LogCapture {
 public:
  explicit LogCapture(const std::string& name)
      : dir_(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()))) {
    std::filesystem::create_directories(dir_);
    int fd = open((dir_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 2);
      close(fd);
    }
    basekit::log::InitLogger(dir_.string(), "agent", ".log", 100, "debug");
  }
  ~LogCapture() {
    basekit::log::FlushAll(std::chrono::seconds(5));
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    basekit::log::FlushAll(std::chrono::seconds(5));
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      for (std::string line; std::getline(in, line);) out.push_back(line);
    }
    return out;
  }
  // Lines that hold both texts (a level tag such as "[ERROR]" and a message).
  size_t Count(const std::string& tag, const std::string& text) const {
    size_t n = 0;
    for (const auto& l : Lines())
      if (l.find(tag) != std::string::npos && l.find(text) != std::string::npos) ++n;
    return n;
  }
  bool Has(const std::string& tag, const std::string& text) const { return Count(tag, text) > 0; }

 private:
  std::filesystem::path dir_;
};

// One capture per test binary, set up before the first test and removed
// after the last; every test looks for texts of its own.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { capture = new LogCapture("plugins"); }
  void TearDown() override {
    delete capture;
    capture = nullptr;
  }
  LogCapture* capture = nullptr;
};
inline LogEnvironment* const kLogEnvironment =
    static_cast<LogEnvironment*>(::testing::AddGlobalTestEnvironment(new LogEnvironment));
inline LogCapture& Logs() { return *kLogEnvironment->capture; }

}  // namespace tests::plugins
