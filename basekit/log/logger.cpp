#include "basekit/log/logger.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <system_error>
#include <deque>
#include <thread>
#include <vector>

#include "basekit/common/exit.h"
#include "basekit/log/glogger_internal.h"

namespace basekit::log {

// Queue and writer state of one plain logger, shared with its writer thread
// so that the thread can finish draining after the Logger object is gone.
struct PlainCore {
  std::mutex qmu;
  std::condition_variable not_empty, not_full, idle;
  std::deque<std::string> q;
  size_t inflight = 0;  // lines taken by the writer and not yet written
  // Lines accepted and lines written (or dropped on a write error) so far: a
  // flush waits for the lines queued before it, not for a moment with an
  // empty queue, which a task that logs all the time may never leave.
  uint64_t pushed = 0, written = 0;
  bool closed = false;  // no more lines are accepted
  bool done = false;    // the writer has ended and closed the stream
  std::unique_ptr<Writer> out;

  // Without a deadline a full queue is waited on for as long as it takes.
  Put Push(std::string line, const Deadline* deadline) {
    std::unique_lock<std::mutex> lk(qmu, std::defer_lock);
    auto room = [&] { return q.size() < kQueueLines || closed; };
    if (deadline && *deadline == kNoWait) {
      if (!lk.try_lock() || !room()) return Put::kTimedOut;
    } else if (lk.lock(); deadline == nullptr) {
      not_full.wait(lk, room);
    } else if (!not_full.wait_until(lk, *deadline, room)) {
      return Put::kTimedOut;
    }
    if (closed) return Put::kStopped;
    q.push_back(std::move(line));
    ++pushed;
    not_empty.notify_one();
    return Put::kQueued;
  }

  void Stop() {
    std::lock_guard<std::mutex> lk(qmu);
    closed = true;
    not_empty.notify_all();
    not_full.notify_all();
  }

  bool WaitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lk(qmu);
    const uint64_t target = pushed;
    return idle.wait_until(lk, deadline, [&] { return done || written >= target; });
  }
};

