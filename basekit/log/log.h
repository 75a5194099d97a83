#pragma once
// Package functions of the levelled logger. Every module logs through these:
//
//   namespace blog = basekit::log;
//   blog::INFOF("[main] ticker: %d\n", now);
//   blog::ERROR("[main] get memory info failed:", err);   // operands joined by blanks, newline added
//
// They write to the process-wide rotating logger Glogger (logger.h), creating
// the default one first when there is none.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "basekit/common/fmt.h"

namespace basekit::log {

enum Level : int { LevelDebug = 1, LevelInfo = 2, LevelWarn = 3, LevelError = 4, LevelPanic = 5, LevelFatal = 6 };

// InitLogger creates a new rotating logger and makes it the process-wide one.
// Returns false (after printing the reason) when it cannot be created.
bool InitLogger(const std::string& dir, const std::string& prefix, const std::string& suffix,
                int64_t size_mib, const std::string& level);
bool InitDefaultLogger();
void SetLogLevel(const std::string& level);

// True when a line of this level would be written by the process-wide logger;
// lets the templates below skip formatting.
bool Enabled(int level);
// Hands one formatted message to the process-wide logger.
void Emit(int level, std::string message);
// As Emit, but waits at most `wait` for room when the queue is full (the log
// file stuck: a FIFO nobody reads, a hung disk) and then drops the line;
// false when it was dropped. For paths that must never hang on their own
// log lines, such as the stop.
bool EmitWithin(int level, std::string message, std::chrono::milliseconds wait);
// As Emit, but never waits (for an event loop that serves many callers):
// the line is dropped when the queue is full or busy, or when no logger
// exists yet. Lines dropped so far, by this or EmitWithin, are told in one
// line before the next line that is queued. False when it was dropped.
bool EmitNoWait(int level, std::string message);
// Lines dropped and not yet told.
uint64_t DroppedLines();

// While one lives, every line the calling thread logs through the functions
// above is handed over as EmitNoWait does: a thread that serves requests
// (an event loop, a request's handler, and whatever it calls) never waits
// on a stalled log file.
class NoWaitScope {
 public:
  NoWaitScope();
  ~NoWaitScope();
  NoWaitScope(const NoWaitScope&) = delete;
  NoWaitScope& operator=(const NoWaitScope&) = delete;

 private:
  bool outer_;
};

namespace internal {

// A line keeps at most 64 KiB of its message (see LineText in logger.h), so a
// long text operand is cut before it is formatted: a caller that logs a
// whole request or a script's output pays for one line, not for copies of
// the whole text. Only where the operand appears verbatim (the verbs %s, %v
// and %d without flags, width or precision, and the joining forms) is the
// cut exact; any other format is formatted whole and cut afterwards.
struct Cut {
  size_t dropped = 0;  // bytes of operands left out
};
common::FmtArg TextArg(std::string_view s, Cut& cut);
bool SimpleVerbs(std::string_view fmt);
// The message with the size of the whole one it stands for.
std::string Finish(std::string msg, const Cut& cut);

template <class T>
common::FmtArg LineArg(const T& v, Cut& cut) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return TextArg(v, cut);
  } else if constexpr (!std::is_same_v<T, std::nullptr_t> && std::is_convertible_v<const T&, const char*>) {
    const char* p = v;
    return p ? TextArg(p, cut) : common::ToFmtArg(p);
  } else {
    return common::ToFmtArg(v);
  }
}

template <class... A>
std::string Format(std::string_view fmt, const A&... a) {
  if (!SimpleVerbs(fmt)) return common::Sprintf(fmt, a...);
  Cut cut;
  std::string msg = common::FormatArgs(fmt, std::vector<common::FmtArg>{LineArg(a, cut)...});
  return Finish(std::move(msg), cut);
}

// Operands joined by blanks, and a newline.
template <class... A>
std::string Join(const A&... a) {
  Cut cut;
  std::string msg = common::JoinArgs(std::vector<common::FmtArg>{LineArg(a, cut)...});
  msg += '\n';
  return Finish(std::move(msg), cut);
}

}  // namespace internal

template <class... A> void DEBUGF(std::string_view fmt, const A&... a) { if (Enabled(LevelDebug)) Emit(LevelDebug, internal::Format(fmt, a...)); }
template <class... A> void INFOF(std::string_view fmt, const A&... a) { if (Enabled(LevelInfo)) Emit(LevelInfo, internal::Format(fmt, a...)); }
template <class... A> void WARNF(std::string_view fmt, const A&... a) { if (Enabled(LevelWarn)) Emit(LevelWarn, internal::Format(fmt, a...)); }
template <class... A> void ERRORF(std::string_view fmt, const A&... a) { if (Enabled(LevelError)) Emit(LevelError, internal::Format(fmt, a...)); }

template <class... A> bool INFOF_WITHIN(std::chrono::milliseconds wait, std::string_view fmt, const A&... a) {
  return !Enabled(LevelInfo) || EmitWithin(LevelInfo, internal::Format(fmt, a...), wait);
}

template <class... A> void ERRORF_NOWAIT(std::string_view fmt, const A&... a) { if (Enabled(LevelError)) EmitNoWait(LevelError, internal::Format(fmt, a...)); }

template <class... A> void DEBUG(const A&... a) { if (Enabled(LevelDebug)) Emit(LevelDebug, internal::Join(a...)); }
template <class... A> void INFO(const A&... a) { if (Enabled(LevelInfo)) Emit(LevelInfo, internal::Join(a...)); }
template <class... A> void WARN(const A&... a) { if (Enabled(LevelWarn)) Emit(LevelWarn, internal::Join(a...)); }
template <class... A> void ERROR(const A&... a) { if (Enabled(LevelError)) Emit(LevelError, internal::Join(a...)); }

}  // namespace basekit::log
