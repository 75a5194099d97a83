#pragma once
// A stand-in for the central monitoring service in tests and the local demo:
// a real gRPC server on 127.0.0.1 serving Transfer and HeartBeater, recording
// every request it receives, with configurable replies and faults.
//
// Usage:
//   tests::central::CentralService central;
//   ASSERT_TRUE(central.Start());                 // port 0: a free port
//   ... point the agent at central.Address() ...
//   ASSERT_TRUE(central.WaitForCount(Method::kUpdate, 1, std::chrono::seconds(10)));
//   auto reqs = central.TransferRequests();
//
// All methods are thread-safe. Recorded requests are copies.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "vigil3.grpc.pb.h"
#include "vigil3.pb.h"

namespace tests::central {

enum class Method {
  kUpdate,            // /vigil3.Transfer/Update
  kStringUpdate,      // /vigil3.Transfer/StringUpdate
  kKernelLogConf,     // /vigil3.HeartBeater/KernelLogConf
  kHeartbeatAlive,    // /vigil3.HeartBeater/HeartbeatAlive
  kMinePlugins,       // /vigil3.HeartBeater/MinePlugins
  kAgentUpdate,       // /vigil3.HeartBeater/AgentUpdate
  kSnmpAgentPlugins,  // /vigil3.HeartBeater/SnmpAgentPlugins
  kIPMITargets,       // /vigil3.HeartBeater/IPMITargets
};
inline constexpr int kMethodCount = 8;

enum class Mode {
  kNormal,  // answer with the configured (or default) reply
  kFail,    // answer with the configured error status
  kStall,   // hold the call until the client gives up (deadline / cancel),
            // the mode changes or the server stops; never answers in time
};

class CentralService {
 public:
  CentralService();
  ~CentralService();  // stops the server; never blocks on a stalled call
  CentralService(const CentralService&) = delete;
  CentralService& operator=(const CentralService&) = delete;

  // Listens on 127.0.0.1:port (0 picks a free port; later Start() calls
  // without a port reuse the one first bound). False when it cannot bind.
  bool Start(int port = 0);
  // "Go away": shuts the server down (stalled calls are released with
  // UNAVAILABLE). Recorded requests and settings are kept.
  void Stop();
  // "Come back": Start() again on the same port.
  bool Restart() { return Start(port_.load()); }
  bool Running() const;
  int Port() const { return port_.load(); }
  std::string Address() const;  // "127.0.0.1:<port>"

  // Faults, per method or for all methods at once.
  void SetMode(Method m, Mode mode);
  void SetModeAll(Mode mode);
  // Status returned in kFail mode (default UNAVAILABLE "central: failing").
  void SetFailStatus(grpc::StatusCode code, const std::string& message);
  // The next n calls of m fail with the fail status, whatever the mode.
  void FailNext(Method m, int n);
  // The next calls of m are answered with these statuses, one each, in
  // order, whatever the mode (an OK status lets the call be answered as
  // usual); a new list replaces what is left of the old one.
  void AnswerNext(Method m, std::vector<grpc::Status> answers);
  // Answer m only after this delay (0 = at once). A delay beyond the client's
  // deadline ends early when the client cancels.
  void SetDelay(Method m, std::chrono::milliseconds delay);

  // Answers over time: from this call on, every call of m fails with the
  // code and text of the phase it falls in, phase after phase; once the last
  // one has passed, m answers by its mode again. An empty list clears it.
  struct FailPhase {
    std::chrono::milliseconds length;
    grpc::StatusCode code;
    std::string message;
  };
  void SetFailSchedule(Method m, std::vector<FailPhase> phases);
  // A node that refuses chosen records for good: every Update request holding
  // a record for which pred is true, and that would otherwise be answered
  // with OK, fails with code and message. nullptr: none.
  using RecordPredicate = std::function<bool(const vigil3::TransferRequest_MetricValue&)>;
  void RefuseRecords(RecordPredicate pred, grpc::StatusCode code, const std::string& message);
  // A judge of every Update request that would otherwise be answered with
  // OK (after the mode, the scripted answers and RefuseRecords): the request
  // is answered with what it returns, an OK status letting it through as
  // usual. Called on a server thread, outside the service's lock, so it may
  // take a lock of its own. nullptr: none.
  using RequestJudge = std::function<grpc::Status(const vigil3::TransferRequest&)>;
  void JudgeUpdates(RequestJudge judge);
  // The largest request message the server takes, in bytes, from the next
  // Start on; gRPC itself refuses a larger one (RESOURCE_EXHAUSTED) before
  // the service sees it, so such a call is not recorded. 0: gRPC's default.
  void SetMaxReceiveMessageSize(int bytes);

  // Replies. Unset, the defaults are: Update/StringUpdate: Total = number of
  // records, Invalid 0, Latency 1, Message "ok", SessionId echoed;
  // HeartbeatAlive: Ip, Count and TimeStamp echoed; MinePlugins and
  // KernelLogConf: empty lists with SessionId echoed; others empty.
  // A set reply is returned as given.
  void SetTransferReply(const vigil3::TransferResponse& r);
  void SetStringTransferReply(const vigil3::TransferStringResponse& r);
  void SetHeartbeatAliveReply(const vigil3::HeartbeatAliveResponse& r);
  void SetPluginsReply(const vigil3::AgentPluginsResponse& r);
  void SetKernelLogConfReply(const vigil3::KernelLogConfResponse& r);
  void ClearReplies();  // back to the defaults

  // Called (on a server thread, outside the service's lock) for every
  // Transfer request received, whatever the answer; for printing demos.
  void OnTransfer(std::function<void(const vigil3::TransferRequest&)> f);
  void OnStringTransfer(std::function<void(const vigil3::TransferStringRequest&)> f);

  // Every request received, in arrival order, including those answered with
  // an error or stalled. accepted_only: only those answered with OK.
  std::vector<vigil3::TransferRequest> TransferRequests(bool accepted_only = false) const;
  std::vector<vigil3::TransferStringRequest> StringTransferRequests(bool accepted_only = false) const;
  std::vector<vigil3::HeartbeatAliveRequest> HeartbeatAliveRequests() const;
  std::vector<vigil3::AgentHeartbeatRequest> MinePluginsRequests() const;
  std::vector<vigil3::KernelLogConfRequest> KernelLogConfRequests() const;
  // All metric records of the accepted Update requests, in arrival order.
  std::vector<vigil3::TransferRequest_MetricValue> AcceptedRecords() const;

  // Number of requests of m received so far (any answer).
  size_t Count(Method m) const;
  // Number of requests of m answered with an error status so far.
  size_t FailedCount(Method m) const;
  // Waits until Count(m) >= n; false on timeout.
  bool WaitForCount(Method m, size_t n, std::chrono::milliseconds timeout) const;
  // Waits until AcceptedRecords().size() >= n; false on timeout.
  bool WaitForAcceptedRecords(size_t n, std::chrono::milliseconds timeout) const;
  // Forgets every recorded request (settings are kept).
  void ClearRecorded();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::atomic<int> port_{0};
};

}  // namespace tests::central
