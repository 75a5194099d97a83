// The push-upload relay against test transfer nodes: a fixed transfer.addr,
// and "transferns" / "transfergray" instances on a real ZooKeeper.
#include "agent/grpc/push_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/config.h"
#include "basekit/utils/nameservice/nameservice.h"
#include "tests/central/central_service.h"
#include "tests/support/log_capture.h"
#include "tests/zk/zk_fixture.h"

namespace agent::rpc {
namespace {

using namespace std::chrono_literals;
using tests::central::CentralService;
using tests::central::Method;
using tests::central::Mode;

// Configure puts this address in the agent config; a pushed request that arrives without an ip is
// expected to leave carrying it.
constexpr const char* kIp = "172.16.5.9";
// Configure installs this as cfg.transfer.token. The last test checks that it never appears in a
// log line or in any request the transfer service recorded.
constexpr const char* kOwnToken = "agent-own-tok-77aa";  // must never reach a pushed request
constexpr const char* kPushToken = "push-tok-Zq81xv";    // must never reach a log line

// regex_match must cover the whole string, so a session id passes only if it is exactly a
// lowercase version-4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Pushed(3) gives three records on metric "app.requests", with endpoints web-0 to web-2, values 0
// to 2 and timestamps 1700000000 to 1700000002. Passing "" as the token builds a tokenless
// request.
vigil3::TransferRequest Pushed(int records, const std::string& token = kPushToken) {
  vigil3::TransferRequest r;
  r.set_token(token);
  for (int i = 0; i < records; ++i) {
    auto* m = r.add_metricvalues();
    m->set_metric("app.requests");
    m->set_endpoint("web-" + std::to_string(i));
    m->set_value(i);
    m->set_timestamp(1700000000 + i);
  }
  return r;
}

// at() would throw on a missing key, so tests use this helper to assert that a key is absent
// (nullptr).
const ResultValue* Get(const ResultMap& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : &it->second;
}

// The services, the log capture and the root path are raw static pointers created once for the
// whole suite. Every test therefore shares them, and shares the log files too.
class PushRelay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    logs_ = new tests::support::LogCapture("hbs_push_relay", "HBS_KEEP_LOGS");
    transfer_ = new CentralService;
    gray_ = new CentralService;
    ASSERT_TRUE(transfer_->Start());
    ASSERT_TRUE(gray_->Start());
    auto& zk = tests::zk::SharedServer();
    root_ = new std::string(tests::zk::UniqueRoot("relay"));
    auto cli = tests::zk::ZkClient::Connect(zk.ConnectString());
    ASSERT_TRUE(cli.ok()) << cli.status().message();
    // "/transfer/t1" and "/gray/g1" each hold a loopback address with its service's port. "/none"
    // gets no children, so a name pointed at it lists no node.
    ASSERT_TRUE(
        (*cli)
            ->Create(*root_ + "/transfer/t1", tests::zk::NameNodeBytes("127.0.0.1", transfer_->Port()))
            .ok());
    ASSERT_TRUE(
        (*cli)->Create(*root_ + "/gray/g1", tests::zk::NameNodeBytes("127.0.0.1", gray_->Port())).ok());
    ASSERT_TRUE((*cli)->Create(*root_ + "/none").ok());
    // Both short names resolve before the first test runs. SetUp never calls ListNodes, so any
    // test that calls ListNodes(false) must call ListNodes(true) again before it ends.
    ListNodes(true);
  }
  static void TearDownTestSuite() {
    delete transfer_;
    delete gray_;
    delete logs_;
  }

  // Both short names listed, or both pointed at an empty directory.
  static void ListNodes(bool present) {
    // With present false, both names point at "/none", so a lookup under either one finds nothing.
    const std::string t = present ? *root_ + "/transfer" : *root_ + "/none";
    const std::string g = present ? *root_ + "/gray" : *root_ + "/none";
    basekit::nameservice::InitListNameService(tests::zk::SharedServer().ConnectString(),
                                              {{"transferns", t}, {"transfergray", g}});
  }

