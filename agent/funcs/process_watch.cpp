/*
 * Watches named processes through two cooperating tasks. The refresher lists "ps aux", keeps the
 * lines containing each watched name, and stores a CPU share for each of their pids in a shared
 * pid map. The collector matches every name against one process list and emits gauges for each
 * matched process, reading CPU from that map. Per-name histories live in an expiring cache: a
 * name's first run only learns its pids, and later runs count unseen pids while awake. More than
 * five puts the name asleep with its tag at pid -1, and a run in which every matched pid was
 * already known wakes it. A mutex-guarded env supplies the root, clock and CPU window, which tests
 * replace.
 */
#include "agent/funcs/process_watch.h"

#include <charconv>
#include <chrono>
#include <mutex>

#include "agent/define/metric.h"
#include "agent/funcs/gauges.h"
#include "agent/funcs/self_monitor.h"
#include "agent/funcs/watched.h"
#include "agent/toolkits/sys/proc_text.h"
#include "basekit/common/fmt.h"
#include "basekit/log/log.h"
#include "common/file/file.h"

namespace agent::funcs {

namespace blog = basekit::log;
namespace def = agent::define;
using agent::sys::ProcessReader;
using basekit::common::Result;
using basekit::common::Sprintf;
using basekit::common::Status;

std::shared_mutex GProcessCPUMapLocker;
std::map<int32_t, double> GProcessCPUMap;

namespace {

// A name that gained more new pids than this while awake goes to sleep.
constexpr int kNewThreadThreshold = 5;
// Tags stay at pid -1 this long after the last run that started asleep.
constexpr int64_t kSleepHoldSeconds = 180;
// Lifetimes and sweep periods in seconds, passed in that order to ExpiringCache: eight hours and a
// day for a name's history, one hour and two for its pids.
constexpr int64_t kHistoryLife = 8 * 3600, kHistorySweep = 24 * 3600;
constexpr int64_t kPidLife = 3600, kPidSweep = 2 * 3600;

std::mutex envMu;  // guards env
ProcWatchEnv env;

// Returns a copy, so callers read the root, clock and window without holding envMu through slow
// process reads.
ProcWatchEnv CurrentEnv() {
  std::lock_guard lk(envMu);
  return env;
}

// The watched names of this run: one snapshot, never changed in place.
std::shared_ptr<const ProcessNameList> WatchedNames() { return ProcessTask(); }

// Built on first use and expired by ProcWatchNow, so a clock set by a test also drives expiry.
ExpiringCache<std::string, ProcHistoryPtr>& ProcessDataMap() {
  static ExpiringCache<std::string, ProcHistoryPtr> cache(kHistoryLife, kHistorySweep, ProcWatchNow);
  return cache;
}

// For example, name "nginx" and pid 42 give "process=nginx,pid=42"; pid -1 is the sleeping form.
std::string PidTag(const std::string& name, int64_t pid) { return Sprintf("process=%s,pid=%d", name, pid); }

Status PidParseError(std::string_view s) { return Status::Error(Sprintf("invalid pid %q", s)); }

}  // namespace

int64_t ProcWatchNow() {
  auto e = CurrentEnv();
  // With no clock function set, the wall clock is used.
  if (e.unixNow) return e.unixNow();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SetProcWatchEnvForTest(ProcWatchEnv e) {
  std::lock_guard lk(envMu);
  env = std::move(e);
}

void ResetProcWatchForTest() {
  SetProcWatchEnvForTest({});
  ForgetUpdaterLook();
  ProcessDataMap().Clear();
  std::unique_lock lk(GProcessCPUMapLocker);
  GProcessCPUMap.clear();
}

// ---- per-pid CPU map -------------------------------------------------------

void addProcessStat(int32_t pid, double cpu) {
  std::unique_lock lk(GProcessCPUMapLocker);
  GProcessCPUMap[pid] = cpu;
}

Result<double> getProcessStat(int32_t pid) {
  {
    // A shared lock lets readers run together; it is released before the failure is logged.
    std::shared_lock lk(GProcessCPUMapLocker);
    auto it = GProcessCPUMap.find(pid);
    if (it != GProcessCPUMap.end()) return it->second;
  }
  blog::ERRORF("[funcs][getProcessStat] Pid is not existed.\n");
  return Status::Error("[getProcessStat] GProcessCPUMap no this pid");
}

double GetPIDCPUPercent(int32_t pid) {
  auto e = CurrentEnv();
  auto p = agent::sys::NewProcess(pid, e.root);
  if (!p.ok()) {
    blog::ERRORF("[funcs][GetPIDCPUPercent] Get process error: %v \n", p.status());
    return 0;
  }
  auto pct = agent::sys::CPUPercent(*p, e.window);
  if (!pct.ok()) {
    blog::ERRORF("[funcs][GetPIDCPUPercent] Get process percent error: %v \n", pct.status());
    return 0;
  }
  return *pct;
}

Result<int32_t> GetMemUsage(const ProcessReader& process) {
  auto rss = process.RSS();
  if (!rss.ok()) return rss.status();
  // Bytes shifted right by 20 give whole MiB: 5,000,000 bytes becomes 4.
  return static_cast<int32_t>(*rss >> 20);
}

// ---- matching ----------------------------------------------------------------

Result<std::vector<ProcessReader>> getInfoByProcName(const std::string& name,
                                                     const std::vector<ProcessReader>& processes) {
  std::vector<ProcessReader> out;
  for (const auto& p : processes) {
    // A process that ended since the list was taken cannot match; any other
    // failure to read a process fails the whole name.
    auto args = p.CmdlineSlice();
    if (!args.ok()) {
      // Existence is checked only after a failed read, to tell a process that has ended from one
      // that cannot be read.
      if (!p.Exists()) continue;
      return args.status();
    }
    auto pname = p.Name();
    if (!pname.ok()) {
      if (!p.Exists()) continue;
      return pname.status();
    }
    bool match = pname->find(name) != std::string::npos;
    // Substring match, not whole words: "sh" matches "bash". Arguments are tried only until the
    // first hit, so each process is added once.
    for (size_t i = 0; !match && i < args->size(); ++i) match = (*args)[i].find(name) != std::string::npos;
    if (match) out.push_back(p);
  }
  return out;
}

std::vector<std::string> getProcessBytes(const std::string& output, const std::string& name) {
  std::vector<std::string> lines;
  auto r = common::file::BufReader::FromString(output);
  std::string line;
  for (;;) {
    Status st = common::file::ReadLineNew(r, &line);
    // EOF ends the loop normally; any other read error also stops it, but the lines collected so
    // far are kept.
    if (st.Is(basekit::common::kErrEOF)) break;
    if (!st.ok()) {
      blog::ERROR("[funcs][getProcessBytes] read line failed:", st);
      break;
    }
    if (line.find(name) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// ---- per-name history ----------------------------------------------------------

ProcHistoryPtr getProcRecordByName(const std::string& name) {
  // A stored history starts counting new pids from this run on. While its count stays above the
  // threshold, every run re-enters sleep and refreshes sleepTime; only recovery resets the count.
  if (auto found = ProcessDataMap().Get(name)) {
    ProcHistoryPtr rec = *found;
    rec->newCreate = false;
    if (rec->newThreadNum > kNewThreadThreshold) {
      rec->Tag = PidTag(name, -1);
      rec->status = false;
      rec->sleepTime = ProcWatchNow();
      blog::INFOF(
          "[funcs][getProcRecordByName] thread num more than threshold: %d, process tag be set as -1, name: "
          "%s\n",
          kNewThreadThreshold, name);
    }
    return rec;
  }
  // A new history is not stored here; the collector stores it only after a run that matched
  // processes, so an unmatched name stays in its first-run state.
  auto rec = std::make_shared<ProcHistoryWithName>();
  rec->Name = name;
  rec->Tag = Sprintf("process=%s", name);
  rec->ThreadsMap = std::make_shared<ExpiringCache<int32_t, bool>>(kPidLife, kPidSweep, ProcWatchNow);
  return rec;
}

void setProcRecord(ProcHistoryWithName& record, int& stable, int32_t pid) {
  // While awake the tag follows the pid just seen, so each process of a run is reported under its
  // own pid.
  if (record.status) record.Tag = PidTag(record.Name, pid);
  // On the first run pids are only learnt. Later, an unknown pid counts as new while awake, and a
  // known pid counts as stable while asleep.
  if (!record.newCreate) {
    const bool known = record.ThreadsMap->Contains(pid);
    if (record.status && !known) ++record.newThreadNum;
    if (!record.status && known) ++stable;
  }
  record.ThreadsMap->Set(pid, true);
  // Within 180 s of sleepTime the tag is forced to pid -1 even when awake: asleep at 1000, a run
  // at 1150 still gives -1, and one at 1180 gives the per-pid tag.
  if (ProcWatchNow() - record.sleepTime < kSleepHoldSeconds) record.Tag = PidTag(record.Name, -1);
}

bool isRecoveryProcState(ProcHistoryWithName& record, int stable, int total) {
  // stable only grows while asleep, and the collector calls this with at least one match, so only
  // a sleeping history can recover. Its tag is restored by the next setProcRecord once the hold
  // has passed.
  if (stable != total) return false;
  record.status = true;
  record.newThreadNum = 0;
  blog::INFOF(
      "[funcs][ProcessMetricsSafe] process recovery from sleep state, Name: %s, stable proc num %d, sleep "
      "%d\n",
      record.Name, stable, record.sleepTime);
  return true;
}

// ---- collector -------------------------------------------------------------------

namespace {

void CollectFailed(std::string_view what, const Status& err) {
  blog::ERRORF("[funcs][ProcessMetricsSafe] collect %s failed, err: %s\n", what, err);
}

// The six readings of one matched process, under the history's current tag.
void CollectOne(const std::string& name, const ProcessReader& p, const std::string& tag, int64_t now,
                MetricList& out) {
  const std::vector<std::string> tags{tag};
  const std::vector<std::string> labels{name, std::to_string(p.Pid())};

  if (auto n = p.NumFDs(); n.ok()) {
    out.push_back(GaugeValue(def::ProcOpenFile.Name, *n, tags));
    ProProcessOpenFile.WithLabelValues(labels).Set(*n);
  } else {
    CollectFailed(def::ProcOpenFile.Annotation, n.status());
  }
  if (auto ct = p.CreateTime(); ct.ok()) {
    // Creation time is in milliseconds and now is in seconds: created at 1,000,500 ms with now
    // 1,100 gives 100 s, the division truncating.
    const double etime = static_cast<double>(now - *ct / 1000);
    out.push_back(GaugeValue(def::ProcETime.Name, etime, tags));
    ProProcessEtime.WithLabelValues(labels).Set(etime);
  } else {
    CollectFailed(def::ProcETime.Annotation, ct.status());
  }
  // The share comes from the refresher's map; a pid it has not yet measured fails this one reading
  // only.
  if (auto cpu = getProcessStat(p.Pid()); cpu.ok()) {
    out.push_back(GaugeValue(def::ProcCpuUsage.Name, *cpu, tags));
    ProProcessCpu.WithLabelValues(labels).Set(*cpu);
  } else {
    CollectFailed(def::ProcCpuUsage.Annotation, cpu.status());
  }
  if (auto mem = p.MemoryPercent(); mem.ok()) {
    out.push_back(GaugeValue(def::ProcMemUsage.Name, *mem, tags));
    ProProcessMem.WithLabelValues(labels).Set(*mem);
  } else {
    CollectFailed(def::ProcMemUsage.Name, mem.status());
  }
  if (auto rss = p.RSS(); rss.ok()) {
    out.push_back(GaugeValue(def::ProcMemRss.Name, static_cast<double>(*rss), tags));
    ProProcessRss.WithLabelValues(labels).Set(static_cast<double>(*rss));
  } else {
    CollectFailed(def::ProcMemRss.Name, rss.status());
  }
  out.push_back(GaugeValue(def::ProcAlive.Name, 1, tags));
  ProProcessAlive.WithLabelValues(labels).Set(1);
}

}  // namespace

CollectorResult ProcessMetricsSafe() {
  const auto e = CurrentEnv();
  const auto names = WatchedNames();
  // Every watched name is matched against the one process list of the run;
  // with no name to match, the list is not read.
  if (names->empty()) return MetricList{};
  auto all = agent::sys::Processes(e.root);
  if (!all.ok()) {
    blog::ERRORF("[ProcessMetricsSafe] get all process info failed, err: %s", all.status());
    return MetricList{};
  }
  MetricList out;
  for (const std::string& name : *names) {
    if (name.empty()) continue;
    ProcHistoryPtr rec = getProcRecordByName(name);
    auto matched = getInfoByProcName(name, *all);
    if (!matched.ok()) continue;  // a process could not be read: the name waits for the next run
    if (matched->empty()) {
      // With no match, one alive 0 is sent under the history's tag, and the history is not stored.
      out.push_back(GaugeValue(def::ProcAlive.Name, 0, {rec->Tag}));
      blog::INFOF("[funcs][ProcessMetricsSafe] get process bytes empty: %s\n", name);
      continue;
    }
    // One name-level alive 1, plus an alive gauge from each matched process below.
    out.push_back(GaugeValue(def::ProcAlive.Name, 1, {rec->Tag}));
    int stable = 0, total = 0;
    for (const auto& p : *matched) {
      setProcRecord(*rec, stable, p.Pid());
      CollectOne(name, p, rec->Tag, ProcWatchNow(), out);
      ++total;
    }
    // The result is unused; recovery takes effect through the changes to rec.
    isRecoveryProcState(*rec, stable, total);
    // Storing after every run with matches keeps the history, including one created this run, and
    // renews its expiry.
    ProcessDataMap().Set(name, rec);
  }
  return out;
}

// ---- refresher -------------------------------------------------------------------

Status UpdateCommonProcessStat() {
  // The listing serves the watched names only: with none it is not run.
  const auto names = WatchedNames();
  if (names->empty()) return Status();
  // In ps aux the pid is the second field; lines are matched by substring over the whole line,
  // user column included.
  auto ps = getCmdOutBytes("ps aux");
  if (!ps.ok()) return ps.status();
  for (const std::string& name : *names) {
    for (const std::string& line : getProcessBytes(*ps, name)) {
      auto f = agent::sys::SplitFields(line);
      // A line with fewer than four fields is skipped.
      if (f.size() < 4) continue;
      int32_t pid = 0;
      auto [p, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), pid);
      // The whole field must be digits: "12a" is rejected and logged.
      if (ec != std::errc() || p != f[1].data() + f[1].size()) {
        blog::ERROR("[funcs][ProcessMetrics] strconv.Atoi failed:", PidParseError(f[1]));
        continue;
      }
      // Each pid is measured over the env's CPU window, one after another, so a refresh lasts
      // about one window per matched line; a pid matched by two names is measured twice.
      addProcessStat(pid, GetPIDCPUPercent(pid));
    }
  }
  return Status();
}

}  // namespace agent::funcs
