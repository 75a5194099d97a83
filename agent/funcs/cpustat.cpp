/*
 * Parses the kernel's /proc/stat text into ProcStat samples and keeps the two latest in a
 * CpuHistory behind a shared mutex. Per-cpu percentages come from the difference between those two
 * samples, and CpuMetricsOf sets them as labelled gauges and also returns them as records. The
 * refresher (UpdateCpuStat) has to run at least twice before CpuMetrics yields anything; until
 * then the list is empty. ProcStatJson and ProcStatsJson write samples as JSON objects whose keys
 * mirror the struct fields.
 */
#include "agent/funcs/cpustat.h"

#include <charconv>
#include <cmath>
#include <mutex>

#include "agent/define/metric.h"
#include "agent/funcs/collectors.h"
#include "agent/funcs/gauges.h"
#include "agent/toolkits/sys/proc_text.h"
#include "basekit/common/fmt.h"
#include "basekit/log/log.h"
#include "common/json/json.h"

namespace agent::funcs {

namespace blog = basekit::log;
namespace def = agent::define;
using basekit::common::Result;
using basekit::common::Sprintf;
using basekit::common::Status;

std::string CpuUsage::String() const {
  return Sprintf(
      "{User:%d, Nice:%d, System:%d, Idle:%d, Iowait:%d, Irq:%d, SoftIrq:%d, Steal:%d, Guest:%d, Total:%d}",
      User, Nice, System, Idle, Iowait, Irq, SoftIrq, Steal, Guest, Total);
}

std::string ProcStat::String() const {
  std::string cpus = "map[";
  bool first = true;
  for (const auto& [name, cu] : Cpus) {
    if (!first) cpus += ' ';
    first = false;
    cpus += name + ":" + cu.String();
  }
  cpus += "]";
  return Sprintf("{Cpus:%v, Ctxt:%d, Processes:%d, ProcsRunning:%d, ProcsBlocking:%d}", cpus, Ctxt, Processes,
                 ProcsRunning, ProcsBlocked);
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Words of a line, one at a time, split at runs of white space. The kernel's
// "intr" line holds hundreds of numbers, so lines are not split up front.
class Words {
 public:
  explicit Words(std::string_view line) : rest_(line) {}
  // Skips leading white space, then takes the run of non-space characters. It returns false once
  // only white space is left, so a blank line yields no words.
  bool Next(std::string_view* w) {
    size_t i = 0;
    while (i < rest_.size() && IsSpace(rest_[i])) ++i;
    size_t j = i;
    while (j < rest_.size() && !IsSpace(rest_[j])) ++j;
    if (j == i) return false;
    *w = rest_.substr(i, j - i);
    rest_.remove_prefix(j);
    return true;
  }

 private:
  std::string_view rest_;
};

// An unsigned decimal over the whole word; no sign accepted.
bool ParseU64(std::string_view w, uint64_t* out, std::string* err) {
  // from_chars for an unsigned type rejects any sign. The out-of-range check comes first so that
  // the error message says why: "99999999999999999999" is out of range, while "12a" or "" is
  // invalid syntax.
  auto res = std::from_chars(w.data(), w.data() + w.size(), *out, 10);
  if (res.ec == std::errc::result_out_of_range) {
    if (err) *err = Sprintf("parsing %q: value out of range", std::string(w));
    return false;
  }
  if (res.ec != std::errc() || res.ptr != w.data() + w.size() || w.empty()) {
    if (err) *err = Sprintf("parsing %q: invalid syntax", std::string(w));
    return false;
  }
  return true;
}

// The words after the first one of a cpu line.
CpuUsage parseCpuFields(Words& words) {
  CpuUsage cu;
  uint64_t* fields[] = {&cu.User, &cu.Nice,    &cu.System, &cu.Idle, &cu.Iowait,
                        &cu.Irq,  &cu.SoftIrq, &cu.Steal,  &cu.Guest};
  size_t pos = 0;  // the word's place after the first word
  // pos advances on every word, bad ones included, so a bad word does not shift later values into
  // the wrong fields. Words past the ninth still add to Total. For "cpu 10 0 5 85": User 10,
  // System 5, Idle 85, Total 100.
  for (std::string_view w; words.Next(&w); ++pos) {
    uint64_t v = 0;
    std::string err;
    if (!ParseU64(w, &v, &err)) {
      blog::WARN("[funcs][parseCpuFields] strconv.ParseUint failed:", err);
      continue;  // left out entirely: its field stays 0 and Total skips it
    }
    cu.Total += v;
    if (pos < std::size(fields)) *fields[pos] = v;
  }
  return cu;
}

uint64_t ParseOrZero(std::string_view w) {
  uint64_t v = 0;
  return ParseU64(w, &v, nullptr) ? v : 0;
}

// new - old, or 0 when the counter went backwards.
uint64_t Delta(uint64_t newer, uint64_t older) { return newer >= older ? newer - older : 0; }

}  // namespace

ProcStat ParseProcStat(std::string_view text) {
  ProcStat ps;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A last line without a trailing newline is still read.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    Words words(line);
    std::string_view key, second;
    if (!words.Next(&key)) continue;
    // Words holds only a view, so this copy peeks at the second word while words stays just past
    // the key; parseCpuFields then reads from the second word on.
    Words rest = words;
    if (!rest.Next(&second)) continue;  // fewer than two words
    // Any key starting with "cpu" counts, the aggregate "cpu" and "cpu0", "cpu1" alike; a key seen
    // twice keeps its last line.
    if (key.size() > 2 && key.substr(0, 3) == "cpu") {
      ps.Cpus[std::string(key)] = parseCpuFields(words);
    } else if (key == "ctxt") {
      ps.Ctxt = ParseOrZero(second);
    } else if (key == "processes") {
      ps.Processes = ParseOrZero(second);
    } else if (key == "procs_running") {
      ps.ProcsRunning = ParseOrZero(second);
    } else if (key == "procs_blocked") {
      ps.ProcsBlocked = ParseOrZero(second);
    }
  }
  return ps;
}

