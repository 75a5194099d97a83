// The value push routes over real HTTP on loopback, with test central
// services as the transfer node and the grey-release node (found through a
// real ZooKeeper name service).
#include "agent/http/push_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/http/http.h"
#include "agent/http/push_check.h"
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

// The agent's configured address; the tests expect it in the ip field of every request the agent
// sends, including uploads whose body carried no ip.
constexpr const char* kIp = "10.1.2.3";
// The configured transfer.token: "/api/update" sends it, while "/api/upload" must never use it, as
// the grey-copy token check and the log scan show.
constexpr const char* kOwnToken = "own-token-7f3a9c";
// The token UploadBody puts into upload bodies by default; the upload route forwards it unchanged.
constexpr const char* kPushToken = "pushed-token-51be0d";
// Matches a lower-case version-4 UUID: the literal 4 fixes the version digit and [89ab] the
// variant; session ids the agent makes itself are checked against it.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// A parse failure is recorded as a non-fatal expectation that shows the body, and the empty value
// is still returned, so the caller's later Str and Int lookups report sentinels instead of
// crashing.
common::json::Value ParseAnswer(const std::string& body) {
  common::json::Value v;
  EXPECT_TRUE(common::json::Parse(body, &v).ok()) << body;
  return v;
}
// "<absent>" stands for a missing or non-string member, so a compare against an expected message
// fails with a readable value.
std::string Str(const common::json::Value& obj, const char* key) {
  const auto* m = common::json::FindMember(obj, key);
  return m && m->kind == common::json::Kind::String ? m->text : "<absent>";
}
// n starts at -999 so that a missing or non-number member reads as -999; the grey-failure test
// relies on this to show that its answer carries no numeric RetCode.
int64_t Int(const common::json::Value& obj, const char* key) {
  const auto* m = common::json::FindMember(obj, key);
  int64_t n = -999;
  if (m && m->kind == common::json::Kind::Number) common::json::NumberToInt64(m->text, &n);
  return n;
}

// One upload request body: values "m" records with the given fields.
struct Rec {
  // The defaults form a record every check accepts: a three-group lower-case metric, a non-empty
  // endpoint, empty tags and a positive timestamp.
  std::string metric = "a.b.c";
  std::string endpoint = "h1";
  std::string tags;
  std::string ts = "1700000000";
  // Each builder returns a changed copy, so calls chain, as in Rec().M("x_y.z").T("a=b,c"), and
  // the original stays as it was.
  Rec M(std::string v) const { Rec r = *this; r.metric = std::move(v); return r; }
  Rec E(std::string v) const { Rec r = *this; r.endpoint = std::move(v); return r; }
  Rec T(std::string v) const { Rec r = *this; r.tags = std::move(v); return r; }
  // The timestamp is raw JSON text, so Ts("\"10\"") yields a quoted string timestamp, which the
  // refusal cases use.
  Rec Ts(std::string v) const { Rec r = *this; r.ts = std::move(v); return r; }
};
// String fields go through AppendString and are escaped, so "h\n1" stays valid JSON; value and
// timestamp are pasted raw, which lets callers pass "\"up\"", "true" or a number.
std::string Record(const Rec& r, const std::string& value = "1.5") {
  std::string out = "{\"Metric\":";
  common::json::AppendString(out, r.metric);
  out += ",\"Endpoint\":";
  common::json::AppendString(out, r.endpoint);
  out += ",\"Tags\":";
  common::json::AppendString(out, r.tags);
  out += ",\"Value\":" + value + ",\"Timestamp\":" + r.ts + "}";
  return out;
}
// session and token are pasted without escaping, so they must not contain quotes; an empty record
// list gives "MetricValues":[].
std::string UploadBody(const std::vector<Rec>& recs, const std::string& session = "s-1",
                       const std::string& token = kPushToken) {
  std::string out = "{\"SessionId\":\"" + session + "\",\"Token\":\"" + token + "\",\"MetricValues\":[";
  // A comma goes only before records after the first, since i == 0 adds nothing.
  for (size_t i = 0; i < recs.size(); ++i) out += (i ? "," : "") + Record(recs[i]);
  return out + "]}";
}

