/*
 * Watches the system log for kernel lines and counts those whose message matches a configured
 * keyword expression. Each line's syslog date becomes Unix seconds; lines older than the time
 * saved in the record file are passed over, and each newer one advances and rewrites that time, so
 * a restart resumes where the last run stopped. Keywords are compiled with PCRE2 once per list and
 * tried in list order; the first match adds one to KernelLogCollector. The watcher runs as a
 * blocking loop (Run) or as a scheduler job woken when the log is readable (Schedule, Turn); Stop
 * ends either.
 */
#include "agent/toolkits/sys/kernel_log.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fcntl.h>
#include <pcre2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "agent/config/klog_conf.h"
#include "basekit/common/fmt.h"
#include "basekit/common/scheduler.h"
#include "basekit/common/task.h"
#include "basekit/log/log.h"
#include "common/file/file.h"

namespace agent::sys {

namespace blog = basekit::log;
using basekit::common::ErrnoText;
using basekit::common::Result;
using basekit::common::Status;

// ---------------------------------------------------------------------------
// Remembered matches

void kernelLogAlarm::appendData(const std::string& name) {
  // A linear scan under the exclusive lock: a new name is added with count 1, a known one gains
  // one, and entries keep their first-seen order.
  std::unique_lock<std::shared_mutex> lk(mu);
  for (auto& [n, count] : Items) {
    if (n == name) {
      ++count;
      return;
    }
  }
  Items.emplace_back(name, 1);
}

// Allocated once and never deleted, so it stays usable from any thread until the process exits.
kernelLogAlarm& KernelLogCollector = *new kernelLogAlarm();  // lives for the process

// ---------------------------------------------------------------------------
// Line parsing

namespace {

// Lower case, compared with the month text after formatTime folds it to lower case.
constexpr const char* kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                     "jul", "aug", "sep", "oct", "nov", "dec"};

// month0 is zero-based; February has 29 days in years divisible by 4 but not by 100, or by 400:
// 2024 and 2000 give 29, 1900 gives 28.
int DaysIn(int month0, int year) {
  static constexpr int d[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month0 == 1 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return d[month0];
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Two decimal digits at s[i], s[i+1].
int Two(std::string_view s, size_t i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); }

// Syslog dates carry no year, so lines are dated in the local current year.
int CurrentYear() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_year + 1900;
}

// "[<digits>.<digits>]" anywhere in the word: the kernel's uptime stamp.
bool HasUptimeStamp(std::string_view w) {
  // Needs digits on both sides of the dot and a closing bracket: "[12345.678901]" and "x[1.2]"
  // count, "[.5]" and "[12]" do not.
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] != '[') continue;
    size_t j = i + 1, a = j;
    while (j < w.size() && Digit(w[j])) ++j;
    if (j == a || j >= w.size() || w[j] != '.') continue;
    size_t b = ++j;
    while (j < w.size() && Digit(w[j])) ++j;
    if (j == b || j >= w.size() || w[j] != ']') continue;
    return true;
  }
  return false;
}

}  // namespace

// Every field is checked before mktime, which would otherwise roll an out-of-range day or hour
// into the next month or day.
Result<int64_t> formatTime(std::string_view month, std::string_view day, std::string_view clock, int year) {
  auto bad = [&](const char* why) {
    return Status::Error(basekit::common::Sprintf(
        "parsing time %q: %s", std::string(month) + " " + std::string(day) + " " + std::string(clock), why));
  };
  int mon = -1;
  if (month.size() == 3) {
    for (int i = 0; i < 12; ++i) {
      bool eq = true;
      for (int k = 0; k < 3; ++k)
        if ((month[k] | 0x20) != kMonths[i][k]) eq = false;
      if (eq) mon = i;
    }
  }
  if (mon < 0) return bad("bad month");
  std::string_view d = day;
  // One leading space is allowed, so a day padded as " 5" reads as 5.
  if (!d.empty() && d[0] == ' ') d.remove_prefix(1);
  if (d.empty() || d.size() > 2 || !Digit(d[0]) || (d.size() == 2 && !Digit(d[1]))) return bad("bad day");
  int dd = d.size() == 1 ? d[0] - '0' : Two(d, 0);
  // Checked against the given year: "Feb 29" parses in 2024 and fails in 2023.
  if (dd < 1 || dd > DaysIn(mon, year)) return bad("day out of range");
  if (clock.size() != 8 || clock[2] != ':' || clock[5] != ':') return bad("bad clock");
  for (size_t i : {0, 1, 3, 4, 6, 7})
    if (!Digit(clock[i])) return bad("bad clock");
  int h = Two(clock, 0), m = Two(clock, 3), s = Two(clock, 6);
  if (h > 23 || m > 59 || s > 59) return bad("clock out of range");
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = dd;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;  // the zone's rule for that moment decides
  // mktime returns -1 both on failure and for the second before the epoch, so errno is cleared
  // first and -1 counts as failure only when errno was set.
  errno = 0;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) return bad("not representable");
  return static_cast<int64_t>(t);
}

