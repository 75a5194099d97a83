#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <vector>

#include "basekit/log/logger.h"

namespace basekit::log {
namespace {

using common::Result;
using common::Status;

struct tm LocalTm(std::chrono::system_clock::time_point now) {
  time_t s = std::chrono::system_clock::to_time_t(now);
  struct tm tmv {};
  localtime_r(&s, &tmv);
  return tmv;
}

std::string DateText(std::chrono::system_clock::time_point now) {
  struct tm tmv = LocalTm(now);
  char b[48];
  std::snprintf(b, sizeof b, "%04d%02d%02d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday);
  return b;
}

Status MkdirAll(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Status::Error("mkdir " + dir + ": " + ec.message());
  // create_directories uses 0777 less the umask, as wanted
  return Status();
}

// The directory and prefix match themselves, whatever characters they hold.
std::string GlobEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

Clock DefaultClock() {
  return [] { return std::chrono::system_clock::now(); };
}

}  // namespace

std::string TodayLogPrefix(std::string_view dir, std::string_view prefix, std::chrono::system_clock::time_point now) {
  std::string out(dir);
  out += '/';
  out += prefix;
  out += DateText(now);
  return out;
}

std::string LogName(std::string_view dir, std::string_view prefix, std::string_view suffix, int64_t index,
                    std::chrono::system_clock::time_point now) {
  std::string out = TodayLogPrefix(dir, prefix, now);
  out += std::to_string(index);
  out += suffix;
  return out;
}

Result<int64_t> ParseIdx(std::string_view name, std::string_view /*dir*/, std::string_view prefix,
                         std::string_view suffix) {
  // Only the base name is looked at: the listed path may spell the directory
  // differently from the configured one ("./log" against "log").
  auto slash = name.rfind('/');
  std::string base(slash == std::string_view::npos ? name : name.substr(slash + 1));
  std::smatch m;
  try {
    // prefix and suffix join the pattern as they are ("." in ".log" matches any character)
    std::regex re(std::string(prefix) + "[0-9]{8}(.*)" + std::string(suffix));
    if (!std::regex_search(base, m, re)) return Status::Error("parse idx failed: invalid format");
  } catch (const std::regex_error& e) {
    return Status::Error(std::string("parse idx failed: ") + e.what());
  }
  std::string digits = m[1].str();
  int32_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size())
    return Status::Error("parse idx failed: invalid index \"" + digits + "\"");
  return static_cast<int64_t>(v);
}

Result<std::shared_ptr<RotateLogger>> NewRotateLogger(std::string dir, std::string prefix, std::string suffix,
                                                     int64_t size, Clock clock) {
  if (dir.empty()) dir = ".";
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (!clock) clock = DefaultClock();
  auto now = clock();

  std::shared_ptr<RotateLogger> r(new RotateLogger());
  r->dir_ = dir;
  r->prefix_ = prefix;
  r->suffix_ = suffix;
  r->size_ = size;
  r->clock_ = clock;

  // The newest of today's files gives the index to go on with.
  std::string pattern = GlobEscape(TodayLogPrefix(dir, prefix, now)) + "*";
  glob_t g{};
  int rc = glob(pattern.c_str(), 0, nullptr, &g);
  if (rc != 0 && rc != GLOB_NOMATCH) {
    globfree(&g);
    return Status::Error("glob " + pattern + ": " + (rc == GLOB_NOSPACE ? "out of memory" : "read error"));
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < g.gl_pathc; ++i) names.emplace_back(g.gl_pathv[i]);
  globfree(&g);
  std::sort(names.begin(), names.end());
  std::string newest;
  int64_t newest_mtime = 0, newest_size = 0;
  for (const auto& n : names) {
    int fd = ::open(n.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not hang the start
    if (fd < 0) continue;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!ok) continue;
    // ties on the whole second go to the name that sorts last
    if (newest.empty() || st.st_mtim.tv_sec >= newest_mtime) {
      newest = n;
      newest_mtime = st.st_mtim.tv_sec;
      newest_size = st.st_size;
    }
  }
  int64_t idx = 0;
  if (!newest.empty()) {
    auto parsed = ParseIdx(newest, dir, prefix, suffix);
    idx = parsed.ok() ? *parsed : 0;
    if (newest_size > size) ++idx;
  }

  std::lock_guard<std::mutex> lk(r->rmu_);
  r->idx_ = idx;
  r->daily_openday_ = LocalTm(now).tm_mday;
  r->cnt_.store(0);
  auto fd = r->OpenLogf();
  if (!fd.ok()) return fd.status();
  if (!r->SetLogf(*fd)) return Status::Error("cannot start the log writer thread");
  return r;
}

RotateLogger::~RotateLogger() {
  Close();
}

Result<int> RotateLogger::OpenLogf() {
  if (Status st = MkdirAll(dir_); !st.ok()) return st;
  std::string name = LogName(dir_, prefix_, suffix_, idx_, clock_());
  // Opened without waiting: opening a named pipe for writing waits for a
  // reader, for ever if none comes. A pipe that has none fails at once, as a
  // file that cannot be created does; one that has a reader is written to
  // as usual.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0777);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (err == ENXIO && ::stat(name.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
      return Status::Error("open " + name + ": a named pipe without a reader");
    return Status::Error("open " + name + ": " + std::strerror(err));
  }
  ::fcntl(fd, F_SETFL, O_APPEND);  // the writes block as usual
  return fd;
}

