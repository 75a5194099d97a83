#pragma once
// The levelled logger and the rotating file manager behind Glogger.
//
// A plain Logger formats a header, filters by level and puts the line on a
// queue of 1000 lines; one writer thread per plain logger writes the queue to
// its stream. The process-wide logger is a rotating Logger: it hands every
// line to a RotateLogger, which decides which file is current and owns the
// plain logger of that file.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "basekit/common/fmt.h"
#include "basekit/common/status.h"
#include "basekit/log/log.h"

namespace basekit::log {

// Header flags. 16 and 32 are part of LstdFlags and change nothing.
enum Flag : int { Ldate = 1, Ltime = 2, Lmicroseconds = 4, Llevel = 64, LstdFlags = 119 };

inline constexpr size_t kQueueLines = 1000;
inline constexpr size_t kStackDumpLimit = 1 << 20;
// One line's message is at most this long. A longer one keeps its start and
// ends in "... (N bytes)", N the whole message's size, within the same bound:
// a request, a script's output or a stored record that is logged can never
// make a huge line.
inline constexpr size_t kMaxLineText = 64 << 10;

// The message as a line holds it: unchanged up to kMaxLineText, otherwise cut
// (never inside a UTF-8 sequence) and followed by "... (N bytes)". full_size is
// the size of the whole message when `text` is already a shortened form of it
// (0: text.size()).
std::string_view LineText(std::string_view text, std::string& storage, size_t full_size = 0);

// Source of the current time; tests inject one to move the date.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The stream a plain logger writes to. Write and Close run on the writer thread.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual bool Write(std::string_view data) = 0;
  virtual void Close() = 0;
};
// Writes to a descriptor it owns (closed by Close).
std::unique_ptr<Writer> NewFdWriter(int fd);

// Raised by the Panic family after the line has been queued.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Level tag written in front of the message ("[INFO]"); empty for unknown levels.
std::string_view LevelTag(int level);
// "DEBUG"/"debug" 1, "INFO"/"info" 2, "WARN"/"warn" 3, "ERROR"/"error" 4, anything else 2.
int ParseLevel(std::string_view name);

// The calling thread's stack (symbolised frames), then the name of every other
// thread of the process: C++ has no portable way to unwind another thread.
std::string StackDump(size_t limit = kStackDumpLimit);

class RotateLogger;
struct PlainCore;

// What became of a line handed to a logger with a deadline.
enum class Put { kQueued, kStopped, kTimedOut };
using Deadline = std::chrono::steady_clock::time_point;
// The deadline of a caller that may not wait at all (an event loop): the
// line is queued only if there is room at once and no other caller holds
// the queue or the file check, and it never starts the file check itself
// (which may stat or open a file); otherwise it is dropped (kTimedOut).
inline constexpr Deadline kNoWait = Deadline::min();

class Logger {
 public:
  // A plain logger on `out`: level DEBUG, its own queue and writer thread.
  // Empty when the thread cannot be started (`out` is then dropped).
  static std::shared_ptr<Logger> New(std::unique_ptr<Writer> out, std::string prefix, int flag,
                                     Clock clock = nullptr);
  // The rotating logger: `prefix` is what Prefix() answers (the file prefix).
  static std::shared_ptr<Logger> NewRotate(std::shared_ptr<RotateLogger> r, std::string prefix);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The single path of every line. The call depth has no effect.
  common::Status Output(std::string_view reqId, int level, int calldepth, std::string_view text);
  // As Output, but answers false instead of writing when this logger has been
  // stopped, so the caller can hand the line to the logger that replaced it.
  bool TryOutput(std::string_view reqId, int level, std::string_view text);
  // As TryOutput, but a full queue is waited on only until `deadline`; the
  // line is then dropped (kTimedOut).
  Put PutUntil(std::string_view reqId, int level, std::string_view text, Deadline deadline);
  // The hand-over behind both: without a deadline a full queue is waited on
  // for as long as it takes. With `always`, the line is written whatever the
  // level set.
  Put Hand(std::string_view reqId, int level, std::string_view text, const Deadline* deadline,
           bool always = false);

