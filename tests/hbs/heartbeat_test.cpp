// Heartbeat calls against test central services found through a real
// ZooKeeper name service.
#include "agent/grpc/heartbeat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/config.h"
#include "agent/grpc/hash_ring.h"
#include "agent/grpc/pools.h"
#include "basekit/utils/nameservice/nameservice.h"
#include "tests/central/central_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"
#include "tests/zk/zk_fixture.h"

namespace agent::rpc {
namespace {

using namespace std::chrono_literals;
using tests::central::CentralService;
using tests::central::Method;
using tests::central::Mode;

// Tests for the heartbeat calls MinePlugins, MineHeartbeatAlive and MineKernelLogKeywords, run
// against two in-process central services that are registered as ZooKeeper name nodes under a
// fresh root and listed to the agent as "heartbeatns". Suite setup picks an agent ip whose own
// ring node differs from the node for ip + "-mini", so the tests can tell which key routed a call.
// Each case restarts a stopped service, resets modes, replies and recorded requests, sets the
// heartbeat timeout back to 5 and empties the connection pool. Cases then check the requests each
// service recorded, the captured log lines, the idle pool counts and the connection-creation
// counter.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Builds a new ring from the given set on every call, so the answer depends only on the node set
// and the key. The result of Get is dereferenced without a check, so the set must not be empty.
std::string RingNode(const std::set<std::string>& nodes, const std::string& key) {
  HashRing ring;
  for (const auto& n : nodes) ring.Add(n);
  return *ring.Get(key);
}

// Suite-wide state lives in static pointers, set once in SetUpTestSuite and shared by every case.
class HeartbeatCalls : public ::testing::Test {
 protected:
  // The order matters: both services must be running before their addresses feed the ring and
  // their ports go into the name nodes. The name service and the gRPC caches are set up last, once
  // the nodes exist.
  static void SetUpTestSuite() {
    logs_ = new tests::support::LogCapture("hbs_heartbeat", "HBS_KEEP_LOGS");
    a_ = new CentralService;
    b_ = new CentralService;
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());
    const std::set<std::string> nodes = {a_->Address(), b_->Address()};
    // An agent address whose "-mini" text would hash to the other node, so
    // that a relayed call shows which key chose its node.
    ip_ = new std::string;
    for (int i = 1; i < 250 && ip_->empty(); ++i) {
      std::string cand = "10.9.0." + std::to_string(i);
      if (RingNode(nodes, cand) != RingNode(nodes, cand + "-mini")) *ip_ = cand;
    }
    ASSERT_FALSE(ip_->empty());
    // own_ is the ring node for the bare ip, and other_ is whichever service remains.
    own_ = RingNode(nodes, *ip_) == a_->Address() ? a_ : b_;
    other_ = own_ == a_ ? b_ : a_;

    auto& zk = tests::zk::SharedServer();
    // A unique root keeps this suite's nodes apart from others on the shared ZooKeeper server.
    root_ = new std::string(tests::zk::UniqueRoot("hbs"));
    auto cli = tests::zk::ZkClient::Connect(zk.ConnectString());
    ASSERT_TRUE(cli.ok()) << cli.status().message();
    // Both name nodes point at loopback with each service's own port.
    ASSERT_TRUE((*cli)->Create(*root_ + "/hbs/a", tests::zk::NameNodeBytes("127.0.0.1", a_->Port())).ok());
    ASSERT_TRUE((*cli)->Create(*root_ + "/hbs/b", tests::zk::NameNodeBytes("127.0.0.1", b_->Port())).ok());
    // An empty directory with no children, used by the last case to list no heartbeat nodes.
    ASSERT_TRUE((*cli)->Create(*root_ + "/none").ok());
    ListHeartbeatNodes("/hbs");
    InitGrpcCaches();
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    delete logs_;
  }

  // Points "heartbeatns" at a directory under the test root.
  static void ListHeartbeatNodes(const std::string& dir) {
    // Re-initialising replaces the "heartbeatns" mapping. The no-node case switches it to "/none"
    // and then back to "/hbs".
    basekit::nameservice::InitListNameService(tests::zk::SharedServer().ConnectString(),
                                              {{"heartbeatns", *root_ + dir}});
  }

