#include "tests/central/central_service.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace tests::central {

namespace {

// Upper bound on a stall, so a handler whose stall is never lifted still returns UNAVAILABLE after
// two minutes instead of holding its thread.
constexpr std::chrono::seconds kStallCap{120};

// A copy of a received request and whether its handler went on to answer OK; it stays false when
// the gate, the predicate or the judge rejected the call.
template <typename T>
struct Recorded {
  T req;
  bool accepted = false;
};

}  // namespace

// Declared ahead because Impl owns them through unique_ptr while they point back at Impl.
class TransferImpl;
class HeartBeaterImpl;

struct CentralService::Impl {
  // Defined only after both service classes are complete, since destroying the unique_ptr members
  // needs their full types.
  Impl();
  ~Impl();

  // Serialises Start and Stop, so that a server is never built while the
  // previous one still shuts down on the service objects being replaced.
  std::mutex life_mu;
  // Guards every field below, including the recordings written by handler threads; mutable so the
  // const queries can lock it.
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // signalled on every recorded change

  std::unique_ptr<grpc::Server> server;
  // Fresh service objects per server; they must outlive it.
  std::unique_ptr<TransferImpl> transfer;
  std::unique_ptr<HeartBeaterImpl> heartbeater;
  bool running = false;
  uint64_t generation = 0;  // bumped on Stop: releases stalled calls

  // Per-method settings and counters, indexed by static_cast<size_t>(Method): fail_next holds
  // calls still to fail, answer_next queues statuses used one per call, counts holds calls
  // received and failed holds calls answered with a non-OK status.
  std::array<Mode, kMethodCount> modes{};
  std::array<int, kMethodCount> fail_next{};
  std::array<std::deque<grpc::Status>, kMethodCount> answer_next;
  std::array<std::chrono::milliseconds, kMethodCount> delays{};
  std::array<size_t, kMethodCount> counts{};
  std::array<size_t, kMethodCount> failed{};
  // Failure schedules: the phases of each method and when the first began.
  std::array<std::vector<CentralService::FailPhase>, kMethodCount> schedules;
  std::array<std::chrono::steady_clock::time_point, kMethodCount> schedule_start{};
  // The predicate and the judge are consulted only by Update.
  CentralService::RecordPredicate refuse_pred;
  CentralService::RequestJudge judge;
  grpc::StatusCode refuse_code = grpc::StatusCode::INVALID_ARGUMENT;
  std::string refuse_message;
  // Zero keeps gRPC's default limit; it is read only in Start, so a change applies from the next
  // Start.
  int max_receive = 0;
  grpc::StatusCode fail_code = grpc::StatusCode::UNAVAILABLE;
  std::string fail_message = "central: failing";

  // When a reply is unset, the handler builds a default that echoes fields of the request.
  std::optional<vigil3::TransferResponse> transfer_reply;
  std::optional<vigil3::TransferStringResponse> string_reply;
  std::optional<vigil3::HeartbeatAliveResponse> alive_reply;
  std::optional<vigil3::AgentPluginsResponse> plugins_reply;
  std::optional<vigil3::KernelLogConfResponse> klog_reply;

  // Copied out under mu and run with mu released, so a callback may call the query methods without
  // deadlocking.
  std::function<void(const vigil3::TransferRequest&)> on_transfer;
  std::function<void(const vigil3::TransferStringRequest&)> on_string;

  // Only the two transfer lists keep an accepted flag; the other lists keep bare requests.
  std::vector<Recorded<vigil3::TransferRequest>> transfers;
  std::vector<Recorded<vigil3::TransferStringRequest>> strings;
  std::vector<vigil3::HeartbeatAliveRequest> alives;
  std::vector<vigil3::AgentHeartbeatRequest> plugins;
  std::vector<vigil3::KernelLogConfRequest> klogs;

  // Decides the answer of one call after it was recorded, counting errors.
  grpc::Status Gate(Method m, grpc::ServerContext* ctx) {
    std::unique_lock<std::mutex> lk(mu);
    grpc::Status st = GateLocked(m, ctx, lk);
    // Counts every non-OK verdict alike: schedule phases, queued errors, fail-next, released
    // waits, stalls and fail mode.
    if (!st.ok()) ++failed[static_cast<size_t>(m)];
    return st;
  }