Result<ProcStat> CurrentProcStat(const std::string& root) {
  // root prefixes the path, so another mounted tree can be read.
  std::string path = (root.empty() ? std::string() : root) + "/proc/stat";
  // The host's file is read every second: through a kept descriptor.
  auto text = root.empty() ? agent::sys::ReadKernelText(path) : agent::sys::ReadWholeText(path);
  if (!text.ok()) {
    blog::ERROR("[funcs][CurrentProcStat] read /proc/stat failed:", text.status());
    return text.status();
  }
  return ParseProcStat(*text);
}

// Fails on NaN or infinity, which the divisions in Percents produce when the total did not move.
bool CpuPercents::AllFinite() const {
  for (double v : {usage, idle, iowait, irq, softirq, user, nice, system, steal, guest})
    if (!std::isfinite(v)) return false;
  return true;
}

Status CpuHistory::Update(const std::string& root) {
  auto sample = CurrentProcStat(root);
  if (!sample.ok()) return sample.status();
  Push(std::move(*sample));
  return {};
}

void CpuHistory::Push(ProcStat sample) {
  std::unique_lock lk(psLock);
  auto& h = procStatHistory;
  // h[0] is the newest sample and h[1] the one before it. When a cpu's Total did not change since
  // h[0], a pair of equal samples would give 0/0. Instead, the new entry takes h[0]'s values and
  // h[0]'s entry takes h[1]'s, so after the shift the pair still spans the last interval that
  // moved. With h[1] at 100, h[0] at 200 and a new sample at 200, the pair stays 100 and 200.
  if (h[0] && h[1]) {
    for (auto& [name, cu] : sample.Cpus) {
      auto it0 = h[0]->Cpus.find(name);
      if (it0 == h[0]->Cpus.end() || cu.Total != it0->second.Total) continue;
      auto it1 = h[1]->Cpus.find(name);
      if (it1 == h[1]->Cpus.end()) continue;  // no earlier pair to keep
      // Keep the pair of the last interval in which the counters moved.
      cu = it0->second;
      it0->second = it1->second;
    }
  }
  h[1] = std::move(h[0]);
  h[0] = std::move(sample);
}

bool CpuHistory::Prepared() const {
  std::shared_lock lk(psLock);
  // True once two samples are held.
  return procStatHistory[1].has_value();
}

ProcStats CpuHistory::Get() const {
  std::unique_lock lk(psLock);
  return procStatHistory;
}