  // A test may stop a service or switch its mode. Each test therefore starts with both services
  // running in normal mode, with no scripted replies and nothing recorded, and with the agent
  // aimed straight at transfer_ with timeout 5.
  void SetUp() override {
    for (auto* c : {transfer_, gray_}) {
      if (!c->Running()) {
        ASSERT_TRUE(c->Restart());
      }
      c->SetModeAll(Mode::kNormal);
      c->ClearReplies();
      c->ClearRecorded();
    }
    Configure(transfer_->Address(), 5);
  }

  // This builds a fresh GlobalConfig, so every field not set here goes back to its default. An
  // empty addr makes the upload resolve its node through "transferns", as the tests that pass ""
  // show.
  static void Configure(const std::string& addr, int64_t timeout) {
    agent::config::GlobalConfig cfg;
    cfg.ip = kIp;
    cfg.transfer.addr = addr;
    cfg.transfer.timeout = timeout;
    cfg.transfer.token = kOwnToken;
    agent::config::SetConfig(cfg);
  }

  // Sets the reply the service gives to transfer calls. Message is always "m", and latency is 9
  // unless a value is given.
  static void Reply(CentralService* c, int64_t total, int64_t invalid, int64_t latency = 9) {
    vigil3::TransferResponse r;
    r.set_total(total);
    r.set_invalid(invalid);
    r.set_latency(latency);
    r.set_message("m");
    c->SetTransferReply(r);
  }

  static tests::support::LogCapture* logs_;
  static CentralService* transfer_;
  static CentralService* gray_;
  static std::string* root_;
};
tests::support::LogCapture* PushRelay::logs_ = nullptr;
CentralService* PushRelay::transfer_ = nullptr;
CentralService* PushRelay::gray_ = nullptr;
std::string* PushRelay::root_ = nullptr;

// Zero records, an empty token, no address and no nodes: both calls still succeed with fixed maps
// and record no Update call anywhere.
TEST_F(PushRelay, EmptyRequestIsDeliveredWithoutDialling) {
  Configure("", 5);
  ListNodes(false);  // not even a node: nothing is looked up
  vigil3::TransferRequest req = Pushed(0, "");
  auto r = ThirdPartUpload(req, 0);
  EXPECT_TRUE(r.err.ok());
  // The upload map spells its keys "Valid" and "SessionId" and adds Message and RetCode. The grey
  // map uses "Invalid" and "SessionID" and has neither.
  EXPECT_EQ(r.result, (ResultMap{{"Total", int64_t{0}},
                                 {"Valid", int64_t{0}},
                                 {"SessionId", std::string()},
                                 {"Message", std::string("empty point")},
                                 {"RetCode", kRetEmptyPoint}}));
  auto g = ThirdPartGaryUpload(req, 0);
  EXPECT_TRUE(g.err.ok());
  EXPECT_EQ(g.result,
            (ResultMap{{"Total", int64_t{0}}, {"Invalid", int64_t{0}}, {"SessionID", std::string()}}));
  // The empty path returns before the ip or session id is filled into the caller's request.
  EXPECT_TRUE(req.ip().empty());
  EXPECT_TRUE(req.sessionid().empty());
  // The nodes are restored before the check so that later tests can resolve them again.
  ListNodes(true);
  EXPECT_EQ(transfer_->Count(Method::kUpdate) + gray_->Count(Method::kUpdate), 0u);
}

