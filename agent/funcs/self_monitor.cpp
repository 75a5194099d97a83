#include "agent/funcs/self_monitor.h"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/cache/resend_store.h"
#include "agent/config/config.h"
#include "agent/funcs/gauges.h"
#include "agent/funcs/process_watch.h"
#include "agent/grpc/transfer.h"
#include "agent/toolkits/sys/proc_text.h"
#include "agent/toolkits/sys/procstat.h"
#include "agent/toolkits/sys/self_memory.h"
#include "basekit/common/cmd.h"
#include "basekit/common/fmt.h"
#include "basekit/common/scheduler.h"
#include "basekit/log/log.h"
#include "common/file/file.h"

namespace agent::funcs {

namespace blog = basekit::log;
using basekit::common::Result;
using basekit::common::Sprintf;
using basekit::common::Status;

namespace {

// A pid text read as a signed 64-bit decimal (0 when it does not parse),
// narrowed to its low 32 bits.
int32_t PidFromText(const std::string& text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) v = 0;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

int32_t MemOf(int32_t pid) {
  auto p = agent::sys::NewProcess(pid);
  if (!p.ok()) return 0;
  auto mem = GetMemUsage(*p);
  return mem.ok() ? *mem : 0;
}

double CpuOf(int32_t pid, const char* failLine) {
  auto cpu = getProcessStat(pid);
  if (cpu.ok()) return *cpu;
  blog::ERROR(failLine, cpu.status());
  return 0;
}

struct Url {
  std::string schemeHostPort;
  std::string path;
};

// "http://host[:port][/path]" or the same with https; anything else fails.
std::optional<Url> SplitUrl(const std::string& url) {
  size_t sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  std::string scheme = url.substr(0, sep);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  size_t slash = url.find('/', sep + 3);
  std::string hostPort =
      url.substr(sep + 3, slash == std::string::npos ? std::string::npos : slash - sep - 3);
  if (hostPort.empty()) return std::nullopt;
  Url u{scheme + "://" + hostPort, slash == std::string::npos ? "/" : url.substr(slash)};
  return u;
}

}  // namespace

std::string ShellQuote(const std::string& dir) {
  std::string out = "'";
  for (char c : dir) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

namespace {

// The refresher's latest look for the updater. The collector of the same
// period takes it instead of running pgrep a second time: it names the very
// process whose CPU share the refresher has just stored.
struct UpdaterLook {
  bool taken = false;
  Result<std::string> pid = Status::Error("process not exist");
  std::chrono::steady_clock::time_point at;
};
std::mutex updaterMu;  // guards updaterLook
UpdaterLook updaterLook;

// How old the refresher's look may be and still serve the collector: one
// refresher period (interval.agent, 10 below 1) and the two 1-second CPU
// windows of a refresh, with a second to spare.
std::chrono::seconds UpdaterLookLife() {
  int64_t every = agent::config::Config()->interval.agent;
  if (every < 1) every = 10;
  return std::chrono::seconds(std::min<int64_t>(every, 24 * 3600) + 3);
}

Result<std::string> RefreshedUpdaterPid() {
  auto pid = getPid();
  std::lock_guard lk(updaterMu);
  updaterLook = UpdaterLook{true, pid, std::chrono::steady_clock::now()};
  return pid;
}

Result<std::string> RecentUpdaterPid() {
  {
    std::lock_guard lk(updaterMu);
    if (updaterLook.taken && std::chrono::steady_clock::now() - updaterLook.at <= UpdaterLookLife())
      return updaterLook.pid;
  }
  return getPid();
}

// Every collector group has had its first tick within two of its intervals.
std::chrono::seconds FirstRoundOfTicks() {
  int64_t longest = 0;
  for (const auto& g : Mappers) longest = std::max(longest, g.Interval);
  return std::chrono::seconds(2 * std::min<int64_t>(longest, 3600) + 5);
}

}  // namespace

void ScheduleMemoryTrims() {
  // What start-up, first uses and rare tasks touched and steady running does
  // not: trimmed once every group has ticked, and every ten minutes after.
  basekit::common::SharedScheduler().Every("[funcs] ReleaseUnusedMemory", std::chrono::minutes(10),
                                           FirstRoundOfTicks(), agent::sys::ReleaseUnusedMemory);
}

void ForgetUpdaterLook() {
  std::lock_guard lk(updaterMu);
  updaterLook = UpdaterLook{};
}

Result<std::string> getPid() {
  // No match exits 1: the output decides, unless the search did not end in time.
  auto run = basekit::common::RunCommand({"pgrep", "-f", kUpdaterPattern}, kUpdaterSearchLimit, 0);
  if (run.killed) return Status::Error("pgrep timed out, killed");
  // Another search for the same pattern running at this moment (another
  // agent's, an operator's) matches it too, and so does anything that has
  // ended since the listing: neither is an updater.
  std::vector<std::string> pids;
  agent::sys::ForEachLine(run.out, [&](std::string_view line) {
    const std::string pid(common::file::TrimSpace(line));
    if (pid.empty()) return;
    auto comm = agent::sys::ReadWholeText("/proc/" + pid + "/comm");
    if (!comm.ok() || *comm == "pgrep\n") return;
    pids.push_back(pid);
  });
  if (pids.empty()) return Status::Error("process not exist");
  if (pids.size() > 1) return Status::Error("multiple process");
  return pids.front();
}

Status UpdateProcessStat() {
  const int32_t self = static_cast<int32_t>(::getpid());
  double cpu = GetPIDCPUPercent(self);
  if (cpu < 0) cpu = 0;
  addProcessStat(self, cpu);
  auto upd = RefreshedUpdaterPid();
  if (upd.ok()) {
    const int32_t pid = PidFromText(*upd);
    addProcessStat(pid, GetPIDCPUPercent(pid));
  }
  return Status();
}

CollectorResult AgentMetrics() {
  const int32_t self = static_cast<int32_t>(::getpid());
  const double cpu = CpuOf(self, "[funcs][AgentMetrics] get agent cpu by pid failed:");
  const double mem = MemOf(self);
  ProAgentStatus.WithLabelValues({"cpu"}).Set(cpu);
  ProAgentStatus.WithLabelValues({"memory"}).Set(mem);
  ProAgentStatus.WithLabelValues({"alive"}).Set(1);

  MetricList out{GaugeValue("sys.host.agent.alive", 1), GaugeValue("sys.host.agent.cpu.usage", cpu),
                 GaugeValue("sys.host.agent.memory.used", mem)};
  auto upd = RecentUpdaterPid();
  if (!upd.ok()) {
    blog::ERROR("[funcs][AgentMetrics] get agent update pid failed:", upd.status());
    return out;
  }
  const int32_t pid = PidFromText(*upd);
  const double ucpu = CpuOf(pid, "[funcs][AgentMetrics] get agent update cpu by pid failed:");
  const double umem = MemOf(pid);
  ProAgentUpdateStatus.WithLabelValues({"cpu"}).Set(ucpu);
  ProAgentUpdateStatus.WithLabelValues({"mem"}).Set(umem);
  out.push_back(GaugeValue("sys.host.agentupdate.cpu.usage", ucpu));
  out.push_back(GaugeValue("sys.host.agentupdate.memory.used", umem));
  return out;
}

bool CheckAddr(const std::string& url, std::chrono::milliseconds timeout) {
  auto u = SplitUrl(url);
  if (!u) return false;
  httplib::Client cli(u->schemeHostPort);
  if (!cli.is_valid()) return false;
  // The library's limits are per step; the watchdog below bounds the whole
  // exchange (connect, send, first answer) by the one time-out.
  cli.set_connection_timeout(timeout);
  cli.set_read_timeout(timeout);
  cli.set_write_timeout(timeout);
  cli.set_keep_alive(false);

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog;
  try {
    watchdog = std::thread([&] {
      std::unique_lock lk(mu);
      if (cv.wait_for(lk, timeout, [&] { return done; })) return;
      // Past the deadline: a stop finds no socket while a connect is still
      // under way, so keep stopping until the call has returned.
      while (!cv.wait_for(lk, std::chrono::milliseconds(20), [&] { return done; })) cli.stop();
    });
  } catch (const std::system_error&) {
    // No thread to spare: the per-step limits above still end the call.
  }
  bool answered = false;
  // Any status line counts; stop before the body, which is not wanted.
  cli.Get(
      u->path,
      [&](const httplib::Response&) {
        answered = true;
        return false;
      },
      [](const char*, size_t) { return false; });
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  if (watchdog.joinable()) watchdog.join();
  return answered;
}

CollectorResult AgentAddrResolution() {
  const double value = CheckAddr(agent::config::Config()->plugin.wget) ? 0 : 1;
  ProAgentAddrResolution.Set(value);
  return MetricList{GaugeValue("sys.host.agent.addr.resolution", value)};
}

CollectorResult AgentRetry() {
  const double retry = static_cast<double>(agent::rpc::TransferRetryNum.load());
  const double gray = static_cast<double>(agent::rpc::TransferGrayRetryNum.load());
  ProAgentRetry.Set(retry);
  ProAgentRetryGray.Set(gray);
  return MetricList{GaugeValue("sys.host.agent.retry", retry), GaugeValue("sys.host.agent.gray.retry", gray)};
}

CollectorResult FilledDataMetrics() {
  double volume = 0;
  const std::string dir = agent::config::Config()->resend.datadir;
  if (agent::cache::PathExists(dir)) {
    auto out = getCmdOutBytes(Sprintf("du -b %s | awk '{print int($1/1024/1024)}'", ShellQuote(dir)));
    if (out.ok()) {
      std::string_view t = common::file::TrimSpace(*out);
      double v = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec == std::errc() && p == t.data() + t.size() && !t.empty())
        volume = v;
      else
        blog::ERROR("[funcs][ProcessMetrics] strconv.ParseFloat failed:",
                    Status::Error(Sprintf("invalid number %q", t)));
    } else {
      blog::ERROR("[funcs][ProcessMetrics] strconv.ParseFloat failed:", out.status());
    }
  }
  ProFillDataVolume.Set(volume);
  return MetricList{GaugeValue("sys.host.filled.data.volume", volume)};
}

}  // namespace agent::funcs
