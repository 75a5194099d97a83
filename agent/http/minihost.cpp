/*
 * Runs the mini-host relay. Each handler decodes a small JSON body, calls the rpc layer under a
 * name built from the configured ip plus a suffix, and answers a JSON object with "Message" and
 * "RetCode". BuildBareMetalRouter binds the handlers to paths: uploads use the default upstream
 * workers and the others use the heartbeat ones. startHttp4BareMetal adds a listener for that
 * router to the shared server, and StartMiniHost calls it once with kMiniHostAddr and the
 * configured port. A listen failure, whether at start or later, is logged and does not end the
 * process.
 */
#include "agent/http/minihost.h"

#include <httplib.h>

#include <exception>
#include <string>

#include "agent/config/config.h"
#include "agent/grpc/heartbeat.h"
#include "agent/grpc/push_relay.h"
#include "agent/http/http.h"
#include "agent/http/push_check.h"
#include "agent/http/push_io.h"
#include "agent/http/push_routes.h"
#include "basekit/log/log.h"
#include "common/json/json.h"
#include "message/proto3/vigil3/json_form.h"
#include "message/proto3/vigil3/text_form.h"
#include "vigil3.pb.h"

namespace agent::http {

namespace {

namespace blog = basekit::log;
namespace jf = message::jsonform;
using agent::rpc::ResultMap;
using basekit::common::Status;

// The config is read on each call, so after a reload later requests carry the new ip.
std::string CurrentIp() { return agent::config::Config()->ip; }

// A mini host's request is one small object. A body of many tiny values
// would cost many times its size once parsed, so such a body is refused
// before it is.
constexpr size_t kMaxRelayValues = 10000;

Status DecodeRequest(const std::string& body, google::protobuf::Message* m) {
  // Counting stops one past the limit, which is enough to decide: a body of 10001 values is
  // refused, while one of 10000 goes on to JsonToMessage.
  if (common::json::CountJson(body, kMaxRelayValues + 1).values > kMaxRelayValues) {
    return Status::Error("body holds more than " + std::to_string(kMaxRelayValues) + " JSON values");
  }
  return jf::JsonToMessage(body, m);
}

// Error answers and plain success answers all have this two-key form; the caller picks the HTTP
// status and the RetCode separately.
void Answer(httplib::Response& res, int status, const char* message, int64_t code) {
  ResultMap m;
  m["Message"] = std::string(message);
  m["RetCode"] = code;
  AnswerResult(res, status, m);
}

// Answers the configured ip as a quoted JSON string, not as an object.
void Host(const httplib::Request&, httplib::Response& res) {
  std::string out;
  common::json::AppendString(out, CurrentIp());
  AnswerJson(res, 200, out);
}

// The server has read each body whole, and refused one larger than
// kMaxPushBody (413) before the route runs.
void Upload4MiniHost(const httplib::Request& req, httplib::Response& res) {
  ResultMap result;
  // With full false, the metric-name and tag checks of CheckPushedValue are skipped for relay
  // uploads.
  UploadBody got = DecodeUploadBody(req.body, /*full=*/false);
  if (!got.decode.ok()) {
    blog::ERRORF("[http][Upload4MiniHost] Invalid data Format: %v", got.decode);
    Answer(res, 400, "Invalid data Format", kRetInvalidFormat);
    return;
  }
  vigil3::TransferRequest& request = got.request;
  // Total counts every value object decoded, including those after a refusal, and it is part of
  // the refusal answer too.
  result["Total"] = got.total;
  result["SessionId"] = request.sessionid();
  // This runs after decoding, so any ip sent in the body is replaced by the host's own plus
  // "-minihost".
  request.set_ip(CurrentIp() + "-minihost");

  // One refused value fails the whole request. Only a timestamp refusal adds to
  // ThirdPartFailedNum.
  if (const auto& bad = got.refusal) {
    blog::ERRORF("[http][Upload4MiniHost]%s, check data failed, %v, data: %v", request.sessionid(), nullptr,
                 message::textform::String(&got.refused));
    if (bad->code == kRetBadTimestamp) ThirdPartFailedNum.fetch_add(1);
    result["Message"] = std::string(bad->message);
    result["RetCode"] = bad->code;
    AnswerResult(res, 400, result);
    return;
  }

  // On failure the answer is the result map from the upload, not the local one holding Total and
  // SessionId.
  auto up = agent::rpc::ThirdPartUpload(request, 0);
  if (!up.err.ok()) {
    ThirdPartFailedNum.fetch_add(1);
    blog::ERRORF("[Upload4MiniHost]%s, %s ThirdPartUpload failed, err: %s", request.sessionid(), request.ip(),
                 up.err.message());
    AnswerResult(res, 400, up.result);
    return;
  }
  result["Message"] = std::string("ok");
  result["RetCode"] = kRetOK;
  AnswerResult(res, 200, result);
}

void Heartbeat4MiniHost(const httplib::Request& req, httplib::Response& res) {
  vigil3::HeartbeatAliveRequest alive;
  if (auto st = DecodeRequest(req.body, &alive); !st.ok()) {
    blog::ERRORF("[http][Heartbeat4MiniHost] Invalid data Format: %v", st);
    Answer(res, 400, "Invalid data Format", kRetInvalidFormat);
    return;
  }
  // The suffix here is "-mini", unlike "-minihost" on uploads.
  auto r = agent::rpc::MineHeartbeatAlive(alive.count(), CurrentIp() + "-mini");
  if (!r.ok()) {
    blog::ERRORF("[http][Heartbeat4MiniHost] Send heartbeat info failed, err: %v", r.status());
    // The upstream failure reuses the format-error text, so only RetCode 110114 tells it apart
    // from 110102.
    Answer(res, 400, "Invalid data Format", kRetUpstreamFailed);
    return;
  }
  Answer(res, 200, "ok", kRetOK);
}

void ProcessCollectTask4MiniHost(const httplib::Request& req, httplib::Response& res) {
  vigil3::AgentHeartbeatRequest hb;  // only checked for its form
  if (auto st = DecodeRequest(req.body, &hb); !st.ok()) {
    blog::ERRORF("[http][ProcessCollectTask4MiniHost] Invalid data Format: %v", st);
    Answer(res, 400, "Invalid data Format", kRetInvalidFormat);
    return;
  }
  auto r = agent::rpc::MinePlugins(CurrentIp() + "-mini");
  if (!r.ok()) {
    blog::ERRORF("[http][ProcessCollectTask4MiniHost] Send heartbeat info failed, err: %v", r.status());
    Answer(res, 400, "Invalid data Format", kRetUpstreamFailed);
    return;
  }
  std::string out;
  common::json::Writer w(out);
  w.BeginObject();
  w.Key("Message");
  w.String("ok");
  w.Key("Port");
  // An empty list is written as null rather than [], and the same holds for Process; e.g.
  // {"Message":"ok","Port":null,"Process":["x"],"RetCode":0}.
  if (r->ports_size() == 0) {
    w.Null();
  } else {
    w.BeginArray();
    for (uint32_t p : r->ports()) w.Uint(p);
    w.EndArray();
  }
  w.Key("Process");
  if (r->processes_size() == 0) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : r->processes()) w.String(p);
    w.EndArray();
  }
  w.Key("RetCode");
  w.Int(kRetOK);
  w.EndObject();
  AnswerJson(res, 200, out);
}

