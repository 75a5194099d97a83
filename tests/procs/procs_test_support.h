#pragma once
// Fixture roots, the log lines of the process-wide logger and a scripted
// shell runner, for the process, socket and limit tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include "agent/toolkits/sys/timed_shell.h"

#include "basekit/log/log.h"
#include "basekit/log/logger.h"

namespace procs_test {

inline std::string Fixture(const std::string& rel) {
  const char* s = std::getenv("AGENT_SOURCE_DIR");
  std::string src = s && *s ? s : AGENT_SOURCE_DIR_DEFAULT;
  return src + "/tests/fixtures/procs/" + rel;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "procstest-XXXXXX").string();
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

// A shell runner that answers from a table: each command text maps to an
// outcome; a command not in the table fails as "exit status 127". It keeps
// the commands it was asked for, in order.
struct ScriptedShell {
  std::map<std::string, agent::sys::ShellOutcome> answers;
  std::vector<std::string> asked;

  agent::sys::ShellRunner Runner() {
    return [this](const std::string& text, std::chrono::milliseconds) {
      asked.push_back(text);
      auto it = answers.find(text);
      if (it != answers.end()) return it->second;
      return agent::sys::ShellOutcome{"", basekit::common::Status::Error("exit status 127"), false};
    };
  }
  void Ok(const std::string& text, std::string out) { answers[text] = {std::move(out), {}, false}; }
  void Fail(const std::string& text, std::string err) {
    answers[text] = {"", basekit::common::Status::Error(std::move(err)), false};
  }
  void TimedOut(const std::string& text, std::string partial) { answers[text] = {std::move(partial), {}, true}; }
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace procs_test
