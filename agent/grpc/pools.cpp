/*
 * Keeps two pools of gRPC channels keyed by "ip:port". Each pool lends one idle connection per
 * take and takes it back through GrpcConn::Close, which either returns it to its pool or drops its
 * channel. Every take ends in finishTake, which discards an unusable idle connection, dials when
 * none is left, and registers the dialled address so the later return finds a list. Heartbeat
 * takes pick their node by hashing this host's ip over the name service's instances. A second lock
 * keeps a per-node backoff of failed reach, and scheduled tasks clear nodes that have left the
 * name service.
 */
#include "agent/grpc/pools.h"

#include <ctime>
#include <exception>
#include <thread>

#include "agent/config/config.h"
#include "agent/grpc/dial.h"
#include "agent/grpc/hash_ring.h"
#include "agent/grpc/runtime.h"
#include "agent/grpc/transfer.h"
#include "basekit/common/fmt.h"
#include "basekit/common/scheduler.h"
#include "basekit/log/log.h"
#include "basekit/utils/nameservice/nameservice.h"

namespace agent::rpc {

namespace blog = basekit::log;
using basekit::common::Result;
using basekit::common::Status;

// Both stay null until InitGrpcCaches runs, so it must run before either pool is used.
GrpcCache* GGrpcCache = nullptr;
GrpcCache* HbsGrpcCache = nullptr;
// CountCreated adds to this on each heartbeat dial and mirrors the count into the "HbsCreate"
// gauge.
std::atomic<int64_t> HbsCreateGrpcConnections{0};

namespace {

// Wall-clock seconds: the unit of GrpcConn::timeStamp and of LocalTimeText.
int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A connection in either state is neither lent nor pooled again; idle, connecting and ready ones
// are.
bool Unusable(int state) { return state == kTransientFailure || state == kShutdown; }

// Dropping the last reference to the channel closes its connection; gRPC's
// C++ channel has no close that can fail, so this always succeeds.
Status CloseConn(GrpcConn& c) {
  c.C.reset();
  return Status();
}

// localtime_r keeps no shared static buffer, so concurrent readers don't overwrite each other's
// result; the 19-character text and its terminator fit the 32-byte buffer.
std::string LocalTimeText(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// "[a b c]" as %v prints a list of texts.
std::string ListText(const std::vector<std::string>& v) {
  // For example, {"x:1","y:2"} gives "[x:1 y:2]" and an empty list gives "[]".
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ' ';
    s += v[i];
  }
  return s + "]";
}

// The registry is declared first, so it exists when the two family references below are registered
// on it; reordering the members would dereference it before it is made.
struct Gauges {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  prometheus::Family<prometheus::Gauge>& transfer = prometheus::BuildGauge()
                                                        .Name("transfer_connections_create")
                                                        .Help("connections create nums")
                                                        .Register(*registry);
  prometheus::Family<prometheus::Gauge>& hbs = prometheus::BuildGauge()
                                                   .Name("heartbeat_connections_create")
                                                   .Help("connections create nums")
                                                   .Register(*registry);
};

// A function-local static, so the first caller (InitGrpcCaches) builds it exactly once, even when
// threads race, before any dial counts into it.
Gauges& TheGauges() {
  static Gauges* g = new Gauges;  // never freed: read by tasks until _exit
  return *g;
}

}  // namespace

// A dropped channel reads as kShutdown; otherwise GetState(false) reads the state without
// prompting a connect, and the cast relies on ConnState sharing gRPC's numbering.
int GrpcConn::State() const {
  if (!C) return kShutdown;
  return static_cast<int>(C->GetState(false));
}

// Needs the connection to be owned by a shared_ptr, as shared_from_this requires. A usable pooled
// connection goes back under its own addr, where RestoreConn may still close it; any other
// connection loses its channel here.
void GrpcConn::Close() {
  GrpcConnPtr self = shared_from_this();
  if (gCache != nullptr && !Unusable(State())) {
    gCache->RestoreConn(self, addr);
    return;
  }
  Status st = CloseConn(*this);
  if (!st.ok()) blog::ERRORF("[grpc][Close] grpcConn close err:%s, addr:%s\n", st, addr);
}

std::unique_ptr<GrpcCache> NewGrpcCache() { return std::make_unique<GrpcCache>(); }

// Shared tail of every take. An unusable lent connection is closed and replaced by a fresh dial to
// addr, so conn and err are never both set. mallocGrpcCache after a dial gives addr a key; without
// it, RestoreConn would close the connection on its return instead of pooling it.
TakenConn GrpcCache::finishTake(GrpcConnPtr taken, const std::string& addr, std::string existedAddr) {
  if (taken && Unusable(taken->State())) {
    blog::ERRORF("[grpc][GetOneConn] grpcConn from pool is not available, addr:%s\n", taken->addr);
    Status st = CloseConn(*taken);
    if (!st.ok()) blog::ERRORF("[grpc][GetOneConn] grpcConn close err:%s, addr:%s\n", st, taken->addr);
    taken.reset();
  }
  TakenConn out;
  if (taken) {
    out.conn = std::move(taken);
    out.existedAddr = std::move(existedAddr);
    return out;
  }
  auto ch = DialPooled(addr);
  if (!ch.ok()) {
    blog::ERRORF("[grpc][GetOneConn] new grpc connection error:%s, addr:%s\n", ch.status(), addr);
    out.err = ch.status();
    return out;
  }
  auto c = std::make_shared<GrpcConn>();
  c->C = std::move(*ch);
  c->addr = addr;
  c->timeStamp = NowUnix();
  c->gCache = this;
  mallocGrpcCache(addr);
  out.conn = std::move(c);
  out.isNewCreated = true;
  return out;
}

// Takes the oldest idle connection of the first non-empty list in key order, whatever its address,
// and existedAddr tells which one it was. addr is used only for a dial. The lock is released
// before finishTake, so dialling doesn't block other takes.
TakenConn GrpcCache::GetOneConn(const std::string& addr) {
  GrpcConnPtr taken;
  std::string existed;
  {
    std::unique_lock lk(mu);
    for (auto& [a, list] : grpcCache) {
      if (list.empty()) continue;
      taken = std::move(list.front());
      list.pop_front();
      existed = a;
      break;
    }
  }
  return finishTake(std::move(taken), addr, std::move(existed));
}

// Searches only addr's own list; existedAddr is addr when a connection was lent and empty when one
// was dialled.
TakenConn GrpcCache::GetOneConnOf(const std::string& addr) {
  GrpcConnPtr taken;
  {
    std::unique_lock lk(mu);
    auto it = grpcCache.find(addr);
    if (it != grpcCache.end() && !it->second.empty()) {
      taken = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  std::string existed = taken ? addr : std::string();
  return finishTake(std::move(taken), addr, std::move(existed));
}

// Lists the nodes afresh on every take; when the name service fails, nothing is dialled.
TakenConn GrpcCache::GetOneHbsConn() {
  TakenConn out;
  auto addrs = GetAllServiceAddr("heartbeatns");
  if (!addrs.ok()) {
    blog::ERRORF("[grpc][GetOneHbsConn] get service addr failed, error:%s\n", addrs.status());
    out.err = addrs.status();
    return out;
  }
  return GetOneHbsConnFrom(*addrs, agent::config::Config()->ip);
}

// The ring is rebuilt on each call, so one ip keeps mapping to the same node while the node list
// stays unchanged.
TakenConn GrpcCache::GetOneHbsConnFrom(const std::set<std::string>& addrs, const std::string& ip) {
  TakenConn out;
  HashRing ring;
  for (const auto& a : addrs) ring.Add(a);
  auto node = ring.Get(ip);
  if (!node.ok()) {
    blog::ERRORF("[grpc][GetOneHbsConn] get hbs addr from hash ring failed: %s\n", node.status());
    out.err = node.status();
    return out;
  }
  GrpcConnPtr taken;
  {
    std::unique_lock lk(mu);
    auto it = grpcCache.find(*node);
    if (it != grpcCache.end() && !it->second.empty()) {
      taken = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  // Cleared even when an idle connection was lent, so heartbeat takes never report existedAddr.
  out = finishTake(std::move(taken), *node, std::string());
  out.existedAddr.clear();
  return out;
}

// Only an address that still has a key takes the connection back, so one returned after ClearConn
// removed its node is closed. Pushing at the back while takes pop the front keeps each list
// oldest-first. With 16 idle connections already under addr, the 17th return is closed.
void GrpcCache::RestoreConn(GrpcConnPtr conn, const std::string& addr) {
  if (!conn) return;
  {
    std::unique_lock lk(mu);
    auto it = grpcCache.find(addr);
    if (it != grpcCache.end() && it->second.size() < kMaxIdlePerNode) {
      conn->timeStamp = NowUnix();
      it->second.push_back(std::move(conn));
      return;
    }
  }
  Status st = CloseConn(*conn);
  if (!st.ok()) blog::ERRORF("[grpc][RestoreConn] grpcConn close err:%s, addr:%s\n", st, conn->addr);
}

// Each failure doubles the previous pause: 5, 10, 20, 40, 80, 160, then 300 s (320 capped), and it
// stays at 300 after that. The entry outlives its pause, so later failures keep doubling until
// NoteReached or ClearConn erases it.
void GrpcCache::NoteUnreachable(const std::string& addr) {
  constexpr std::chrono::seconds kFirst{5}, kMax{300};
  std::lock_guard lk(reachMu);
  Unreached& u = unreached[addr];
  u.backoff = u.backoff.count() == 0 ? kFirst : std::min(u.backoff * 2, kMax);
  u.until = reachNow() + u.backoff;
}

void GrpcCache::NoteReached(const std::string& addr) {
  std::lock_guard lk(reachMu);
  unreached.erase(addr);
}

// Returns true for an address never noted or once the clock reaches until; the entry itself stays.
bool GrpcCache::Reachable(const std::string& addr) const {
  std::lock_guard lk(reachMu);
  auto it = unreached.find(addr);
  return it == unreached.end() || reachNow() >= it->second.until;
}

void GrpcCache::SetReachClock(Clock now) {
  std::lock_guard lk(reachMu);
  reachNow = std::move(now);
}

// try_emplace leaves an existing list and its connections untouched.
void GrpcCache::mallocGrpcCache(const std::string& addr) {
  std::unique_lock lk(mu);
  grpcCache.try_emplace(addr);
}

// Each list is detached under mu and closed after the lock is released, so closing doesn't hold up
// takes. Its backoff entry goes too, so a node that comes back starts again at 5 s. Connections
// lent at the time find no key when they return and are closed.
void GrpcCache::ClearConn(const std::vector<std::string>& addrs) {
  for (const auto& a : addrs) {
    std::deque<GrpcConnPtr> list;
    {
      std::unique_lock lk(mu);
      auto it = grpcCache.find(a);
      if (it != grpcCache.end()) {
        list = std::move(it->second);
        grpcCache.erase(it);
      }
    }
    {
      std::lock_guard lk(reachMu);
      unreached.erase(a);
    }
    for (auto& c : list) {
      Status st = CloseConn(*c);
      if (!st.ok()) blog::ERRORF("[grpc][ClearConn] grpcConn close err:%s, addr:%s\n", st, c->addr);
    }
  }
}

// A failed listing leaves the pool as it is instead of clearing every node.
void GrpcCache::ClearExpireConnsOnce(const std::string& name) {
  auto live = GetAllServiceAddr(name);
  if (!live.ok()) {
    blog::ERRORF("[ClearExpireConns] get all transfer addrs failed: %s\n", live.status());
    return;
  }
  ExpireAbsent(*live);
}

// A key with an empty list expires like any other; for keys {x:1, y:2} and live {y:2}, only x:1 is
// cleared.
void GrpcCache::ExpireAbsent(const std::set<std::string>& live) {
  std::vector<std::string> expired;
  {
    std::shared_lock lk(mu);
    for (const auto& [a, list] : grpcCache) {
      if (!live.count(a)) expired.push_back(a);
    }
  }
  if (expired.empty()) return;
  blog::INFOF("[grpc][ClearExpireConns] expire transfer nodes: %v\n", ListText(expired));
  ClearConn(expired);
}

std::map<std::string, int64_t> GrpcCache::GetConnNums() const {
  std::map<std::string, int64_t> out;
  std::shared_lock lk(mu);
  for (const auto& [a, list] : grpcCache) out[a] = static_cast<int64_t>(list.size());
  return out;
}

// Timestamps are copied under the shared lock and formatted after it is released, so time
// conversion runs outside the lock.
std::map<std::string, std::vector<std::string>> GrpcCache::GetConnInfo() const {
  std::map<std::string, std::vector<int64_t>> stamps;
  {
    std::shared_lock lk(mu);
    for (const auto& [a, list] : grpcCache) {
      if (list.empty()) continue;
      auto& v = stamps[a];
      for (const auto& c : list) v.push_back(c->timeStamp);
    }
  }
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [a, v] : stamps) {
    auto& texts = out[a];
    for (int64_t t : v) texts.push_back(LocalTimeText(t));
  }
  return out;
}

// Duplicate instances collapse in the set, and an empty instance list gives an empty set with no
// error.
Result<std::set<std::string>> GetAllServiceAddr(const std::string& name) {
  auto inst = basekit::nameservice::GetAllInstance(name);
  if (!inst.ok()) return inst.status();
  std::set<std::string> out;
  for (const auto& n : *inst) out.insert(n.ip + ":" + std::to_string(n.port));
  return out;
}

// Runs once across all threads and sets up the runtime before any pool can dial.
void InitGrpcCaches() {
  static std::once_flag once;
  std::call_once(once, [] {
    InitGrpcRuntime();
    TheGauges();
    // Never freed: tasks use them until the process ends with _exit.
    GGrpcCache = NewGrpcCache().release();
    HbsGrpcCache = NewGrpcCache().release();
  });
}

// Calls InitGrpcCaches first so the tasks never see null pools; the first delay equals the period,
// so the first run comes 1800 s after start.
void StartClearExpireConns() {
  static std::once_flag once;
  std::call_once(once, [] {
    InitGrpcCaches();
    // Every 1800 seconds from now, on the shared scheduler.
    const auto every = std::chrono::seconds(1800);
    basekit::common::SharedScheduler().Every("[grpc][ClearExpireConns] transferns", every, every,
                                             [] { GGrpcCache->ClearExpireConnsOnce("transferns"); });
    basekit::common::SharedScheduler().Every("[grpc][ClearExpireConns] heartbeatns", every, every,
                                             [] { HbsGrpcCache->ClearExpireConnsOnce("heartbeatns"); });
  });
}

std::shared_ptr<prometheus::Registry> ConnGaugeRegistry() { return TheGauges().registry; }
prometheus::Family<prometheus::Gauge>& TransferConnCreateNums() { return TheGauges().transfer; }
prometheus::Family<prometheus::Gauge>& HbsConnCreateNums() { return TheGauges().hbs; }

namespace {
// Counting and setting the gauge under one lock: two dials racing must not
// leave the gauge at the smaller count (a set gauge keeps its last value).
// Dials are rare, so the lock costs nothing.
std::mutex gauge_mu;  // guards the pairs (counter, gauge) below

// fetch_add returns the old value, so the first dial after start sets the gauge to 1; label
// becomes the value of the "connections" label.
void CountCreated(std::atomic<int64_t>& counter, prometheus::Family<prometheus::Gauge>& fam,
                  const char* label) {
  std::lock_guard lk(gauge_mu);
  int64_t n = counter.fetch_add(1) + 1;
  fam.Add({{"connections", label}}).Set(static_cast<double>(n));
}
}  // namespace

void CountHbsConnCreated() { CountCreated(HbsCreateGrpcConnections, HbsConnCreateNums(), "HbsCreate"); }
void CountTransferConnCreated() {
  CountCreated(TransferCreateGrpcConnections, TransferConnCreateNums(), "TransferCreate");
}

}  // namespace agent::rpc