// The body is not looked at.
void KLogConfMiniHost(const httplib::Request&, httplib::Response& res) {
  auto r = agent::rpc::MineKernelLogKeywords("minihost");
  if (!r.ok()) {
    blog::ERRORF("[http][KLogConfMiniHost] get raw data error: %v", r.status());
    Answer(res, 400, "Error data", kRetErrorData);
    return;
  }
  std::string dataset;
  if (auto st = jf::MessageToJson(*r, &dataset); !st.ok()) {
    // Keyword rules hold no doubles; kept for a schema that one day does.
    blog::ERRORF("[http][KLogConfMiniHost] get raw data error: %v", st);
    Answer(res, 400, "Error data", kRetErrorData);
    return;
  }
  std::string out;
  common::json::Writer w(out);
  w.BeginObject();
  w.Key("DataSet");
  // The keywords are embedded as a raw JSON object under DataSet, not as a quoted string.
  w.Raw(dataset);
  w.Key("Message");
  w.String("ok");
  w.Key("RetCode");
  w.Int(kRetOK);
  w.EndObject();
  AnswerJson(res, 200, out);
}

}  // namespace

void BuildBareMetalRouter(Router& r) {
  r.Get("/host", Host);
  // Uploads go to the transfer nodes, the rest to the heartbeat nodes: each
  // kind on workers of its own.
  constexpr auto kHeartbeat = Upstream::kHeartbeat;
  // Upload omits the upstream argument, so it runs on the default upstream workers, apart from the
  // heartbeat kind.
  r.Post("/upload", Upload4MiniHost, UpstreamRoute("[http][Upload4MiniHost]", false));
  r.Post("/heartbeat", Heartbeat4MiniHost, UpstreamRoute("[http][Heartbeat4MiniHost]", false, kHeartbeat));
  r.Post("/process", ProcessCollectTask4MiniHost,
         UpstreamRoute("[http][ProcessCollectTask4MiniHost]", false, kHeartbeat));
  RouteOptions klog = UpstreamRoute("[http][KLogConfMiniHost]", false, kHeartbeat);
  klog.body_cost = 0;  // its body is not read
  r.Post("/klog", KLogConfMiniHost, klog);
}

Status startHttp4BareMetal(HttpServer& srv, const std::string& addr, int port, HttpServer::FailureFn later) {
  auto r = std::make_shared<Router>();
  BuildBareMetalRouter(*r);
  const std::string where = addr + ":" + std::to_string(port);
  // where is captured by value because this lambda also runs from the later-failure callback,
  // after this function has returned.
  auto failed = [where](const std::string& err) {
    blog::ERRORF("[http][startHttp4BareMetal] http server listen %s failed, err: %s", where, err);
  };
  // A later breakage is logged here, and then `later` is told if one was given.
  auto bound = srv.Listen(addr, port, r, [failed, later](const std::string& err) {
    failed(err);
    if (later) later(err);
  });
  if (bound.ok()) return Status();
  // A failure at bind time is logged here and also returned.
  failed(bound.status().message());
  return bound.status();
}

void StartMiniHost(HttpServer& srv) {
  auto cfg = agent::config::Config();
  const int64_t port = cfg->http.listen_port;  // read once: a reload does not move the relay
  const std::string mainAddr = cfg->ip + ":" + std::to_string(port);
  auto failed = [mainAddr](const std::string& err) {
    blog::ERRORF("[http][StartHttp] listen address: %s for BareMetal failed, err: %s", mainAddr, err);
  };
  // An out-of-range port is refused by the listener, not wrapped into range.
  const int p = port >= 0 && port <= 65535 ? static_cast<int>(port) : -1;
  // failed is also passed as `later`, so one breakage is logged under both the listen address and
  // the configured ip.
  Status st = startHttp4BareMetal(srv, kMiniHostAddr, p, failed);
  // The status is only logged, and the rest of the agent keeps running.
  if (!st.ok()) failed(st.message());
}

}  // namespace agent::http