  template <class... A> void Debugf(std::string_view f, const A&... a) { if (On(LevelDebug)) Output("", LevelDebug, 2, internal::Format(f, a...)); }
  template <class... A> void Debug(const A&... a) { if (On(LevelDebug)) Output("", LevelDebug, 2, internal::Join(a...)); }
  template <class... A> void Infof(std::string_view f, const A&... a) { if (On(LevelInfo)) Output("", LevelInfo, 2, internal::Format(f, a...)); }
  template <class... A> void Info(const A&... a) { if (On(LevelInfo)) Output("", LevelInfo, 2, internal::Join(a...)); }
  template <class... A> void Printf(std::string_view f, const A&... a) { if (On(LevelInfo)) Output("", LevelInfo, 2, internal::Format(f, a...)); }
  template <class... A> void Print(const A&... a) { if (On(LevelInfo)) Output("", LevelInfo, 2, common::SprintPrint(a...)); }
  template <class... A> void Println(const A&... a) { if (On(LevelInfo)) Output("", LevelInfo, 2, internal::Join(a...)); }
  template <class... A> void Warnf(std::string_view f, const A&... a) { if (On(LevelWarn)) Output("", LevelWarn, 2, internal::Format(f, a...)); }
  template <class... A> void Warn(const A&... a) { if (On(LevelWarn)) Output("", LevelWarn, 2, internal::Join(a...)); }
  template <class... A> void Errorf(std::string_view f, const A&... a) { if (On(LevelError)) Output("", LevelError, 2, internal::Format(f, a...)); }
  template <class... A> void Error(const A&... a) { if (On(LevelError)) Output("", LevelError, 2, internal::Join(a...)); }

  template <class... A> [[noreturn]] void Panicf(std::string_view f, const A&... a) { RaisePanic(common::Sprintf(f, a...)); }
  template <class... A> [[noreturn]] void Panic(const A&... a) { RaisePanic(common::SprintPrint(a...)); }
  template <class... A> [[noreturn]] void Panicln(const A&... a) { RaisePanic(common::Sprint(a...) + "\n"); }

  // The line is queued, then the process ends with status 1 through the exit
  // path, which drains the queue for at most about two seconds.
  template <class... A> [[noreturn]] void Fatalf(std::string_view f, const A&... a) { RaiseFatal(common::Sprintf(f, a...)); }
  template <class... A> [[noreturn]] void Fatal(const A&... a) { RaiseFatal(common::SprintPrint(a...)); }
  template <class... A> [[noreturn]] void Fatalln(const A&... a) { RaiseFatal(common::Sprint(a...) + "\n"); }

  // At ERROR: the values, a newline, the stack dump, a newline.
  template <class... A> void Stack(const A&... a) {
    if (On(LevelError)) Output("", LevelError, 2, common::SprintPrint(a...) + "\n" + StackDump() + "\n");
  }

  void SetOutputLevelString(std::string_view name);
  void SetOutputLevel(int level);
  int OutputLevel() const { return level_.load(std::memory_order_relaxed); }
  std::string Prefix() const;
  void SetPrefix(std::string prefix);
  int Flags() const;
  void SetFlags(int flag);
  // Lines formatted and queued per level number 0-5; on the rotating logger,
  // those of the current file's logger (they start at zero with each file).
  std::array<int64_t, 6> Stat() const;
  // Rotating logger: stops its RotateLogger. Plain logger: nothing.
  void Close();
  bool RotateMode() const { return rotate_; }
  void SetDailyRotate(bool daily);

  // Plain logger: ends the writer after it has written what is queued.
  void Stop();
  // Waits until every line queued so far is written (current file only on the
  // rotating logger); false when the timeout came first.
  bool Flush(std::chrono::milliseconds timeout);

 private:
  Logger() = default;
  bool On(int level) const { return level >= OutputLevel(); }
  // Plain logger: formats and queues the line (no deadline: waits for room).
  Put PutWithin(std::string_view reqId, int level, std::string_view text, const Deadline* deadline,
                bool always);
  [[noreturn]] void RaisePanic(std::string msg);
  [[noreturn]] void RaiseFatal(std::string msg);