  // The phase of m's schedule now, if one runs (mu held).
  const CentralService::FailPhase* SchedulePhase(size_t i) const {
    // Phases are laid end to end from schedule_start. With phases of 100 ms and 200 ms, a call 50
    // ms in gets the first, one 250 ms in gets the second, and one 300 ms or later gets nullptr;
    // an empty schedule also yields nullptr.
    auto at = schedule_start[i];
    const auto now = std::chrono::steady_clock::now();
    for (const auto& p : schedules[i]) {
      at += p.length;
      if (now < at) return &p;
    }
    return nullptr;
  }

  // Waits for a delay or a stall (releasing early on cancel, stop or mode
  // change), then returns OK or the fail status.
  grpc::Status GateLocked(Method m, grpc::ServerContext* ctx, std::unique_lock<std::mutex>& lk) {
    const size_t i = static_cast<size_t>(m);
    // A running phase overrides every other rule and consumes neither queued answers nor
    // fail_next.
    if (const auto* phase = SchedulePhase(i)) return grpc::Status(phase->code, phase->message);
    // Captured before any wait, so a Stop during the wait is seen even if a later Start sets
    // running back to true.
    const uint64_t gen = generation;
    // An OK entry is only dropped; the call still goes through fail_next, delay and mode, so
    // queuing OK does not force success.
    if (!answer_next[i].empty()) {
      grpc::Status st = answer_next[i].front();
      answer_next[i].pop_front();
      if (!st.ok()) return st;
    }
    if (fail_next[i] > 0) {
      --fail_next[i];
      return grpc::Status(fail_code, fail_message);
    }
    // Cancellation covers a client that gave up or hit its deadline, freeing the handler early.
    auto released = [&] { return !running || generation != gen || ctx->IsCancelled(); };
    if (delays[i].count() > 0) {
      auto until = std::chrono::steady_clock::now() + delays[i];
      while (!released() && std::chrono::steady_clock::now() < until) {
        // Polls every 10 ms because client cancellation and the passing deadline are not signalled
        // through cv.
        cv.wait_for(lk, std::chrono::milliseconds(10));
      }
      // A delay cut short by a release fails the call rather than letting it succeed.
      if (released()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "central: released");
    }
    if (modes[i] == Mode::kStall) {
      auto until = std::chrono::steady_clock::now() + kStallCap;
      while (!released() && modes[i] == Mode::kStall && std::chrono::steady_clock::now() < until) {
        cv.wait_for(lk, std::chrono::milliseconds(10));
      }
      // If the mode was switched away from stall, the call falls through, so switching to fail
      // returns the fail status and switching elsewhere returns OK.
      if (modes[i] == Mode::kStall || released()) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "central: stalled");
      }
    }
    if (modes[i] == Mode::kFail) return grpc::Status(fail_code, fail_message);
    return grpc::Status::OK;
  }

  // Caller must hold mu; the notify wakes WaitForCount.
  void Bump(Method m) {
    ++counts[static_cast<size_t>(m)];
    cv.notify_all();
  }
};

class TransferImpl final : public vigil3::Transfer::Service {
 public:
  explicit TransferImpl(CentralService::Impl* s) : s_(s) {}

  // The request is recorded before gating, so rejected calls still appear in
  // TransferRequests(false) and in the count; idx keeps its slot for marking it accepted later.
  grpc::Status Update(grpc::ServerContext* ctx, const vigil3::TransferRequest* req,
                      vigil3::TransferResponse* resp) override {
    size_t idx;
    std::function<void(const vigil3::TransferRequest&)> cb;
    {
      std::lock_guard<std::mutex> lk(s_->mu);
      idx = s_->transfers.size();
      s_->transfers.push_back({*req, false});
      s_->Bump(Method::kUpdate);
      cb = s_->on_transfer;
    }
    // Runs on the copy with mu released, so a concurrent OnTransfer cannot change the callback
    // mid-call.
    if (cb) cb(*req);
    grpc::Status st = s_->Gate(Method::kUpdate, ctx);
    if (!st.ok()) return st;
    std::unique_lock<std::mutex> lk(s_->mu);
    // Checked per metric value; the first match rejects the whole request, which stays unaccepted.
    if (s_->refuse_pred) {
      for (const auto& v : req->metricvalues()) {
        if (!s_->refuse_pred(v)) continue;
        ++s_->failed[static_cast<size_t>(Method::kUpdate)];
        s_->cv.notify_all();
        return grpc::Status(s_->refuse_code, s_->refuse_message);
      }
    }
    // The judge is copied and run with mu released so it may block or query the service; state is
    // touched again only after relocking.
    if (auto judge = s_->judge) {
      lk.unlock();
      grpc::Status verdict = judge(*req);
      lk.lock();
      if (!verdict.ok()) {
        ++s_->failed[static_cast<size_t>(Method::kUpdate)];
        s_->cv.notify_all();
        return verdict;
      }
    }
    if (s_->transfer_reply) {
      *resp = *s_->transfer_reply;
    } else {
      // Default reply: total is the number of metric values, invalid 0, and the session id is
      // echoed back.
      resp->set_total(req->metricvalues_size());
      resp->set_invalid(0);
      resp->set_latency(1);
      resp->set_message("ok");
      resp->set_sessionid(req->sessionid());
    }
    // Marks only if the slot still exists, since ClearRecorded may have emptied the list while
    // this call ran.
    if (idx < s_->transfers.size()) s_->transfers[idx].accepted = true;
    // Wakes WaitForAcceptedRecords, which depends on the flag just set.
    s_->cv.notify_all();
    return grpc::Status::OK;
  }

