/*
 * Builds the JSON statistics document. setStatsuntime reads the atomic counters of collection,
 * plugins, transfer and third-party sends, the connection tables of the transfer and hbs gRPC
 * pools, and figures of its own process from /proc. Each value is turned into JSON text and filed
 * under a group name. Groups and the names inside them live in std::maps, so the final writer
 * emits both levels sorted. The Get* helpers each open the process afresh, and one that fails
 * drops only its own key; a single mutex lets only one build run at a time.
 */
#include "agent/http/stats.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/cache/resend_store.h"
#include "agent/cron/collect.h"
#include "agent/grpc/pools.h"
#include "agent/grpc/push_relay.h"
#include "agent/grpc/transfer.h"
#include "agent/http/push_routes.h"
#include "agent/plugins/stats.h"
#include "agent/toolkits/sys/procstat.h"
#include "common/json/json.h"

namespace agent::http {

namespace {

namespace bc = basekit::common;
namespace cj = common::json;

// Every statistic name ends in this same label set, so names differ only in their dotted part.
constexpr const char* kLabels = "{module=agent,type=gauge,interface=Update,protocol=grpc}";

// For example, StatName("retry.request") is "vigil3.retry.request" followed by kLabels.
std::string StatName(const std::string& dotted) { return "vigil3." + dotted + kLabels; }

// A group: statistic name -> its value as JSON text; std::map keeps the keys
// sorted.
using Group = std::map<std::string, std::string>;

// Values are kept as finished JSON text because the final writer copies them in with Raw,
// unchecked.
std::string Int(int64_t v) {
  std::string out;
  cj::AppendInt(out, v);
  return out;
}

// When AppendDouble refuses the value, the text becomes 0, so the document Raw builds from it
// stays valid JSON.
std::string Double(double v) {
  std::string out;
  if (!cj::AppendDouble(out, v)) out = "0";
  return out;
}

// Writes a name-to-count map as one JSON object; an empty map yields {}.
std::string StatMapJson(const std::map<std::string, int64_t>& m) {
  std::string out;
  cj::Writer w(out);
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.Int(v);
  }
  w.EndObject();
  return out;
}

// Each key maps to a JSON array of its strings, in the order the vector holds them.
std::string ConnTimesJson(const std::map<std::string, std::vector<std::string>>& m) {
  std::string out;
  cj::Writer w(out);
  w.BeginObject();
  for (const auto& [k, list] : m) {
    w.Key(k);
    w.BeginArray();
    for (const auto& t : list) w.String(t);
    w.EndArray();
  }
  w.EndObject();
  return out;
}

// A null pool still produces both keys, holding empty objects, so the document always has them.
void PoolStats(Group& g, agent::rpc::GrpcCache* pool, const std::string& what) {
  std::map<std::string, int64_t> nums;
  std::map<std::string, std::vector<std::string>> info;
  if (pool) {
    nums = pool->GetConnNums();
    info = pool->GetConnInfo();
  }
  g[StatName("current.grpc." + what + ".connections.num")] = StatMapJson(nums);
  g[StatName("current.grpc." + what + ".connections.time")] = ConnTimesJson(info);
}

// Relaxed loads read each counter on its own, so two figures in one document, such as total and
// success, can come from slightly different moments.
int64_t Load(const std::atomic<int64_t>& a) { return a.load(std::memory_order_relaxed); }

// Held for the whole of one build, so concurrent requests build their documents one after another.
std::mutex statsLocker;  // held while a document is built

}  // namespace

