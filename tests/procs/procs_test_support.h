#pragma once
// Fixture roots, the log lines of the process-wide logger and a scripted
// shell runner, for the process, socket and limit tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agent/toolkits/sys/timed_shell.h"

#include "tests/support/fixture_path.h"
#include "tests/support/log_dir.h"

namespace procs_test {

inline std::string Fixture(const std::string& rel) { return tests::support::Fixture("procs/" + rel); }

using tests::support::LogCapture;
using tests::support::ReadFile;
using tests::support::TempDir;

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

inline void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace procs_test
