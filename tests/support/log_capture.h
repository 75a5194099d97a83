#pragma once
// The lines the agent logs during a test: a file logger at DEBUG in a
// temporary directory, with standard error captured there too (where lines
// go before the file logger exists).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "basekit/log/log.h"
#include "basekit/log/logger.h"

namespace tests::support {

class LogCapture {
 public:
  // keep_env: when that environment variable is set, the files stay after
  // the capture ends, for reading them after a run.
  explicit LogCapture(const std::string& name, const char* keep_env = nullptr)
      : dir_(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()))),
        keep_env_(keep_env) {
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
    if (keep_env_ != nullptr && std::getenv(keep_env_) != nullptr) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far, all files one after another.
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
  // Lines of that tag whose message is exactly text (after the logger's header).
  size_t CountExact(const std::string& tag, const std::string& text) const {
    size_t n = 0;
    for (const auto& l : Lines()) {
      if (l.find(tag) == std::string::npos) continue;
      if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0) ++n;
    }
    return n;
  }

 private:
  std::filesystem::path dir_;
  const char* keep_env_;
};

// One capture per test binary, set up before the first test and removed
// after the last; every test looks for texts of its own.
class LogEnvironment : public ::testing::Environment {
 public:
  explicit LogEnvironment(std::string name) : name_(std::move(name)) {}
  void SetUp() override { capture = new LogCapture(name_); }
  void TearDown() override {
    delete capture;
    capture = nullptr;
  }
  LogCapture* capture = nullptr;

 private:
  std::string name_;
};

// A name usable as a template argument: BinaryLogs<"plugins">.
template <size_t N>
struct CaptureName {
  constexpr CaptureName(const char (&s)[N]) { std::copy_n(s, N, text); }
  char text[N];
};

template <CaptureName Name>
inline LogEnvironment* const kLogEnvironment =
    static_cast<LogEnvironment*>(::testing::AddGlobalTestEnvironment(new LogEnvironment(Name.text)));

// The binary's capture; naming it registers the environment. A test file
// binds it once: constexpr auto& Logs = tests::support::BinaryLogs<"area">;
template <CaptureName Name>
LogCapture& BinaryLogs() {
  return *kLogEnvironment<Name>->capture;
}

}  // namespace tests::support
