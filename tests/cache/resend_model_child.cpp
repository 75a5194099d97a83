// The resend store in a process of its own, for the model test: the reader
// task's pass over one data directory, again and again, one virtual second
// apart, on a virtual clock that only the store's own waits move; the writer
// stores its batches at their moments; every upload is the agent's real call
// through its real pool to the test's nodes. What it does is logged to the
// call log; what it holds (descriptors, connections per node, the pool's idle
// connections, memory) goes to the shared state after every call.
//
//   resend_model_child <plan file> <life>
//
// Descriptor 3 reads from the test and 4 writes to it: at a moment where the
// test acts on a node, the process writes "b <i>" and waits for one byte.
// With a full disk in the plan, the data directory is put on a small tmpfs
// in a mount namespace of the process's own (as root; where that cannot be
// had, the run goes on without it and says so in the shared state). The
// process ends itself at the plan's end, or kills itself (SIGKILL) at the
// plan's call.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/cache/env.h"
#include "agent/cache/resend_store.h"
#include "agent/config/config.h"
#include "agent/grpc/pools.h"
#include "agent/grpc/transfer.h"
#include "basekit/common/random.h"
#include "basekit/log/log.h"
#include "basekit/log/logger.h"
#include "basekit/utils/nameservice/name_container.h"
#include "tests/cache/resend_model_scenario.h"

namespace fs = std::filesystem;
using namespace tests::resend_model;
using basekit::common::Status;

namespace {

struct Event {
  enum Type { kStop, kWrite, kFill, kFree } type;
  int64_t ms;
  size_t idx;
};

ChildPlan g_plan;
Shared* g_sh = nullptr;
int g_life = 1;
int g_log = -1;
std::vector<Event> g_events;
size_t g_next = 0;
bool g_mounted = false;
std::mt19937_64 g_rng;
std::vector<int> g_ports;  // of each node

void Line(const std::string& s) {
  if (g_log < 0) return;
  std::string l = s + "\n";
  (void)!::write(g_log, l.data(), l.size());
}

void RaiseMax(std::atomic<int64_t>& a, int64_t v) {
  int64_t cur = a.load();
  while (v > cur && !a.compare_exchange_weak(cur, v)) {
  }
}
void LowerMin(std::atomic<int64_t>& a, int64_t v) {
  int64_t cur = a.load();
  while ((cur == 0 || v < cur) && !a.compare_exchange_weak(cur, v)) {
  }
}

int NodeOf(const std::string& addr) {
  for (size_t i = 0; i < g_plan.addrs.size(); ++i)
    if (g_plan.addrs[i] == addr) return static_cast<int>(i);
  return -1;
}

int64_t StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  const std::string k = std::string(key) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(k, 0) == 0) return std::atoll(line.c_str() + k.size());
  return -1;
}

constexpr size_t kLastingCalls = 4;

// Descriptors, established TCP connections to each node and
// the pool's idle connections of each node, right now.
void Sample() {
  std::set<uint64_t> sockets;
  int64_t fds = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    ++fds;
    std::error_code rec;
    const std::string t = fs::read_symlink(e.path(), rec).string();
    if (!rec && t.rfind("socket:[", 0) == 0) sockets.insert(std::strtoull(t.c_str() + 8, nullptr, 10));
  }
  LowerMin(g_sh->minFds, fds);
  RaiseMax(g_sh->maxFds, fds);
  int64_t conns[kMaxNodes] = {};
  // gRPC dials 127.0.0.1 on an IPv6 socket when it can, as ::ffff:127.0.0.1.
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream tcp(table);
    std::string line;
    std::getline(tcp, line);  // header
    while (std::getline(tcp, line)) {
      std::istringstream l(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout;
      uint64_t inode = 0;
      l >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      // Established ones: an attempt to a node that is down is refused at
      // once, and one gRPC still winds down after its channel went is gone
      // in a moment.
      if (!sockets.count(inode) || st != "01") continue;
      auto colon = remote.find(':');
      if (colon == std::string::npos) continue;
      const std::string ip = remote.substr(0, colon);
      if (ip != "0100007F" && ip != "0000000000000000FFFF00000100007F") continue;
      const int port = static_cast<int>(std::strtol(remote.c_str() + colon + 1, nullptr, 16));
      for (size_t i = 0; i < g_ports.size() && i < kMaxNodes; ++i)
        if (g_ports[i] == port) ++conns[i];
    }
  }
  // What the store holds, not what gRPC is still tearing down after a node
  // closed a connection: the connections that lasted over the last few calls.
  static std::deque<std::array<int64_t, kMaxNodes>> recent;
  recent.push_back({});
  for (int i = 0; i < kMaxNodes; ++i) recent.back()[static_cast<size_t>(i)] = conns[i];
  if (recent.size() > kLastingCalls) recent.pop_front();
  for (size_t i = 0; i < kMaxNodes && recent.size() == kLastingCalls; ++i) {
    int64_t lasting = recent.front()[i];
    for (const auto& r : recent) lasting = std::min(lasting, r[i]);
    RaiseMax(g_sh->maxConn[i], lasting);
  }
  if (agent::rpc::GGrpcCache) {
    for (const auto& [addr, n] : agent::rpc::GGrpcCache->GetConnNums()) {
      int i = NodeOf(addr);
      if (i >= 0 && i < kMaxNodes) RaiseMax(g_sh->maxIdle[i], n);
    }
  }
  if (g_sh->calls.load() % 16 == 1) RaiseMax(g_sh->peakRssKb, StatusKb("VmHWM"));
}