  // A previous case may have stopped own_ or left it failing, stalling or holding canned replies,
  // so all of that is reset here.
  void SetUp() override {
    for (auto* c : {a_, b_}) {
      if (!c->Running()) {
        ASSERT_TRUE(c->Restart());
      }
      c->SetModeAll(Mode::kNormal);
      c->ClearReplies();
      c->ClearRecorded();
    }
    // Later cases lower the timeout to 1 and 0, so each case starts again from 5.
    Configure(5);
    EmptyPool();  // each case starts without idle connections
  }

  // Starts from a default GlobalConfig, so only the ip and the heartbeat timeout differ from
  // defaults.
  static void Configure(int64_t timeout) {
    agent::config::GlobalConfig cfg;
    cfg.ip = *ip_;
    cfg.heartbeat.timeout = timeout;
    agent::config::SetConfig(cfg);
  }

  // Collects the addresses first and then clears them all in one ClearConn call.
  static void EmptyPool() {
    std::vector<std::string> keys;
    for (const auto& [a, n] : HbsGrpcCache->GetConnNums()) keys.push_back(a);
    HbsGrpcCache->ClearConn(keys);
  }
  // Sums the idle connections over every address in the pool.
  static int64_t IdleTotal() {
    int64_t n = 0;
    for (const auto& [a, k] : HbsGrpcCache->GetConnNums()) n += k;
    return n;
  }

  static tests::support::LogCapture* logs_;
  static CentralService* a_;
  static CentralService* b_;
  static CentralService* own_;    // the node the ring gives for the agent's ip
  static CentralService* other_;  // the one it gives for ip + "-mini"
  static std::string* ip_;
  static std::string* root_;
};
// All stay null until SetUpTestSuite fills them.
tests::support::LogCapture* HeartbeatCalls::logs_ = nullptr;
CentralService* HeartbeatCalls::a_ = nullptr;
CentralService* HeartbeatCalls::b_ = nullptr;
CentralService* HeartbeatCalls::own_ = nullptr;
CentralService* HeartbeatCalls::other_ = nullptr;
std::string* HeartbeatCalls::ip_ = nullptr;
std::string* HeartbeatCalls::root_ = nullptr;

TEST_F(HeartbeatCalls, MinePluginsSendsTheVersionAndLogsItsReply) {
  vigil3::AgentPluginsResponse set;
  auto* it = set.add_items();
  it->set_id(7);
  it->set_frequency(30);
  it->set_scriptname("cpu.sh,lib.sh");
  it->set_scriptmd5("0123456789abcdef0123456789abcdef,fedcba9876543210fedcba9876543210");
  it->set_metricname("plugin.cpu");
  it->set_reporttype(1);
  it->set_modifytime(1700000000);
  it->set_scripttimeout(45);
  set.add_items()->set_id(8);
  set.add_processes("nginx");
  set.add_processes("sshd<x>");
  set.add_ports(22);
  set.add_ports(70000);
  set.set_sessionid("hbs-sid-1");
  own_->SetPluginsReply(set);

  auto r = MinePlugins(*ip_);
  ASSERT_TRUE(r.ok()) << r.status().message();
  // Comparing serialized bytes checks every field of the reply at once.
  EXPECT_EQ(r->SerializeAsString(), set.SerializeAsString());
  auto reqs = own_->MinePluginsRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].ip(), *ip_);
  // The agent version is fixed at "2.3.4" by the call, not by the config set here.
  EXPECT_EQ(reqs[0].agentversion(), "2.3.4");
  EXPECT_TRUE(std::regex_match(reqs[0].sessionid(), kUuidV4)) << reqs[0].sessionid();

  const std::string addr = own_->Address();
  // The request body is logged with its fields in the order Ip, SessionId, AgentVersion.
  EXPECT_TRUE(logs_->Has("[grpc][MinePlugins] request to hbs " + addr + ",body: {\"Ip\":\"" + *ip_ +
                         "\",\"SessionId\":\"" + reqs[0].sessionid() + "\",\"AgentVersion\":\"2.3.4\"}"));
  EXPECT_TRUE(logs_->Has(
      "[grpc][MinePlugins] response from hbs " + addr +
      ",body: {\"Items\":[{\"Id\":7,\"Frequency\":30,\"ScriptName\":\"cpu.sh,lib.sh\",\"ScriptMD5\":"
      "\"0123456789abcdef0123456789abcdef,fedcba9876543210fedcba9876543210\",\"MetricName\":\"plugin.cpu\","
      "\"ReportType\":1,\"ModifyTime\":1700000000},{\"Id\":8,\"Frequency\":0,\"ScriptName\":\"\","
      "\"ScriptMD5\":\"\",\"MetricName\":\"\",\"ReportType\":0,\"ModifyTime\":0}],\"Processes\":[\"nginx\","
      "\"sshd\\u003cx\\u003e\"],\"Ports\":[22,70000],\"SessionId\":\"hbs-sid-1\"}"));

  // A reply without anything: "Items" an empty list, the other lists null.
  own_->ClearReplies();
  // With no canned reply the service answers with an empty message, and the logged SessionId
  // matches the one this request sent.
  r = MinePlugins(*ip_);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->items_size(), 0);
  const std::string sid = own_->MinePluginsRequests().back().sessionid();
  EXPECT_TRUE(logs_->Has("[grpc][MinePlugins] response from hbs " + addr +
                         ",body: {\"Items\":[],\"Processes\":null,\"Ports\":null,\"SessionId\":\"" + sid +
                         "\"}"));
}