// The offset is tm_gmtoff of the local zone at that instant: 19800 seconds gives +05:30, -12600
// gives -03:30, and zero gives Z; leftover seconds beyond whole minutes are dropped.
std::string Rfc3339Local(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  std::string s = buf;
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char z[48];
  std::snprintf(z, sizeof z, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return s + z;
}

// RSS is divided by 1048576 with integer division, so 52,000,000 bytes reports 49.
bc::Result<int32_t> GetMemUsage() {
  auto p = agent::sys::NewProcess(static_cast<int32_t>(::getpid()));
  if (!p.ok()) return p.status();
  auto rss = p->RSS();
  if (!rss.ok()) return rss.status();
  return static_cast<int32_t>(*rss / 1048576);
}

bc::Result<int64_t> GetCreateTime() {
  auto p = agent::sys::NewProcess(static_cast<int32_t>(::getpid()));
  if (!p.ok()) return p.status();
  return p->CreateTime();
}

// An average over the whole life of the process, not a recent rate: 30 seconds of CPU time over
// 600 seconds since start gives 5.0.
bc::Result<double> GetCPUPercent() {
  auto p = agent::sys::NewProcess(static_cast<int32_t>(::getpid()));
  if (!p.ok()) return p.status();
  auto cpu = p->CPUTimes();
  if (!cpu.ok()) return cpu.status();
  auto created = p->CreateTime();
  if (!created.ok()) return created.status();
  int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The start time is in milliseconds, so the elapsed time is turned into seconds before the
  // division.
  double wall = static_cast<double>(nowMs - *created) / 1000.0;
  // The start time has a tick's grain: a process younger than that has no
  // share to report yet.
  if (wall <= 0) return 0.0;
  return *cpu / wall * 100.0;
}

// Counts the entries of /proc/self/task, one per thread; every name starting with '.' is skipped,
// which removes the directory's own . and .. entries.
bc::Result<int64_t> GetNumTasks() {
  DIR* d = ::opendir("/proc/self/task");
  // errno here is still the one set by the failed opendir.
  if (!d) return bc::PathError("open", "/proc/self/task", errno);
  int64_t n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Every group and key is rebuilt on each call; nothing is kept between requests.
std::string setStatsuntime() {
  std::lock_guard lk(statsLocker);
  std::map<std::string, Group> doc;

  Group& tconn = doc["transferconninfo"];
  tconn[StatName("create.grpc.transfer.connections")] = Int(Load(agent::rpc::TransferCreateGrpcConnections));
  PoolStats(tconn, agent::rpc::GGrpcCache, "transfer");

  Group& hconn = doc["hbsconninfo"];
  hconn[StatName("create.grpc.hbs.connections")] = Int(Load(agent::rpc::HbsCreateGrpcConnections));
  PoolStats(hconn, agent::rpc::HbsGrpcCache, "hbs");

  Group& buildin = doc["buildin"];
  buildin[StatName("collect.build.in.data")] = Int(Load(agent::cron::BuiltInProcesNum));
  buildin[StatName("collect.build.current.latency")] = Int(Load(agent::cron::BuiltInCurrentLatency));
  buildin[StatName("collect.build.max.latency")] = Int(Load(agent::cron::BuiltInMaxLatency));

  Group& plugin = doc["plugin"];
  plugin[StatName("collect.plugin.current.latency")] = StatMapJson(agent::plugins::GetCurrentLatencyMap());
  plugin[StatName("collect.plugin.max.latency")] = StatMapJson(agent::plugins::GetMaxLantencyMap());
  plugin[StatName("collect.plugin.failed.num")] = StatMapJson(agent::plugins::GetFailedNumMap());

  Group& data = doc["data"];
  data[StatName("collect.total.data")] =
      Int(Load(agent::cron::BuiltInProcesNum) + Load(agent::plugins::PluginProcesNum));
  data[StatName("collect.success.data")] = Int(Load(agent::rpc::TransferSuccessNum));
  {
    // Values pushed through the API are accepted upstream without being
    // produced here, so the difference can go below zero: its size is shown.
    int64_t produced = Load(agent::cron::BuiltInProcesNum) + Load(agent::plugins::PluginProcesNum);
    int64_t accepted = Load(agent::rpc::TransferSuccessNum);
    data[StatName("collect.failed.data")] = Double(std::fabs(static_cast<double>(produced - accepted)));
  }
  data[StatName("collect.plugin.data")] = Int(Load(agent::plugins::PluginProcesNum));
  data[StatName("retry.request")] = Int(Load(agent::rpc::TransferRetryNum));
  data[StatName("gray.retry.request")] = Int(Load(agent::rpc::TransferGrayRetryNum));
  data[StatName("fill.point.unmarshall.failed.nums")] = Int(Load(agent::cache::UnmarshalFailedNum));

  Group& third = doc["thirdpart"];
  third[StatName("thirdpart.success.data")] = Int(Load(agent::rpc::ThirdPartSuccessNum));
  third[StatName("thirdpart.failed.req")] = Int(Load(ThirdPartFailedNum));
  third[StatName("thirdpart.invalid.points")] = Int(Load(agent::rpc::ThirdPartInvalidPoints));
  third[StatName("thirdpart.transfer.current.latency")] = Int(Load(agent::rpc::ThirdPartCurrentLatency));
  third[StatName("thirdpart.transfer.max.latency")] = Int(Load(agent::rpc::ThirdPartMaxLatency));
  third[StatName("thirdpart.gray.success.data")] = Int(Load(agent::rpc::ThirdPartGraySuccessNum));
  third[StatName("thirdpart.gray.transfer.current.latency")] =
      Int(Load(agent::rpc::ThirdPartGrayCurrentLatency));
  third[StatName("thirdpart.gray.transfer.max.latency")] = Int(Load(agent::rpc::ThirdPartGrayMaxLatency));
  third[StatName("thirdpart.gray.failed.req")] = Int(Load(ThirdPartGrayFailedNum));
  third[StatName("thirdpart.gray.invalid.points")] = Int(Load(agent::rpc::ThirdPartGrayInvalidPoints));

  Group& transfer = doc["transfer"];
  transfer[StatName("collect.transfer.current.latency")] = Int(Load(agent::rpc::TransferCurrentLatency));
  transfer[StatName("collect.transfer.max.latency")] = Int(Load(agent::rpc::TransferMaxLatency));

  Group& proc = doc["proc"];
  proc[StatName("collect.LastUploadTime")] = Int(Load(agent::cron::LastUploadTime));
  // Each process figure is written only when its read succeeds, so a failing /proc read leaves out
  // that key, not the document.
  if (auto mem = GetMemUsage(); mem.ok()) proc[StatName("collect.memUsage(m)")] = Int(*mem);
  if (auto cpu = GetCPUPercent(); cpu.ok()) {
    // To the nearest hundredth, locale-free.
    char buf[64];
    // For example, 12.3456 is printed as "12.35" and parsed back, so Double writes the rounded
    // value; if either step fails, the key is left out.
    auto r = std::to_chars(buf, buf + sizeof buf, *cpu, std::chars_format::fixed, 2);
    double rounded = 0;
    if (r.ec == std::errc() && cj::NumberToDouble(std::string_view(buf, r.ptr - buf), &rounded))
      proc[StatName("collect.cpuPercent")] = Double(rounded);
  }
  if (auto n = GetNumTasks(); n.ok()) proc[StatName("collect.tasks")] = Int(*n);
  if (auto created = GetCreateTime(); created.ok()) {
    std::string t;
    // CreateTime is in milliseconds and Rfc3339Local takes seconds; the text is JSON-quoted here
    // because Raw inserts group values verbatim.
    cj::AppendString(t, Rfc3339Local(*created / 1000));
    proc[StatName("collect.startTime")] = t;
  }

  std::string out;
  cj::Writer w(out);
  w.BeginObject();
  // std::map iteration gives groups, and the statistic names inside each, in sorted order.
  for (const auto& [group, stats] : doc) {
    w.Key(group);
    w.BeginObject();
    for (const auto& [k, v] : stats) {
      w.Key(k);
      w.Raw(v);
    }
    w.EndObject();
  }
  w.EndObject();
  return out;
}

}  // namespace agent::http