std::optional<CpuPercents> CpuHistory::Percents(const std::string& cpu) const {
  CpuUsage n, o;
  {
    std::shared_lock lk(psLock);
    const auto& h = procStatHistory;
    // Nothing is returned until two samples exist, or when the cpu is missing from either one.
    if (!h[0] || !h[1]) return std::nullopt;
    auto in = h[0]->Cpus.find(cpu);
    auto io = h[1]->Cpus.find(cpu);
    if (in == h[0]->Cpus.end() || io == h[1]->Cpus.end()) return std::nullopt;
    n = in->second;
    o = io->second;
  }
  // Computed and logged outside the lock: a slow log line must not hold up
  // the refresher. A counter that went backwards counts as 0 for this interval; a total of
  // 0 leaves the percentages not finite, and the collector skips the cpu.
  const double dTotal = static_cast<double>(Delta(n.Total, o.Total));
  // With the old sample at Total 1000, Idle 800 and the new one at 1200, 950: dTotal 200, dIdle
  // 150, usage 25, idle 75.
  const double dIdle = static_cast<double>(Delta(n.Idle, o.Idle));
  auto pct = [dTotal](uint64_t nv, uint64_t ov) {
    return 100.0 * static_cast<double>(Delta(nv, ov)) / dTotal;
  };
  CpuPercents p{};
  p.usage = 100.0 * (dTotal - dIdle) / dTotal;
  p.idle = 100.0 * dIdle / dTotal;
  // Delta would already give 0 here; this branch also logs the backward step.
  if (o.Iowait > n.Iowait) {
    blog::WARN("[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than procStatHistory[1].Cpu.Iowait");
    p.iowait = 0;
  } else {
    p.iowait = pct(n.Iowait, o.Iowait);
  }
  p.irq = pct(n.Irq, o.Irq);
  p.softirq = pct(n.SoftIrq, o.SoftIrq);
  p.user = pct(n.User, o.User);
  p.nice = pct(n.Nice, o.Nice);
  p.system = pct(n.System, o.System);
  p.steal = pct(n.Steal, o.Steal);
  p.guest = pct(n.Guest, o.Guest);
  return p;
}

std::vector<std::string> CpuHistory::CpuNames() const {
  std::shared_lock lk(psLock);
  std::vector<std::string> names;
  // Names come from the newest sample only. This call and Percents take the lock separately, so a
  // refresh can come between them; a name then missing from either sample just yields nullopt.
  if (procStatHistory[0])
    for (const auto& kv : procStatHistory[0]->Cpus) names.push_back(kv.first);
  return names;
}

uint64_t CpuHistory::NewestTotal(const std::string& cpu) const {
  std::shared_lock lk(psLock);
  // 0 stands for no sample or an unknown cpu; it is used only in a log line.
  if (!procStatHistory[0]) return 0;
  auto it = procStatHistory[0]->Cpus.find(cpu);
  return it == procStatHistory[0]->Cpus.end() ? 0 : it->second.Total;
}

void CpuHistory::Reset() {
  std::unique_lock lk(psLock);
  // Prepared stays false until two more updates have run.
  procStatHistory = {};
}

CpuHistory& GlobalCpuHistory() {
  // Never deleted, so it stays valid during static destruction.
  static CpuHistory* h = new CpuHistory();  // used by detached tasks until exit
  return *h;
}

Status UpdateCpuStat() { return GlobalCpuHistory().Update(); }
bool CpuPrepared() { return GlobalCpuHistory().Prepared(); }
ProcStats GetProcStats() { return GlobalCpuHistory().Get(); }