  // Same flow as Update, without the record predicate or the judge.
  grpc::Status StringUpdate(grpc::ServerContext* ctx, const vigil3::TransferStringRequest* req,
                            vigil3::TransferStringResponse* resp) override {
    size_t idx;
    std::function<void(const vigil3::TransferStringRequest&)> cb;
    {
      std::lock_guard<std::mutex> lk(s_->mu);
      idx = s_->strings.size();
      s_->strings.push_back({*req, false});
      s_->Bump(Method::kStringUpdate);
      cb = s_->on_string;
    }
    if (cb) cb(*req);
    grpc::Status st = s_->Gate(Method::kStringUpdate, ctx);
    if (!st.ok()) return st;
    std::lock_guard<std::mutex> lk(s_->mu);
    if (s_->string_reply) {
      *resp = *s_->string_reply;
    } else {
      resp->set_total(req->metricvalues_size());
      resp->set_invalid(0);
      resp->set_latency(1);
      resp->set_message("ok");
      resp->set_sessionid(req->sessionid());
    }
    if (idx < s_->strings.size()) s_->strings[idx].accepted = true;
    s_->cv.notify_all();
    return grpc::Status::OK;
  }

 private:
  CentralService::Impl* s_;
};

class HeartBeaterImpl final : public vigil3::HeartBeater::Service {
 public:
  explicit HeartBeaterImpl(CentralService::Impl* s) : s_(s) {}

  // Recorded and counted before gating; there is no accepted flag, so rejected calls are
  // indistinguishable in KernelLogConfRequests.
  grpc::Status KernelLogConf(grpc::ServerContext* ctx, const vigil3::KernelLogConfRequest* req,
                             vigil3::KernelLogConfResponse* resp) override {
    {
      std::lock_guard<std::mutex> lk(s_->mu);
      s_->klogs.push_back(*req);
      s_->Bump(Method::kKernelLogConf);
    }
    grpc::Status st = s_->Gate(Method::kKernelLogConf, ctx);
    if (!st.ok()) return st;
    std::lock_guard<std::mutex> lk(s_->mu);
    if (s_->klog_reply) {
      *resp = *s_->klog_reply;
    } else {
      resp->set_sessionid(req->sessionid());
    }
    return grpc::Status::OK;
  }

  grpc::Status HeartbeatAlive(grpc::ServerContext* ctx, const vigil3::HeartbeatAliveRequest* req,
                              vigil3::HeartbeatAliveResponse* resp) override {
    {
      std::lock_guard<std::mutex> lk(s_->mu);
      s_->alives.push_back(*req);
      s_->Bump(Method::kHeartbeatAlive);
    }
    grpc::Status st = s_->Gate(Method::kHeartbeatAlive, ctx);
    if (!st.ok()) return st;
    std::lock_guard<std::mutex> lk(s_->mu);
    if (s_->alive_reply) {
      *resp = *s_->alive_reply;
    } else {
      // The default reply mirrors the request's ip, count and timestamp.
      resp->set_ip(req->ip());
      resp->set_count(req->count());
      resp->set_timestamp(req->timestamp());
    }
    return grpc::Status::OK;
  }

  grpc::Status MinePlugins(grpc::ServerContext* ctx, const vigil3::AgentHeartbeatRequest* req,
                           vigil3::AgentPluginsResponse* resp) override {
    {
      std::lock_guard<std::mutex> lk(s_->mu);
      s_->plugins.push_back(*req);
      s_->Bump(Method::kMinePlugins);
    }
    grpc::Status st = s_->Gate(Method::kMinePlugins, ctx);
    if (!st.ok()) return st;
    std::lock_guard<std::mutex> lk(s_->mu);
    if (s_->plugins_reply) {
      *resp = *s_->plugins_reply;
    } else {
      resp->set_sessionid(req->sessionid());
    }
    return grpc::Status::OK;
  }