// The loopback server, both central services and the name service are shared by the whole suite;
// SetUp brings them back to a known state before each test.
class PushRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    logs_ = new tests::support::LogCapture("push_routes", "HBS_KEEP_LOGS");
    transfer_ = new CentralService;
    gray_ = new CentralService;
    ASSERT_TRUE(transfer_->Start());
    ASSERT_TRUE(gray_->Start());
    auto& zk = tests::zk::SharedServer();
    const std::string root = tests::zk::UniqueRoot("push");
    auto cli = tests::zk::ZkClient::Connect(zk.ConnectString());
    ASSERT_TRUE(cli.ok()) << cli.status().message();
    // The grey service is registered as g1 under root/gray with its own port, so "transfergray"
    // lookups resolve to gray_.
    ASSERT_TRUE((*cli)->Create(root + "/gray/g1", tests::zk::NameNodeBytes("127.0.0.1", gray_->Port())).ok());
    // An empty node with no children: "transferns" resolves to it and lists no instances.
    ASSERT_TRUE((*cli)->Create(root + "/none").ok());
    // Ordinary uploads go to transfer.addr; "transferns" stays empty so that
    // clearing transfer.addr leaves no node at all.
    basekit::nameservice::InitListNameService(zk.ConnectString(),
                                              {{"transferns", root + "/none"}, {"transfergray", root + "/gray"}});
    // Only the push routes are registered, and every test in this suite posts through this one
    // server.
    server_ = new tests::push::LoopServer([](Router& r) { RegisterPushRoutes(r); });
    // A port of 0 means the server did not start.
    ASSERT_GT(server_->port(), 0);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete transfer_;
    delete gray_;
    delete logs_;
  }

  // If a service is not running it is restarted; each then returns to normal mode with its canned
  // replies and recorded requests cleared, and the config points at transfer_ with grey copies
  // off.
  void SetUp() override {
    for (auto* c : {transfer_, gray_}) {
      if (!c->Running()) {
        ASSERT_TRUE(c->Restart());
      }
      c->SetModeAll(Mode::kNormal);
      c->ClearReplies();
      c->ClearRecorded();
    }
    Configure(transfer_->Address(), "");
  }

  // Replaces the whole global config: a non-empty gray (the tests use "on") turns grey copies on,
  // and an empty addr leaves only the name service, which here lists nothing.
  static void Configure(const std::string& addr, const std::string& gray) {
    agent::config::GlobalConfig cfg;
    cfg.ip = kIp;
    cfg.transfer.addr = addr;
    cfg.transfer.gray = gray;
    cfg.transfer.timeout = 5;
    cfg.transfer.token = kOwnToken;
    agent::config::SetConfig(cfg);
  }

  // Numeric and text update calls together, that is, every upload that actually left the agent for
  // transfer_.
  static size_t Sent() { return transfer_->Count(Method::kUpdate) + transfer_->Count(Method::kStringUpdate); }

  static tests::support::LogCapture* logs_;
  static CentralService* transfer_;
  static CentralService* gray_;
  static tests::push::LoopServer* server_;
};
tests::support::LogCapture* PushRoutes::logs_ = nullptr;
CentralService* PushRoutes::transfer_ = nullptr;
CentralService* PushRoutes::gray_ = nullptr;
tests::push::LoopServer* PushRoutes::server_ = nullptr;

// ---- "/api/update" ----