// With no node and no token, both calls fail on the lookup first; the second half shows the token
// check only comes once a node resolves.
TEST_F(PushRelay, TheNodeIsLookedUpBeforeTheTokenIsExamined) {
  Configure("", 5);
  ListNodes(false);
  vigil3::TransferRequest req = Pushed(2, "");
  auto r = ThirdPartUpload(req, 0);
  // The upload's error text and its map Message match. The grey call's error names "UpdateGary",
  // while its map Message reuses the transfer text and it has no RetCode.
  EXPECT_EQ(r.err.message(), "get transfer addr from zk failed");
  EXPECT_EQ(r.result.at("RetCode"), ResultValue(kRetNoTransfer));
  EXPECT_EQ(r.result.at("Message"), ResultValue(std::string("get transfer addr from zk failed")));
  auto g = ThirdPartGaryUpload(req, 0);
  EXPECT_EQ(g.err.message(), "get UpdateGary addr from zk failed");
  EXPECT_EQ(g.result.at("Message"), ResultValue(std::string("get transfer addr from zk failed")));
  EXPECT_EQ(Get(g.result, "RetCode"), nullptr);
  ListNodes(true);
  // Has matches exact substrings including the newline. The upload line keeps a colon before "\n"
  // and the grey line does not, so these strings must match byte for byte.
  EXPECT_TRUE(logs_->Has("[grpc][ThirdPartUpdate] get transfer addr from zk failed:\n"));
  EXPECT_TRUE(logs_->Has("[grpc][ThirdPartGaryUpload] get transfer addr from zk failed\n"));

  // With a node known the same request is refused for its missing token,
  // and the agent's own token is not put in its place.
  Configure("", 5);  // "transferns" decides
  r = ThirdPartUpload(req, 0);
  EXPECT_EQ(r.err.message(), "Third part request token is empty");
  EXPECT_EQ(r.result.at("RetCode"), ResultValue(kRetEmptyToken));
  g = ThirdPartGaryUpload(req, 0);
  EXPECT_EQ(g.err.message(), "Third part request token is empty");
  EXPECT_EQ(Get(g.result, "RetCode"), nullptr);
  EXPECT_TRUE(logs_->Has("[grpc][ThirdPartUpdate] Third part request token is empty\n"));
  EXPECT_TRUE(logs_->Has("[grpc][ThirdPartGaryUpload] Third part request token is empty\n"));
  EXPECT_EQ(transfer_->Count(Method::kUpdate) + gray_->Count(Method::kUpdate), 0u);
  // The token check leaves the request as it was; nothing is filled in for the missing token.
  EXPECT_TRUE(req.token().empty());
}

TEST_F(PushRelay, ATargetThatCannotBeDialledIsRefused) {
  // Each of these targets fails before any call reaches transfer_. Each must give kRetDialFailed,
  // the error text as Message, and a log line naming the target.
  for (const char* bad : {"unix:/tmp/agent.sock", "127.0.0.1:0", "dns:///127.0.0.1:1"}) {
    Configure(bad, 5);
    vigil3::TransferRequest req = Pushed(1);
    auto r = ThirdPartUpload(req, 0);
    // ASSERT stops the test at the first target that unexpectedly dials; the streamed value names
    // it.
    ASSERT_FALSE(r.err.ok()) << bad;
    EXPECT_EQ(r.result.at("RetCode"), ResultValue(kRetDialFailed)) << bad;
    EXPECT_EQ(r.result.at("Message"), ResultValue(r.err.message())) << bad;
    EXPECT_TRUE(logs_->Has(std::string("[grpc][ThirdPartUpdate] connection to transfer ") + bad +
                           " failed: " + r.err.message()))
        << bad;
  }
  EXPECT_EQ(transfer_->Count(Method::kUpdate), 0u);
}