  // These three methods keep no request copy; they are only counted and gated, and answer with an
  // empty response on OK.
  grpc::Status AgentUpdate(grpc::ServerContext* ctx, const vigil3::AgentUpdateRequest*,
                           vigil3::AgentUpdateResponse*) override {
    return Simple(Method::kAgentUpdate, ctx);
  }
  grpc::Status SnmpAgentPlugins(grpc::ServerContext* ctx, const vigil3::SnmpAgentPluginsRequest*,
                                vigil3::SnmpAgentPluginsResponse*) override {
    return Simple(Method::kSnmpAgentPlugins, ctx);
  }
  grpc::Status IPMITargets(grpc::ServerContext* ctx, const vigil3::IPMITargetsRequest*,
                           vigil3::IPMITargetsResponse*) override {
    return Simple(Method::kIPMITargets, ctx);
  }

 private:
  // Counts the call under mu, then gates it with mu released, as Gate takes mu itself.
  grpc::Status Simple(Method m, grpc::ServerContext* ctx) {
    {
      std::lock_guard<std::mutex> lk(s_->mu);
      s_->Bump(m);
    }
    return s_->Gate(m, ctx);
  }

  CentralService::Impl* s_;
};

CentralService::Impl::Impl() = default;
CentralService::Impl::~Impl() = default;
CentralService::CentralService() : impl_(std::make_unique<Impl>()) {}

// Stopping here ensures the server and its handlers, which point into impl_, are gone before impl_
// is destroyed.
CentralService::~CentralService() { Stop(); }

// Locks life_mu then mu, the same order as Stop. Calling Start while running returns true and
// keeps the existing port.
bool CentralService::Start(int port) {
  std::lock_guard<std::mutex> life(impl_->life_mu);
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (impl_->running) return true;
  // New service objects per server; the old ones are replaced only after the previous Stop has
  // finished Wait, which life_mu guarantees.
  impl_->transfer = std::make_unique<TransferImpl>(impl_.get());
  impl_->heartbeater = std::make_unique<HeartBeaterImpl>(impl_.get());
  grpc::ServerBuilder builder;
  // A port that another server holds must fail to bind, not be shared.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  if (impl_->max_receive > 0) builder.SetMaxReceiveMessageSize(impl_->max_receive);
  int bound = 0;
  // bound receives the port actually bound, so port 0 lets gRPC choose one; it stays 0 when
  // binding fails.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &bound);
  builder.RegisterService(impl_->transfer.get());
  builder.RegisterService(impl_->heartbeater.get());
  auto server = builder.BuildAndStart();
  // On failure running stays false and the port is not updated.
  if (!server || bound == 0) return false;
  impl_->server = std::move(server);
  impl_->running = true;
  port_.store(bound);
  return true;
}

void CentralService::Stop() {
  std::lock_guard<std::mutex> life(impl_->life_mu);
  // The server is moved out under mu, then shut down with mu released, since handlers that are
  // finishing need mu and Wait would deadlock otherwise.
  std::unique_ptr<grpc::Server> server;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (!impl_->running) return;
    impl_->running = false;
    ++impl_->generation;
    impl_->cv.notify_all();
    server = std::move(impl_->server);
  }
  // Stalled handlers see the new generation and return; the deadline bounds
  // anything else still in flight.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server->Wait();
}

bool CentralService::Running() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->running;
}

// Reports the last bound port, which is kept after Stop.
std::string CentralService::Address() const { return "127.0.0.1:" + std::to_string(port_.load()); }

// The notify lets a stalled call re-check its mode at once.
void CentralService::SetMode(Method m, Mode mode) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->modes[static_cast<size_t>(m)] = mode;
  impl_->cv.notify_all();
}

void CentralService::SetModeAll(Mode mode) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->modes.fill(mode);
  impl_->cv.notify_all();
}

// No notify needed: the code and message are read only when a call is answered.
void CentralService::SetFailStatus(grpc::StatusCode code, const std::string& message) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->fail_code = code;
  impl_->fail_message = message;
}

// Replaces any remaining count rather than adding to it.
void CentralService::FailNext(Method m, int n) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->fail_next[static_cast<size_t>(m)] = n;
}

// Replaces whatever answers were still queued for m.
void CentralService::AnswerNext(Method m, std::vector<grpc::Status> answers) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->answer_next[static_cast<size_t>(m)].assign(answers.begin(), answers.end());
}

void CentralService::SetDelay(Method m, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->delays[static_cast<size_t>(m)] = delay;
  impl_->cv.notify_all();
}