TEST_F(PushRoutes, UpdateSendsNumericRecordsWithTheAgentsOwnRequestFields) {
  // The update body is a bare JSON array of records, not the wrapped object that upload takes.
  auto r = server_->Post("/api/update", "[" + Record(Rec().T("k=v")) + "]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "success");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  auto reqs = transfer_->TransferRequests();
  ASSERT_EQ(reqs.size(), 1u);
  // Whatever the body holds, the agent's own token and ip are sent, with a session id it
  // generated.
  EXPECT_EQ(reqs[0].token(), kOwnToken);
  EXPECT_EQ(reqs[0].ip(), kIp);
  EXPECT_TRUE(std::regex_match(reqs[0].sessionid(), kUuidV4)) << reqs[0].sessionid();
  ASSERT_EQ(reqs[0].metricvalues_size(), 1);
  const auto& v = reqs[0].metricvalues(0);
  EXPECT_EQ(v.metric(), "a.b.c");
  EXPECT_EQ(v.endpoint(), "h1");
  EXPECT_EQ(v.tags(), "k=v");
  // 1.5 is exactly representable as a double, so the exact compare is reliable.
  EXPECT_EQ(v.value(), 1.5);
  EXPECT_EQ(v.timestamp(), 1700000000);
  // Numeric values travel only through the Update method.
  EXPECT_EQ(transfer_->Count(Method::kStringUpdate), 0u);
}

TEST_F(PushRoutes, UpdateSendsTextValuesThroughStringUpdate) {
  // Text after the first JSON value is ignored.
  auto r = server_->Post("/api/update",
                         "[" + Record({}, "\"up\"") + "," + Record(Rec().M("x.y.z"), "\"down\"") + "] trailing");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "success");
  // Both text values arrive in one StringUpdate request, in their original order.
  auto reqs = transfer_->StringTransferRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].token(), kOwnToken);
  ASSERT_EQ(reqs[0].metricvalues_size(), 2);
  EXPECT_EQ(reqs[0].metricvalues(0).value(), "up");
  EXPECT_EQ(reqs[0].metricvalues(1).value(), "down");
  EXPECT_EQ(transfer_->Count(Method::kUpdate), 0u);
}

