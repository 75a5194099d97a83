/*
 * Makes the agent's three calls to the heartbeat service: the plugin sync, the alive report and
 * the kernel-log keyword fetch. Each call supplies its log lines, client method, request filler
 * and reply writer, and HbsCall runs the path they share. That path makes sure the gRPC caches
 * exist, takes one heartbeat connection, builds and debug-logs the request, calls before a
 * deadline drawn from the configured heartbeat timeout, and info-logs the reply. The *ResponseLog
 * functions turn replies into JSON for those info lines only.
 */
#include "agent/grpc/heartbeat.h"

#include <grpcpp/client_context.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "agent/config/config.h"
#include "agent/grpc/pools.h"
#include "agent/grpc/rpc_error.h"
#include "agent/grpc/session.h"
#include "agent/grpc/transfer_call.h"
#include "agent/options.h"
#include "basekit/log/log.h"
#include "common/json/json.h"
#include "message/proto3/vigil3/client.h"
#include "message/proto3/vigil3/json_form.h"

namespace agent::rpc {

namespace blog = basekit::log;
using basekit::common::Result;
using basekit::common::Status;

namespace {

int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// Format strings for HbsCall's logs; each one must fit the arguments HbsCall passes, as noted on
// its field.
struct CallLines {
  const char* connect;   // ERROR, with the error's text
  const char* request;   // DEBUG, address and request JSON
  const char* failure;   // ERROR, address and error
  const char* response;  // INFO, address and reply record
};

// A pointer to a HeartBeaterClient member that takes a context and a request, so that one HbsCall
// serves every method.
template <class Reply, class Req>
using Method = vigil3::CallResult<Reply> (vigil3::HeartBeaterClient::*)(::grpc::ClientContext*, const Req&);

// The steps every heartbeat call shares. build fills the request once a
// connection is had (nothing is built when there is none).
template <class Reply, class Req, class Build, class Record>
Result<Reply> HbsCall(const CallLines& lines, Method<Reply, Req> method, Build build, Record record) {
  const int64_t timeout = agent::config::Config()->heartbeat.timeout;
  InitGrpcCaches();
  TakenConn got = HbsGrpcCache->GetOneHbsConn();
  if (!got.conn) {
    // A missing connection that carries no error of its own still fails with a stated reason.
    Status err = got.err.ok() ? Status::Error("no heartbeat connection") : got.err;
    blog::ERRORF(lines.connect, err);
    return err;
  }
  // From here the connection is held through a ConnLease for the rest of the call, including every
  // early return.
  ConnLease lease(got.conn);
  // Only a connection freshly made for this call is counted.
  if (got.isNewCreated) CountHbsConnCreated();
  // The deadline is fixed here, before the request is built and logged.
  const auto deadline = CallDeadline(timeout);
  const std::string& addr = got.conn->addr;

  Req req;
  build(req);
  // The JSON text is made only when debug logging is on, and a request that fails to convert is
  // simply not logged.
  if (blog::Enabled(blog::LevelDebug)) {
    std::string body;
    if (message::jsonform::MessageToJson(req, &body).ok()) blog::DEBUGF(lines.request, addr, body);
  }

  Reply reply;
  Status st = CallBefore(
      deadline,
      [&](::grpc::ClientContext* ctx) { return ((*vigil3::NewHeartBeaterClient(got.conn->C)).*method)(ctx, req); },
      &reply);
  if (!st.ok()) {
    blog::ERRORF(lines.failure, addr, st);
    return st;
  }
  // record runs only at info level, so reply JSON is built only when it will be logged.
  if (blog::Enabled(blog::LevelInfo)) blog::INFOF(lines.response, addr, record(reply));
  return reply;
}

}  // namespace

// Empty Items still write an empty array, whereas empty Processes or Ports write null, so a reply
// with no ports logs "Ports":null.
std::string AgentPluginsResponseLog(const vigil3::AgentPluginsResponse& r) {
  std::string out;
  common::json::Writer w(out);
  w.BeginObject();
  w.Key("Items");
  w.BeginArray();
  for (const auto& it : r.items()) {
    w.BeginObject();
    w.Key("Id");
    w.Int(it.id());
    w.Key("Frequency");
    w.Int(it.frequency());
    w.Key("ScriptName");
    w.String(it.scriptname());
    w.Key("ScriptMD5");
    w.String(it.scriptmd5());
    w.Key("MetricName");
    w.String(it.metricname());
    w.Key("ReportType");
    w.Int(it.reporttype());
    w.Key("ModifyTime");
    w.Int(it.modifytime());
    w.EndObject();
  }
  w.EndArray();
  w.Key("Processes");
  if (r.processes_size() == 0) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : r.processes()) w.String(p);
    w.EndArray();
  }
  w.Key("Ports");
  if (r.ports_size() == 0) {
    w.Null();
  } else {
    w.BeginArray();
    for (uint32_t p : r.ports()) w.Uint(p);
    w.EndArray();
  }
  w.Key("SessionId");
  w.String(r.sessionid());
  w.EndObject();
  return out;
}