bool RotateLogger::SetLogf(int fd) {
  auto next = Logger::New(NewFdWriter(fd), "", LstdFlags, clock_);
  if (!next) return false;  // fd was closed with the writer that could not start
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  next->SetOutputLevel(level_.load(std::memory_order_relaxed));
  auto prev = std::move(logger_);
  logger_ = std::move(next);
  if (logf_ >= 0) ::close(logf_);
  logf_ = own;
  // the previous writer still writes every line it accepted, then closes its file
  if (prev) prev->Stop();
  return true;
}

bool RotateLogger::ReopenLocked() {
  auto fd = OpenLogf();
  // on failure the current file stays in use; the next check tries again
  return fd.ok() && SetLogf(*fd);
}

// The name for `now` and the current index, remade only when the second or
// the index changes: most lines share both with the line before.
const std::string& RotateLogger::NameLocked(std::chrono::system_clock::time_point now) {
  int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (sec != name_sec_ || idx_ != name_idx_) {
    name_ = LogName(dir_, prefix_, suffix_, idx_, now);
    name_sec_ = sec;
    name_idx_ = idx_;
  }
  return name_;
}

void RotateLogger::CheckLocked(uint64_t n) {
  auto now = clock_();
  if (daily_) {
    int today = LocalTm(now).tm_mday;
    if (today != daily_openday_) {
      idx_ = 0;
      daily_openday_ = today;
      ReopenLocked();
      return;
    }
  }
  if (n % 100 != 0) {
    // a new date, or the current file was removed or moved away
    struct stat st {};
    if (::stat(NameLocked(now).c_str(), &st) != 0) ReopenLocked();
    return;
  }
  struct stat st {};
  if (logf_ < 0 || ::fstat(logf_, &st) != 0) return;
  if (st.st_size >= size_) {
    ++idx_;
    if (!ReopenLocked()) --idx_;
  }
}

bool RotateLogger::Output(std::string_view reqId, int level, int /*calldepth*/, std::string_view text) {
  return PutUntil(reqId, level, text, nullptr) != Put::kStopped;
}

Put RotateLogger::PutUntil(std::string_view reqId, int level, std::string_view text, const Deadline* deadline,
                           bool always) {
  if (!always && level < level_.load(std::memory_order_relaxed)) return Put::kQueued;
  std::shared_ptr<Logger> cur;
  const bool nowait = deadline && *deadline == kNoWait;
  {
    std::unique_lock<std::mutex> lk(rmu_, std::defer_lock);
    if (!nowait) {
      lk.lock();
    } else if (!lk.try_lock()) {
      return Put::kTimedOut;
    }
    if (closed_) return Put::kStopped;
    uint64_t n = cnt_.fetch_add(1, std::memory_order_relaxed) + 1;
    // The check may touch the disk: a caller that may not wait leaves it
    // to the next line that can.
    if (!nowait) CheckLocked(n);
    cur = logger_;
  }
  // Outside the lock: a full queue makes only this caller wait. When a file
  // change stopped that logger meanwhile, the line goes to the next one.
  for (;;) {
    Put put = cur->Hand(reqId, level, text, deadline, always);
    if (put != Put::kStopped) return put;
    if (nowait) return Put::kTimedOut;  // the file is changing: not waited for
    std::lock_guard<std::mutex> lk(rmu_);
    if (closed_ || logger_ == cur) return Put::kStopped;
    cur = logger_;
  }
}

void RotateLogger::SetOutputLevel(int level) {
  std::lock_guard<std::mutex> lk(rmu_);
  level_.store(level, std::memory_order_relaxed);
  if (logger_) logger_->SetOutputLevel(level);
}

void RotateLogger::SetDailyRotate(bool daily) {
  std::lock_guard<std::mutex> lk(rmu_);
  daily_ = daily;
}

void RotateLogger::Close() {
  std::lock_guard<std::mutex> lk(rmu_);
  if (closed_) return;
  closed_ = true;
  if (logger_) logger_->Stop();
  if (logf_ >= 0) ::close(logf_);
  logf_ = -1;
}

bool RotateLogger::Closed() const {
  std::lock_guard<std::mutex> lk(rmu_);
  return closed_;
}

std::shared_ptr<Logger> RotateLogger::CurrentLogger() const {
  std::lock_guard<std::mutex> lk(rmu_);
  return logger_;
}

int64_t RotateLogger::Index() const {
  std::lock_guard<std::mutex> lk(rmu_);
  return idx_;
}

std::string RotateLogger::CurrentName() const {
  std::lock_guard<std::mutex> lk(rmu_);
  return LogName(dir_, prefix_, suffix_, idx_, clock_());
}

}  // namespace basekit::log