// Every case must answer 400 before any upstream call: parse failures, wrong value kinds and text
// timestamps share one answer, mixed kinds get "not unique", and an empty metric or endpoint gets
// "metric and endpoint is null".
TEST_F(PushRoutes, UpdateRefusesBodiesItCannotUse) {
  struct Case {
    std::string name, body, answer;
  } cases[] = {
      {"empty body", "", "value type is not float64 or string"},
      {"not JSON", "hello", "value type is not float64 or string"},
      {"nested past the reader's depth", std::string(200000, '['), "value type is not float64 or string"},
      {"object instead of array", Record(Rec()), "value type is not float64 or string"},
      {"boolean value", "[" + Record({}, "true") + "]", "value type is not float64 or string"},
      {"text timestamp", "[" + Record(Rec().Ts("\"10\"")) + "]", "value type is not float64 or string"},
      {"numeric then text value", "[" + Record(Rec()) + "," + Record({}, "\"up\"") + "]",
       "value type is not unique,valid is float64 or string"},
      {"text then numeric value", "[" + Record({}, "\"up\"") + "," + Record(Rec()) + "]",
       "value type is not unique,valid is float64 or string"},
      {"empty metric", "[" + Record(Rec()) + "," + Record(Rec().M("")) + "]", "metric and endpoint is null"},
      {"empty endpoint, text", "[" + Record(Rec().E(""), "\"up\"") + "]", "metric and endpoint is null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = server_->Post("/api/update", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, c.answer);
  }
  // None of the refused bodies reached transfer_.
  EXPECT_EQ(Sent(), 0u);
  // The log lines carry the refused body: the "not JSON" case logs "hello" and the mixed case logs
  // the array's opening bracket.
  EXPECT_TRUE(logs_->Has("[http][Update] value type is not int64 or string hello"));
  EXPECT_TRUE(logs_->Has("[http][Update] value type is not unique ["));
}

// In fail mode transfer_ answers every call with the given gRPC status; for both numeric and text
// values the route answers 400 with a body that contains the upstream message.
TEST_F(PushRoutes, UpdateAnswersTheUpstreamError) {
  transfer_->SetFailStatus(grpc::StatusCode::UNAVAILABLE, "central down for test");
  transfer_->SetMode(Method::kUpdate, Mode::kFail);
  transfer_->SetMode(Method::kStringUpdate, Mode::kFail);
  for (const std::string value : {"2", "\"up\""}) {
    auto r = server_->Post("/api/update", "[" + Record({}, value) + "]");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_NE(r->body.find("central down for test"), std::string::npos) << r->body;
  }
  // With transfer.addr empty the agent can only ask "transferns", whose node has no children, so
  // no node is found and the fixed message is answered.
  Configure("", "");  // no transfer node at all
  auto r = server_->Post("/api/update", "[" + Record(Rec()) + "]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "get transfer addr from zk failed");
}

// "[]" and "null" both count as an empty list: answered as success with no upstream call.
TEST_F(PushRoutes, UpdateOfAnEmptyListSucceedsWithoutACall) {
  for (const char* body : {"[]", "null"}) {
    auto r = server_->Post("/api/update", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "success");
  }
  EXPECT_EQ(Sent(), 0u);
}

// With grey "on", each numeric update is also sent to the node found under "transfergray",
// carrying the agent's own token.
TEST_F(PushRoutes, UpdateCopiesNumericRecordsToTheGreyNodeOnly) {
  Configure(transfer_->Address(), "on");
  auto r = server_->Post("/api/update", "[" + Record(Rec()) + "]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(gray_->Count(Method::kUpdate), 1u);
  EXPECT_EQ(gray_->TransferRequests()[0].token(), kOwnToken);

  r = server_->Post("/api/update", "[" + Record({}, "\"up\"") + "]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The total stays 1 after the text post, so text values are not copied to the grey node.
  EXPECT_EQ(gray_->Count(Method::kUpdate) + gray_->Count(Method::kStringUpdate), 1u);

  // A failed grey copy fails the request although the ordinary one went up.
  gray_->SetFailStatus(grpc::StatusCode::UNAVAILABLE, "grey down for test");
  gray_->SetMode(Method::kUpdate, Mode::kFail);
  r = server_->Post("/api/update", "[" + Record(Rec()) + "]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("grey down for test"), std::string::npos) << r->body;
  // Both numeric posts reached transfer_ even though the second one answered 400.
  EXPECT_EQ(transfer_->Count(Method::kUpdate), 2u);
}

// ---- "/api/upload" ----

TEST_F(PushRoutes, UploadForwardsTheRequestWithItsOwnToken) {
  // ThirdPartFailedNum is process-wide and other tests change it too, so each test compares the
  // change from a value read first.
  const int64_t failed = ThirdPartFailedNum.load();
  // Two valid records: the default one, and one with an underscore metric and the tags "a=b,c".
  auto r = server_->Post("/api/upload", UploadBody({{}, Rec().M("x_y.z").T("a=b,c")}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Total counts the records in the request, and SessionId echoes the one the request carried.
  EXPECT_EQ(r->body, R"({"Message":"ok","RetCode":0,"SessionId":"s-1","Total":2})");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  auto reqs = transfer_->TransferRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].token(), kPushToken);
  EXPECT_EQ(reqs[0].sessionid(), "s-1");
  EXPECT_EQ(reqs[0].ip(), kIp);  // filled in: the request had none
  EXPECT_EQ(reqs[0].metricvalues_size(), 2);
  // A successful upload leaves the refusal counter unchanged.
  EXPECT_EQ(ThirdPartFailedNum.load(), failed);
  const std::string all = logs_->All();
  // Neither token may appear anywhere in the captured logs.
  EXPECT_EQ(all.find(kPushToken), std::string::npos);
  EXPECT_EQ(all.find(kOwnToken), std::string::npos);
}

// Each case holds one bad record: the answer carries the code and message of the first failing
// check, Total counts all records, SessionId echoes the request's, and every refusal adds one to
// the counter.
TEST_F(PushRoutes, UploadRefusesTheFirstBadValue) {
  struct Case {
    std::string name;
    std::vector<Rec> recs;
    int64_t code;
    std::string message;
  } cases[] = {
      {"empty metric", {{}, Rec().M("")}, kRetEmptyName, "metric or endpoint is null"},
      {"empty endpoint", {Rec().E("")}, kRetEmptyName, "metric or endpoint is null"},
      {"newline in endpoint", {Rec().E("h\n1")}, kRetBadEndpoint, "Endpoint contains invalid character, /n or |"},
      {"endpoint before timestamp", {Rec().E("h|1").Ts("0")}, kRetBadEndpoint,
       "Endpoint contains invalid character, /n or |"},
      {"two-group metric in second value", {{}, Rec().M("a.b")}, kRetBadMetric, "metric invalid"},
      {"upper-case metric", {Rec().M("A.b.c")}, kRetBadMetric, "metric invalid"},
      {"zero timestamp", {Rec().Ts("0")}, kRetBadTimestamp, "timestamp invalid, less than or equal zero"},
      {"negative timestamp", {Rec().Ts("-5")}, kRetBadTimestamp, "timestamp invalid, less than or equal zero"},
      {"colon in tags", {Rec().T("host:1=2")}, kRetBadTags, "tags invalid, not in a=b format"},
      {"tags without value", {Rec().T("a=")}, kRetBadTags, "tags invalid, not in a=b format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t failed = ThirdPartFailedNum.load();
    auto r = server_->Post("/api/upload", UploadBody(c.recs, "s-9"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    auto v = ParseAnswer(r->body);
    EXPECT_EQ(Int(v, "RetCode"), c.code);
    EXPECT_EQ(Str(v, "Message"), c.message);
    EXPECT_EQ(Int(v, "Total"), static_cast<int64_t>(c.recs.size()));
    EXPECT_EQ(Str(v, "SessionId"), "s-9");
    EXPECT_EQ(ThirdPartFailedNum.load(), failed + 1);
  }
  // None of the refused uploads reached transfer_.
  EXPECT_EQ(Sent(), 0u);
}

// Anything that does not decode into an upload object gets one fixed answer, without SessionId or
// Total, and counts as a refusal.
TEST_F(PushRoutes, UploadRefusesBodiesThatAreNoUploadRequest) {
  struct Case {
    std::string name, body;
  } cases[] = {
      {"empty", ""},
      {"not JSON", "{\"Token\":"},
      {"text after the object", UploadBody({}) + " x"},
      {"array", "[]"},
      {"nested past the reader's depth", "{\"MetricValues\":" + std::string(200000, '[')},
      {"text timestamp", "{\"MetricValues\":[{\"Metric\":\"a.b.c\",\"Timestamp\":\"1\"}]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t failed = ThirdPartFailedNum.load();
    auto r = server_->Post("/api/upload", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, R"({"Message":"Invalid data Format","RetCode":110102})");
    EXPECT_EQ(ThirdPartFailedNum.load(), failed + 1);
  }
  EXPECT_EQ(Sent(), 0u);
  EXPECT_TRUE(logs_->Has("[http][Upload] Invalid data Format: json:"));
}

// An empty value list with an empty session is answered ok with Total 0 and the empty session
// echoed; no call is made.
TEST_F(PushRoutes, UploadWithoutValuesIsAnsweredOkWithoutACall) {
  auto r = server_->Post("/api/upload", UploadBody({}, ""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"Message":"ok","RetCode":0,"SessionId":"","Total":0})");
  EXPECT_EQ(Sent(), 0u);
}

TEST_F(PushRoutes, UploadAnswersTheRelaysResultOnUpstreamFailure) {
  // Without a token the relay refuses; the agent's own token is never used.
  const int64_t failed = ThirdPartFailedNum.load();
  auto r = server_->Post("/api/upload", UploadBody({{}}, "s-2", ""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  auto v = ParseAnswer(r->body);
  EXPECT_EQ(Int(v, "RetCode"), 110107);
  EXPECT_EQ(Str(v, "Message"), "Third part request token is empty");
  EXPECT_EQ(Int(v, "Valid"), 0);  // the relay's map, not the route's own
  EXPECT_EQ(ThirdPartFailedNum.load(), failed + 1);

  // A canned reply that reports one point, all of it invalid; the relay turns it into 400 with a
  // message built from those two counts.
  vigil3::TransferResponse all_bad;
  all_bad.set_total(1);
  all_bad.set_invalid(1);
  transfer_->SetTransferReply(all_bad);
  r = server_->Post("/api/upload", UploadBody({{}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  v = ParseAnswer(r->body);
  EXPECT_EQ(Int(v, "RetCode"), 110109);
  EXPECT_EQ(Str(v, "Message"), "points total:1,invalid num:1");
  EXPECT_EQ(ThirdPartFailedNum.load(), failed + 2);
  // Only the second post reached transfer_: the one without a token was refused before any call
  // was made.
  EXPECT_EQ(Sent(), 1u);
}

TEST_F(PushRoutes, UploadCopiesToTheGreyNodeAndFailsWithIt) {
  Configure(transfer_->Address(), "on");
  // The session is empty, so the relay makes one, and the grey copy must carry that same id.
  auto r = server_->Post("/api/upload", UploadBody({{}}, ""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(gray_->Count(Method::kUpdate), 1u);
  // The grey copy carries the identifier the relay made for the first upload.
  const auto sent = transfer_->TransferRequests();
  const auto grey = gray_->TransferRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::regex_match(sent[0].sessionid(), kUuidV4));
  EXPECT_EQ(grey[0].sessionid(), sent[0].sessionid());
  EXPECT_EQ(grey[0].token(), kPushToken);

  // A grey failure must add one to ThirdPartGrayFailedNum and leave ThirdPartFailedNum unchanged.
  const int64_t grey_failed = ThirdPartGrayFailedNum.load();
  const int64_t failed = ThirdPartFailedNum.load();
  gray_->SetFailStatus(grpc::StatusCode::UNAVAILABLE, "grey down for test");
  gray_->SetMode(Method::kUpdate, Mode::kFail);
  r = server_->Post("/api/upload", UploadBody({{}}, "s-3"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  auto v = ParseAnswer(r->body);
  // The answer uses the key "SessionID" with a capital D, and its RetCode reads as -999, the Int
  // value for a missing or non-numeric member.
  EXPECT_EQ(Str(v, "SessionID"), "s-3");  // the grey result object
  EXPECT_EQ(Int(v, "RetCode"), -999);
  EXPECT_NE(Str(v, "Message").find("grey down for test"), std::string::npos);
  EXPECT_EQ(ThirdPartGrayFailedNum.load(), grey_failed + 1);
  EXPECT_EQ(ThirdPartFailedNum.load(), failed);
  // The ordinary sends of both posts still reached transfer_.
  EXPECT_EQ(transfer_->Count(Method::kUpdate), 2u);
}

// A body over kMaxPushBody gets 413 with the same text on both routes, whether its length is
// declared or it is sent in chunks; only the upload refusal is counted, and nothing is sent
// upstream.
TEST_F(PushRoutes, OversizedBodiesAreRefusedUnsent) {
  // A valid array, one byte per value too long as a whole.
  std::string big = "[" + Record(Rec());
  while (big.size() < kMaxPushBody) big += "," + Record(Rec());
  big += "]";
  ASSERT_GT(big.size(), kMaxPushBody);
  const std::string too_large = "http: request body too large (limit 8388608 bytes)";

  auto r = server_->Post("/api/update", big);
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, too_large);

  const int64_t failed = ThirdPartFailedNum.load();
  r = server_->Post("/api/upload", big);
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, too_large);
  EXPECT_EQ(ThirdPartFailedNum.load(), failed + 1);

  // Sent in chunks, without a declared length.
  auto c = server_->Client();
  r = c.Post(
      "/api/update",
      [&](size_t offset, httplib::DataSink& sink) {
        // Each call writes at most 64 KiB from offset; done() after the last piece ends the
        // chunked body.
        const size_t n = std::min<size_t>(64 * 1024, big.size() - offset);
        sink.write(big.data() + offset, n);
        if (offset + n == big.size()) sink.done();
        return true;
      },
      "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, too_large);

  EXPECT_EQ(Sent(), 0u);
  // Each route logs the refusal with its own prefix.
  EXPECT_TRUE(logs_->Has("[http][Upload] get raw data error: http: request body too large"));
  EXPECT_TRUE(logs_->Has("[http][Update] get raw data error: http: request body too large"));
}

// A refused body is never read: the connection is closed after the refusal,
// so nothing of the body is taken for a next request, and the client's next
// request on a new connection is answered as itself.
TEST_F(PushRoutes, RefusedBodyKeepsTheConnectionsFraming) {
  // The padding alone reaches the limit, and a complete request follows it; if the server kept
  // reading and framed that tail as a next request, a second answer would come back on this
  // connection.
  std::string big(kMaxPushBody, ' ');
  big += "POST /api/update HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n[]";
  auto c = server_->Client();
  c.set_keep_alive(true);
  auto r = c.Post("/api/upload", big, "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 413);
  // The server closes the connection after the refusal, so the client has to open a new one for
  // the next post.
  EXPECT_EQ(r->get_header_value("Connection"), "close");
  r = c.Post("/api/upload", UploadBody({Rec()}), "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  // The answer belongs to this upload: its session and Total of 1.
  EXPECT_EQ(r->body, R"({"Message":"ok","RetCode":0,"SessionId":"s-1","Total":1})");
  EXPECT_EQ(Sent(), 1u);
  c.stop();
}

// Every request the server refuses before a push route sees it is logged
// as a body that could not be read; those of "/api/upload" are counted as
// refused uploads, those of "/api/update" are not.
TEST_F(PushRoutes, ServerRefusalsAreLoggedAndUploadsCounted) {
  // Small limits make every refusal quick to trigger: a 1024-byte head, a 16 KiB budget shared by
  // bodies, and sub-second timeouts.
  ServerLimits lim;
  lim.max_head = 1024;
  lim.body_budget = 16 * 1024;
  lim.head_time = 300ms;
  lim.head_time_max = 600ms;
  lim.body_time = 300ms;
  lim.linger_time = 100ms;
  tests::push::LoopServer srv([](Router& r) { RegisterPushRoutes(r); }, lim);
  ASSERT_GT(srv.port(), 0);
  struct Case {
    std::string name, head_rest;  // what follows "POST <path> HTTP/1.1\r\n"
    int status;
    std::string why;
  } cases[] = {
      {"body too large", "Content-Length: 8388609\r\n\r\n", 413, "http: request body too large (limit 8388608 bytes)"},
      {"head too large", "X-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431, "request head too large"},
      {"head not in time", "X-Slow: a", 408, "request not received in time"},
      {"body not in time", "Content-Length: 100\r\n\r\n[", 408, "request not received in time"},
      {"no room for the body", "Content-Length: 20000\r\n\r\n", 503,
       "too many request bodies at once, try again later"},
      {"broken chunked framing", "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, "malformed chunked body"},
      {"broken head", "Bad Header\r\n\r\n", 400, "malformed header line"},
  };
  struct Route {
    std::string path, prefix;
    int64_t counted;
  } routes[] = {{"/api/upload", "[http][Upload]", 1}, {"/api/update", "[http][Update]", 0}};
  for (const auto& r : routes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(r.path + ": " + c.name);
      const std::string line = r.prefix + " get raw data error: " + c.why;
      // Baselines are taken per case, because each refusal must add exactly one matching ERROR
      // line.
      const size_t logged = logs_->Count("[ERROR]", line);
      const int64_t failed = ThirdPartFailedNum.load();
      auto conn = tests::support::RawConn::Connect("127.0.0.1", srv.port());
      ASSERT_TRUE(conn);
      ASSERT_TRUE(conn->Send("POST " + r.path + " HTTP/1.1\r\nHost: t\r\n" + c.head_rest));
      auto a = conn->Read(10s);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, c.status);
      EXPECT_EQ(a->body, c.why);
      // After every refusal the server must close the connection.
      EXPECT_TRUE(conn->WaitClosed(10s));
      EXPECT_EQ(ThirdPartFailedNum.load(), failed + r.counted);
      EXPECT_EQ(logs_->Count("[ERROR]", line), logged + 1);
    }
  }
  EXPECT_EQ(Sent(), 0u);
}

// Every request gets its own answer and the refusal counter counts each
// failed one exactly once. (An upstream call may fail now and then under
// load: the relay's first connection attempt is not retried.)
TEST_F(PushRoutes, ConcurrentUploadsAreEachAnsweredAndCounted) {
  // 8 threads times 5 uploads give 40 requests, each with a session id of its own.
  constexpr int kThreads = 8, kEach = 5;
  const int64_t failed_before = ThirdPartFailedNum.load();
  std::mutex mu;
  std::set<std::string> delivered;      // guarded by mu
  std::vector<std::string> unexpected;  // guarded by mu
  int refused_upstream = 0;             // guarded by mu
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string sid = "c-" + std::to_string(t) + "-" + std::to_string(i);
        auto r = server_->Post("/api/upload", UploadBody({Rec()}, sid));
        std::lock_guard lk(mu);
        if (!r) {
          unexpected.push_back(httplib::to_string(r.error()));
        } else if (r->status == 200 && r->body.find("\"SessionId\":\"" + sid + "\"") != std::string::npos) {
          delivered.insert(sid);
        } else if (r->status == 400 && (r->body.find("110106") != std::string::npos ||
                                        r->body.find("110108") != std::string::npos)) {
          ++refused_upstream;
        } else {
          unexpected.push_back(std::to_string(r->status) + " " + r->body);
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  for (const auto& u : unexpected) ADD_FAILURE() << u;
  // Every request is either delivered or refused upstream, and at least half of the 40 must be
  // delivered.
  EXPECT_EQ(static_cast<int>(delivered.size()) + refused_upstream, kThreads * kEach);
  EXPECT_GE(static_cast<int>(delivered.size()), kThreads * kEach / 2);
  // The counter rose by exactly the number of upstream refusals, so each failed request was
  // counted once.
  EXPECT_EQ(ThirdPartFailedNum.load() - failed_before, refused_upstream);
  std::set<std::string> accepted;
  // transfer_ must have received exactly the delivered session ids.
  for (const auto& q : transfer_->TransferRequests(true)) accepted.insert(q.sessionid());
  EXPECT_EQ(accepted, delivered);
}

// The cases show at least three non-empty groups made of lower-case letters, digits and
// underscores, separated by dots or underscores: "a_b_c" passes, while "a.b", "ab", "a.B.c" and
// "a.b-c.d" fail.
TEST(PushChecks, MetricNamePattern) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"a.b.c", true},   {"a_b_c", true},  {"cpu.usage_0.p99", true}, {"a1.b2.c3.d4", true},
      {"a.b", false},    {"ab", false},    {"", false},               {".a.b.c", false},
      {"a.b.c.", false}, {"a..b.c", false}, {"a.B.c", false},         {"a.b-c.d", false},
      {"a.b c.d", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidMetricName(c.name), c.ok) << c.name;
}

// The cases show comma-separated items in which the first needs a non-empty key and a non-empty
// value: "a==" passes with "=" as its value, "a=b,c" passes, and "a=", "=b" and a colon in the key
// fail.
TEST(PushChecks, TagForm) {
  struct Case {
    const char* tags;
    bool ok;
  } cases[] = {
      {"a=b", true}, {"a=b,c=d", true}, {"a=b,c", true}, {"a==", true},
      {"a=", false}, {"=b", false},     {"ab", false},   {"a:b=c", false}, {"=", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidTags(c.tags), c.ok) << c.tags;
}

}  // namespace
}  // namespace agent::http
