// The mini-host relay over real HTTP on loopback: a test central service is
// the transfer node (transfer.addr) and the heartbeat node (found through a
// real ZooKeeper name service).
#include "agent/http/minihost.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/config.h"
#include "agent/grpc/pools.h"
#include "agent/http/push_routes.h"
#include "basekit/utils/nameservice/nameservice.h"
#include "common/json/json.h"
#include "tests/central/central_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/raw_http.h"
#include "tests/push/loop_server.h"
#include "tests/zk/zk_fixture.h"

namespace agent::http {
namespace {

using namespace std::chrono_literals;
using tests::central::CentralService;
using tests::central::Method;
using tests::central::Mode;

// The configured host address. Relayed calls send it with a "-minihost" or "-mini" suffix, as the
// tests below expect.
constexpr const char* kIp = "10.7.0.9";
// The token the pusher sends. It must reach the transfer node unchanged and must never appear in
// the logs.
constexpr const char* kPushToken = "mini-token-93e1aa";

// One metric value in JSON with Value fixed at 3. ts is inserted raw, so "0" or "5" is sent as a
// number.
std::string Value(const std::string& metric, const std::string& endpoint, const std::string& ts) {
  return "{\"Metric\":\"" + metric + "\",\"Endpoint\":\"" + endpoint + "\",\"Value\":3,\"Timestamp\":" + ts + "}";
}
// Every upload uses SessionId "m-1", which refusals must echo back.
std::string UploadBody(const std::string& values, const std::string& token = kPushToken) {
  return "{\"SessionId\":\"m-1\",\"Ip\":\"192.0.2.5\",\"Token\":\"" + token + "\",\"MetricValues\":[" + values +
         "]}";
}

// Shared across the suite: a central service, a ZooKeeper name entry that points the heartbeat
// node at it, and a LoopServer on the bare-metal router. SetUp resets the per-test state.
class MiniHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    logs_ = new tests::support::LogCapture("push_minihost", "HBS_KEEP_LOGS");
    central_ = new CentralService;
    ASSERT_TRUE(central_->Start());
    auto& zk = tests::zk::SharedServer();
    const std::string root = tests::zk::UniqueRoot("mini");
    auto cli = tests::zk::ZkClient::Connect(zk.ConnectString());
    ASSERT_TRUE(cli.ok()) << cli.status().message();
    // The node under a unique root makes "heartbeatns" resolve to the central service, so
    // heartbeat calls reach the same process as transfer calls.
    ASSERT_TRUE((*cli)->Create(root + "/hbs/a", tests::zk::NameNodeBytes("127.0.0.1", central_->Port())).ok());
    basekit::nameservice::InitListNameService(zk.ConnectString(), {{"heartbeatns", root + "/hbs"}});
    agent::rpc::InitGrpcCaches();
    server_ = new tests::push::LoopServer(BuildBareMetalRouter);
    // port() stays -1 when listening failed.
    ASSERT_GT(server_->port(), 0);
  }
  static void TearDownTestSuite() {
    // The server goes first, while the central service it relays to and the log capture still
    // exist.
    delete server_;
    delete central_;
    delete logs_;
  }

  void SetUp() override {
    // Modes, canned replies and recorded requests are cleared, so every count a test checks starts
    // at zero.
    central_->SetModeAll(Mode::kNormal);
    central_->ClearReplies();
    central_->ClearRecorded();
    agent::config::GlobalConfig cfg;
    cfg.ip = kIp;
    cfg.transfer.addr = central_->Address();
    cfg.transfer.timeout = 5;
    // This differs from kPushToken, so the tests can tell which token was relayed.
    cfg.transfer.token = "own-token-never-relayed";
    cfg.heartbeat.timeout = 5;
    cfg.http.listen_port = 1;  // a port nobody may bind here
    agent::config::SetConfig(cfg);
  }

  static tests::support::LogCapture* logs_;
  static CentralService* central_;
  static tests::push::LoopServer* server_;
};
tests::support::LogCapture* MiniHost::logs_ = nullptr;
CentralService* MiniHost::central_ = nullptr;
tests::push::LoopServer* MiniHost::server_ = nullptr;