TEST_F(PushRelay, ARequestKeepsItsTokenAndGetsTheMissingSessionAndIp) {
  // The counters are process-wide atomics that every test changes, so this test checks only deltas
  // from these readings.
  const int64_t ok_before = ThirdPartSuccessNum.load();
  const int64_t gray_before = ThirdPartGraySuccessNum.load();
  Reply(transfer_, 3, 0, 41);
  vigil3::TransferRequest req = Pushed(3);
  auto r = ThirdPartUpload(req, 0);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  // The map's SessionId is empty here even though a UUID was sent. Compare the own-session case
  // below, where the map reports the caller's id.
  EXPECT_EQ(r.result,
            (ResultMap{{"Total", int64_t{3}}, {"Valid", int64_t{3}}, {"SessionId", std::string()}}));
  auto sent = transfer_->TransferRequests();
  ASSERT_EQ(sent.size(), 1u);
  // The caller's token is forwarded unchanged, never swapped for kOwnToken. The ip comes from
  // config and the session id is a fresh UUID.
  EXPECT_EQ(sent[0].token(), kPushToken);
  EXPECT_EQ(sent[0].ip(), kIp);
  EXPECT_TRUE(std::regex_match(sent[0].sessionid(), kUuidV4)) << sent[0].sessionid();
  EXPECT_EQ(sent[0].metricvalues_size(), 3);
  EXPECT_EQ(req.sessionid(), sent[0].sessionid());  // filled in the caller's request
  // The success counter grows by the number of records (3). The current latency takes the reply's
  // Latency (41), and the maximum is at least that.
  EXPECT_EQ(ThirdPartSuccessNum.load() - ok_before, 3);
  EXPECT_EQ(ThirdPartCurrentLatency.load(), 41);
  EXPECT_GE(ThirdPartMaxLatency.load(), 41);

  // The grey copy made from the same request carries the same identifier.
  auto g = ThirdPartGaryUpload(req, 0);
  ASSERT_TRUE(g.err.ok()) << g.err.message();
  // On success the grey map carries Invalid, and also SessionID holding the id the upload
  // generated.
  EXPECT_EQ(g.result, (ResultMap{{"Total", int64_t{3}},
                                 {"Invalid", int64_t{0}},
                                 {"Valid", int64_t{3}},
                                 {"SessionID", sent[0].sessionid()}}));
  auto grey = gray_->TransferRequests();
  ASSERT_EQ(grey.size(), 1u);
  EXPECT_EQ(grey[0].sessionid(), sent[0].sessionid());
  EXPECT_EQ(grey[0].ip(), kIp);
  EXPECT_EQ(grey[0].token(), kPushToken);
  EXPECT_EQ(ThirdPartGraySuccessNum.load() - gray_before, 3);
  EXPECT_EQ(ThirdPartGrayCurrentLatency.load(), 1);  // the default reply's

  // Its own SessionId and Ip are kept, and the map reports the SessionId.
  vigil3::TransferRequest own = Pushed(1);
  // Values the caller already set are not overwritten.
  own.set_sessionid("mini-sid-1");
  own.set_ip("10.0.0.99-mini");
  r = ThirdPartUpload(own, 0);
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.result.at("SessionId"), ResultValue(std::string("mini-sid-1")));
  EXPECT_EQ(transfer_->TransferRequests().back().sessionid(), "mini-sid-1");
  EXPECT_EQ(transfer_->TransferRequests().back().ip(), "10.0.0.99-mini");

  const std::string addr = transfer_->Address();
  // The response line body is the reply as JSON in the order Total, Invalid, Latency, Message,
  // SessionId.
  EXPECT_TRUE(logs_->Has("[grpc][ThirdPartUpdate] request to transfer: " + addr + ",body: "));
  EXPECT_TRUE(
      logs_->Has("[grpc][ThirdPartUpdate] response from transfer: " + addr +
                 ",body: {\"Total\":3,\"Invalid\":0,\"Latency\":41,\"Message\":\"m\",\"SessionId\":\"\"}"));
  EXPECT_TRUE(logs_->Has("[grpc][ThirdPartGaryUpload] request to transfer: " + gray_->Address() + ",body: "));
  EXPECT_TRUE(
      logs_->Has("[grpc][ThirdPartGaryUpload] response from transfer: " + gray_->Address() + ",body: "));
}

