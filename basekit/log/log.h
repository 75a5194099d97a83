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

template <class... A> void DEBUGF(std::string_view fmt, const A&... a) { if (Enabled(LevelDebug)) Emit(LevelDebug, common::Sprintf(fmt, a...)); }
template <class... A> void INFOF(std::string_view fmt, const A&... a) { if (Enabled(LevelInfo)) Emit(LevelInfo, common::Sprintf(fmt, a...)); }
template <class... A> void WARNF(std::string_view fmt, const A&... a) { if (Enabled(LevelWarn)) Emit(LevelWarn, common::Sprintf(fmt, a...)); }
template <class... A> void ERRORF(std::string_view fmt, const A&... a) { if (Enabled(LevelError)) Emit(LevelError, common::Sprintf(fmt, a...)); }

template <class... A> bool INFOF_WITHIN(std::chrono::milliseconds wait, std::string_view fmt, const A&... a) {
  return !Enabled(LevelInfo) || EmitWithin(LevelInfo, common::Sprintf(fmt, a...), wait);
}

template <class... A> void DEBUG(const A&... a) { if (Enabled(LevelDebug)) Emit(LevelDebug, common::Sprint(a...) + "\n"); }
template <class... A> void INFO(const A&... a) { if (Enabled(LevelInfo)) Emit(LevelInfo, common::Sprint(a...) + "\n"); }
template <class... A> void WARN(const A&... a) { if (Enabled(LevelWarn)) Emit(LevelWarn, common::Sprint(a...) + "\n"); }
template <class... A> void ERROR(const A&... a) { if (Enabled(LevelError)) Emit(LevelError, common::Sprint(a...) + "\n"); }

}  // namespace basekit::log