TEST_F(MiniHost, HostAnswersTheCurrentAddress) {
  auto r = server_->Get("/host");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The address comes back as a JSON string.
  EXPECT_EQ(r->body, "\"10.7.0.9\"");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
}

// The relay sends the upload under kIp with "-minihost", passes on the pusher's token instead of
// the configured one, and never logs it. Metric "ab" is accepted as it stands.
TEST_F(MiniHost, UploadRelaysUnderTheHostsNameWithoutANameCheck) {
  auto r = server_->Post("/upload", UploadBody(Value("ab", "mini-1", "10")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"Message":"ok","RetCode":0,"SessionId":"m-1","Total":1})");
  auto reqs = central_->TransferRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].ip(), "10.7.0.9-minihost");
  EXPECT_EQ(reqs[0].token(), kPushToken);
  EXPECT_EQ(reqs[0].sessionid(), "m-1");
  ASSERT_EQ(reqs[0].metricvalues_size(), 1);
  EXPECT_EQ(reqs[0].metricvalues(0).metric(), "ab");
  EXPECT_EQ(logs_->All().find(kPushToken), std::string::npos);
}

TEST_F(MiniHost, UploadRefusalsAndWhichOfThemCount) {
  struct Case {
    std::string name, values;
    int64_t code;
    std::string message;
    // counted is the expected rise of ThirdPartFailedNum. Only the zero timestamp case counts; the
    // endpoint checks do not.
    int64_t counted;
  } cases[] = {
      {"zero timestamp", Value("a.b.c", "h", "0"), 110112, "timestamp invalid, less than or equal zero", 1},
      {"empty endpoint", Value("a.b.c", "", "5"), 110103, "metric or endpoint is null", 0},
      {"bar in endpoint before timestamp", Value("a.b.c", "h|x", "0"), 110110,
       "Endpoint contains invalid character, /n or |", 0},
      {"second value bad", Value("a.b.c", "h", "5") + "," + Value("", "h", "5"), 110103,
       "metric or endpoint is null", 0},
  };
  // A bar in the endpoint with a zero timestamp gets the endpoint error, so the endpoint is
  // checked before the timestamp. One bad value refuses the whole request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = ThirdPartFailedNum.load();
    auto r = server_->Post("/upload", UploadBody(c.values));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    common::json::Value v;
    ASSERT_TRUE(common::json::Parse(r->body, &v).ok()) << r->body;
    EXPECT_EQ(common::json::FindMember(v, "RetCode")->text, std::to_string(c.code));
    EXPECT_EQ(common::json::FindMember(v, "Message")->text, c.message);
    EXPECT_EQ(common::json::FindMember(v, "SessionId")->text, "m-1");
    EXPECT_EQ(ThirdPartFailedNum.load(), before + c.counted);
  }
  // No refused upload reached the transfer node.
  EXPECT_EQ(central_->Count(Method::kUpdate), 0u);
  EXPECT_TRUE(logs_->Has("[http][Upload4MiniHost]m-1, check data failed, <nil>, data: "));

  // Empty, truncated and non-object bodies get a fixed format error with no SessionId.
  for (const char* body : {"", "{", "[1]"}) {
    auto r = server_->Post("/upload", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, R"({"Message":"Invalid data Format","RetCode":110102})");
  }
}

// An empty MetricValues list is answered ok with Total 0, and no upstream call is made.
TEST_F(MiniHost, UploadWithoutValuesSendsNothing) {
  auto r = server_->Post("/upload", UploadBody(""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"Message":"ok","RetCode":0,"SessionId":"m-1","Total":0})");
  EXPECT_EQ(central_->Count(Method::kUpdate), 0u);
}