// Restarts the schedule clock now; an empty phase list ends any schedule.
void CentralService::SetFailSchedule(Method m, std::vector<FailPhase> phases) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  const size_t i = static_cast<size_t>(m);
  impl_->schedules[i] = std::move(phases);
  impl_->schedule_start[i] = std::chrono::steady_clock::now();
  impl_->cv.notify_all();
}

// Passing an empty predicate turns refusal off.
void CentralService::RefuseRecords(RecordPredicate pred, grpc::StatusCode code, const std::string& message) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->refuse_pred = std::move(pred);
  impl_->refuse_code = code;
  impl_->refuse_message = message;
}

void CentralService::JudgeUpdates(RequestJudge judge) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->judge = std::move(judge);
}

// Takes effect only at the next Start.
void CentralService::SetMaxReceiveMessageSize(int bytes) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->max_receive = bytes;
}

void CentralService::SetTransferReply(const vigil3::TransferResponse& r) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->transfer_reply = r;
}
void CentralService::SetStringTransferReply(const vigil3::TransferStringResponse& r) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->string_reply = r;
}
void CentralService::SetHeartbeatAliveReply(const vigil3::HeartbeatAliveResponse& r) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->alive_reply = r;
}
void CentralService::SetPluginsReply(const vigil3::AgentPluginsResponse& r) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->plugins_reply = r;
}
void CentralService::SetKernelLogConfReply(const vigil3::KernelLogConfResponse& r) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->klog_reply = r;
}
// Returns every method to its default echoing reply.
void CentralService::ClearReplies() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->transfer_reply.reset();
  impl_->string_reply.reset();
  impl_->alive_reply.reset();
  impl_->plugins_reply.reset();
  impl_->klog_reply.reset();
}

void CentralService::OnTransfer(std::function<void(const vigil3::TransferRequest&)> f) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->on_transfer = std::move(f);
}
void CentralService::OnStringTransfer(std::function<void(const vigil3::TransferStringRequest&)> f) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->on_string = std::move(f);
}

// With accepted_only false, rejected requests are included too, in arrival order.
std::vector<vigil3::TransferRequest> CentralService::TransferRequests(bool accepted_only) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::vector<vigil3::TransferRequest> out;
  for (const auto& r : impl_->transfers) {
    if (!accepted_only || r.accepted) out.push_back(r.req);
  }
  return out;
}

std::vector<vigil3::TransferStringRequest> CentralService::StringTransferRequests(bool accepted_only) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::vector<vigil3::TransferStringRequest> out;
  for (const auto& r : impl_->strings) {
    if (!accepted_only || r.accepted) out.push_back(r.req);
  }
  return out;
}

std::vector<vigil3::HeartbeatAliveRequest> CentralService::HeartbeatAliveRequests() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->alives;
}
std::vector<vigil3::AgentHeartbeatRequest> CentralService::MinePluginsRequests() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->plugins;
}
std::vector<vigil3::KernelLogConfRequest> CentralService::KernelLogConfRequests() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->klogs;
}

// Flattens the metric values of accepted Update requests in arrival order.
std::vector<vigil3::TransferRequest_MetricValue> CentralService::AcceptedRecords() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::vector<vigil3::TransferRequest_MetricValue> out;
  for (const auto& r : impl_->transfers) {
    if (!r.accepted) continue;
    for (const auto& v : r.req.metricvalues()) out.push_back(v);
  }
  return out;
}

size_t CentralService::Count(Method m) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->counts[static_cast<size_t>(m)];
}

size_t CentralService::FailedCount(Method m) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->failed[static_cast<size_t>(m)];
}

// Returns false if n calls have not arrived by the timeout; woken by each Bump.
bool CentralService::WaitForCount(Method m, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->counts[static_cast<size_t>(m)] >= n; });
}

// Counts metric values in accepted requests, not requests: two accepted requests of 3 values each
// satisfy n = 6.
bool CentralService::WaitForAcceptedRecords(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] {
    size_t total = 0;
    for (const auto& r : impl_->transfers) {
      if (r.accepted) total += static_cast<size_t>(r.req.metricvalues_size());
    }
    return total >= n;
  });
}

// Clears recordings and counters only; modes, schedules, replies, callbacks and refusal settings
// stay as they are.
void CentralService::ClearRecorded() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->transfers.clear();
  impl_->strings.clear();
  impl_->alives.clear();
  impl_->plugins.clear();
  impl_->klogs.clear();
  impl_->counts.fill(0);
  impl_->failed.fill(0);
}

}  // namespace tests::central
