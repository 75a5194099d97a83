#pragma once
// Pools of gRPC connections to the central service.
//
// GGrpcCache holds idle connections to transfer nodes (ordinary uploads),
// HbsGrpcCache to heartbeat nodes (heartbeat calls). A pool maps a node's
// "ip:port" to its idle connections, oldest first. A caller takes one with
// GetOneConn / GetOneHbsConn and hands it back with Close() exactly once
// when its call has ended, whatever the outcome:
//
//   auto got = agent::rpc::GGrpcCache->GetOneConn(target);
//   if (!got.err.ok()) return got.err;
//   ... call on got.conn->C ...
//   got.conn->Close();
#include <grpcpp/channel.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "basekit/common/status.h"

namespace agent::rpc {

// Connectivity states as gRPC reports them.
enum ConnState : int { kIdle = 0, kConnecting = 1, kReady = 2, kTransientFailure = 3, kShutdown = 4 };

class GrpcCache;

// One dialled pooled connection. While idle it belongs to its pool; while
// lent, to the one caller that took it.
class GrpcConn : public std::enable_shared_from_this<GrpcConn> {
 public:
  std::shared_ptr<::grpc::Channel> C;
  std::string addr;       // "ip:port" it was dialled to
  int64_t timeStamp = 0;  // Unix seconds: created, then refreshed on each return
  GrpcCache* gCache = nullptr;

  // Current connectivity state; kShutdown once closed.
  int State() const;
  // Ends the caller's use: back to the pool, or closed when unusable.
  void Close();
};

using GrpcConnPtr = std::shared_ptr<GrpcConn>;

// Result of a take. conn is null exactly when err holds an error.
struct TakenConn {
  GrpcConnPtr conn;
  bool isNewCreated = false;
  basekit::common::Status err;
  std::string existedAddr;  // address of a lent idle connection; empty when dialled
};

// Hands a pooled connection back when the call ends, on every path.
class ConnLease {
 public:
  explicit ConnLease(GrpcConnPtr c) : c_(std::move(c)) {}
  ~ConnLease() {
    if (c_) c_->Close();
  }
  ConnLease(const ConnLease&) = delete;
  ConnLease& operator=(const ConnLease&) = delete;

 private:
  GrpcConnPtr c_;
};

// The idle connections a pool keeps per node: one returned beyond them is
// closed, so what retries and bursts of callers dial does not pile up.
inline constexpr size_t kMaxIdlePerNode = 16;

class GrpcCache {
 public:
  GrpcCache() = default;
  GrpcCache(const GrpcCache&) = delete;
  GrpcCache& operator=(const GrpcCache&) = delete;

  // Lends an idle connection of any address, or dials addr.
  TakenConn GetOneConn(const std::string& addr);
  // Lends an idle connection of addr itself, or dials addr: for a caller
  // that chose the node (another than those that refused its request, or
  // the one node there is, whose pooled connection serves every retry).
  TakenConn GetOneConnOf(const std::string& addr);
  // Lends or dials a connection to the heartbeat node that the hash ring
  // over "heartbeatns" gives for this host's ip.
  TakenConn GetOneHbsConn();
  // GetOneHbsConn over a given node list and host address.
  TakenConn GetOneHbsConnFrom(const std::set<std::string>& addrs, const std::string& ip);
  // Puts conn back under addr; closes it when addr was cleared meanwhile, or
  // when addr already has kMaxIdlePerNode idle connections.
  void RestoreConn(GrpcConnPtr conn, const std::string& addr);
  // Makes sure addr has a key (an empty list when it had none).
  void mallocGrpcCache(const std::string& addr);
  // Removes each address and closes its idle connections.
  void ClearConn(const std::vector<std::string>& addrs);
  // One expiry run: clears the addresses that are no longer instances of
  // the short name (StartClearExpireConns schedules it).
  void ClearExpireConnsOnce(const std::string& name);
  // The part of a run after the listing: clears every address not in live.
  void ExpireAbsent(const std::set<std::string>& live);

  // What the calls learnt of a node: it could not be reached (a dial that
  // failed, a call unavailable or past its deadline), or it answered. A node
  // that could not be reached is not asked in place of another for a while
  // (5 s after a first failure, doubling up to 5 min); an answer ends that.
  void NoteUnreachable(const std::string& addr);
  void NoteReached(const std::string& addr);
  bool Reachable(const std::string& addr) const;
  // The clock of those pauses (the steady clock unless a test sets one).
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  void SetReachClock(Clock now);

  // Address -> number of idle connections, every key included.
  std::map<std::string, int64_t> GetConnNums() const;
  // Address -> local-time texts "YYYY-MM-DD HH:MM:SS" of the idle
  // connections' timeStamps in list order; empty lists left out.
  std::map<std::string, std::vector<std::string>> GetConnInfo() const;

 private:
  TakenConn finishTake(GrpcConnPtr taken, const std::string& addr, std::string existedAddr);

  mutable std::shared_mutex mu;  // guards grpcCache and every list in it
  std::map<std::string, std::deque<GrpcConnPtr>> grpcCache;

  struct Unreached {
    std::chrono::steady_clock::time_point until;
    std::chrono::seconds backoff{0};
  };
  mutable std::mutex reachMu;  // guards unreached and reachNow
  std::map<std::string, Unreached> unreached;
  Clock reachNow = [] { return std::chrono::steady_clock::now(); };
};

std::unique_ptr<GrpcCache> NewGrpcCache();

// The two pools; set by InitGrpcCaches and never freed.
extern GrpcCache* GGrpcCache;
extern GrpcCache* HbsGrpcCache;

// Creates both pools empty and the connection gauges (idempotent).
void InitGrpcCaches();
// Starts the two expiry tasks: the transfer pool's over "transferns", the
// heartbeat pool's over "heartbeatns" (once; InitGrpcCaches first).
void StartClearExpireConns();

// "ip:port" of every instance of the short name; the name service's error
// unchanged (with an empty set) when it cannot list them.
basekit::common::Result<std::set<std::string>> GetAllServiceAddr(const std::string& name);

// Heartbeat-pool connections dialled since start (the heartbeat calls add 1
// and set the "HbsCreate" gauge). TransferCreateGrpcConnections is in
// transfer.h.
extern std::atomic<int64_t> HbsCreateGrpcConnections;

// Registry that holds the connection gauges until the exposition route
// registers it.
std::shared_ptr<prometheus::Registry> ConnGaugeRegistry();
// transfer_connections_create / heartbeat_connections_create, label
// "connections".
prometheus::Family<prometheus::Gauge>& TransferConnCreateNums();
prometheus::Family<prometheus::Gauge>& HbsConnCreateNums();
// Adds 1 to the counter and sets the gauge labelled "HbsCreate" to it.
void CountHbsConnCreated();
// The same for the transfer pool: TransferCreateGrpcConnections and the
// gauge labelled "TransferCreate".
void CountTransferConnCreated();

}  // namespace agent::rpc