// Two calls made back to back each get a new v4 session id. Their timestamps fall between the
// wall-clock seconds taken before and after the calls, and a negative count is sent unchanged.
TEST_F(HeartbeatCalls, AliveSignalsCarryCountTimeAndTheirOwnSession) {
  const int64_t before = std::time(nullptr);
  auto r1 = MineHeartbeatAlive(-3, *ip_);
  auto r2 = MineHeartbeatAlive(-3, *ip_);
  const int64_t after = std::time(nullptr);
  ASSERT_TRUE(r1.ok()) << r1.status().message();
  ASSERT_TRUE(r2.ok()) << r2.status().message();
  auto reqs = own_->HeartbeatAliveRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].sessionid(), reqs[1].sessionid());
  for (const auto& q : reqs) {
    EXPECT_TRUE(std::regex_match(q.sessionid(), kUuidV4));
    EXPECT_EQ(q.ip(), *ip_);
    EXPECT_EQ(q.count(), -3);
    EXPECT_GE(q.timestamp(), before);
    EXPECT_LE(q.timestamp(), after);
  }
  // The service echoes Ip, Count and TimeStamp.
  EXPECT_EQ(r1->count(), -3);
  // The reply's timestamp is the first request's, not a fresh clock reading.
  EXPECT_EQ(r1->timestamp(), reqs[0].timestamp());
  // The response log lists Ip, Count, TimeStamp, while the request log puts SessionId second and
  // Count last.
  EXPECT_TRUE(logs_->Has("[grpc][MineHeartbeatAlive] response from hbs " + own_->Address() +
                         ",body: {\"Ip\":\"" + *ip_ +
                         "\",\"Count\":-3,\"TimeStamp\":" + std::to_string(reqs[1].timestamp()) + "}"));
  EXPECT_TRUE(logs_->Has("[grpc][MineHeartbeatAlive] request to hbs " + own_->Address() +
                         ",body: {\"Ip\":\"" + *ip_ + "\",\"SessionId\":\"" + reqs[1].sessionid() +
                         "\",\"TimeStamp\":" + std::to_string(reqs[1].timestamp()) + ",\"Count\":-3}"));
}