Result<int64_t> formatTime(std::string_view month, std::string_view day, std::string_view clock) {
  return formatTime(month, day, clock, CurrentYear());
}

// Words are split at each single space and empty words are kept, so syslog's padding of a
// one-digit day leaves an empty words[1] and o shifts every later index by one. For "Mar 15
// 10:00:01 host kernel: [123.456] usb reset" the facility is "kernel:", the stamp is skipped and
// the message is "usb reset".
std::optional<klogInfo> analysisKlogString(std::string_view line, int year) {
  std::vector<std::string_view> words;
  size_t start = 0;
  for (;;) {
    auto sp = line.find(' ', start);
    if (sp == std::string_view::npos) {
      words.push_back(line.substr(start));
      break;
    }
    words.push_back(line.substr(start, sp - start));
    start = sp + 1;
  }
  // Six words cover the facility index even with o set; the message may still come out empty.
  if (words.size() < 6) return std::nullopt;
  size_t o = words[1].empty() ? 1 : 0;
  std::string_view facility = words[4 + o];
  // Only the text before the first colon is compared, so the facility must be exactly "kernel".
  if (facility.substr(0, facility.find(':')) != "kernel") return std::nullopt;
  auto t = formatTime(words[0], words[1 + o], words[2 + o], year);
  if (!t.ok()) return std::nullopt;
  size_t first = 5 + o;
  // Only the first message word is tested for the uptime stamp.
  if (first < words.size() && HasUptimeStamp(words[first])) ++first;
  klogInfo info;
  info.timeStamp = *t;
  info.facility = "kernel";
  for (size_t i = first; i < words.size(); ++i) {
    if (i > first) info.message += ' ';
    info.message.append(words[i]);
  }
  return info;
}

std::optional<klogInfo> analysisKlogString(std::string_view line) {
  return analysisKlogString(line, CurrentYear());
}

// ---------------------------------------------------------------------------
// Keyword matching