void CopyFiles(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  for (const auto& e : fs::directory_iterator(from, ec)) {
    std::error_code cec;
    if (e.is_regular_file(cec))
      fs::copy_file(e.path(), fs::path(to) / e.path().filename(), fs::copy_options::overwrite_existing, cec);
  }
}

[[noreturn]] void Finish() {
  RaiseMax(g_sh->peakRssKb, StatusKb("VmHWM"));
  if (g_mounted) CopyFiles(g_plan.dataDir, g_plan.outDir);
  Line("E " + std::to_string(g_sh->nowMs.load()));
  basekit::log::FlushAll(std::chrono::seconds(2));
  ::_exit(0);
}

std::string FillerPath() { return g_plan.diskDir + "/filler"; }

void Fill() {
  int fd = ::open(FillerPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    Line("F open " + std::string(std::strerror(errno)));
    return;
  }
  std::string chunk(1 << 20, '\0');
  for (size_t n = chunk.size(); n >= 512;) {
    if (::write(fd, chunk.data(), n) < 0) n /= 2;
  }
  ::fsync(fd);
  ::close(fd);
  Line("F " + std::to_string(g_sh->nowMs.load()));
}

void Act(const Event& e) {
  switch (e.type) {
    case Event::kStop: {
      const std::string req = "b " + std::to_string(e.idx) + "\n";
      char ok = 0;
      if (::write(4, req.data(), req.size()) != static_cast<ssize_t>(req.size()) || ::read(3, &ok, 1) != 1)
        ::_exit(5);  // the test is gone
      return;
    }
    case Event::kWrite: {
      const Write& w = g_plan.writes[e.idx];
      auto recs = WriteRecords(e.idx, w, g_sh->nowMs.load() / 1000);
      agent::rpc::MetricRefs refs;
      for (const auto& r : recs) refs.push_back(&r);
      agent::cache::StoreBatch(g_plan.dataDir, refs);
      Line("W " + std::to_string(e.idx) + " " + std::to_string(g_sh->nowMs.load()));
      return;
    }
    case Event::kFill:
      if (g_mounted) Fill();
      return;
    case Event::kFree:
      if (g_mounted) {
        ::unlink(FillerPath().c_str());
        Line("U " + std::to_string(g_sh->nowMs.load()));
      }
      return;
  }
}

// Moves the virtual clock on by ms, stopping at every event on the way.
void Advance(int64_t ms) {
  const int64_t target = g_sh->nowMs.load() + std::max<int64_t>(ms, 0);
  while (g_next < g_events.size() && g_events[g_next].ms <= target) {
    const Event e = g_events[g_next++];
    if (e.ms > g_sh->nowMs.load()) g_sh->nowMs.store(e.ms);
    Act(e);
  }
  if (target > g_sh->nowMs.load()) g_sh->nowMs.store(target);
  if (g_sh->nowMs.load() >= g_plan.endMs) Finish();
}

int CodeOf(const Status& st) {
  if (st.ok()) return 0;
  return st.message().rfind("rpc error: code = ", 0) == 0 ? st.kind() : -1;
}

Status Upload(const agent::rpc::MetricRefs& v, int retry, const agent::rpc::Refusers& avoid,
              std::string* node) {
  const int64_t n = g_sh->calls.fetch_add(1) + 1;
  if (n == g_plan.killAtCall && g_plan.killBefore) ::raise(SIGKILL);
  const auto t0 = std::chrono::steady_clock::now();
  std::string served;
  Status st = agent::rpc::Update(v, retry, agent::rpc::UpdateRoute{avoid, &served});
  const int64_t realMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  if (node) *node = served;
  std::ostringstream l;
  l << "C " << g_sh->nowMs.load() << " " << retry << " " << (avoid.empty() ? -1 : NodeOf(avoid.back())) << " "
    << NodeOf(served) << " " << CodeOf(st) << " " << v.size() << " " << realMs;
  Line(l.str());
  Sample();
  if (n == g_plan.killAtCall && !g_plan.killBefore) ::raise(SIGKILL);
  // A call costs the virtual time it really took, in whole seconds: nothing
  // for an answered one, about its deadline for a stalled one.
  Advance(realMs / 1000 * 1000);
  return st;
}