// An empty pusher token is refused before any upstream call. It counts as a third-party failure
// and answers 400.
TEST_F(MiniHost, UploadFailureUpstreamAnswersTheRelaysResult) {
  const int64_t before = ThirdPartFailedNum.load();
  auto r = server_->Post("/upload", UploadBody(Value("a.b.c", "h", "5"), ""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  common::json::Value v;
  ASSERT_TRUE(common::json::Parse(r->body, &v).ok()) << r->body;
  EXPECT_EQ(common::json::FindMember(v, "RetCode")->text, "110107");
  EXPECT_EQ(ThirdPartFailedNum.load(), before + 1);
  EXPECT_EQ(central_->Count(Method::kUpdate), 0u);
  EXPECT_TRUE(logs_->Has("[Upload4MiniHost]m-1, 10.7.0.9-minihost ThirdPartUpload failed, err: "
                         "Third part request token is empty"));
}

// The Ip in the body is ignored; the relay always sends kIp with "-mini".
TEST_F(MiniHost, HeartbeatRelaysTheCountUnderTheMiniName) {
  auto r = server_->Post("/heartbeat", R"({"Ip":"ignored","Count":7,"TimeStamp":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"Message":"ok","RetCode":0})");
  auto reqs = central_->HeartbeatAliveRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].count(), 7);
  EXPECT_EQ(reqs[0].ip(), "10.7.0.9-mini");

  r = server_->Post("/heartbeat", "not json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"Message":"Invalid data Format","RetCode":110102})");

  central_->SetMode(Method::kHeartbeatAlive, Mode::kFail);
  r = server_->Post("/heartbeat", R"({"Count":8})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // An upstream failure answers with a different code under the same message text.
  EXPECT_EQ(r->body, R"({"Message":"Invalid data Format","RetCode":110114})");
  // Two calls: the first one and the failed one. The non-JSON body never went upstream.
  EXPECT_EQ(central_->Count(Method::kHeartbeatAlive), 2u);
}

// The relay answers only ports and processes. 4294967295, the largest uint32, must stay exact in
// JSON, the quote must be escaped, and items must not be passed on.
TEST_F(MiniHost, ProcessAnswersPortsAndProcessesOfTheMiniName) {
  vigil3::AgentPluginsResponse reply;
  reply.add_ports(80);
  reply.add_ports(4294967295u);
  reply.add_processes("nginx");
  reply.add_processes("a\"b");
  reply.add_items()->set_scriptname("not-passed-on.sh");
  central_->SetPluginsReply(reply);
  auto r = server_->Post("/process", R"({"Ip":"x","AgentVersion":"1"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body,
            R"({"Message":"ok","Port":[80,4294967295],"Process":["nginx","a\"b"],"RetCode":0})");
  auto reqs = central_->MinePluginsRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].ip(), "10.7.0.9-mini");

  central_->ClearReplies();
  r = server_->Post("/process", "{}");
  ASSERT_TRUE(r);
  // After ClearReplies the upstream reply holds no ports or processes, and both print as null
  // rather than [].
  EXPECT_EQ(r->body, R"({"Message":"ok","Port":null,"Process":null,"RetCode":0})");

  r = server_->Post("/process", R"({"Ip":5})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // A wrong field type is a format error, just like bad JSON.
  EXPECT_EQ(r->body, R"({"Message":"Invalid data Format","RetCode":110102})");

  central_->SetMode(Method::kMinePlugins, Mode::kFail);
  r = server_->Post("/process", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"Message":"Invalid data Format","RetCode":110114})");
}

// A request of many tiny values would cost many times its size once parsed:
// refused as a wrong form before any of it is decoded, and nothing is asked
// upstream. A body of ordinary size with fields the decoder passes over
// still goes through.
TEST_F(MiniHost, HeartbeatAndProcessRefuseBodiesOfManyValues) {
  std::string many = R"({"Count":1,"Extra":[)";
  // Builds an array of 20000 zeros, above the 10000-value limit named in the log line below.
  for (int i = 0; i < 20000; ++i) many += i ? ",0" : "0";
  many += "]}";
  for (const char* route : {"/heartbeat", "/process"}) {
    SCOPED_TRACE(route);
    auto r = server_->Post(route, many);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, R"({"Message":"Invalid data Format","RetCode":110102})");
  }
  EXPECT_EQ(central_->Count(Method::kHeartbeatAlive), 0u);
  EXPECT_EQ(central_->Count(Method::kMinePlugins), 0u);
  EXPECT_TRUE(logs_->Has("[http][Heartbeat4MiniHost] Invalid data Format: body holds more than 10000 JSON values"));

  // A small extra array stays under the limit and is relayed.
  auto r = server_->Post("/heartbeat", R"({"Count":2,"Extra":[1,2,3]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(central_->Count(Method::kHeartbeatAlive), 1u);
}

