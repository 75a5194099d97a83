// The resend store in a process of its own, for the model test: the reader
// task's pass over one data directory, again and again, one virtual second
// apart, on a virtual clock that only the store's own waits move; the writer
// stores its batches at their moments; every upload is the agent's real call
// through its real pool to the test's nodes. What it does is logged to the
// call log; what it holds (descriptors, connections per node, the pool's idle
// connections, memory) goes to the shared state after every call.
//
//   resend_model_child <spec file> <life>
//
// Descriptor 3 reads from the test and 4 writes to it: at a moment where the
// test acts on a node, the process writes "b <i>" and waits for one byte.
// With a full disk in the spec, the data directory is put on a small tmpfs
// in a mount namespace of the process's own (as root; where that cannot be
// had, the run goes on without it and says so in the shared state). The
// process ends itself at the spec's end, or kills itself (SIGKILL) at the
// spec's call.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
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

ChildSpec g_spec;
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
  for (size_t i = 0; i < g_spec.addrs.size(); ++i)
    if (g_spec.addrs[i] == addr) return static_cast<int>(i);
  return -1;
}

int64_t StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  const std::string k = std::string(key) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(k, 0) == 0) return std::atoll(line.c_str() + k.size());
  return -1;
}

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
  for (int i = 0; i < kMaxNodes; ++i) RaiseMax(g_sh->maxConn[i], conns[i]);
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
  if (g_mounted) CopyFiles(g_spec.dataDir, g_spec.outDir);
  Line("E " + std::to_string(g_sh->nowMs.load()));
  basekit::log::FlushAll(std::chrono::seconds(2));
  ::_exit(0);
}

std::string FillerPath() { return g_spec.diskDir + "/filler"; }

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
      const Write& w = g_spec.writes[e.idx];
      auto recs = WriteRecords(e.idx, w, g_sh->nowMs.load() / 1000);
      agent::rpc::MetricRefs refs;
      for (const auto& r : recs) refs.push_back(&r);
      agent::cache::StoreBatch(g_spec.dataDir, refs);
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
  if (g_sh->nowMs.load() >= g_spec.endMs) Finish();
}

int CodeOf(const Status& st) {
  if (st.ok()) return 0;
  return st.message().rfind("rpc error: code = ", 0) == 0 ? st.kind() : -1;
}

Status Upload(const agent::rpc::MetricRefs& v, int retry, const std::string& avoid, std::string* node) {
  const int64_t n = g_sh->calls.fetch_add(1) + 1;
  if (n == g_spec.killAtCall && g_spec.killBefore) ::raise(SIGKILL);
  const auto t0 = std::chrono::steady_clock::now();
  std::string served;
  Status st = agent::rpc::Update(v, retry, agent::rpc::UpdateRoute{avoid, &served});
  const int64_t realMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  if (node) *node = served;
  std::ostringstream l;
  l << "C " << g_sh->nowMs.load() << " " << retry << " " << NodeOf(avoid) << " " << NodeOf(served) << " "
    << CodeOf(st) << " " << v.size() << " " << realMs;
  Line(l.str());
  Sample();
  if (n == g_spec.killAtCall && !g_spec.killBefore) ::raise(SIGKILL);
  // A call costs the virtual time it really took, in whole seconds: nothing
  // for an answered one, about its deadline for a stalled one.
  Advance(realMs / 1000 * 1000);
  return st;
}

bool MountSmallDisk() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string opts = "size=" + std::to_string(g_spec.tmpfsBytes) + ",mode=0755";
  return ::mount("resend_model", g_spec.diskDir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: resend_model_child <spec file> <life>\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  if (!ParseSpec(text.str(), &g_spec)) {
    std::fprintf(stderr, "resend_model_child: bad spec %s\n", argv[1]);
    return 2;
  }
  g_life = std::atoi(argv[2]);
  g_sh = MapShared(g_spec.shared, false);
  if (!g_sh) return 3;
  // Before any thread: the mount namespace is the process's.
  if (g_life == 1 && g_spec.tmpfsBytes > 0) {
    g_mounted = MountSmallDisk();
    g_sh->disk.store(g_mounted ? 1 : -1);
  }
  std::error_code ec;
  fs::create_directories(g_spec.dataDir, ec);
  if (g_life == 1) CopyFiles(g_spec.stageDir, g_spec.dataDir);
  g_log = ::open(g_spec.callLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  for (const auto& a : g_spec.addrs) g_ports.push_back(std::atoi(a.substr(a.rfind(':') + 1).c_str()));

  for (size_t i = 0; i < g_spec.stopsMs.size(); ++i) g_events.push_back({Event::kStop, g_spec.stopsMs[i], i});
  for (size_t i = 0; i < g_spec.writes.size(); ++i)
    g_events.push_back({Event::kWrite, g_spec.writes[i].at, i});
  if (g_spec.diskFromMs >= 0) {
    g_events.push_back({Event::kFill, g_spec.diskFromMs, 0});
    g_events.push_back({Event::kFree, g_spec.diskToMs, 0});
  }
  // What happened before this life began happened while no process ran.
  std::erase_if(g_events, [](const Event& e) { return e.ms <= g_spec.startMs; });
  std::stable_sort(g_events.begin(), g_events.end(),
                   [](const Event& a, const Event& b) { return a.ms < b.ms; });
  g_sh->nowMs.store(g_spec.startMs);
  g_rng.seed(g_spec.seed ^ (static_cast<uint64_t>(g_life) << 32));
  // The instance an upload picks comes from the process-wide generator: the
  // same seed, the same picks, so that a seed plays the same run again.
  basekit::common::RandSeed(g_spec.seed ^ (static_cast<uint64_t>(g_life) << 40));

  basekit::log::InitLogger(g_spec.logDir, "agent", "log", 64, "ERROR");
  agent::config::GlobalConfig cfg;
  cfg.ip = kIp;
  cfg.transfer.timeout = 1;
  cfg.transfer.token = kToken;
  cfg.resend.splittime = kSplit;
  cfg.resend.retentiontime = g_spec.retention;
  cfg.resend.datadir = g_spec.dataDir;
  cfg.resend.datadirgray = g_spec.diskDir + "/datagray";
  if (g_spec.fixedAddr && !g_spec.addrs.empty()) cfg.transfer.addr = g_spec.addrs[0];
  agent::config::SetConfig(cfg);
  agent::rpc::InitGrpcCaches();
  if (!g_spec.fixedAddr) {
    std::vector<std::string> names;
    std::vector<std::shared_ptr<const basekit::nameservice::NameNodeContent>> recs;
    for (size_t i = 0; i < g_spec.addrs.size(); ++i) {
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
    agent::cache::FillPointPass(g_spec.dataDir);
    Advance(1000);
  }
}
