// Upload calls against the test central service on loopback.
#include "agent/grpc/transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/grpc/pools.h"
#include "agent/grpc/transfer_call.h"
#include "basekit/log/log.h"
#include "basekit/log/logger.h"
#include "basekit/utils/nameservice/name_container.h"
#include "message/proto3/vigil3/text_form.h"
#include "tests/central/central_service.h"

namespace agent::rpc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using basekit::common::Status;
using tests::central::CentralService;
using tests::central::Method;
using tests::central::Mode;

// The token must reach the service in every request and, by the last case, never appear in any
// log; its inner piece is searched for on its own as well.
constexpr const char* kToken = "tok-S3cr3t-6f1d2a9b";
constexpr const char* kIp = "10.20.30.40";

// A lowercase version-4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Sets every field, so comparing serialized bytes shows that each field arrives unchanged.
MetricValue Record(const std::string& metric, double v, int64_t ts) {
  MetricValue m;
  m.set_metric(metric);
  m.set_endpoint(kIp);
  m.set_tags("device=sda");
  m.set_value(v);
  m.set_timestamp(ts);
  m.set_metrictype("gauge");
  m.set_frequency(60);
  return m;
}

// The refs point into v: v must outlive them and must not grow meanwhile, or the pointers would
// dangle.
MetricRefs Refs(const std::vector<MetricValue>& v) {
  MetricRefs r;
  for (const auto& m : v) r.push_back(&m);
  return r;
}