// The body and its content type are ignored. The request always goes upstream under the name
// "minihost".
TEST_F(MiniHost, KlogFetchesKeywordsWhateverTheBody) {
  vigil3::KernelLogConfResponse reply;
  auto* k = reply.add_klogconfs();
  k->set_id(3);
  k->set_name("oom");
  k->set_content("Out of memory");
  reply.set_sessionid("k-1");
  central_->SetKernelLogConfReply(reply);
  auto r = server_->Post("/klog", "not json at all", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"DataSet":{"KlogConfs":[{"Id":3,"Name":"oom","Content":"Out of memory"}],)"
                     R"("SessionId":"k-1"},"Message":"ok","RetCode":0})");
  auto reqs = central_->KernelLogConfRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].ip(), "minihost");

  central_->SetMode(Method::kKernelLogConf, Mode::kFail);
  r = server_->Post("/klog", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // An upstream failure answers with 110101 "Error data" and a 400.
  EXPECT_EQ(r->body, R"({"Message":"Error data","RetCode":110101})");
  EXPECT_TRUE(logs_->Has("[http][KLogConfMiniHost] get raw data error: "));
}

TEST_F(MiniHost, OversizedBodyIsRefusedUnread) {
  // One byte above kMaxPushBody is refused with 413 before the route reads the body, and the
  // upload handler logs the read error.
  auto r = server_->Post("/upload", std::string(kMaxPushBody + 1, ' '));
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "http: request body too large (limit 8388608 bytes)");
  EXPECT_TRUE(logs_->Has("[http][Upload4MiniHost] get raw data error: http: request body too large"));
  EXPECT_EQ(central_->Count(Method::kUpdate), 0u);
}

// Each kind of upstream call runs on workers of its own, and a request
// waits for one at most max_wait: relay calls held by a stalled heartbeat
// node, and more of them than there are workers, leave a relay upload (to
// the transfer node) and a local push on the API listener of the same
// server answered at once, and those left waiting are told so.
TEST_F(MiniHost, StalledHeartbeatCallsLeaveUploadsAndTheLocalPushServed) {
  ServerLimits lim;
  // Four workers for slow upstream calls, so four stalled heartbeats fill them.
  lim.slow_workers = 4;
  HttpServer srv(lim);
  auto api = std::make_shared<Router>();
  RegisterPushRoutes(*api);
  auto relay = std::make_shared<Router>();
  BuildBareMetalRouter(*relay);
  // One server with two listeners, the push API and the relay, so the test shows that a stalled
  // relay route does not block the other listener.
  auto api_port = srv.Listen("127.0.0.1", 0, api);
  auto relay_port = srv.Listen("127.0.0.1", 0, relay);
  ASSERT_TRUE(api_port.ok() && relay_port.ok());
  srv.Start();

  auto cfg = *agent::config::Config();
  // Longer than the whole test, so the four stalled calls never time out while it runs.
  cfg.heartbeat.timeout = 60;  // held upstream for the whole test
  agent::config::SetConfig(cfg);
  central_->SetMode(Method::kHeartbeatAlive, Mode::kStall);
  const std::string body = R"({"Count":1})";
  std::vector<std::unique_ptr<tests::support::RawConn>> calls;
  // 40 raw connections, each sending one heartbeat without waiting for its reply.
  for (int i = 0; i < 40; ++i) {
    calls.push_back(tests::support::RawConn::Connect("127.0.0.1", *relay_port));
    ASSERT_TRUE(calls.back());
    ASSERT_TRUE(calls.back()->Send("POST /heartbeat HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body));
  }
  // Four calls run (stalled); the rest wait, and are told within max_wait.
  auto answered = [&] {
    // Counts connections that already have a reply to read, polling each with a zero timeout.
    int n = 0;
    for (auto& c : calls) {
      pollfd p{c->fd(), POLLIN, 0};
      n += ::poll(&p, 1, 0) > 0;
    }
    return n;
  };
  ASSERT_TRUE(central_->WaitForCount(Method::kHeartbeatAlive, 4, 10s));
  // Waits up to 1000 × 10 ms = 10 s for the 36 calls that got no worker (40 - 4).
  for (int i = 0; i < 1000 && answered() < 36; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(answered(), 36);
  for (auto& c : calls) {
    pollfd p{c->fd(), POLLIN, 0};
    // Skips the four calls still held upstream.
    if (::poll(&p, 1, 0) == 0) continue;
    auto a = c->Read(1s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 503);
    EXPECT_EQ(a->body, "too many requests waiting, try again later");
  }

  const auto t0 = std::chrono::steady_clock::now();
  auto up = tests::support::RawConn::Connect("127.0.0.1", *relay_port);
  ASSERT_TRUE(up);
  const std::string upload = UploadBody(Value("ab", "mini-1", "10"));
  ASSERT_TRUE(up->Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(upload.size()) +
                       "\r\n\r\n" + upload));
  // Two seconds is far below the stall time, so a reply proves the upload did not wait behind the
  // heartbeats.
  auto u = up->Read(2s);
  ASSERT_TRUE(u) << "the relay upload waited behind the stalled heartbeat calls";
  EXPECT_EQ(u->status, 200) << u->body;
  std::printf("relay /upload beside stalled heartbeat calls: %d after %lld ms\n", u->status,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - t0)
                                         .count()));

  // A local push on the API listener of the same server must be answered while the relay workers
  // stay stalled.
  auto push = tests::support::RawConn::Connect("127.0.0.1", *api_port);
  ASSERT_TRUE(push);
  const std::string values = R"([{"Metric":"a.b.c","Endpoint":"h","Value":1,"Timestamp":10}])";
  ASSERT_TRUE(push->Send("POST /api/update HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(values.size()) +
                         "\r\n\r\n" + values));
  auto a = push->Read(10s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "success");
  // The relay calls are still held upstream.
  EXPECT_EQ(central_->Count(Method::kHeartbeatAlive), 4u);
  // Restored before srv goes out of scope and stops.
  central_->SetMode(Method::kHeartbeatAlive, Mode::kNormal);
}

