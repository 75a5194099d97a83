#pragma once
// A stuck log file for tests: the first file the process-wide logger would
// write in a directory, made a FIFO whose pipe is full and that nobody reads
// until the test says so, so that the logger's writer blocks and its queue
// fills.
//
//   logtest::StuckLogFile stuck(dir);
//   ASSERT_TRUE(stuck.ok());
//   blog::InitLogger(dir, "agent", ".log", 50, "INFO");
//   ...                                  // lines are queued, then dropped
//   std::string text = stuck.ReadUntil("log lines were dropped", 20s);
//   blog::InitLogger(other_dir, ...);     // the stuck logger is let go...
//   stuck.Close();                        // ...and its writer freed
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "basekit/log/log.h"
#include "basekit/log/logger.h"

namespace logtest {

class StuckLogFile {
 public:
  // SIGPIPE is ignored while it lives (the writer may meet a closed reader).
  explicit StuckLogFile(const std::string& dir) : old_pipe_(::signal(SIGPIPE, SIG_IGN)) {
    const std::string fifo = basekit::log::LogName(dir, "agent", ".log", 0);
    if (::mkfifo(fifo.c_str(), 0600) != 0) return;
    reader_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w < 0) return;
    const std::string chunk(4096, 'f');
    while (::write(w, chunk.data(), chunk.size()) > 0) {
    }
    ::close(w);
  }
  ~StuckLogFile() {
    Close();
    ::signal(SIGPIPE, old_pipe_);
  }
  StuckLogFile(const StuckLogFile&) = delete;
  StuckLogFile& operator=(const StuckLogFile&) = delete;

  bool ok() const { return reader_ >= 0; }
  // The reader goes: a writer still stuck on the pipe fails and goes on.
  void Close() {
    if (reader_ >= 0) ::close(reader_);
    reader_ = -1;
  }

  // Reads the pipe, handing over one line of `level` each round (so that
  // what is queued is written, and the count of dropped lines after it),
  // until `text` has come or `limit` has passed; what was read.
  std::string ReadUntil(const std::string& text, std::chrono::milliseconds limit,
                        int level = basekit::log::LevelInfo) {
    std::string got;
    char buf[65536];
    const auto until = std::chrono::steady_clock::now() + limit;
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
      for (ssize_t n; (n = ::read(reader_, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
      basekit::log::EmitNoWait(level, "[test] written again\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return got;
  }

 private:
  void (*old_pipe_)(int);
  int reader_ = -1;
};

}  // namespace logtest
