/*
 * Reads per-process figures from the proc tree under a root. Each ProcessReader method rereads its
 * pid's files through ReadWholeText. ParsePidStat takes CPU and start ticks from a stat line, and
 * ClockTicks and PageSize turn ticks and pages into seconds and bytes. CreateTime adds start ticks
 * to btime, MemoryPercent divides RSS by MemTotal, and CPUPercent samples CPUTimes twice around a
 * wait.
 */
#include "agent/toolkits/sys/procstat.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <thread>

#include "agent/toolkits/sys/memory.h"
#include "agent/toolkits/sys/proc_text.h"

namespace agent::sys {

using basekit::common::PathError;
using basekit::common::Result;
using basekit::common::Status;

namespace {

// True only when the whole non-empty view parses as a T; "12x", an empty view or an out-of-range
// value gives false.
template <class T>
bool ParseWhole(std::string_view s, T* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

Status BadFile(const std::string& path, const std::string& what) {
  return Status::Error("parse " + path + ": " + what);
}

// Boot time of root in Unix seconds, from the "btime" line of /proc/stat.
Result<int64_t> BootTime(const std::string& root) {
  const std::string path = UnderRoot(root, "/proc/stat");
  auto text = ReadWholeText(path);
  if (!text.ok()) return text.status();
  // found starts as the error and is overwritten by every valid btime line, so the last one wins
  // and a file without one returns the error.
  Result<int64_t> found = BadFile(path, "no btime line");
  ForEachLine(*text, [&](std::string_view line) {
    auto f = SplitFields(line);
    int64_t v = 0;
    if (f.size() == 2 && f[0] == "btime" && ParseWhole(f[1], &v)) found = v;
  });
  return found;
}

}  // namespace

int64_t ClockTicks() {
  // sysconf is called once per process through this function-local static; a failed or
  // non-positive answer falls back to 100 ticks.
  static const int64_t ticks = [] {
    long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? static_cast<int64_t>(t) : int64_t{100};
  }();
  return ticks;
}

int64_t PageSize() {
  static const int64_t size = [] {
    long s = ::sysconf(_SC_PAGESIZE);
    return s > 0 ? static_cast<int64_t>(s) : int64_t{4096};
  }();
  return size;
}

Result<PidStat> ParsePidStat(std::string_view text) {
  // The name runs from the first '(' to the last ')', so a name such as "a) b" is kept whole.
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return Status::Error("stat: no command name");
  PidStat st;
  st.Comm = std::string(text.substr(open + 1, close - open - 1));
  // Fields after the name start with the state, field 3 of the file.
  auto f = SplitFields(text.substr(close + 1));
  if (f.size() < 20) return Status::Error("stat: too few fields");
  // After the ')', index 0 is the state (field 3 of the file), so index 11 is utime (field 14), 12
  // is stime (field 15) and 19 is starttime (field 22).
  if (!ParseWhole(f[11], &st.Utime) || !ParseWhole(f[12], &st.Stime) || !ParseWhole(f[19], &st.StartTime))
    return Status::Error("stat: bad number");
  return st;
}

std::string ProcessReader::dir() const { return UnderRoot(root_, "/proc/" + std::to_string(pid_)); }

bool ProcessReader::Exists() const {
  struct stat st;
  return ::stat(dir().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> ProcessReader::Name() const {
  const std::string path = dir() + "/status";
  auto text = ReadWholeText(path);
  if (!text.ok()) return text.status();
  std::optional<std::string> name;
  ForEachLine(*text, [&](std::string_view line) {
    // Only the first "Name:" line counts; every later line is skipped.
    if (name || line.substr(0, 5) != "Name:") return;
    line.remove_prefix(5);
    // The name is tab-separated from the key and may itself hold blanks.
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    name = std::string(line);
  });
  if (!name) return BadFile(path, "no Name line");
  return *name;
}

Result<std::vector<std::string>> ProcessReader::CmdlineSlice() const {
  auto text = ReadWholeText(dir() + "/cmdline");
  if (!text.ok()) return text.status();
  std::vector<std::string> args;
  std::string_view t = *text;
  // Every argument ends in a NUL, and the final one is dropped so "a\0b\0" splits into {"a", "b"}
  // with no trailing empty argument; an empty file gives no arguments.
  if (!t.empty() && t.back() == '\0') t.remove_suffix(1);
  if (t.empty()) return args;
  size_t pos = 0;
  for (;;) {
    size_t z = t.find('\0', pos);
    if (z == std::string_view::npos) {
      args.emplace_back(t.substr(pos));
      break;
    }
    args.emplace_back(t.substr(pos, z - pos));
    pos = z + 1;
  }
  return args;
}

Result<int64_t> ProcessReader::CreateTime() const {
  const std::string path = dir() + "/stat";
  auto text = ReadWholeText(path);
  if (!text.ok()) return text.status();
  auto st = ParsePidStat(*text);
  if (!st.ok()) return BadFile(path, st.status().message());
  auto boot = BootTime(root_);
  if (!boot.ok()) return boot.status();
  const int64_t ticks = ClockTicks();
  const int64_t start = static_cast<int64_t>(st->StartTime);
  // Ticks are split into whole seconds and a remainder before scaling to milliseconds. With btime
  // 1000, start 250 and 100 ticks: 1000000 + 2000 + 500 = 1002500.
  return *boot * 1000 + (start / ticks) * 1000 + (start % ticks) * 1000 / ticks;
}

Result<uint64_t> ProcessReader::RSS() const {
  const std::string path = dir() + "/statm";
  auto text = ReadWholeText(path);
  if (!text.ok()) return text.status();
  auto f = SplitFields(*text);
  uint64_t pages = 0;
  if (f.size() < 2 || !ParseWhole(f[1], &pages)) return BadFile(path, "no resident size");
  // The second field of statm is resident pages; multiplying by PageSize gives bytes.
  return pages * static_cast<uint64_t>(PageSize());
}

Result<double> ProcessReader::MemoryPercent() const {
  auto mem = ReadMemInfo(root_);
  if (!mem.ok()) return mem.status();
  if (mem->MemTotal == 0) return Status::Error("total memory is 0");
  auto rss = RSS();
  if (!rss.ok()) return rss.status();
  // MemTotal is in kB, hence the factor of 1024 to compare it with RSS in bytes.
  return 100.0 * static_cast<double>(*rss) / (static_cast<double>(mem->MemTotal) * 1024.0);
}

Result<int32_t> ProcessReader::NumFDs() const {
  const std::string path = dir() + "/fd";
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return PathError("open", path, errno);
  int32_t n = 0;
  char buf[PATH_MAX];
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string link = path + "/" + std::string(name);
    // An entry whose descriptor closes between readdir and readlink fails readlink and is not
    // counted.
    if (::readlink(link.c_str(), buf, sizeof buf) >= 0) ++n;
  }
  ::closedir(d);
  return n;
}

Result<double> ProcessReader::CPUTimes() const {
  const std::string path = dir() + "/stat";
  auto text = ReadWholeText(path);
  if (!text.ok()) return text.status();
  auto st = ParsePidStat(*text);
  if (!st.ok()) return BadFile(path, st.status().message());
  return static_cast<double>(st->Utime + st->Stime) / static_cast<double>(ClockTicks());
}

Result<ProcessReader> NewProcess(int32_t pid, const std::string& root) {
  if (pid <= 0) return Status::Error("process does not exist");
  const std::string path = UnderRoot(root, "/proc/" + std::to_string(pid));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Status::Error("process does not exist");
  return ProcessReader(root, pid);
}

Result<std::vector<ProcessReader>> Processes(const std::string& root) {
  const std::string path = UnderRoot(root, "/proc");
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return PathError("open", path, errno);
  std::vector<int32_t> pids;
  while (dirent* e = ::readdir(d)) {
    int32_t pid = 0;
    // Only names that parse whole as a positive number are pids, so entries such as "self" are
    // skipped.
    if (ParseWhole(std::string_view(e->d_name), &pid) && pid > 0) pids.push_back(pid);
  }
  ::closedir(d);
  // readdir order is unspecified, so the pids are sorted to give ascending order.
  std::sort(pids.begin(), pids.end());
  std::vector<ProcessReader> out;
  out.reserve(pids.size());
  for (int32_t pid : pids) out.emplace_back(root, pid);
  return out;
}

Result<double> CPUPercent(const ProcessReader& p, const CpuWindow& window) {
  auto now = window.now;
  if (!now) now = [] { return std::chrono::steady_clock::now(); };
  auto t1 = p.CPUTimes();
  if (!t1.ok()) return t1.status();
  // The clock starts after the first CPU sample and stops after the second. For example, 0.5 s of
  // CPU over 1.0 s of wall time reads 50.
  auto start = now();
  if (window.wait)
    window.wait(window.length);
  else
    std::this_thread::sleep_for(window.length);
  auto t2 = p.CPUTimes();
  if (!t2.ok()) return t2.status();
  const double wall = std::chrono::duration<double>(now() - start).count();
  if (!(wall > 0)) return Status::Error("cpu window did not advance");
  const double used = *t2 - *t1;
  if (used <= 0) return 0.0;
  return 100.0 * used / wall;
}

}  // namespace agent::sys