namespace {

// Writer thread: writes what is queued until stopped, then what is still
// waiting, then closes the stream. It is the only one to touch the stream, so
// no lock is held while writing: a slow disk never stalls a caller that finds
// room in the queue, nor one that reads the settings.
void RealWrite(std::shared_ptr<PlainCore> core) {
  pthread_setname_np(pthread_self(), "log-writer");
  std::string batch;
  for (;;) {
    std::deque<std::string> lines;
    {
      std::unique_lock<std::mutex> lk(core->qmu);
      core->not_empty.wait(lk, [&] { return !core->q.empty() || core->closed; });
      if (core->q.empty()) break;  // stopped and nothing left
      lines.swap(core->q);
      core->inflight = lines.size();
      core->not_full.notify_all();
    }
    // Write errors are ignored and the lines are lost; nothing may escape
    // this thread.
    try {
      batch.clear();
      for (auto& l : lines) batch += l;
      core->out->Write(batch);
      if (batch.capacity() > (1u << 20)) std::string().swap(batch);
    } catch (...) {
      std::string().swap(batch);
    }
    std::lock_guard<std::mutex> lk(core->qmu);
    core->written += core->inflight;
    core->inflight = 0;
    core->idle.notify_all();
  }
  try {
    core->out->Close();
  } catch (...) {
  }
  std::lock_guard<std::mutex> lk(core->qmu);
  core->done = true;
  core->idle.notify_all();
}

// Every plain logger whose writer may still run; never destroyed, so that
// detached writers and the exit hook never meet a destroyed static.
struct Registry {
  std::mutex mu;
  std::vector<std::weak_ptr<PlainCore>> cores;
};
Registry& Reg() {
  static auto* r = new Registry();
  return *r;
}

void RegisterCore(const std::shared_ptr<PlainCore>& core) {
  static std::once_flag hook_once;
  std::call_once(hook_once, [] {
    common::AddExitFlushHook([] { FlushAll(std::chrono::milliseconds(2000)); });
  });
  auto& r = Reg();
  std::lock_guard<std::mutex> lk(r.mu);
  std::erase_if(r.cores, [](const std::weak_ptr<PlainCore>& w) {
    auto c = w.lock();
    if (!c) return true;
    std::lock_guard<std::mutex> ql(c->qmu);
    return c->done;
  });
  r.cores.push_back(core);
}

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  ~FdWriter() override { Close(); }
  bool Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Date and time texts of one second, cached per thread: localtime_r is the
// costly part of a header and most lines share their second with the last.
struct TimeTexts {
  int64_t sec = INT64_MIN;
  char date[48] = {};  // YYYY-MM-DD
  char time[48] = {};  // HH:MM:SS
};

const TimeTexts& TextsFor(int64_t sec) {
  thread_local TimeTexts t;
  if (t.sec != sec) {
    time_t s = static_cast<time_t>(sec);
    struct tm tmv {};
    localtime_r(&s, &tmv);
    std::snprintf(t.date, sizeof t.date, "%04d-%02d-%02d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday);
    std::snprintf(t.time, sizeof t.time, "%02d:%02d:%02d", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    t.sec = sec;
  }
  return t;
}

std::string BuildLine(std::string_view prefix, int flag, std::chrono::system_clock::time_point now,
                      std::string_view reqId, int level, std::string_view full) {
  std::string cut;
  std::string_view text = LineText(full, cut);
  std::string line;
  line.reserve(prefix.size() + 48 + reqId.size() + text.size());
  line += prefix;
  if (flag & (Ldate | Ltime)) {
    int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    int64_t sec = us / 1000000, micro = us % 1000000;
    if (micro < 0) { micro += 1000000; sec -= 1; }
    const TimeTexts& t = TextsFor(sec);
    if (flag & Ldate) {
      line += '[';
      line += t.date;
      line += ' ';
    }
    if (flag & Ltime) {
      line += t.time;
      if (flag & Lmicroseconds) {
        char b[16];
        auto r = std::to_chars(b, b + sizeof b, micro);
        line += '.';
        line.append(b, r.ptr);
      }
      line += "] ";
    }
  }
  if (!reqId.empty()) {
    line += '[';
    line += reqId;
    line += ']';
  }
  if (flag & Llevel) line += LevelTag(level);
  line += text;
  if (!text.empty() && text.back() != '\n') line += '\n';
  return line;
}

void WriteStderr(std::string_view reqId, int level, std::string_view text) {
  std::string line = BuildLine("", LstdFlags, std::chrono::system_clock::now(), reqId, level, text);
  std::string_view data = line;
  while (!data.empty()) {
    ssize_t n = ::write(2, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::unique_ptr<Writer> NewFdWriter(int fd) { return std::make_unique<FdWriter>(fd); }

std::string_view LineText(std::string_view text, std::string& storage, size_t full_size) {
  if (full_size < text.size()) full_size = text.size();
  if (full_size <= kMaxLineText) return text;
  const std::string marker = "... (" + std::to_string(full_size) + " bytes)";
  size_t keep = std::min(text.size(), kMaxLineText - marker.size());
  // Back to the start of a UTF-8 sequence: continuation bytes are 10xxxxxx.
  for (int i = 0;
       i < 3 && keep > 0 && keep < text.size() && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80;
       ++i)
    --keep;
  storage.clear();
  storage.reserve(keep + marker.size());
  storage.append(text.substr(0, keep));
  storage += marker;
  return storage;
}

std::string_view LevelTag(int level) {
  switch (level) {
    case LevelDebug: return "[DEBUG]";
    case LevelInfo: return "[INFO]";
    case LevelWarn: return "[WARN]";
    case LevelError: return "[ERROR]";
    case LevelPanic: return "[PANIC]";
    case LevelFatal: return "[FATAL]";
  }
  return "";
}

int ParseLevel(std::string_view name) {
  if (name == "DEBUG" || name == "debug") return LevelDebug;
  if (name == "INFO" || name == "info") return LevelInfo;
  if (name == "WARN" || name == "warn") return LevelWarn;
  if (name == "ERROR" || name == "error") return LevelError;
  return LevelInfo;
}

// ---- Logger ----

std::shared_ptr<Logger> Logger::New(std::unique_ptr<Writer> out, std::string prefix, int flag, Clock clock) {
  std::shared_ptr<Logger> l(new Logger());
  l->prefix_ = std::move(prefix);
  l->flag_ = flag;
  l->clock_ = clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); });
  auto core = std::make_shared<PlainCore>();
  core->out = std::move(out);
  // The writer shares the core, so a Logger destroyed while its writer
  // drains leaves nothing dangling.
  l->core_ = core;
  try {
    std::thread(RealWrite, core).detach();
  } catch (const std::system_error&) {
    return nullptr;  // no thread to write: the caller keeps what it had
  }
  RegisterCore(core);
  return l;
}

std::shared_ptr<Logger> Logger::NewRotate(std::shared_ptr<RotateLogger> r, std::string prefix) {
  std::shared_ptr<Logger> l(new Logger());
  l->prefix_ = std::move(prefix);
  l->flag_ = LstdFlags;
  l->rotate_ = true;
  l->rotateLogger_ = std::move(r);
  return l;
}

Logger::~Logger() {
  if (core_) core_->Stop();
  if (rotateLogger_) rotateLogger_->Close();
}

bool Logger::TryOutput(std::string_view reqId, int level, std::string_view text) {
  return Hand(reqId, level, text, nullptr) != Put::kStopped;
}

Put Logger::PutUntil(std::string_view reqId, int level, std::string_view text, Deadline deadline) {
  return Hand(reqId, level, text, &deadline);
}

Put Logger::Hand(std::string_view reqId, int level, std::string_view text, const Deadline* deadline,
                 bool always) {
  if (rotate_) return rotateLogger_->PutUntil(reqId, level, text, deadline, always);
  return PutWithin(reqId, level, text, deadline, always);
}

Put Logger::PutWithin(std::string_view reqId, int level, std::string_view text, const Deadline* deadline,
                      bool always) {
  if (!always && level < OutputLevel()) return Put::kQueued;
  std::string prefix;
  int flag;
  {
    std::lock_guard<std::mutex> lk(mu_);
    prefix = prefix_;
    flag = flag_;
  }
  std::string line = BuildLine(prefix, flag, clock_(), reqId, level, text);
  Put put = core_->Push(std::move(line), deadline);
  if (put != Put::kQueued) return put;
  if (level >= 0 && level < static_cast<int>(levelStats_.size()))
    levelStats_[static_cast<size_t>(level)].fetch_add(1, std::memory_order_relaxed);
  return Put::kQueued;
}

common::Status Logger::Output(std::string_view reqId, int level, int /*calldepth*/, std::string_view text) {
  // A stopped logger cannot take the line any more: it goes to standard error
  // (the crash log after start-up) rather than being lost.
  if (!TryOutput(reqId, level, text)) WriteStderr(reqId, level, text);
  return common::Status();
}

void Logger::RaisePanic(std::string msg) {
  Output("", LevelPanic, 2, msg);
  throw PanicError(msg);
}

void Logger::RaiseFatal(std::string msg) {
  Output("", LevelFatal, 2, msg);
  common::Exit(1);
}

void Logger::SetOutputLevelString(std::string_view name) { SetOutputLevel(ParseLevel(name)); }

void Logger::SetOutputLevel(int level) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    level_.store(level, std::memory_order_relaxed);
    std::lock_guard<std::mutex> ml(internal::MirrorMu());
    if (internal::CurrentRaw().load(std::memory_order_acquire) == this)
      internal::CurrentLevel().store(level, std::memory_order_relaxed);
  }
  if (rotate_) rotateLogger_->SetOutputLevel(level);
}

std::string Logger::Prefix() const {
  std::lock_guard<std::mutex> lk(mu_);
  return prefix_;
}

void Logger::SetPrefix(std::string prefix) {
  std::lock_guard<std::mutex> lk(mu_);
  prefix_ = std::move(prefix);
}

int Logger::Flags() const {
  std::lock_guard<std::mutex> lk(mu_);
  return flag_;
}

void Logger::SetFlags(int flag) {
  std::lock_guard<std::mutex> lk(mu_);
  flag_ = flag;
}

std::array<int64_t, 6> Logger::Stat() const {
  if (rotate_) {
    auto cur = rotateLogger_->CurrentLogger();
    return cur ? cur->Stat() : std::array<int64_t, 6>{};
  }
  std::array<int64_t, 6> out{};
  std::lock_guard<std::mutex> lk(mu_);
  for (size_t i = 0; i < out.size(); ++i) out[i] = levelStats_[i].load(std::memory_order_relaxed);
  return out;
}

void Logger::Close() {
  if (rotate_) rotateLogger_->Close();
}

void Logger::SetDailyRotate(bool daily) {
  if (rotate_) rotateLogger_->SetDailyRotate(daily);
}

void Logger::Stop() {
  if (core_) core_->Stop();
}

bool Logger::Flush(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (rotate_) {
    auto cur = rotateLogger_->CurrentLogger();
    return cur ? cur->core_->WaitIdle(deadline) : true;
  }
  return core_->WaitIdle(deadline);
}

bool FlushAll(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::shared_ptr<PlainCore>> cores;
  {
    auto& r = Reg();
    std::lock_guard<std::mutex> lk(r.mu);
    for (auto& w : r.cores)
      if (auto c = w.lock()) cores.push_back(std::move(c));
  }
  bool all = true;
  for (auto& c : cores) all = c->WaitIdle(deadline) && all;
  return all;
}

}  // namespace basekit::log
