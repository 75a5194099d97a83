/*
 * Reads the host's open-file counts and limits and turns them into records and gauges, plus a thin
 * wrapper over the process-percent reading. getSysOpenFileStat is the one file reader: mode 0
 * takes the first line of the single-line /proc files, mode 1 looks for the nofile line of
 * limits.conf. OpenFileNumFrom reads file-nr, then file-max, then limits.conf, and stops with no
 * list at the first failure. A missing hard nofile line is not a failure; the global maximum then
 * stands as the limit, and otherwise the smaller of the two does.
 */
#include "agent/funcs/host_limits.h"

#include <algorithm>

#include "agent/funcs/collectors.h"
#include "agent/funcs/gauges.h"
#include "agent/toolkits/sys/number_text.h"
#include "agent/toolkits/sys/proc_text.h"
#include "agent/toolkits/sys/threads.h"
#include "basekit/log/log.h"

namespace agent::funcs {

namespace blog = basekit::log;
using basekit::common::Result;
using basekit::common::Status;

namespace {

// A kind of its own, so that no other error can pass for it.
constexpr int kErrLimitUnable = 101;

}  // namespace

// Built once, on the first call, as a function-local static, so every caller gets the same Status;
// its kind, not its message, is what IsLimitUnable tests.
const Status& LimitUnable() {
  static const Status st =
      Status::Error("/etc/security/limits.conf is commented, limit unable", kErrLimitUnable);
  return st;
}

bool IsLimitUnable(const Status& st) { return st.Is(kErrLimitUnable); }

Result<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode) {
  if (mode != 0 && mode != 1) return Status::Error("bad mode");
  auto text = agent::sys::ReadWholeText(path);
  if (!text.ok()) return text.status();
  // Holds the first match; once it is set the callback ignores every later line, so the first
  // qualifying line wins.
  std::optional<std::vector<std::string>> found;
  bool sawLine = false;
  agent::sys::ForEachLine(*text, [&](std::string_view line) {
    if (found) return;
    auto w = agent::sys::SplitFields(line);
    if (mode == 0) {
      // Only the first line counts in mode 0, even one without fields; that yields an empty
      // vector, which FirstNumber then fails to parse.
      if (sawLine) return;
      sawLine = true;
      found.emplace(w.begin(), w.end());
      return;
    }
    // Exactly four fields are required, so a line with a trailing field or a leading "#" does not
    // match; "* hard nofile 65535" gives fields whose [3] is "65535".
    if (w.size() == 4 && w[0] == "*" && w[1] == "hard" && w[2] == "nofile") found.emplace(w.begin(), w.end());
  });
  if (found) return std::move(*found);
  // Reached in mode 0 only when the file has no line at all.
  if (mode == 0) return Status::Error("bad mode");  // an empty file has no first line
  return LimitUnable();
}

namespace {

// The first field of the first line as a number; a line without fields
// reads as an empty number, so it fails the parse rather than the process.
Result<double> FirstNumber(const std::vector<std::string>& fields) {
  return agent::sys::ParseFloat(fields.empty() ? std::string_view() : std::string_view(fields[0]));
}

}  // namespace

CollectorResult OpenFileNumFrom(const std::string& root) {
  // The first field of file-nr is the count of allocated file handles.
  auto nr = getSysOpenFileStat(agent::sys::UnderRoot(root, "/proc/sys/fs/file-nr"), 0);
  if (!nr.ok()) {
    blog::ERRORF("[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: %s", nr.status().message());
    return std::nullopt;
  }
  auto used = FirstNumber(*nr);
  if (!used.ok()) {
    blog::ERRORF("[funcs][OpenFileNum] open file used ParseFloat error: %s", used.status().message());
    return std::nullopt;
  }

  auto fmax = getSysOpenFileStat(agent::sys::UnderRoot(root, "/proc/sys/fs/file-max"), 0);
  if (!fmax.ok()) {
    blog::ERRORF("[funcs][OpenFileNum] read /proc/sys/fs/file-max failed, err: %s", fmax.status().message());
    return std::nullopt;
  }
  auto global = FirstNumber(*fmax);
  if (!global.ok()) {
    blog::ERRORF("[funcs][OpenFileNum] open file max global ParseFloat error: %s", global.status().message());
    return std::nullopt;
  }

  // Starts at the global maximum, so without a limits.conf line the min below is just file-max.
  double local = *global;
  auto lim = getSysOpenFileStat(agent::sys::UnderRoot(root, "/etc/security/limits.conf"), 1);
  // LimitUnable is tolerated and keeps local at the global value; any other error, such as an
  // unreadable file, ends the run.
  if (!lim.ok() && !IsLimitUnable(lim.status())) {
    blog::ERRORF("[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: %s", lim.status().message());
    return std::nullopt;
  }
  if (lim.ok()) {
    // Index 3 always exists, since mode 1 matches only four-field lines.
    auto v = agent::sys::ParseFloat((*lim)[3]);
    if (!v.ok()) {
      blog::ERRORF("[funcs][OpenFileNum] open file max local ParseFloat error: %s", v.status().message());
      return std::nullopt;
    }
    local = *v;
  }

  // Example: file-max 1000000 and nofile 65535 give max 65535; with 3200 used the ratio is about
  // 0.049, a fraction of 1, not multiplied by 100.
  const double max = std::min(*global, local);
  // A limit of 0 leaves no share to report; 0 rather than an infinite ratio.
  const double ratio = max > 0 ? *used / max : 0;
  ProOpenFileNumMax.Set(max);
  ProOpenFileNumUsed.Set(*used);
  ProOpenFileUsedPercent.Set(ratio);
  return MetricList{
      GaugeValue("sys.host.open.file.used", *used),
      GaugeValue("sys.host.open.file.used.percent", ratio),
      GaugeValue("sys.host.open.file.max", max),
  };
}

CollectorResult ProcessPercentFrom(const std::string& root) {
  // A failed reading is logged and yields no list rather than an empty one.
  auto p = agent::sys::ProcessPercentThread(root);
  if (!p.ok()) {
    blog::ERROR("[funcs][ProcessPercent] get process percent failed:", p.status());
    return std::nullopt;
  }
  return MetricList{
      GaugeValue("sys.host.process.count.percent", p->UsedPercent),
      GaugeValue("sys.host.process.count", p->Count),
  };
}

// An empty root means the host's own paths.
CollectorResult OpenFileNum() { return OpenFileNumFrom(""); }
CollectorResult ProcessPercent() { return ProcessPercentFrom(""); }

}  // namespace agent::funcs