// One service, one log directory and one redirected standard error serve the whole suite; each
// case resets the service's modes, replies and records and reinstalls the configuration.
class TransferTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Created once per suite on the heap; the process id in the name keeps runs of the binary in
    // parallel apart.
    dir_ = new fs::path(fs::temp_directory_path() / ("rpc_transfer_" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    // Lines reach either the log files or, before the file logger exists,
    // standard error: both are kept and scanned.
    int fd = open((*dir_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // From here on, file descriptor 2 writes into the log directory, so Logs() also reads lines
    // written before the file logger existed.
    dup2(fd, 2);
    close(fd);
    basekit::log::InitLogger(dir_->string(), "agent", ".log", 100, "debug");
    central_ = new CentralService;
    ASSERT_TRUE(central_->Start());
    InitGrpcCaches();
  }
  static void TearDownTestSuite() {
    // The service is deleted first, then the logs flushed within five seconds, then the directory
    // removed; a failed removal is ignored through ec.
    delete central_;
    central_ = nullptr;
    basekit::log::FlushAll(5s);
    std::error_code ec;
    fs::remove_all(*dir_, ec);
  }

  void SetUp() override {
    central_->SetModeAll(Mode::kNormal);
    central_->ClearReplies();
    central_->ClearRecorded();
    // A case may leave the service stopped; restarting it here gives the next case a running node.
    if (!central_->Running()) {
      ASSERT_TRUE(central_->Restart());
    }
    // Every case starts against the suite's service with a five-second timeout; a case that needs
    // another target or timeout calls Configure again.
    Configure(central_->Address(), 5);
  }

  // Builds a fresh GlobalConfig, so any field not set here has its default; an empty addr leaves
  // no fixed transfer target.
  static void Configure(const std::string& addr, int64_t timeout) {
    agent::config::GlobalConfig cfg;
    cfg.ip = kIp;
    cfg.transfer.addr = addr;
    cfg.transfer.timeout = timeout;
    cfg.transfer.token = kToken;
    agent::config::SetConfig(cfg);
  }

  // Clears every address the pool reports, so a case can count new connections from zero.
  static void EmptyPool() {
    std::vector<std::string> keys;
    for (const auto& [a, n] : GGrpcCache->GetConnNums()) keys.push_back(a);
    GGrpcCache->ClearConn(keys);
  }

  // Everything logged so far.
  static std::string Logs() {
    // Flushes first so lines still buffered are read too; the redirected standard error is one of
    // the files read.
    basekit::log::FlushAll(5s);
    std::string all;
    for (const auto& e : fs::directory_iterator(*dir_)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }
  static size_t Count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    // Restarts the search one byte after each hit, so overlapping matches count: "aa" occurs twice
    // in "aaa".
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
  }

  static fs::path* dir_;
  static CentralService* central_;
};
fs::path* TransferTest::dir_ = nullptr;
CentralService* TransferTest::central_ = nullptr;

TEST_F(TransferTest, BatchArrivesWithFreshSessionIdTokenAndIp) {
  std::vector<MetricValue> batch = {Record("sys.host.cpu.idle", 97.5, 1700000000),
                                    Record("sys.host.mem.used", 1024, 1700000000),
                                    Record("sys.host.load1", 0, -5)};
  // The counter is global and shared by all cases, so only its growth is checked: 2 calls of 3
  // records add 6.
  const int64_t sent_before = TransferSuccessNum.load();
  ASSERT_TRUE(Update(Refs(batch), 0).ok());
  ASSERT_TRUE(Update(Refs(batch), 0).ok());

  auto reqs = central_->TransferRequests();
  ASSERT_EQ(reqs.size(), 2u);
  std::set<std::string> sessions;
  for (const auto& r : reqs) {
    EXPECT_TRUE(std::regex_match(r.sessionid(), kUuidV4)) << r.sessionid();
    sessions.insert(r.sessionid());
    EXPECT_EQ(r.token(), kToken);
    EXPECT_EQ(r.ip(), kIp);
    ASSERT_EQ(r.metricvalues_size(), 3);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(r.metricvalues(i).SerializeAsString(), batch[i].SerializeAsString());
  }
  EXPECT_EQ(sessions.size(), 2u);  // same second, different identifiers
  EXPECT_EQ(TransferSuccessNum.load() - sent_before, 6);
  // The caller's records are lent, not taken: still theirs and unchanged.
  EXPECT_EQ(batch[0].metric(), "sys.host.cpu.idle");
  EXPECT_EQ(batch[2].timestamp(), -5);
}

TEST_F(TransferTest, RepliesSetLatenciesAndInvalidRecordsStillCount) {
  // The latencies come from the service's reply: the current one follows each reply (70, then 3),
  // while the maximum keeps the highest seen.
  vigil3::TransferResponse r;
  r.set_total(2);
  r.set_invalid(1);
  r.set_latency(70);
  r.set_message("1 invalid");
  r.set_sessionid("sid-echo");
  central_->SetTransferReply(r);
  std::vector<MetricValue> batch = {Record("a", 1, 1), Record("b", 2, 1)};
  const int64_t sent_before = TransferSuccessNum.load();
  ASSERT_TRUE(Update(Refs(batch), 0).ok());
  // One of the two records is reported invalid, yet the success count still grows by both.
  EXPECT_EQ(TransferSuccessNum.load() - sent_before, 2);
  EXPECT_EQ(TransferCurrentLatency.load(), 70);
  EXPECT_GE(TransferMaxLatency.load(), 70);
  r.set_latency(3);
  central_->SetTransferReply(r);
  ASSERT_TRUE(Update(Refs(batch), 1).ok());
  EXPECT_EQ(TransferCurrentLatency.load(), 3);
  EXPECT_GE(TransferMaxLatency.load(), 70);  // never goes down
  // The logged reply uses capitalized field names in this order and is matched exactly.
  EXPECT_NE(Logs().find("[grpc][Update] response from transfer: " + central_->Address() +
                        ",body: {\"Total\":2,\"Invalid\":1,\"Latency\":3,\"Message\":\"1 "
                        "invalid\",\"SessionId\":\"sid-echo\"}"),
            std::string::npos);
}

TEST_F(TransferTest, OnlyAFirstAttemptLogsItsRequest) {
  std::vector<MetricValue> batch = {Record("a", 1, 1)};
  const std::string req_line = "[grpc][Update] request to transfer: " + central_->Address() + ",body: ";
  const std::string resp_line = "[grpc][Update] response from transfer: " + central_->Address() + ",body: ";
  std::string before = Logs();
  // With the second argument 2 no request line is added, only a response line; with 0 both are
  // written.
  ASSERT_TRUE(Update(Refs(batch), 2).ok());
  std::string mid = Logs();
  EXPECT_EQ(Count(mid, req_line), Count(before, req_line));
  EXPECT_EQ(Count(mid, resp_line), Count(before, resp_line) + 1);
  ASSERT_TRUE(Update(Refs(batch), 0).ok());
  std::string after = Logs();
  EXPECT_EQ(Count(after, req_line), Count(mid, req_line) + 1);
  // The logged request is the text form without the token.
  size_t at = after.rfind(req_line);
  std::string line = after.substr(at, after.find('\n', at) - at);
  EXPECT_NE(line.find(kIp), std::string::npos) << line;
}

TEST_F(TransferTest, EmptyBatchDoesNothing) {
  EmptyPool();
  std::string before = Logs();
  Configure("", 5);  // not even a target would be found
  // Returns OK before any target is looked up: no call, no pooled connection and not one new log
  // byte, although no address is configured.
  EXPECT_TRUE(Update({}, 0).ok());
  EXPECT_EQ(central_->Count(Method::kUpdate), 0u);
  EXPECT_TRUE(GGrpcCache->GetConnNums().empty());
  EXPECT_EQ(Logs(), before);
}

TEST_F(TransferTest, NewPooledConnectionIsCountedOnceAndReused) {
  EmptyPool();
  std::vector<MetricValue> batch = {Record("a", 1, 1)};
  const int64_t created_before = TransferCreateGrpcConnections.load();
  // Three calls on an emptied pool create one connection, counted once and held once under the
  // service's address.
  ASSERT_TRUE(Update(Refs(batch), 0).ok());
  ASSERT_TRUE(Update(Refs(batch), 0).ok());
  ASSERT_TRUE(Update(Refs(batch), 0).ok());
  EXPECT_EQ(TransferCreateGrpcConnections.load() - created_before, 1);
  EXPECT_EQ(GGrpcCache->GetConnNums(), (std::map<std::string, int64_t>{{central_->Address(), 1}}));
  bool found = false;
  // The same count is exported as the gauge transfer_connections_create with the single label
  // connections=TransferCreate, and its value must equal the counter.
  for (const auto& fam : ConnGaugeRegistry()->Collect()) {
    if (fam.name != "transfer_connections_create") continue;
    for (const auto& m : fam.metric) {
      if (m.label.size() == 1 && m.label[0].name == "connections" && m.label[0].value == "TransferCreate") {
        EXPECT_EQ(m.gauge.value, static_cast<double>(TransferCreateGrpcConnections.load()));
        found = true;
      }
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(TransferTest, FailureAndDeadlinePathsReturnTheCallError) {
  std::vector<MetricValue> batch = {Record("a", 1, 1)};
  const int64_t sent_before = TransferSuccessNum.load();

  // In kFail mode the service answers with an error; the returned status carries its text, and the
  // log repeats the whole message after "failed: ".
  central_->SetModeAll(Mode::kFail);
  auto st = Update(Refs(batch), 0);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("central: failing"), std::string::npos) << st.message();
  EXPECT_NE(
      Logs().find("[grpc][Update] sender to transfer: " + central_->Address() + " failed: " + st.message()),
      std::string::npos);
  central_->SetModeAll(Mode::kNormal);

  // A stalled node: the call's own deadline ends it.
  central_->SetMode(Method::kUpdate, Mode::kStall);
  // A one-second timeout against a stalled Update ends the call with DEADLINE_EXCEEDED instead of
  // waiting for the service.
  Configure(central_->Address(), 1);
  st = Update(Refs(batch), 0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.kind(), static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED)) << st.message();
  central_->SetMode(Method::kUpdate, Mode::kNormal);

  // transfer.timeout 0: the deadline has passed when the call starts.
  Configure(central_->Address(), 0);
  int i = 0;
  // Both the pooled Update and StringUpdate on its own connection stop at the deadline that has
  // already passed.
  for (auto s : {Update(Refs(batch), 0), StringUpdate({})}) {
    ASSERT_FALSE(s.ok()) << "call " << i++;
    EXPECT_EQ(s.kind(), static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED)) << s.message();
  }
  // No failed call in this case adds to the success count.
  EXPECT_EQ(TransferSuccessNum.load(), sent_before);
}

TEST_F(TransferTest, NodeGoneThenBack) {
  std::vector<MetricValue> batch = {Record("a", 1, 1)};
  ASSERT_TRUE(Update(Refs(batch), 0).ok());
  // With the node stopped the pooled call fails with UNAVAILABLE; after the restart the same path
  // succeeds again, and only the two successful calls reached the service.
  central_->Stop();
  auto st = Update(Refs(batch), 0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.kind(), static_cast<int>(grpc::StatusCode::UNAVAILABLE)) << st.message();
  ASSERT_TRUE(central_->Restart());
  ASSERT_TRUE(Update(Refs(batch), 0).ok());
  EXPECT_EQ(central_->TransferRequests(true).size(), 2u);
}

TEST_F(TransferTest, NoTargetOrARefusedTargetFailsBeforeAnythingIsSent) {
  EmptyPool();
  std::vector<MetricValue> batch = {Record("a", 1, 1)};
  // Idle pooled connections exist, yet no target means no upload.
  ASSERT_TRUE(Update(Refs(batch), 0).ok());
  // With no address and no listed node, each kind of upload fails with its own fixed text and logs
  // it before anything is dialled.
  Configure("", 5);
  auto st = Update(Refs(batch), 0);
  EXPECT_EQ(st.message(), "get transfer addr from zk failed");
  EXPECT_EQ(StringUpdate({}).message(), "get transfer addr from zk failed");
  EXPECT_EQ(UpdateGary(Refs(batch)).message(), "get UpdateGary addr from zk failed");
  std::string logs = Logs();
  EXPECT_NE(logs.find("[grpc][Update] get transfer addr from zk failed:\n"), std::string::npos);
  EXPECT_NE(logs.find("[grpc][StringUpdate] get transfer addr from zk failed:\n"), std::string::npos);
  EXPECT_NE(logs.find("[grpc][UpdateGary] get transfer addr from zk failed:\n"), std::string::npos);

  EmptyPool();
  // Each is refused by the dial-target rule: a transport prefix, port 0 and a resolver prefix.
  for (const char* bad : {"unix:/tmp/agent.sock", "127.0.0.1:0", "dns:///127.0.0.1:1"}) {
    Configure(bad, 5);
    EXPECT_FALSE(Update(Refs(batch), 0).ok()) << bad;
    EXPECT_FALSE(StringUpdate({}).ok()) << bad;
  }
  logs = Logs();
  EXPECT_NE(
      logs.find(
          "[grpc][Update] connect to transfer failed, add:unix:/tmp/agent.sock, error:invalid dial target"),
      std::string::npos);
  EXPECT_NE(
      logs.find(
          "[grpc][StringUpdate] connection to transfer unix:/tmp/agent.sock failed: invalid dial target"),
      std::string::npos);
  // Only the first, successful call reached the service; no refused target sent anything.
  EXPECT_EQ(central_->TransferRequests().size(), 1u);
  EXPECT_EQ(central_->StringTransferRequests().size(), 0u);
}

TEST_F(TransferTest, InvalidUtf8FailsBeforeSending) {
  // The byte 0xff never occurs in valid UTF-8, and the call fails without the service seeing an
  // Update.
  std::vector<MetricValue> batch = {Record("bad\xff", 1, 1)};
  EXPECT_FALSE(Update(Refs(batch), 0).ok());
  EXPECT_EQ(central_->Count(Method::kUpdate), 0u);
}

TEST_F(TransferTest, StringUpdateSendsOnItsOwnConnectionAndLogsItsRecords) {
  StringMetricValue v;
  v.set_metric("plugin.version");
  v.set_endpoint(kIp);
  v.set_value("v1.2<3>");
  v.set_timestamp(1700000001);
  // The pool's connection counts do not change across both calls, since StringUpdate does not use
  // the pool.
  const auto pool_before = GGrpcCache->GetConnNums();
  ASSERT_TRUE(StringUpdate({&v}).ok());
  ASSERT_TRUE(StringUpdate({}).ok());  // an empty batch is sent like any other
  EXPECT_EQ(GGrpcCache->GetConnNums(), pool_before);

  auto reqs = central_->StringTransferRequests();
  ASSERT_EQ(reqs.size(), 2u);
  // Each call gets its own identifier.
  EXPECT_NE(reqs[0].sessionid(), reqs[1].sessionid());
  for (const auto& r : reqs) {
    EXPECT_TRUE(std::regex_match(r.sessionid(), kUuidV4));
    EXPECT_EQ(r.token(), kToken);
    EXPECT_EQ(r.ip(), kIp);
  }
  ASSERT_EQ(reqs[0].metricvalues_size(), 1);
  EXPECT_EQ(reqs[0].metricvalues(0).value(), "v1.2<3>");
  EXPECT_EQ(reqs[1].metricvalues_size(), 0);

  std::string logs = Logs();
  const std::string prefix = "[grpc][StringUpdate] request to transfer: " + central_->Address() + ",body: ";
  EXPECT_NE(logs.find(prefix + "{\"sessionid\":\"" + reqs[0].sessionid() + "\",\"ip\":\"" + kIp +
                      "\",\"metricvalues\":[{\"metric\":\"plugin.version\",\"endpoint\":\"" + kIp +
                      "\",\"tags\":\"\",\"value\":\"v1.2\\u003c3\\u003e\",\"timestamp\":1700000001}]}"),
            std::string::npos);
  EXPECT_NE(logs.find(prefix + "{\"sessionid\":\"" + reqs[1].sessionid() + "\",\"ip\":\"" + kIp +
                      "\",\"metricvalues\":[]}"),
            std::string::npos);
  // The service's default reply echoes the request's session identifier, with latency 1 and
  // message ok.
  EXPECT_NE(logs.find("[grpc][StringUpdate] response from transfer: " + central_->Address() +
                      ",body: {\"Total\":0,\"Invalid\":0,\"Latency\":1,\"Message\":\"ok\",\"SessionId\":\"" +
                      reqs[1].sessionid() + "\"}"),
            std::string::npos);
}

// The logged request is the text form of the request without its token; a
// batch too large for one line is printed only as far as the line keeps it,
// and ends by counting the records left out.
TEST_F(TransferTest, LoggedRequestsHoldTheRecordsALineKeeps) {
  vigil3::TransferRequest small;
  small.set_sessionid("sid-1");
  small.set_ip(kIp);
  small.set_token(kToken);
  *small.add_metricvalues() = Record("a \"quoted\" \xc3\xa9", -1.5, 7);
  small.add_metricvalues();  // a record with every field empty
  *small.add_metricvalues() = Record("c", 0, 0);
  // Must equal the text form exactly for quotes, non-ASCII bytes, a record with every field empty,
  // and a request with only records set.
  EXPECT_EQ(RequestText(small), message::textform::String(&small));
  vigil3::TransferRequest bare;
  *bare.add_metricvalues() = Record("d", 2, 3);
  EXPECT_EQ(RequestText(bare), message::textform::String(&bare));

  // 5000 records make a request line longer than kMaxLineText, so each line is cut.
  constexpr int kMany = 5000;
  std::vector<MetricValue> batch;
  std::vector<StringMetricValue> strings(kMany);
  for (int i = 0; i < kMany; ++i) {
    batch.push_back(Record("many." + std::to_string(i), i, 1700000000 + i));
    strings[i].set_metric("many." + std::to_string(i));
    strings[i].set_value(std::to_string(i));
  }
  StringMetricRefs string_refs;
  for (const auto& v : strings) string_refs.push_back(&v);
  ASSERT_TRUE(Update(Refs(batch), 0).ok());
  ASSERT_TRUE(StringUpdate(string_refs).ok());
  const std::string logs = Logs();
  for (const std::string call : {"[grpc][Update]", "[grpc][StringUpdate]"}) {
    SCOPED_TRACE(call);
    // rfind takes the latest line of each kind, the one written for this case's batches.
    const size_t at = logs.rfind(call + " request to transfer: ");
    ASSERT_NE(at, std::string::npos);
    const std::string line = logs.substr(at, logs.find('\n', at) - at);
    EXPECT_LE(line.size(), basekit::log::kMaxLineText);
    const size_t shown = Count(line, "many.");
    ASSERT_GT(shown, 0u);
    ASSERT_LT(shown, static_cast<size_t>(kMany));
    // If 1200 of the 5000 records were shown, the line would end with "... (3800 more records)"; a
    // record cut midway would break this ending.
    const std::string end = "... (" + std::to_string(kMany - shown) + " more records)";
    ASSERT_GE(line.size(), end.size());
    EXPECT_EQ(line.substr(line.size() - end.size()), end) << "the records shown are whole";
    // The shown records are the first ones, in order: with n shown, the last one is many.(n-1).
    EXPECT_NE(line.find("many." + std::to_string(shown - 1)), std::string::npos) << "in their order";
  }
}

// The name service lists these nodes as "transferns" (transfer.addr empty).
void ListNodes(const std::vector<std::string>& addrs) {
  std::vector<std::string> names;
  std::vector<std::shared_ptr<const basekit::nameservice::NameNodeContent>> recs;
  for (const auto& a : addrs) {
    auto r = std::make_shared<basekit::nameservice::NameNodeContent>();
    // Splits at the last colon, so only the final field is taken as the port; nodes are named
    // /transfer/node0, node1 and on, by their position.
    r->ip = a.substr(0, a.rfind(':'));
    r->port = static_cast<uint32_t>(std::stoi(a.substr(a.rfind(':') + 1)));
    names.push_back("/transfer/node" + std::to_string(names.size()));
    recs.push_back(r);
  }
  // Replaces the "transferns" entries in the process-wide container; each case that lists nodes
  // clears them before it ends.
  basekit::nameservice::GlobalNameContainer().SetNameBatch("transferns", names, recs);
}

// A node that refused a batch is avoided only where another listed node
// can be reached. Alone, it is asked again over its pooled connection: no
// connection is dialled per call. A listed node that cannot be reached is
// tried once and then left out of the choice, so the calls that avoid the
// refusing node are not all lost on it.
TEST_F(TransferTest, AvoidingARefusingNodeGoesToAnotherReachableNodeOrToItsPooledConnection) {
  EmptyPool();
  Configure("", 5);
  const std::string a = central_->Address();
  std::vector<MetricValue> batch = {Record("a", 1, 1)};
  struct Case {
    const char* name;
    std::vector<std::string> listed;
    size_t maxFailed;
  };
  // Alone, node a must serve all 30 calls; beside a node that cannot be reached, one call may fail
  // on the single try of that node.
  for (const Case& c : {Case{"alone", {a}, 0}, Case{"beside_a_dead_node", {a, "127.0.0.1:1"}, 1}}) {
    SCOPED_TRACE(c.name);
    EmptyPool();
    ListNodes(c.listed);
    const int64_t created = TransferCreateGrpcConnections.load();
    size_t failed = 0, servedByA = 0;
    for (int i = 0; i < 30; ++i) {
      std::string node;
      // The route names a as a node to avoid, and node receives the address that served the call.
      Status st = Update(Refs(batch), 1, UpdateRoute{{a}, &node});
      if (!st.ok()) ++failed;
      servedByA += st.ok() && node == a;
    }
    EXPECT_LE(failed, c.maxFailed);
    EXPECT_EQ(servedByA, 30 - failed);
    // At most two new connections over 30 calls, one to a and one to the dead node; dialling per
    // call would add up to 30.
    EXPECT_LE(TransferCreateGrpcConnections.load() - created, 2);
    EXPECT_LE(GGrpcCache->GetConnNums()[a], 1);
  }
  basekit::nameservice::GlobalNameContainer().ClearNameValues("transferns");
}

// With three nodes, a call that avoids the nodes that refused goes to one
// that has not, also when it has no idle connection and a refuser has; a
// call avoiding one node reaches each of the two others.
TEST_F(TransferTest, AvoidingSeveralRefusersAsksANodeThatHasNotRefused) {
  CentralService b, c;
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(c.Start());
  EmptyPool();
  Configure("", 5);
  const std::string a = central_->Address();
  ListNodes({a, b.Address(), c.Address()});
  std::vector<MetricValue> batch = {Record("a", 1, 1)};
  std::string node;
  ASSERT_TRUE(Update(Refs(batch), 0, UpdateRoute{{a, c.Address()}, &node}).ok());
  // b served because it is the only node not avoided.
  ASSERT_EQ(node, b.Address());  // b's connection is now idle in the pool, c has none
  for (int i = 0; i < 10; ++i) {
    // c is served even though b has an idle pooled connection and c has none.
    ASSERT_TRUE(Update(Refs(batch), 1, UpdateRoute{{a, b.Address()}, &node}).ok());
    EXPECT_EQ(node, c.Address());
  }
  std::set<std::string> served;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(Update(Refs(batch), 1, UpdateRoute{{a}, &node}).ok());
    served.insert(node);
  }
  // Avoiding only a, the 40 calls reach both b and c, never a.
  EXPECT_EQ(served, (std::set<std::string>{b.Address(), c.Address()}));
  EXPECT_LE(GGrpcCache->GetConnNums()[c.Address()], 1);
  basekit::nameservice::GlobalNameContainer().ClearNameValues("transferns");
  EmptyPool();  // no idle connection to b or c outlives them
  b.Stop();
  c.Stop();
}

// A process that has used up its descriptors says so in its log, once
// however many calls fail for it, with the count open and the limit.
TEST_F(TransferTest, RunningOutOfDescriptorsIsNamedInTheLog) {
  const fs::path logDir = *dir_ / "descriptors_child";
  fs::create_directories(logDir);
  const std::string out = (logDir / "child.out").string();
  // Runs the child binary whose path is given by DESCRIPTORS_CHILD_PATH in its own process, with
  // its own log directory; its output goes to child.out, and a first line starting with "skipped:"
  // skips the case.
  const std::string cmd = std::string(DESCRIPTORS_CHILD_PATH) + " " + logDir.string() + " >" + out + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  {
    std::ifstream in(out);
    std::string first;
    std::getline(in, first);
    if (first.rfind("skipped:", 0) == 0) GTEST_SKIP() << first;
  }
  std::string logs;
  for (const auto& e : fs::directory_iterator(logDir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    logs += ss.str();
  }
  // The child's calls fail, yet only one log line names the descriptors, with the limit of 256.
  EXPECT_NE(logs.find("failed 3"), std::string::npos) << logs.substr(0, 2000);
  EXPECT_EQ(Count(logs, "[grpc][Update] out of file descriptors: "), 1u) << logs.substr(0, 4000);
  EXPECT_NE(logs.find(", limit 256 (ulimit -n)"), std::string::npos);
  EXPECT_NE(logs.find("Too many open files"), std::string::npos);
}

// Last in the file: scans what every case above logged.
TEST_F(TransferTest, ZzNoLogLineCarriesTheToken) {
  // Cases run in file order, so the logs scanned here hold every earlier request line; this call
  // makes sure at least one Update request line exists.
  std::vector<MetricValue> batch = {Record("a", 1, 1)};
  ASSERT_TRUE(Update(Refs(batch), 0).ok());
  std::string logs = Logs();
  ASSERT_NE(logs.find("[grpc][Update] request to transfer: "), std::string::npos);
  ASSERT_NE(logs.find("[grpc][StringUpdate] request to transfer: "), std::string::npos);
  EXPECT_EQ(logs.find(kToken), std::string::npos);
  EXPECT_EQ(logs.find("S3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace agent::rpc
