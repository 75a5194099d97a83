// Package functions: the process-wide logger and its (re-)creation.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <limits>

#include "basekit/common/report_limit.h"
#include "basekit/log/glogger_internal.h"
#include "basekit/log/logger.h"

namespace basekit::log {
namespace {

struct Global {
  std::mutex init_mu;  // serialises creation and replacement
  // The current logger; ptr_mu is held only to copy or swap the pointer.
  std::mutex ptr_mu;
  std::shared_ptr<Logger> ptr;
  bool default_failed = false;  // the default logger could not be made: use standard error

  std::shared_ptr<Logger> load() {
    std::lock_guard<std::mutex> lk(ptr_mu);
    return ptr;
  }
  std::shared_ptr<Logger> exchange(std::shared_ptr<Logger> next) {
    std::lock_guard<std::mutex> lk(ptr_mu);
    ptr.swap(next);
    return next;
  }
};
Global& G() {
  static auto* g = new Global();  // never destroyed: detached tasks log until _exit
  return *g;
}

// Lines dropped because the queue had no room in time, not yet told; told
// at most once a second, so that a stalled file does not fill the queue
// with notices.
common::ReportLimit& Dropped() {
  static auto* n = new common::ReportLimit(std::chrono::seconds(1));
  return *n;
}

bool InitLoggerLocked(std::string dir, std::string prefix, std::string suffix, int64_t size_mib,
                      std::string level) {
  if (dir.empty()) dir = "log";
  if (prefix.empty()) prefix = "basekit_";
  if (suffix.empty()) suffix = ".log";
  if (size_mib < 1) size_mib = 50;
  if (level.empty()) level = "DEBUG";
  constexpr int64_t kMiB = 1048576;
  int64_t bytes = size_mib > std::numeric_limits<int64_t>::max() / kMiB ? std::numeric_limits<int64_t>::max()
                                                                        : size_mib * kMiB;
  auto r = NewRotateLogger(dir, prefix, suffix, bytes);
  if (!r.ok()) {
    std::printf("Init Logger fail: %s\n", r.status().message().c_str());
    std::fflush(stdout);
    return false;
  }
  auto next = Logger::NewRotate(*r, prefix);
  // the level is set before the logger is published, so no line slips through at DEBUG
  next->SetOutputLevelString(level);
  // publish the level mirror first: a reader seeing the new logger sees its level
  {
    std::lock_guard<std::mutex> ml(internal::MirrorMu());
    internal::CurrentLevel().store(next->OutputLevel(), std::memory_order_relaxed);
    internal::CurrentRaw().store(next.get(), std::memory_order_release);
  }
  auto prev = G().exchange(next);
  // Lines the retired logger dropped are not this one's to tell.
  Dropped().Reset();
  // A caller still holding the previous logger either got its line queued
  // there (written before its file closes) or is told to use the new one.
  if (prev) prev->Close();
  G().default_failed = false;
  return true;
}

std::shared_ptr<Logger> Current() {
  auto l = G().load();
  if (l) return l;
  std::lock_guard<std::mutex> lk(G().init_mu);
  l = G().load();
  if (l || G().default_failed) return l;
  if (!InitLoggerLocked("log", "basekit_", ".log", 50, "DEBUG")) G().default_failed = true;
  return G().load();
}

void WriteFallback(int level, const std::string& full) {
  std::string cut;
  std::string_view message = LineText(full, cut);
  std::string line = std::string(LevelTag(level));
  line += message;
  if (!message.empty() && message.back() != '\n') line += '\n';
  ssize_t n = ::write(2, line.data(), line.size());
  (void)n;
}

}  // namespace

namespace internal {

common::FmtArg TextArg(std::string_view s, Cut& cut) {
  // One byte past the bound is kept, so that a cut message is always longer
  // than a line and gets its size marker.
  if (s.size() <= kMaxLineText + 1) return common::ToFmtArg(s);
  cut.dropped += s.size() - (kMaxLineText + 1);
  return common::ToFmtArg(s.substr(0, kMaxLineText + 1));
}

bool SimpleVerbs(std::string_view fmt) {
  for (size_t i = 0; i + 1 < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    const char v = fmt[i + 1];
    if (v != 's' && v != 'v' && v != 'd' && v != '%') return false;
    ++i;  // "%%" is one literal percent sign
  }
  return true;
}

std::string Finish(std::string msg, const Cut& cut) {
  if (cut.dropped == 0) return msg;
  std::string storage;
  std::string_view line = LineText(msg, storage, msg.size() + cut.dropped);
  return std::string(line);
}

std::atomic<const Logger*>& CurrentRaw() {
  static auto* p = new std::atomic<const Logger*>(nullptr);
  return *p;
}
std::atomic<int>& CurrentLevel() {
  static auto* l = new std::atomic<int>(LevelDebug);
  return *l;
}
std::mutex& MirrorMu() {
  static auto* m = new std::mutex();
  return *m;
}
}  // namespace internal

std::shared_ptr<Logger> Glogger() { return G().load(); }

bool InitLogger(const std::string& dir, const std::string& prefix, const std::string& suffix,
                int64_t size_mib, const std::string& level) {
  std::lock_guard<std::mutex> lk(G().init_mu);
  return InitLoggerLocked(dir, prefix, suffix, size_mib, level);
}

bool InitDefaultLogger() { return InitLogger("log", "basekit_", ".log", 50, "DEBUG"); }

void SetLogLevel(const std::string& level) {
  // Held throughout, so that a concurrent re-creation cannot slip in between
  // and leave the level on the logger it retires.
  std::lock_guard<std::mutex> lk(G().init_mu);
  if (!G().load() && !InitLoggerLocked("log", "basekit_", ".log", 50, level)) return;
  G().load()->SetOutputLevelString(level);
}

bool Enabled(int level) {
  if (!internal::CurrentRaw().load(std::memory_order_acquire) && !Current()) return true;
  return level >= internal::CurrentLevel().load(std::memory_order_relaxed);
}

namespace {

thread_local bool no_wait_here = false;

Put Hand(int level, const std::string& message, const Deadline* deadline, bool always = false) {
  const bool nowait = deadline && *deadline == kNoWait;
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Making the default logger opens a file: not for a caller that may
    // not wait.
    auto l = nowait ? G().load() : Current();
    if (!l) break;
    const Put put = l->Hand("", level, message, deadline, always);
    if (put != Put::kStopped) return put;
  }
  if (nowait) return Put::kTimedOut;
  WriteFallback(level, message);
  return Put::kQueued;
}

// Hands a message to the process-wide logger. A re-creation may retire the
// logger between the load and the hand-over: the line then goes to its
// successor. With no logger to take it, to standard error. A line dropped
// is counted; once one is queued again, the count is told (when that line
// finds room too).
Put Deliver(int level, const std::string& message, const Deadline* deadline) {
  static const Deadline none = kNoWait;
  if (no_wait_here) deadline = &none;
  const Put put = Hand(level, message, deadline);
  if (put == Put::kTimedOut) {
    Dropped().LeaveOut();
    return put;
  }
  const auto n = Dropped().TakeDue(common::ReportLimit::Clock::now());
  if (!n) return put;
  const Deadline now = kNoWait;
  const std::string told =
      "[log] " + std::to_string(*n) + " log lines were dropped: the log queue was full\n";
  // Written whatever the level: a count that no level shows is lost.
  if (Hand(LevelWarn, told, &now, /*always=*/true) == Put::kTimedOut) Dropped().LeaveOut(*n);
  return put;
}

}  // namespace

void Emit(int level, std::string message) { Deliver(level, message, nullptr); }

bool EmitWithin(int level, std::string message, std::chrono::milliseconds wait) {
  const Deadline deadline = std::chrono::steady_clock::now() + wait;
  return Deliver(level, message, &deadline) != Put::kTimedOut;
}

bool EmitNoWait(int level, std::string message) {
  const Deadline deadline = kNoWait;
  return Deliver(level, message, &deadline) != Put::kTimedOut;
}

uint64_t DroppedLines() { return Dropped().LeftOut(); }

NoWaitScope::NoWaitScope() : outer_(no_wait_here) { no_wait_here = true; }
NoWaitScope::~NoWaitScope() { no_wait_here = outer_; }

}  // namespace basekit::log