// The first entry's ModifyTime is set but must not appear in the log. The second entry has no
// content, so it is logged as an empty string.
TEST_F(HeartbeatCalls, KernelLogKeywordsAreLoggedWithoutModifyTime) {
  vigil3::KernelLogConfResponse set;
  auto* k = set.add_klogconfs();
  k->set_id(1);
  k->set_name("Out of memory: Kill(ed)? process");
  k->set_content("oom");
  k->set_modifytime(1699999999);
  k->set_shortname("oom");
  auto* k2 = set.add_klogconfs();
  k2->set_id(2);
  k2->set_name("I/O error");
  k2->set_shortname("io");
  set.set_sessionid("klog-sid");
  own_->SetKernelLogConfReply(set);

  const int64_t before = std::time(nullptr);
  auto r = MineKernelLogKeywords(*ip_);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->SerializeAsString(), set.SerializeAsString());
  auto reqs = own_->KernelLogConfRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].ip(), *ip_);
  EXPECT_TRUE(std::regex_match(reqs[0].sessionid(), kUuidV4));
  EXPECT_GE(reqs[0].timestamp(), before);
  EXPECT_TRUE(
      logs_->Has("[grpc][MineKernelLogKeywords] response from hbs " + own_->Address() +
                 ",body: {\"Items\":[{\"Id\":1,\"Name\":\"Out of memory: Kill(ed)? process\",\"Content\":"
                 "\"oom\",\"ShortName\":\"oom\"},{\"Id\":2,\"Name\":\"I/O error\",\"Content\":\"\","
                 "\"ShortName\":\"io\"}],\"SessionId\":\"klog-sid\"}"));

  // Without a canned reply, Items is logged as an empty list and SessionId echoes the request's.
  own_->ClearReplies();
  r = MineKernelLogKeywords(*ip_);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(logs_->Has("[grpc][MineKernelLogKeywords] response from hbs " + own_->Address() +
                         ",body: {\"Items\":[],\"SessionId\":\"" +
                         own_->KernelLogConfRequests().back().sessionid() + "\"}"));
}

// ip + "-mini" would hash to other_, yet all three calls reach own_. Routing therefore follows the
// configured agent ip rather than the ip argument, while each request still carries the argument,
// including the unrelated "minihost".
TEST_F(HeartbeatCalls, AMiniHostsCallGoesToTheAgentsOwnNode) {
  const std::string mini = *ip_ + "-mini";
  ASSERT_TRUE(MineHeartbeatAlive(12, mini).ok());
  ASSERT_TRUE(MinePlugins(mini).ok());
  ASSERT_TRUE(MineKernelLogKeywords("minihost").ok());
  ASSERT_EQ(own_->HeartbeatAliveRequests().size(), 1u);
  EXPECT_EQ(own_->HeartbeatAliveRequests()[0].ip(), mini);
  EXPECT_EQ(own_->HeartbeatAliveRequests()[0].count(), 12);
  ASSERT_EQ(own_->MinePluginsRequests().size(), 1u);
  EXPECT_EQ(own_->MinePluginsRequests()[0].ip(), mini);
  ASSERT_EQ(own_->KernelLogConfRequests().size(), 1u);
  EXPECT_EQ(own_->KernelLogConfRequests()[0].ip(), "minihost");
  for (auto m : {Method::kHeartbeatAlive, Method::kMinePlugins, Method::kKernelLogConf})
    EXPECT_EQ(other_->Count(m), 0u);
}

// Three sequential calls to one node dial once and leave exactly one idle connection to own_. The
// "heartbeat_connections_create" gauge labelled "HbsCreate" must equal the counter.
TEST_F(HeartbeatCalls, ANewConnectionIsCountedOnceThenReused) {
  EmptyPool();
  const int64_t created = HbsCreateGrpcConnections.load();
  ASSERT_TRUE(MineHeartbeatAlive(1, *ip_).ok());
  ASSERT_TRUE(MinePlugins(*ip_).ok());
  ASSERT_TRUE(MineKernelLogKeywords(*ip_).ok());
  EXPECT_EQ(HbsCreateGrpcConnections.load() - created, 1);
  EXPECT_EQ(HbsGrpcCache->GetConnNums(), (std::map<std::string, int64_t>{{own_->Address(), 1}}));
  bool found = false;
  for (const auto& fam : ConnGaugeRegistry()->Collect()) {
    if (fam.name != "heartbeat_connections_create") continue;
    for (const auto& m : fam.metric) {
      if (m.label.size() == 1 && m.label[0].value == "HbsCreate") {
        EXPECT_EQ(m.gauge.value, static_cast<double>(HbsCreateGrpcConnections.load()));
        found = true;
      }
    }
  }
  EXPECT_TRUE(found);
}