MetricList CpuMetricsOf(const CpuHistory& history) {
  MetricList out;
  if (!history.Prepared()) return out;
  int64_t higher50 = 0, higher70 = 0, higher85 = 0, higher90 = 0;
  for (const std::string& name : history.CpuNames()) {
    auto p = history.Percents(name);
    if (!p) {
      blog::DEBUGF("[funcs][CpuMetrics] cpu %s is not in both samples, skipped\n", name);
      continue;
    }
    if (!p->AllFinite()) {
      blog::ERRORF("[funcs][CpuMetrics] Value nan exist. cpu: %s, total: %d \n", name,
                   history.NewestTotal(name));
      continue;
    }
    // The aggregate "cpu" is left out of the counts. The thresholds are cumulative: a cpu at 88%
    // softirq counts toward 50, 70 and 85.
    if (name != "cpu") {
      if (p->softirq >= 50) ++higher50;
      if (p->softirq >= 70) ++higher70;
      if (p->softirq >= 85) ++higher85;
      if (p->softirq >= 90) ++higher90;
    }
    const std::vector<std::string> label{name};
    ProCpuUsage.WithLabelValues(label).Set(p->usage);
    ProCpuIowait.WithLabelValues(label).Set(p->iowait);
    ProCpuIrq.WithLabelValues(label).Set(p->irq);
    ProCpuSoftIrq.WithLabelValues(label).Set(p->softirq);
    ProcCpuIdle.WithLabelValues(label).Set(p->idle);
    ProcCpuUser.WithLabelValues(label).Set(p->user);
    ProcCpuNice.WithLabelValues(label).Set(p->nice);
    ProcCpuSystem.WithLabelValues(label).Set(p->system);
    ProcCpuSteal.WithLabelValues(label).Set(p->steal);
    ProcCpuGuest.WithLabelValues(label).Set(p->guest);
    const std::vector<std::string> tag{"cpu=" + name};
    out.push_back(GaugeValue(def::CpuUsage.Name, p->usage, tag));
    out.push_back(GaugeValue(def::CpuIoWait.Name, p->iowait, tag));
    out.push_back(GaugeValue(def::CpuIrq.Name, p->irq, tag));
    out.push_back(GaugeValue(def::CpuSoftIrq.Name, p->softirq, tag));
    out.push_back(GaugeValue(def::CpuIdle.Name, p->idle, tag));
    out.push_back(GaugeValue(def::CpuUser.Name, p->user, tag));
    out.push_back(GaugeValue(def::CpuNice.Name, p->nice, tag));
    out.push_back(GaugeValue(def::CpuSystem.Name, p->system, tag));
    out.push_back(GaugeValue(def::CpuSteal.Name, p->steal, tag));
    out.push_back(GaugeValue(def::CpuGuest.Name, p->guest, tag));
  }
  // The four counts are emitted whenever the history is prepared, even when every cpu was skipped.
  const std::vector<std::string> label{def::CPU.String()};
  ProCpuSoftIrqHigher50.WithLabelValues(label).Set(static_cast<double>(higher50));
  ProCpuSoftIrqHigher70.WithLabelValues(label).Set(static_cast<double>(higher70));
  ProCpuSoftIrqHigher85.WithLabelValues(label).Set(static_cast<double>(higher85));
  ProCpuSoftIrqHigher90.WithLabelValues(label).Set(static_cast<double>(higher90));
  out.push_back(GaugeValue(def::CpuSoftIrqHigher50.Name, static_cast<double>(higher50)));
  out.push_back(GaugeValue(def::CpuSoftIrqHigher70.Name, static_cast<double>(higher70)));
  out.push_back(GaugeValue(def::CpuSoftIrqHigher85.Name, static_cast<double>(higher85)));
  out.push_back(GaugeValue(def::CpuSoftIrqHigher90.Name, static_cast<double>(higher90)));
  return out;
}

CollectorResult CpuMetrics() { return CpuMetricsOf(GlobalCpuHistory()); }

namespace {

void WriteProcStat(common::json::Writer& w, const ProcStat& ps) {
  w.BeginObject();
  w.Key("Cpus");
  w.BeginObject();
  for (const auto& [name, cu] : ps.Cpus) {
    w.Key(name);
    w.BeginObject();
    // A fixed key order, matching the order in CpuUsage::String.
    const std::pair<const char*, uint64_t> fields[] = {
        {"User", cu.User},     {"Nice", cu.Nice},  {"System", cu.System},   {"Idle", cu.Idle},
        {"Iowait", cu.Iowait}, {"Irq", cu.Irq},    {"SoftIrq", cu.SoftIrq}, {"Steal", cu.Steal},
        {"Guest", cu.Guest},   {"Total", cu.Total}};
    for (const auto& [k, v] : fields) {
      w.Key(k);
      w.Uint(v);
    }
    w.EndObject();
  }
  w.EndObject();
  w.Key("Ctxt");
  w.Uint(ps.Ctxt);
  w.Key("Processes");
  w.Uint(ps.Processes);
  w.Key("ProcsRunning");
  w.Uint(ps.ProcsRunning);
  w.Key("ProcsBlocked");
  w.Uint(ps.ProcsBlocked);
  w.EndObject();
}

}  // namespace

std::string ProcStatJson(const ProcStat& ps) {
  std::string out;
  common::json::Writer w(out);
  WriteProcStat(w, ps);
  return out;
}

std::string ProcStatsJson(const ProcStats& stats) {
  std::string out;
  common::json::Writer w(out);
  w.BeginArray();
  // Written in history order, newest first; an empty slot becomes null.
  for (const auto& s : stats) {
    if (s)
      WriteProcStat(w, *s);
    else
      w.Null();
  }
  w.EndArray();
  return out;
}

}  // namespace agent::funcs