TEST_F(MiniHost, ListenFailuresAreReturnedAndLogged) {
  HttpServer srv;
  // This machine does not own the management address.
  auto st = startHttp4BareMetal(srv, kMiniHostAddr, 18080);
  // The failure is returned and logged with the same error text.
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(logs_->Has(std::string("[http][startHttp4BareMetal] http server listen ") + kMiniHostAddr +
                         ":18080 failed, err: " + st.message()));

  // A port already taken on an address that exists.
  st = startHttp4BareMetal(srv, "127.0.0.1", server_->port());
  ASSERT_FALSE(st.ok());
  // The LoopServer already holds this loopback port.
  EXPECT_NE(st.message().find("address already in use"), std::string::npos) << st.message();

  // The main listener's address is logged too; the process goes on.
  StartMiniHost(srv);
  EXPECT_TRUE(logs_->Has("[http][StartHttp] listen address: 10.7.0.9:1 for BareMetal failed, err: "));
}

// The relay serves its five routes and nothing else: no profiling group.
TEST_F(MiniHost, ServesOnlyItsOwnRoutes) {
  // Profiling and API paths answer 404 on the relay listener.
  for (const char* p : {"/debug/pprof/", "/debug/pprof", "/debug/pprof/cmdline", "/api/version"}) {
    auto r = server_->Get(p);
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r->status, 404) << p;
  }
}

// A POST without a length and not chunked, as `curl -X POST` sends it, has
// an empty body and is answered at once.
TEST_F(MiniHost, KlogWithoutALengthIsAnsweredAtOnce) {
  auto c = tests::support::RawConn::Connect("127.0.0.1", server_->port());
  ASSERT_TRUE(c);
  // A POST with no Content-Length and no chunked encoding has an empty body.
  ASSERT_TRUE(c->Send("POST /klog HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto a = c->Read(10s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  // The reply starts with the DataSet object from the default upstream reply.
  EXPECT_EQ(a->body.rfind(R"({"DataSet":{"SessionId":")", 0), 0u) << a->body;
  EXPECT_NE(a->body.find(R"("Message":"ok","RetCode":0})"), std::string::npos) << a->body;
  // Exactly one upstream call was made for this request.
  EXPECT_EQ(central_->KernelLogConfRequests().size(), 1u);
}

}  // namespace
}  // namespace agent::http