std::string AgentAliveResponseLog(const vigil3::HeartbeatAliveResponse& r) {
  std::string out;
  common::json::Writer w(out);
  w.BeginObject();
  w.Key("Ip");
  w.String(r.ip());
  w.Key("Count");
  w.Int(r.count());
  w.Key("TimeStamp");
  w.Int(r.timestamp());
  w.EndObject();
  return out;
}

std::string KlogResponseLog(const vigil3::KernelLogConfResponse& r) {
  std::string out;
  common::json::Writer w(out);
  w.BeginObject();
  w.Key("Items");
  w.BeginArray();
  for (const auto& k : r.klogconfs()) {
    w.BeginObject();
    w.Key("Id");
    w.Int(k.id());
    w.Key("Name");
    w.String(k.name());
    w.Key("Content");
    w.String(k.content());
    w.Key("ShortName");
    w.String(k.shortname());
    w.EndObject();
  }
  w.EndArray();
  w.Key("SessionId");
  w.String(r.sessionid());
  w.EndObject();
  return out;
}

// Each sync sends a new session id along with the ip and the agent version.
Result<vigil3::AgentPluginsResponse> MinePlugins(const std::string& ip) {
  static constexpr CallLines kLines = {
      "[grpc][MinePlugins] connect to hbs failed: %s",
      "[grpc][MinePlugins] request to hbs %s,body: %s",
      "[grpc][MinePlugins] sync my plugins from hbs %s failed: %s",
      "[grpc][MinePlugins] response from hbs %s,body: %s",
  };
  return HbsCall<vigil3::AgentPluginsResponse, vigil3::AgentHeartbeatRequest>(
      kLines, &vigil3::HeartBeaterClient::MinePlugins,
      [&](vigil3::AgentHeartbeatRequest& req) {
        req.set_ip(ip);
        req.set_sessionid(NewSessionId());
        req.set_agentversion(agent::kVersion);
      },
      AgentPluginsResponseLog);
}

// TimeStamp is Unix seconds taken when the request is built, and count is passed through
// unchanged.
Result<vigil3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count, const std::string& ip) {
  static constexpr CallLines kLines = {
      "[grpc][MineHeartbeatAlive] connect to hbs failed: %s",
      "[grpc][MineHeartbeatAlive] request to hbs %s,body: %s",
      "[grpc][MineHeartbeatAlive]get response from hbs %s failed: %s",
      "[grpc][MineHeartbeatAlive] response from hbs %s,body: %s",
  };
  return HbsCall<vigil3::HeartbeatAliveResponse, vigil3::HeartbeatAliveRequest>(
      kLines, &vigil3::HeartBeaterClient::HeartbeatAlive,
      [&](vigil3::HeartbeatAliveRequest& req) {
        req.set_ip(ip);
        req.set_sessionid(NewSessionId());
        req.set_timestamp(NowUnix());
        req.set_count(count);
      },
      AgentAliveResponseLog);
}

// Unlike the alive call, this one sends no count.
Result<vigil3::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip) {
  static constexpr CallLines kLines = {
      "[grpc][MineKernelLogKeywords] connect to hbs failed: %s",
      "[grpc][MineKernelLogKeywords] request to hbs %s,body: %s",
      "[grpc][MineKernelLogKeywords] get response from hbs %s failed: %s",
      "[grpc][MineKernelLogKeywords] response from hbs %s,body: %s",
  };
  return HbsCall<vigil3::KernelLogConfResponse, vigil3::KernelLogConfRequest>(
      kLines, &vigil3::HeartBeaterClient::KernelLogConf,
      [&](vigil3::KernelLogConfRequest& req) {
        req.set_ip(ip);
        req.set_sessionid(NewSessionId());
        req.set_timestamp(NowUnix());
      },
      KlogResponseLog);
}

}  // namespace agent::rpc
