#include "agent/grpc/transfer.h"

#include <grpcpp/client_context.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/grpc/descriptors.h"
#include "agent/grpc/pools.h"
#include "agent/grpc/rpc_error.h"
#include "agent/grpc/session.h"
#include "agent/grpc/transfer_call.h"
#include "basekit/common/atomic_max.h"
#include "basekit/common/fmt.h"
#include "basekit/common/random.h"
#include "basekit/log/log.h"
#include "basekit/utils/nameservice/nameservice.h"
#include "common/json/json.h"

namespace agent::rpc {

namespace blog = basekit::log;
using basekit::common::Status;

std::atomic<int64_t> TransferSuccessNum{0};
std::atomic<int64_t> TransferCurrentLatency{0};
std::atomic<int64_t> TransferMaxLatency{0};
std::atomic<int64_t> TransferCreateGrpcConnections{0};
std::atomic<int64_t> TransferRetryNum{0};
std::atomic<int64_t> TransferGrayRetryNum{0};

namespace {

std::optional<std::string> TransferTarget(const agent::config::GlobalConfig& cfg) {
  if (!cfg.transfer.addr.empty()) return cfg.transfer.addr;
  return InstanceAddr("transferns");
}

// The target of a call that should reach none of avoid: a random other
// instance of "transferns" that is not known unreachable; the latest of
// avoid that is listed when no other node can be asked (it is then served
// over its pooled connection); else the ordinary target.
std::optional<std::string> TransferTargetExcept(const agent::config::GlobalConfig& cfg,
                                                const Refusers& avoid) {
  if (avoid.empty() || !cfg.transfer.addr.empty()) return TransferTarget(cfg);
  auto all = GetAllServiceAddr("transferns");
  if (all.ok()) {
    std::vector<std::string> others;
    for (const auto& a : *all)
      if (std::find(avoid.begin(), avoid.end(), a) == avoid.end() && GGrpcCache->Reachable(a))
        others.push_back(a);
    if (!others.empty())
      return others[static_cast<size_t>(basekit::common::RandIntn(static_cast<int64_t>(others.size())))];
    for (auto it = avoid.rbegin(); it != avoid.rend(); ++it)
      if (all->count(*it)) return *it;
  }
  return TransferTarget(cfg);
}

// What a call told of the node it went to, for the choice of another node.
void NoteOutcome(const std::string& addr, const Status& st) {
  if (st.ok())
    GGrpcCache->NoteReached(addr);
  else if (IsUnreached(st))
    GGrpcCache->NoteUnreachable(addr);
  if (!st.ok() && DescriptorsExhausted(st.message()))
    ReportDescriptorsExhausted("[grpc][Update]", st.message());
}

// The string request as its log record: lower-case keys, no token, the
// records as far as a line keeps them.
std::string StringRequestJson(const vigil3::TransferStringRequest& req) {
  std::string out;
  common::json::Writer w(out);
  w.BeginObject();
  w.Key("sessionid");
  w.String(req.sessionid());
  w.Key("ip");
  w.String(req.ip());
  w.Key("metricvalues");
  w.BeginArray();
  const int n = req.metricvalues_size();
  for (int i = 0; i < n; ++i) {
    if (out.size() >= kLoggedBodyBytes) return out + MoreRecords(n - i);
    const auto& v = req.metricvalues(i);
    w.BeginObject();
    w.Key("metric");
    w.String(v.metric());
    w.Key("endpoint");
    w.String(v.endpoint());
    w.Key("tags");
    w.String(v.tags());
    w.Key("value");
    w.String(v.value());
    w.Key("timestamp");
    w.Int(v.timestamp());
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return out;
}

template <class Req>
void FillHeader(Req& req, const agent::config::GlobalConfig& cfg) {
  req.set_sessionid(NewSessionId());
  req.set_ip(cfg.ip);
  req.set_token(cfg.transfer.token);
}

}  // namespace

Status Update(const MetricRefs& values, int retry) { return Update(values, retry, UpdateRoute{}); }

Status Update(const MetricRefs& values, int retry, const UpdateRoute& route) {
  if (route.servedBy) route.servedBy->clear();
  if (values.empty()) return Status();
  auto cfg = agent::config::Config();
  InitGrpcCaches();
  auto target = TransferTargetExcept(*cfg, route.avoid);
  if (!target) {
    blog::ERROR("[grpc][Update] get transfer addr from zk failed:");
    return Status::Error("get transfer addr from zk failed");
  }
  // A call that avoids some nodes goes to the node chosen for it: another
  // node's idle connection would leave a node that was never asked unasked.
  TakenConn got = route.avoid.empty() ? GGrpcCache->GetOneConn(*target) : GGrpcCache->GetOneConnOf(*target);
  const std::string addr = got.existedAddr.empty() ? *target : got.existedAddr;
  if (route.servedBy && got.conn) *route.servedBy = addr;
  if (!got.conn) {
    blog::ERRORF("[grpc][Update] connect to transfer failed, add:%s, error:%s\n", addr, got.err);
    GGrpcCache->NoteUnreachable(addr);
    return got.err;
  }
  ConnLease lease(got.conn);
  if (got.isNewCreated) CountTransferConnCreated();
  auto deadline = CallDeadline(cfg->transfer.timeout);

  RefRequest req(values);
  FillHeader(req.get(), *cfg);
  // The text form is built only when the line is written, and only as far
  // as the line keeps it: a batch of a thousand records costs more to print
  // than to send.
  vigil3::TransferResponse reply;
  Status st = LoggedUpload(
      "[grpc][Update]", addr, retry == 0, [&] { return RequestText(req.get()); },
      [&](vigil3::TransferResponse* r) { return CallUpdate(got.conn->C, deadline, req.get(), r); }, &reply);
  NoteOutcome(addr, st);
  if (!st.ok()) return st;
  TransferSuccessNum.fetch_add(req.size());
  TransferCurrentLatency.store(reply.latency());
  basekit::common::RaiseMax(TransferMaxLatency, reply.latency());
  return Status();
}

Status StringUpdate(const StringMetricRefs& values) {
  constexpr const char* kTag = "[grpc][StringUpdate]";
  auto cfg = agent::config::Config();
  auto target = TransferTarget(*cfg);
  if (!target) {
    blog::ERROR("[grpc][StringUpdate] get transfer addr from zk failed:");
    return Status::Error("get transfer addr from zk failed");
  }
  auto ch = DialForCall(kTag, *target);
  if (!ch.ok()) return ch.status();
  auto deadline = CallDeadline(cfg->transfer.timeout);
  RefStringRequest req(values);
  FillHeader(req.get(), *cfg);
  vigil3::TransferStringResponse reply;
  return LoggedUpload(
      kTag, *target, true, [&] { return StringRequestJson(req.get()); },
      [&](vigil3::TransferStringResponse* r) { return CallStringUpdate(*ch, deadline, req.get(), r); },
      &reply);
}

Status UpdateGary(const MetricRefs& values) {
  constexpr const char* kTag = "[grpc][UpdateGary]";
  auto cfg = agent::config::Config();
  auto target = InstanceAddr("transfergray");
  if (!target) {
    blog::ERROR("[grpc][UpdateGary] get transfer addr from zk failed:");
    return Status::Error("get UpdateGary addr from zk failed");
  }
  auto ch = DialForCall(kTag, *target);
  if (!ch.ok()) return ch.status();
  auto deadline = CallDeadline(cfg->transfer.timeout);
  RefRequest req(values);
  FillHeader(req.get(), *cfg);
  vigil3::TransferResponse reply;
  return LoggedUpload(
      kTag, *target, true, [&] { return RequestText(req.get()); },
      [&](vigil3::TransferResponse* r) { return CallUpdate(*ch, deadline, req.get(), r); }, &reply);
}

}  // namespace agent::rpc