namespace {

// Limits that keep one pathological expression on one line from stalling the
// watcher; a search that reaches them counts as no match.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;
// The heap limit is given in kibibytes, here 20 MiB.
constexpr uint32_t kHeapLimitKiB = 20 * 1024;

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchCtxFree {
  void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

// One entry per keyword even when compilation fails, so index i here is index i of the list.
struct CompiledRule {
  std::unique_ptr<pcre2_code, CodeFree> code;  // null: the expression does not compile
  std::unique_ptr<pcre2_match_data, MatchDataFree> data;
  // Lets a rule log only its first give-up; a fresh compile starts it at false again.
  bool giveUpReported = false;
};

// The rules compiled once per keyword list: the list is replaced whole, so
// its pointer tells when to compile again.
struct CompiledList {
  // Held for the whole match loop, since each rule's match data is one buffer used by every
  // caller.
  std::mutex mu;
  agent::config::KlogConfList list;
  std::vector<CompiledRule> rules;
  std::unique_ptr<pcre2_match_context, MatchCtxFree> ctx;
};

CompiledList& Compiled() {
  static CompiledList* c = new CompiledList();  // lives for the process
  return *c;
}

std::string PcreError(int code) {
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buf);
}

// The match context is created on first use and kept across lists; if creation fails, nullptr is
// passed to pcre2_match, which then applies the library's default limits.
void CompileAll(CompiledList& c, const agent::config::KlogConfList& list) {
  c.list = list;
  c.rules.clear();
  if (!c.ctx) {
    c.ctx.reset(pcre2_match_context_create(nullptr));
    if (c.ctx) {
      pcre2_set_match_limit(c.ctx.get(), kMatchLimit);
      pcre2_set_depth_limit(c.ctx.get(), kDepthLimit);
      pcre2_set_heap_limit(c.ctx.get(), kHeapLimitKiB);
    }
  }
  // Close to RE2's syntax: UTF-8 text (invalid bytes in a line are simply
  // not matched by anything), "$" only at the very end, no single-byte \C.
  const uint32_t options =
      PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C;
  for (const auto& rule : *list) {
    CompiledRule r;
    int err = 0;
    PCRE2_SIZE off = 0;
    r.code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rule->Name.data()), rule->Name.size(), options,
                               &err, &off, nullptr));
    if (!r.code) {
      blog::ERRORF(
          "[sys][errorKeywordMatch] keyword %q does not compile (at offset %d: %s), it never matches\n",
          rule->Name, static_cast<uint64_t>(off), PcreError(err));
    } else {
      r.data.reset(pcre2_match_data_create_from_pattern(r.code.get(), nullptr));
      // A rule without match data cannot be run, so it is treated like one that does not compile.
      if (!r.data) r.code.reset();
    }
    c.rules.push_back(std::move(r));
  }
}

}  // namespace

// Returns the name of the first rule in list order that matches anywhere in message, or false with
// an empty name.
std::pair<bool, std::string> errorKeywordMatch(std::string_view message) {
  auto list = agent::config::KlogConfPointer->GetItems();
  // A missing or empty list is logged on every call; nothing records that it was already seen.
  if (!list || list->empty()) {
    blog::ERRORF("[sys][errorKeywordMatch]klog conf pointer.items = nil!");
    return {false, ""};
  }
  auto& c = Compiled();
  std::lock_guard<std::mutex> lk(c.mu);
  // The list is replaced whole, so a different pointer means the keywords changed and every rule
  // is compiled again.
  if (c.list != list) CompileAll(c, list);
  for (size_t i = 0; i < c.rules.size(); ++i) {
    auto& r = c.rules[i];
    if (!r.code) continue;
    int rc = pcre2_match(r.code.get(), reinterpret_cast<PCRE2_SPTR>(message.data()), message.size(), 0, 0,
                         r.data.get(), c.ctx.get());
    if (rc >= 0) return {true, (*list)[i]->Name};
    // Any result other than a match or no match, such as reaching a limit, counts as no match;
    // each rule logs the first such result only.
    if (rc != PCRE2_ERROR_NOMATCH && !r.giveUpReported) {
      r.giveUpReported = true;
      blog::WARNF("[sys][errorKeywordMatch] keyword %q gave up on a line (%s), counted as no match\n",
                  (*list)[i]->Name, PcreError(rc));
    }
  }
  return {false, ""};
}

// ---------------------------------------------------------------------------
// Position file

namespace {

// A signed decimal 64-bit number, an optional sign first; the whole text.
Result<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto syntax = [&](const char* why) {
    return Status::Error(basekit::common::Sprintf("strconv.ParseInt: parsing %q: %s", std::string(s), why));
  };
  // Only ASCII digits may follow the sign, so spaces, a second sign or a bare sign fail before
  // from_chars runs.
  if (digits.empty()) return syntax("invalid syntax");
  for (char ch : digits)
    if (!Digit(ch)) return syntax("invalid syntax");
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  (void)p;
  // A negative value may reach 2^63 because that magnitude is the int64 minimum:
  // "-9223372036854775808" parses, "9223372036854775808" is out of range, as is anything
  // from_chars reports as overflowing.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec != std::errc() || u > limit) return syntax("value out of range");
  // 0 - u wraps in unsigned arithmetic, so u = 2^63 converts to the int64 minimum.
  return neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

}  // namespace

