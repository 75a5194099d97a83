#pragma once
// Every line the agent logs during a test binary, from the log files and
// from standard error (where lines go before the file logger exists).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "basekit/log/log.h"
#include "basekit/log/logger.h"

namespace tests::hbs {

class LogCapture {
 public:
  explicit LogCapture(const std::string& name)
      : dir_(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()))) {
    std::filesystem::create_directories(dir_);
    int fd = open((dir_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    basekit::log::InitLogger(dir_.string(), "agent", ".log", 100, "debug");
  }
  ~LogCapture() {
    basekit::log::FlushAll(std::chrono::seconds(5));
    if (std::getenv("HBS_KEEP_LOGS") != nullptr) return;  // for reading them after a run
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string All() const {
    basekit::log::FlushAll(std::chrono::seconds(5));
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }
  bool Has(const std::string& needle) const { return All().find(needle) != std::string::npos; }

 private:
  std::filesystem::path dir_;
};

}  // namespace tests::hbs
