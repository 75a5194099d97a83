/*
 * Reads the table printed by kTopCmd. For each counted row it runs two more commands through the
 * given runner, each with a 5-second limit: one counts the process's /proc fd entries, and one
 * looks up the full name when top cut it with "+". Top fails only when the table command itself
 * fails. ParseTop skips lines up to the header, then takes rows of at least twelve fields in
 * order, leaving out top's own row, until five have been counted. A row whose probe or numbers
 * fail is logged and dropped but still uses one of the five places, so fewer than five may come
 * back.
 */
#include "agent/toolkits/sys/top.h"

#include <limits>

#include "agent/toolkits/sys/number_text.h"
#include "agent/toolkits/sys/proc_text.h"
#include "basekit/common/fmt.h"
#include "basekit/log/log.h"

namespace agent::sys {

namespace blog = basekit::log;
using basekit::common::Result;
using basekit::common::Sprintf;

namespace {

constexpr std::chrono::seconds kLimit{5};
constexpr size_t kWanted = 5;
constexpr size_t kColumns = 12;  // PID USER PR NI VIRT RES SHR S %CPU %MEM TIME+ COMMAND

// Empty text is not a number here, so an empty field never reaches a command line.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The output of one probe command, or false after its ERROR line.
bool RunProbe(const ShellRunner& run, const std::string& cmd, const char* who, std::string* out) {
  // A kill alone is only logged. The outcome is rejected only by its error, which after a kill is
  // the kill's own error, so when the kill went out the output written before it is still handed
  // back.
  ShellOutcome r = run(cmd, kLimit);
  if (r.killed) blog::ERRORF(std::string("[sys][") + who + "] exec cmd:%s timeout, killed", cmd);
  if (!r.err.ok()) {
    blog::ERRORF(std::string("[sys][") + who + "] exec cmd:%s failed, error:%s", cmd, r.err.message());
    return false;
  }
  *out = std::move(r.out);
  return true;
}

}  // namespace

std::string postProcessName(uint32_t pid, const std::string& name, const ShellRunner& run) {
  // Only a name ending in '+' is looked up; an empty name or any other name returns before a
  // command runs.
  if (name.empty() || name.back() != '+') return name;
  const std::string cmd = Sprintf("grep 'Name:' /proc/%d/status |awk '{print $2}'", pid);
  ShellOutcome r = run(cmd, kLimit);
  if (r.killed) {
    blog::ERRORF("[sys][postProcessName] exec cmd:%s timeout, killed", cmd);
    return name;
  }
  if (!r.err.ok()) {
    blog::ERRORF("[sys][postProcessName] exec cmd:%s failed, error:%s", cmd, r.err.message());
    return name;
  }
  std::string full;
  // Newlines are dropped so awk's output becomes a bare name; an empty result keeps top's name.
  for (char c : r.out)
    if (c != '\n') full += c;
  return full.empty() ? name : full;
}

std::vector<TopUsage> ParseTop(std::string_view out, const ShellRunner& run) {
  std::vector<TopUsage> found;
  // The summary lines before the one holding "PID USER" are skipped, and the header line itself is
  // consumed too.
  bool header = false;
  size_t counted = 0;
  size_t pos = 0;
  while (pos < out.size() && counted < kWanted) {
    size_t nl = out.find('\n', pos);
    // A last line without a newline is still read; pos then passes the end, which stops the loop.
    if (nl == std::string_view::npos) nl = out.size();
    std::string_view line = out.substr(pos, nl - pos);
    pos = nl + 1;
    if (!header) {
      header = line.find("PID USER") != std::string_view::npos;
      continue;
    }
    auto w = SplitFields(line);
    // Rows with fewer than twelve fields, such as blank lines, are passed over without being
    // counted.
    if (w.size() < kColumns) continue;
    if (w[11] == "top") continue;  // our own probe
    // The row is counted before any probe, so a row that fails below still uses one of the five
    // places.
    ++counted;
    // The pid goes into a command line: only a plain decimal number may.
    if (!AllDigits(w[0])) {
      blog::ERROR("[sys][top] strconv.ParseFloat failed:", Sprintf("parsing %q: invalid syntax", std::string(w[0])));
      continue;
    }
    const std::string fdCmd = "ls -f /proc/" + std::string(w[0]) + "/fd/|wc -l";
    std::string fdOut;
    if (!RunProbe(run, fdCmd, "Top", &fdOut)) continue;
    auto file = ParseFloat(TrimBlank(fdOut));
    auto pid = ParseFloat(w[0]);
    auto cpu = ParseFloat(w[8]);
    auto mem = ParseFloat(w[9]);
    // Only the first failing parse, in the order file, pid, cpu, mem, is logged.
    const basekit::common::Status* bad = !file.ok() ? &file.status()
                                         : !pid.ok() ? &pid.status()
                                         : !cpu.ok() ? &cpu.status()
                                         : !mem.ok() ? &mem.status()
                                                     : nullptr;
    if (bad) {
      blog::ERROR("[sys][top] strconv.ParseFloat failed:", *bad);
      continue;
    }
    // AllDigits lets 4294967296 through and it parses, but it is one past the largest uint32, so
    // the row is dropped before the cast.
    if (*pid > static_cast<double>(std::numeric_limits<uint32_t>::max())) {
      blog::ERROR("[sys][top] strconv.ParseFloat failed:", Sprintf("parsing %q: value out of range", std::string(w[0])));
      continue;
    }
    TopUsage u;
    u.Pid = static_cast<uint32_t>(*pid);
    u.Process = postProcessName(u.Pid, std::string(w[11]), run);
    u.User = std::string(w[1]);
    u.Cpu = *cpu;
    u.Mem = *mem;
    u.File = *file;
    found.push_back(std::move(u));
  }
  return found;
}

Result<std::vector<TopUsage>> Top(const ShellRunner& run) {
  const std::string cmd = kTopCmd;
  ShellOutcome r = run(cmd, kLimit);
  if (r.killed) blog::ERRORF("[sys][Top] exec cmd:%s timeout, killed", cmd);
  if (!r.err.ok()) {
    blog::ERRORF("[sys][Top] exec cmd:%s failed, error:%s", cmd, r.err.message());
    // After a kill whose signal went out, the error is ok, so the table written before the kill is
    // still parsed below.
    return r.err;
  }
  return ParseTop(r.out, run);
}

}  // namespace agent::sys