// Each pwrite gives its offset from the file's start, so the text lands at offset 0 whatever the
// descriptor's position.
Status writeDateToFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0777);
  if (fd < 0) return basekit::common::PathError("open", path, errno);
  Status err;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write is reported as EIO, so the loop cannot spin without progress.
    if (n <= 0) {
      err = basekit::common::PathError("write", path, n < 0 ? errno : EIO);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Cut what an older, longer text left behind: "1700000000" written over
  // "-1700000000" must not read back as a number ten times larger.
  if (err.ok() && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0)
    err = basekit::common::PathError("truncate", path, errno);
  ::close(fd);
  if (!err.ok()) blog::ERRORF("[sys][WriteDataToFile]Write data to file failed,error: %v\n", err);
  return err;
}

// mode 0 reads the stored value, mode 1 stores value and returns it, and any other mode is an
// error.
Result<int64_t> readOrWriteData(int64_t value, int mode, const std::string& path) {
  if (mode == 0) {
    std::string content;
    Status err = common::file::ToString(path, &content);
    // A missing or unreadable file is an error, but an empty one reads as 0.
    if (!err.ok() || content.empty()) {
      blog::ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: %v\n", err);
      if (!err.ok()) return err;
      return int64_t{0};
    }
    std::string_view first(content);
    // Only the text before the first space is parsed: "1700000000 x" gives 1700000000.
    first = first.substr(0, first.find(' '));
    auto v = ParseInt64(first);
    if (!v.ok()) {
      blog::ERRORF("[sys][readOrWriteData] time string(byte[]) to int64 failed,error: %v\n", v.status());
      return v.status();
    }
    return v;
  }
  if (mode == 1) {
    // 24 bytes hold the longest int64 text, the 20 characters of the minimum, so to_chars has room
    // for any value.
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    Status err = writeDateToFile(path, std::string(buf, p));
    if (!err.ok()) return err;
    return value;
  }
  return Status::Error("bad option");
}

// ---------------------------------------------------------------------------
// The watcher

namespace {

// Lines handled in one run of the scheduled watcher before it lets the
// other jobs have their turn (it runs again at once).
constexpr int kLinesPerTurn = 4096;

}  // namespace

KernelLogWatcher::KernelLogWatcher(std::string logdir, KernelLogWatchOptions opts)
    : logdir_(std::move(logdir)), record_(logdir_ + "/kernel.record"), opts_(std::move(opts)) {}

KernelLogWatcher::~KernelLogWatcher() { Stop(); }

// A second call finds sched_ already null and cancels nothing.
void KernelLogWatcher::Stop() {
  basekit::common::Scheduler* sched = nullptr;
  basekit::common::Scheduler::JobId job = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopped_ = true;
    // Stopping the follower ends a blocking Next in Run, which then clears follower_.
    if (follower_) follower_->Stop();
    // Taken out under mu_ so that only one call cancels the job; the wait then happens after mu_
    // is released.
    std::swap(sched, sched_);
    std::swap(job, job_);
    cv_.notify_all();
  }
  // The job's run in progress ends with the follower's stream.
  if (sched) sched->CancelAndWait(job);
}