  // Guards prefix_, flag_, level changes and reading the counters.
  mutable std::mutex mu_;
  std::string prefix_;
  int flag_ = LstdFlags;
  std::atomic<int> level_{LevelDebug};
  std::array<std::atomic<int64_t>, 6> levelStats_{};
  bool rotate_ = false;
  std::shared_ptr<RotateLogger> rotateLogger_;
  std::shared_ptr<PlainCore> core_;  // plain logger: queue and writer state
  Clock clock_;
};

// Rotating file manager: file names carry the local date and an index.
class RotateLogger {
 public:
  ~RotateLogger();
  RotateLogger(const RotateLogger&) = delete;
  RotateLogger& operator=(const RotateLogger&) = delete;

  // Counts the line, lets the rotation check choose the file, and passes the
  // line to the current file's logger. False once the manager is closed.
  bool Output(std::string_view reqId, int level, int calldepth, std::string_view text);
  // The same with a bound on the wait for room (see Logger::PutUntil), and
  // with `always` whatever the level.
  Put PutUntil(std::string_view reqId, int level, std::string_view text, const Deadline* deadline,
               bool always = false);
  void SetOutputLevel(int level);
  void SetDailyRotate(bool daily);
  // Stops the manager; the current file's writer writes what is queued and closes it.
  void Close();
  bool Closed() const;

  // Creates the directory and opens the file of the current date and index.
  common::Result<int> OpenLogf();
  // Makes `fd` the current file (taking ownership) with a new plain logger;
  // false (fd closed, current file kept) when no writer thread can start.
  bool SetLogf(int fd);

  std::shared_ptr<Logger> CurrentLogger() const;
  int64_t Index() const;
  std::string CurrentName() const;  // LogName for now and the current index
  const std::string& Dir() const { return dir_; }

 private:
  friend common::Result<std::shared_ptr<RotateLogger>> NewRotateLogger(std::string dir, std::string prefix,
                                                                      std::string suffix, int64_t size,
                                                                      Clock clock);
  RotateLogger() = default;
  void CheckLocked(uint64_t n);
  bool ReopenLocked();
  const std::string& NameLocked(std::chrono::system_clock::time_point now);

  std::string dir_, prefix_, suffix_;
  int64_t size_ = 0;
  std::atomic<uint64_t> cnt_{0};
  mutable std::mutex rmu_;  // serialises the rotation check; guards what follows
  int64_t idx_ = 0;
  int logf_ = -1;  // our own descriptor of the current file, for its size
  std::atomic<int> level_{LevelDebug};
  bool daily_ = false;
  int daily_openday_ = 0;
  bool closed_ = false;
  std::shared_ptr<Logger> logger_;
  Clock clock_;
  std::string name_;  // cache of NameLocked
  int64_t name_sec_ = INT64_MIN, name_idx_ = -1;
};

// `size` is in bytes. Reads today's newest file to recover the index.
common::Result<std::shared_ptr<RotateLogger>> NewRotateLogger(std::string dir, std::string prefix,
                                                             std::string suffix, int64_t size,
                                                             Clock clock = nullptr);

// dir "/" prefix YYYYMMDD index suffix, for the local date of `now`.
std::string LogName(std::string_view dir, std::string_view prefix, std::string_view suffix, int64_t index,
                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// dir "/" prefix YYYYMMDD.
std::string TodayLogPrefix(std::string_view dir, std::string_view prefix,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Index of a log file name, read from its base name (the directory part is
// not compared, so "./log" and "log" name the same files).
common::Result<int64_t> ParseIdx(std::string_view name, std::string_view dir, std::string_view prefix,
                                 std::string_view suffix);

// The process-wide rotating logger; empty until the first InitLogger or log call.
std::shared_ptr<Logger> Glogger();

// Waits, at most `timeout` in all, until every plain logger (also ones being
// retired after a file change or re-creation) has written its queue.
bool FlushAll(std::chrono::milliseconds timeout);

}  // namespace basekit::log