bool MountSmallDisk() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string opts = "size=" + std::to_string(g_plan.tmpfsBytes) + ",mode=0755";
  return ::mount("resend_model", g_plan.diskDir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: resend_model_child <plan file> <life>\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  if (!ParsePlan(text.str(), &g_plan)) {
    std::fprintf(stderr, "resend_model_child: bad plan %s\n", argv[1]);
    return 2;
  }
  g_life = std::atoi(argv[2]);
  g_sh = MapShared(g_plan.shared, false);
  if (!g_sh) return 3;
  // Before any thread: the mount namespace is the process's.
  if (g_life == 1 && g_plan.tmpfsBytes > 0) {
    g_mounted = MountSmallDisk();
    g_sh->disk.store(g_mounted ? 1 : -1);
  }
  std::error_code ec;
  fs::create_directories(g_plan.dataDir, ec);
  if (g_life == 1) CopyFiles(g_plan.stageDir, g_plan.dataDir);
  g_log = ::open(g_plan.callLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  for (const auto& a : g_plan.addrs) g_ports.push_back(std::atoi(a.substr(a.rfind(':') + 1).c_str()));

  for (size_t i = 0; i < g_plan.stopsMs.size(); ++i) g_events.push_back({Event::kStop, g_plan.stopsMs[i], i});
  for (size_t i = 0; i < g_plan.writes.size(); ++i)
    g_events.push_back({Event::kWrite, g_plan.writes[i].at, i});
  if (g_plan.diskFromMs >= 0) {
    g_events.push_back({Event::kFill, g_plan.diskFromMs, 0});
    g_events.push_back({Event::kFree, g_plan.diskToMs, 0});
  }
  // What happened before this life began happened while no process ran.
  std::erase_if(g_events, [](const Event& e) { return e.ms <= g_plan.startMs; });
  std::stable_sort(g_events.begin(), g_events.end(),
                   [](const Event& a, const Event& b) { return a.ms < b.ms; });
  g_sh->nowMs.store(g_plan.startMs);
  g_rng.seed(g_plan.seed ^ (static_cast<uint64_t>(g_life) << 32));
  // The instance an upload picks comes from the process-wide generator: the
  // same seed, the same picks, so that a seed plays the same run again.
  basekit::common::RandSeed(g_plan.seed ^ (static_cast<uint64_t>(g_life) << 40));

  basekit::log::InitLogger(g_plan.logDir, "agent", "log", 64, "ERROR");
  agent::config::GlobalConfig cfg;
  cfg.ip = kIp;
  cfg.transfer.timeout = 1;
  cfg.transfer.token = kToken;
  cfg.resend.splittime = kSplit;
  cfg.resend.retentiontime = g_plan.retention;
  cfg.resend.datadir = g_plan.dataDir;
  cfg.resend.datadirgray = g_plan.diskDir + "/datagray";
  if (g_plan.fixedAddr && !g_plan.addrs.empty()) cfg.transfer.addr = g_plan.addrs[0];
  agent::config::SetConfig(cfg);
  agent::rpc::InitGrpcCaches();
  // A node not reached is left out for a while of the store's own time.
  agent::rpc::GGrpcCache->SetReachClock(
      [] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(g_sh->nowMs.load())); });
  if (!g_plan.fixedAddr) {
    std::vector<std::string> names;
    std::vector<std::shared_ptr<const basekit::nameservice::NameNodeContent>> recs;
    for (size_t i = 0; i < g_plan.addrs.size(); ++i) {
      auto r = std::make_shared<basekit::nameservice::NameNodeContent>();
      r->ip = "127.0.0.1";
      r->port = static_cast<uint32_t>(g_ports[i]);
      names.push_back("/transfer/node" + std::to_string(i));
      recs.push_back(r);
    }
    basekit::nameservice::GlobalNameContainer().SetNameBatch("transferns", names, recs);
  }

  agent::cache::Env env;
  env.nowUnix = [] { return g_sh->nowMs.load() / 1000; };
  env.sleepMillis = [](int64_t ms) { Advance(ms); };
  env.randInt = [](int64_t n) -> int64_t {
    if (n <= 0) return 0;
    return static_cast<int64_t>(g_rng() % static_cast<uint64_t>(n));
  };
  env.updateVia = Upload;
  env.updateGray = [](const agent::rpc::MetricRefs&) {
    return Status::Error("no grey-release nodes in the model");
  };
  agent::cache::SetEnv(env);

  for (;;) {
    agent::cache::FillPointPass(g_plan.dataDir);
    Advance(1000);
  }
}