// Calls from several tasks at once share the pool: every connection dialled
// comes back to it, none is lent twice or lost.
TEST_F(HeartbeatCalls, ConcurrentCallsShareThePool) {
  // Each of the 8 threads makes 15 calls cycling through the three methods, so 5 of each per
  // thread and 40 heartbeat calls in all. Counts t * 100 + i differ across calls.
  EmptyPool();
  const int64_t created = HbsCreateGrpcConnections.load();
  constexpr int kThreads = 8, kCalls = 15;
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t, &failed] {
      for (int i = 0; i < kCalls; ++i) {
        bool ok = (i % 3 == 0)   ? MinePlugins(*ip_).ok()
                  : (i % 3 == 1) ? MineHeartbeatAlive(t * 100 + i, *ip_).ok()
                                 : MineKernelLogKeywords(*ip_).ok();
        if (!ok) failed.fetch_add(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  // A loopback connect can still fail now and then under load; such a call
  // fails alone (one attempt) and its broken connection is closed, not
  // pooled. Every other connection dialled is back in the pool.
  const int64_t fails = failed.load();
  // Up to two failed calls are tolerated as loopback connect noise.
  EXPECT_LE(fails, 2);
  const int64_t dialled = HbsCreateGrpcConnections.load() - created;
  EXPECT_GE(dialled, 1);
  // At most one connection is in use per thread at a time, plus one redial per failure, which
  // bounds the number dialled.
  EXPECT_LE(dialled, kThreads + fails);
  EXPECT_LE(IdleTotal(), dialled);
  // A failed call's connection is closed instead of pooled, so at most `fails` dialled connections
  // can be missing from the idle pool.
  EXPECT_GE(IdleTotal(), dialled - fails);
  std::set<std::string> sessions;
  for (const auto& q : own_->HeartbeatAliveRequests()) sessions.insert(q.sessionid());
  // No two heartbeat requests may share a session id, even under concurrency.
  EXPECT_EQ(sessions.size(), own_->HeartbeatAliveRequests().size());
  EXPECT_GE(own_->HeartbeatAliveRequests().size(), static_cast<size_t>(kThreads * 5 - fails));
}

// Every call on one failure: the client's error comes back unchanged, the
// failure line names the node, and the connection is handed back.
TEST_F(HeartbeatCalls, FailuresReturnTheCallErrorAndHandTheConnectionBack) {
  // Each prefix must match the logged failure text character for character, spacing included.
  struct Call {
    const char* failure;  // the failure line up to the address
    std::function<basekit::common::Status()> run;
  };
  const std::vector<Call> calls = {
      {"[grpc][MinePlugins] sync my plugins from hbs ", [] { return MinePlugins(*ip_).status(); }},
      {"[grpc][MineHeartbeatAlive]get response from hbs ",
       [] { return MineHeartbeatAlive(5, *ip_).status(); }},
      {"[grpc][MineKernelLogKeywords] get response from hbs ",
       [] { return MineKernelLogKeywords(*ip_).status(); }},
  };
  // With exactly one pooled connection, IdleTotal() == 1 after each failure shows it was handed
  // back and no extra one was dialled.
  ASSERT_TRUE(MineHeartbeatAlive(0, *ip_).ok());  // a pooled connection exists

  own_->SetModeAll(Mode::kFail);
  for (const auto& c : calls) {
    auto st = c.run();
    ASSERT_FALSE(st.ok()) << c.failure;
    EXPECT_EQ(st.kind(), static_cast<int>(grpc::StatusCode::UNAVAILABLE)) << st.message();
    // The client status is wrapped into the text "rpc error: code = ... desc = ..." with the
    // service's message after desc.
    EXPECT_EQ(st.message(), "rpc error: code = Unavailable desc = central: failing");
    EXPECT_TRUE(logs_->Has(c.failure + own_->Address() + " failed: " + st.message())) << c.failure;
    EXPECT_EQ(IdleTotal(), 1) << c.failure;  // nothing leaked, nothing lent
  }

  // A stalled node: the call's own deadline ends it.
  own_->SetModeAll(Mode::kStall);
  // With the service stalled, a timeout of 1 ends each call with DEADLINE_EXCEEDED instead of
  // hanging.
  Configure(1);
  for (const auto& c : calls) {
    auto st = c.run();
    EXPECT_EQ(st.kind(), static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED)) << st.message();
  }
  own_->SetModeAll(Mode::kNormal);

  // heartbeat.timeout 0: the deadline has passed before the call starts.
  Configure(0);
  // Taken before the zero-timeout calls to show afterwards that the service received none of them.
  const size_t received = own_->Count(Method::kMinePlugins) + own_->Count(Method::kHeartbeatAlive) +
                          own_->Count(Method::kKernelLogConf);
  for (const auto& c : calls) {
    auto st = c.run();
    EXPECT_EQ(st.kind(), static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED)) << st.message();
    EXPECT_EQ(st.message(), "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  }
  EXPECT_EQ(own_->Count(Method::kMinePlugins) + own_->Count(Method::kHeartbeatAlive) +
                own_->Count(Method::kKernelLogConf),
            received);
  Configure(5);

  // Text that cannot be encoded fails before anything is sent.
  const size_t sent = own_->MinePluginsRequests().size();
  // The trailing byte is not valid UTF-8, so building the request fails with INTERNAL and the
  // service records nothing. The call after it shows the pool is still usable.
  auto st = MinePlugins("bad\xff");
  EXPECT_EQ(st.status().kind(), static_cast<int>(grpc::StatusCode::INTERNAL)) << st.status().message();
  EXPECT_EQ(own_->MinePluginsRequests().size(), sent);
  EXPECT_TRUE(MinePlugins(*ip_).ok());
}

// Stopping own_ makes the next call fail with UNAVAILABLE. After a restart, WaitUntil retries
// until a call with count 3 succeeds, and at most one connection is left idle.
TEST_F(HeartbeatCalls, ANodeThatGoesAwayAndComesBack) {
  ASSERT_TRUE(MineHeartbeatAlive(1, *ip_).ok());
  own_->Stop();
  auto r = MineHeartbeatAlive(2, *ip_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().kind(), static_cast<int>(grpc::StatusCode::UNAVAILABLE)) << r.status().message();
  ASSERT_TRUE(own_->Restart());
  // The broken connection was closed or is found unusable: the next call
  // gets through (gRPC may need one more try while it reconnects).
  EXPECT_TRUE(tests::support::WaitUntil([&] { return MineHeartbeatAlive(3, *ip_).ok(); }));
  EXPECT_EQ(own_->HeartbeatAliveRequests().back().count(), 3);
  EXPECT_LE(IdleTotal(), 1);
}

// With "heartbeatns" listing no nodes, each call fails with the name-service message, logged after
// its connect prefix. No connection is created or pooled, and neither service receives a call.
TEST_F(HeartbeatCalls, NoHeartbeatNodeFailsBeforeAnythingIsBuilt) {
  EmptyPool();
  ListHeartbeatNodes("/none");
  const int64_t created = HbsCreateGrpcConnections.load();
  struct Call {
    const char* connect;
    std::function<basekit::common::Status()> run;
  };
  const std::vector<Call> calls = {
      {"[grpc][MinePlugins] connect to hbs failed: ", [] { return MinePlugins(*ip_).status(); }},
      {"[grpc][MineHeartbeatAlive] connect to hbs failed: ",
       [] { return MineHeartbeatAlive(1, *ip_).status(); }},
      {"[grpc][MineKernelLogKeywords] connect to hbs failed: ",
       [] { return MineKernelLogKeywords(*ip_).status(); }},
  };
  for (const auto& c : calls) {
    auto st = c.run();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), "shortname length to zk node empty");
    EXPECT_TRUE(logs_->Has(c.connect + st.message())) << c.connect;
  }
  // The listing is restored before the remaining checks, so the final call and later cases find
  // both nodes again.
  ListHeartbeatNodes("/hbs");
  EXPECT_EQ(HbsCreateGrpcConnections.load(), created);
  EXPECT_TRUE(HbsGrpcCache->GetConnNums().empty());
  for (auto* c : {a_, b_}) {
    for (auto m : {Method::kHeartbeatAlive, Method::kMinePlugins, Method::kKernelLogConf})
      EXPECT_EQ(c->Count(m), 0u);
  }
  EXPECT_TRUE(MinePlugins(*ip_).ok());
}

}  // namespace
}  // namespace agent::rpc