TEST_F(PushRelay, RejectedRecords) {
  struct Case {
    int records;
    int64_t total, invalid;  // the node's reply
    bool failed;
    int64_t valid;
    std::string message;
  };
  // Valid is records minus the reply's invalid, floored at 0, and the push fails when that reaches
  // 0. Third case: 10 records − 3 = 7, not 12 − 3. Fourth case: 10 − 12 gives 0, so it fails. The
  // message quotes the reply's Total.
  const std::vector<Case> cases = {
      {10, 10, 10, true, 0, "points total:10,invalid num:10"},
      {10, 10, 3, false, 7, "points total:10,invalid num:3"},
      {10, 12, 3, false, 7, "points total:12,invalid num:3"},  // the reply's Total in the text
      // More rejections than records: every record was rejected, never a
      // negative "Valid".
      {10, 10, 12, true, 0, "points total:10,invalid num:12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Reply(transfer_, c.total, c.invalid);
    Reply(gray_, c.total, c.invalid);
    vigil3::TransferRequest req = Pushed(c.records);
    auto r = ThirdPartUpload(req, 0);
    EXPECT_EQ(r.err.ok(), !c.failed);
    if (c.failed) {
      EXPECT_EQ(r.err.message(), c.message);
    }
    // Total reports the records pushed (10), even when the reply says 12.
    EXPECT_EQ(r.result.at("Total"), ResultValue(int64_t{c.records}));
    EXPECT_EQ(r.result.at("Valid"), ResultValue(c.valid));
    EXPECT_EQ(r.result.at("Invalid"), ResultValue(c.invalid));
    EXPECT_EQ(r.result.at("Message"), ResultValue(c.message));
    if (c.failed) {
      EXPECT_EQ(r.result.at("RetCode"), ResultValue(kRetAllInvalid));
    } else {
      EXPECT_EQ(Get(r.result, "RetCode"), nullptr);
    }
    // The gauge holds the last reply's invalid count, not a running sum.
    EXPECT_EQ(ThirdPartInvalidPoints.load(), c.invalid);

    auto g = ThirdPartGaryUpload(req, 0);
    EXPECT_EQ(g.err.ok(), !c.failed);
    // The grey message is built the same way, from the reply's total and invalid.
    const std::string gmsg =
        "points total:" + std::to_string(c.total) + ",invalid num:" + std::to_string(c.invalid);
    EXPECT_EQ(g.result.at("Message"), ResultValue(gmsg));
    EXPECT_EQ(g.result.at("Invalid"), ResultValue(c.invalid));
    if (c.failed) {
      EXPECT_EQ(g.err.message(), gmsg);
      // When every record is rejected, the grey map drops Valid. Grey results never carry RetCode.
      EXPECT_EQ(Get(g.result, "Valid"), nullptr);
    } else {
      EXPECT_EQ(g.result.at("Valid"), ResultValue(c.valid));
    }
    EXPECT_EQ(Get(g.result, "RetCode"), nullptr);
    EXPECT_EQ(ThirdPartGrayInvalidPoints.load(), c.invalid);
  }
  // Set, not added: 3 then 5 reads 5; a clean reply leaves it.
  for (int64_t inv : {3, 5}) {
    Reply(transfer_, 10, inv);
    vigil3::TransferRequest req = Pushed(10);
    ASSERT_TRUE(ThirdPartUpload(req, 0).err.ok());
  }
  EXPECT_EQ(ThirdPartInvalidPoints.load(), 5);
  Reply(transfer_, 10, 0);
  vigil3::TransferRequest req = Pushed(10);
  ASSERT_TRUE(ThirdPartUpload(req, 0).err.ok());
  // A reply with zero invalid leaves the gauge at 5, so zero is not stored.
  EXPECT_EQ(ThirdPartInvalidPoints.load(), 5);
}

TEST_F(PushRelay, CallFailuresAndDeadlines) {
  const int64_t ok_before = ThirdPartSuccessNum.load();
  transfer_->SetModeAll(Mode::kFail);
  gray_->SetModeAll(Mode::kFail);
  vigil3::TransferRequest req = Pushed(2);
  auto r = ThirdPartUpload(req, 0);
  // kind() is the gRPC status code as an int. The message reads "rpc error: code = <name> desc =
  // <service text>".
  EXPECT_EQ(r.err.kind(), static_cast<int>(grpc::StatusCode::UNAVAILABLE));
  EXPECT_EQ(r.err.message(), "rpc error: code = Unavailable desc = central: failing");
  EXPECT_EQ(r.result.at("RetCode"), ResultValue(kRetCallFailed));
  EXPECT_EQ(r.result.at("Message"), ResultValue(r.err.message()));
  // A failed upload map still reports Valid 0. The grey map has neither Valid nor RetCode.
  EXPECT_EQ(r.result.at("Valid"), ResultValue(int64_t{0}));
  EXPECT_TRUE(logs_->Has("[grpc][ThirdPartUpdate] sender to transfer: " + transfer_->Address() +
                         " failed: " + r.err.message()));
  auto g = ThirdPartGaryUpload(req, 0);
  EXPECT_EQ(g.err.message(), "rpc error: code = Unavailable desc = central: failing");
  EXPECT_EQ(g.result.at("Message"), ResultValue(g.err.message()));
  EXPECT_EQ(Get(g.result, "RetCode"), nullptr);
  EXPECT_EQ(Get(g.result, "Valid"), nullptr);
  EXPECT_TRUE(logs_->Has("[grpc][ThirdPartGaryUpload] sender to transfer: " + gray_->Address() +
                         " failed: " + g.err.message()));

  transfer_->SetModeAll(Mode::kStall);
  // A stalled service with timeout 1 ends in DeadlineExceeded, which still maps to kRetCallFailed.
  Configure(transfer_->Address(), 1);
  r = ThirdPartUpload(req, 0);
  EXPECT_EQ(r.err.kind(), static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED)) << r.err.message();
  EXPECT_EQ(r.result.at("RetCode"), ResultValue(kRetCallFailed));

  transfer_->SetModeAll(Mode::kNormal);
  // With timeout 0 the call fails as DeadlineExceeded before the service records it. Across every
  // failure here the success counter stays at its starting value.
  Configure(transfer_->Address(), 0);
  const size_t received = transfer_->Count(Method::kUpdate);
  r = ThirdPartUpload(req, 0);
  EXPECT_EQ(r.err.message(), "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  EXPECT_EQ(transfer_->Count(Method::kUpdate), received);
  EXPECT_EQ(ThirdPartSuccessNum.load(), ok_before);

  // A node that went away, then came back.
  Configure(transfer_->Address(), 5);
  // While the service is down the call is Unavailable; once it is restarted, the next call at the
  // same address succeeds.
  transfer_->Stop();
  r = ThirdPartUpload(req, 0);
  EXPECT_EQ(r.err.kind(), static_cast<int>(grpc::StatusCode::UNAVAILABLE)) << r.err.message();
  ASSERT_TRUE(transfer_->Restart());
  EXPECT_TRUE(ThirdPartUpload(req, 0).err.ok());
}

// The second argument is the attempt number. A nonzero value still uploads but writes no request
// line; only 0 logs the body.
TEST_F(PushRelay, OnlyAFirstAttemptLogsItsRequest) {
  const std::string req_line =
      "[grpc][ThirdPartUpdate] request to transfer: " + transfer_->Address() + ",body: ";
  // The search advances one character past each hit, so overlapping occurrences are counted too.
  auto count = [](const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
  };
  vigil3::TransferRequest req = Pushed(1);
  req.set_sessionid("retry-sid");
  // The log files are shared by the whole suite, so the test compares against the count before its
  // own calls.
  const size_t before = count(logs_->All(), req_line);
  ASSERT_TRUE(ThirdPartUpload(req, 1).err.ok());
  EXPECT_EQ(count(logs_->All(), req_line), before);
  ASSERT_TRUE(ThirdPartUpload(req, 0).err.ok());
  std::string all = logs_->All();
  EXPECT_EQ(count(all, req_line), before + 1);
  // rfind picks the newest request line, cut at its newline. Its body must show the caller's
  // session id and the metric name.
  size_t at = all.rfind(req_line);
  std::string line = all.substr(at, all.find('\n', at) - at);
  EXPECT_NE(line.find("retry-sid"), std::string::npos) << line;
  EXPECT_NE(line.find("app.requests"), std::string::npos) << line;
}

TEST_F(PushRelay, ResultMapAsJson) {
  ResultMap m{{"Total", int64_t{10}},
              {"Valid", int64_t{7}},
              {"Invalid", int64_t{3}},
              {"SessionId", std::string("a<b")},
              {"Message", std::string("points total:10,invalid num:3")}};
  EXPECT_EQ(ResultMapJson(m),
            "{\"Invalid\":3,\"Message\":\"points total:10,invalid num:3\",\"SessionId\":\"a\\u003cb\","
            "\"Total\":10,\"Valid\":7}");
  EXPECT_EQ(ResultMapJson({}), "{}");
}

// Pushes handled side by side, to a node found through "transferns": the
// counters add up and the maximum latency never goes down.
TEST_F(PushRelay, ConcurrentPushesThroughTheNameService) {
  // An empty addr sends every push through "transferns", which ListNodes(true) left pointing at
  // transfer_.
  Configure("", 5);
  Reply(transfer_, 5, 0, 250);
  const int64_t ok_before = ThirdPartSuccessNum.load();
  // 8 threads × 10 pushes = 80 pushes of 5 records each, so 400 records when none fail.
  constexpr int kThreads = 8, kPushes = 10, kRecords = 5;
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&failed] {
      for (int i = 0; i < kPushes; ++i) {
        vigil3::TransferRequest req = Pushed(kRecords);
        if (!ThirdPartUpload(req, 0).err.ok()) failed.fetch_add(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  // A loopback connect can fail now and then under load; such a push fails
  // alone and is not counted.
  const int fails = failed.load();
  EXPECT_LE(fails, 2);
  // With one failure, for example: 5 × (80 − 1) = 395 records counted, and 79 requests recorded.
  EXPECT_EQ(ThirdPartSuccessNum.load() - ok_before, int64_t{kRecords} * (kThreads * kPushes - fails));
  EXPECT_EQ(transfer_->TransferRequests(true).size(), static_cast<size_t>(kThreads * kPushes - fails));
  EXPECT_GE(ThirdPartMaxLatency.load(), 250);
  // A later reply with latency 1 lowers the current latency to 1 but leaves the maximum at 250 or
  // more.
  Reply(transfer_, 5, 0, 1);
  vigil3::TransferRequest req = Pushed(kRecords);
  ASSERT_TRUE(ThirdPartUpload(req, 0).err.ok());
  EXPECT_EQ(ThirdPartCurrentLatency.load(), 1);
  EXPECT_GE(ThirdPartMaxLatency.load(), 250);
}

// Last in the file: scans what every case above logged.
TEST_F(PushRelay, ZzNoLogLineCarriesAToken) {
  // Both kinds of call run here so the scan has request lines to inspect; the ASSERT on the next
  // lines rules out an empty search.
  vigil3::TransferRequest req = Pushed(1);
  ASSERT_TRUE(ThirdPartUpload(req, 0).err.ok());
  ASSERT_TRUE(ThirdPartGaryUpload(req, 0).err.ok());
  std::string all = logs_->All();
  ASSERT_NE(all.find("[grpc][ThirdPartUpdate] request to transfer: "), std::string::npos);
  EXPECT_EQ(all.find(kPushToken), std::string::npos);
  // A fragment of the token is searched too, so a partly written or cut-off token also counts as a
  // leak.
  EXPECT_EQ(all.find("Zq81xv"), std::string::npos);
  EXPECT_EQ(all.find(kOwnToken), std::string::npos);
  // Covers the requests recorded since SetUp cleared the service, that is, this test's upload.
  for (const auto& r : transfer_->TransferRequests()) EXPECT_NE(r.token(), kOwnToken);
}

}  // namespace
}  // namespace agent::rpc