// The saved time is read before the log is opened; a missing or unreadable record starts from 0,
// so every dated line is handled.
std::unique_ptr<common::file::Follower> KernelLogWatcher::Open() {
  blog::INFOF("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
  auto r = readOrWriteData(0, 0, record_);
  resume_.store(r.ok() ? *r : 0);
  auto started = common::file::Follower::Start(opts_.messagesPath, opts_.follow);
  if (!started.ok()) {
    std::printf("%s\n", started.status().message().c_str());
    std::fflush(stdout);
    return nullptr;
  }
  return std::move(*started);
}

void KernelLogWatcher::Handle(const std::string& line) {
  auto info = analysisKlogString(line);
  if (info) {
    const int64_t resume = resume_.load();
    // Only strictly older lines are skipped: a line stamped in the same second as the saved time
    // is matched again after a restart.
    if (info->timeStamp < resume) {
      blog::DEBUGF("[sys][CollectKernelLog] Ignore this log,%d < %d\n", info->timeStamp, resume);
    } else {
      auto [matched, name] = errorKeywordMatch(info->message);
      if (matched) {
        blog::DEBUGF("[sys][CollectKernelLog] match success update alarm,%s\n", line);
        KernelLogCollector.appendData(name);
      }
      // resume_ advances with every dated line, matched or not, and the record file is rewritten
      // for each one.
      resume_.store(info->timeStamp);
      auto w = readOrWriteData(info->timeStamp, 1, record_);
      if (!w.ok()) blog::ERRORF("[sys][CollectKernelLog] Save log time failed,error: %v\n", w.status());
    }
  }
  // Counts every line, including those that do not parse as kernel lines.
  linesSeen_.fetch_add(1);
}

void KernelLogWatcher::Run() {
  {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stopped_ && !agent::config::KlogConfInited.load()) cv_.wait_for(lk, opts_.readyPoll);
    if (stopped_) return;
  }
  std::unique_ptr<common::file::Follower> follower = Open();
  if (!follower) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Stop may have run while Open read its files; the follower is then dropped unread.
    if (stopped_) return;
    follower_ = follower.get();
  }
  std::string line;
  while (follower->Next(&line)) Handle(line);
  std::lock_guard<std::mutex> lk(mu_);
  // Cleared under mu_ before the follower is destroyed, so Stop never reaches a freed follower.
  follower_ = nullptr;
}

bool KernelLogWatcher::Schedule(basekit::common::Scheduler& s) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A watcher is scheduled at most once and never after Stop.
    if (stopped_ || scheduled_) return false;
  }
  // Opened outside mu_ because it reads files; stopped_ is checked again afterwards.
  std::unique_ptr<common::file::Follower> follower = Open();
  if (!follower) return false;
  std::lock_guard<std::mutex> lk(mu_);
  if (stopped_) return false;
  scheduled_ = std::move(follower);
  follower_ = scheduled_.get();
  sched_ = &s;
  // Under mu_: Stop cancels the job only once it knows its id.
  job_ = s.WhenReadable("[sys][CollectKernelLog] kernel log", scheduled_->WaitFd(), std::chrono::seconds(0),
                        [this] { return Turn(); });
  return true;
}

// Handles at most kLinesPerTurn lines, then returns zero so the scheduler runs it again at once; a
// Wait step hands the follower's delay on, and Ended returns nullopt.
basekit::common::Scheduler::Next KernelLogWatcher::Turn() {
  std::string line;
  std::chrono::milliseconds wait{0};
  for (int i = 0; i < kLinesPerTurn; ++i) {
    switch (scheduled_->TryNext(&line, &wait)) {
      case common::file::Follower::Step::Line:
        Handle(line);
        break;
      case common::file::Follower::Step::Wait:
        return wait;
      case common::file::Follower::Step::Ended:
        return std::nullopt;
    }
  }
  return basekit::common::Scheduler::Duration::zero();
}

bool CollectKernelLog(const std::string& logdir) {
  KernelLogWatchOptions opts;
  // Rotated files are closed by a job on the shared workers, not by a thread
  // of the follower's own; the follower closes them itself when no job runs.
  opts.follow.offload = [](std::function<void()> job) {
    // Returning true tells the follower the job was taken over.
    basekit::common::SharedScheduler().After("[sys][CollectKernelLog] close rotated files",
                                             std::chrono::seconds(0), std::move(job));
    return true;
  };
  auto watcher = std::make_unique<KernelLogWatcher>(logdir, std::move(opts));
  // If scheduling fails, the new watcher is freed on return and any current one keeps running.
  if (!watcher->Schedule(basekit::common::SharedScheduler())) return false;
  // Lives for the process (its job may run until the process ends), held
  // where it stays reachable; a watcher started again replaces it, and the
  // one replaced stops once its run in progress is over.
  static std::mutex mu;
  static KernelLogWatcher* current = nullptr;
  KernelLogWatcher* replaced = nullptr;
  {
    std::lock_guard<std::mutex> lk(mu);
    replaced = std::exchange(current, watcher.release());
  }
  // Deleted outside mu, so its Stop, which waits for its job, runs without that lock held.
  delete replaced;
  return true;
}

}  // namespace agent::sys
