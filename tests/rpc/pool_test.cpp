// Connection pools with real loopback channels.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

#include "agent/grpc/dial.h"
#include "agent/grpc/pools.h"
#include "tests/central/central_service.h"
#include "tests/support/log_dir.h"

namespace agent::rpc {
namespace {

using namespace std::chrono_literals;

// A loopback port on which nothing listens: bound once, then released.
std::string DeadAddr() {
  // Binding port 0 lets the kernel pick a free loopback port; getsockname reads it back, and
  // closing the socket releases it with nothing listening.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return "127.0.0.1:" + std::to_string(port);
}

// One live central service serves the suite, and each test gets a new pool from NewGrpcCache.
class PoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    live_ = new tests::central::CentralService;
    ASSERT_TRUE(live_->Start());
  }
  static void TearDownTestSuite() {
    delete live_;
    live_ = nullptr;
  }

  // A pooled connection to addr driven into TRANSIENT_FAILURE (nothing
  // listens there), owned by pool.
  GrpcConnPtr FailedConn(const std::string& addr) {
    // The connection is built by hand, not through the pool; GetState(true) starts connecting, and
    // the loop waits up to 20 s for TRANSIENT_FAILURE, ending early when WaitForStateChange
    // reports that the deadline passed.
    auto ch = DialPooled(addr);
    EXPECT_TRUE(ch.ok());
    auto c = std::make_shared<GrpcConn>();
    c->C = *ch;
    c->addr = addr;
    // gCache points at pool_, so Close hands the connection to pool_.
    c->gCache = pool_.get();
    auto deadline = std::chrono::system_clock::now() + 20s;
    auto s = c->C->GetState(true);
    while (s != GRPC_CHANNEL_TRANSIENT_FAILURE && c->C->WaitForStateChange(s, deadline))
      s = c->C->GetState(true);
    EXPECT_EQ(c->State(), kTransientFailure);
    return c;
  }

  static tests::central::CentralService* live_;
  std::unique_ptr<GrpcCache> pool_ = NewGrpcCache();
};
tests::central::CentralService* PoolTest::live_ = nullptr;

// GetOneConn lends any idle connection whatever its address and dials the asked address only when
// nothing is idle, creating that address's key.
TEST_F(PoolTest, DialsWhenEmptyThenLendsAnIdleConnectionOfAnyAddress) {
  const std::string a = live_->Address();
  const std::string b = "127.0.0.2:9";  // never contacted

  TakenConn t1 = pool_->GetOneConn(a);
  ASSERT_TRUE(t1.err.ok()) << t1.err.message();
  EXPECT_TRUE(t1.isNewCreated);
  EXPECT_EQ(t1.existedAddr, "");
  EXPECT_EQ(t1.conn->addr, a);
  // The key for a exists with 0 idle, since its only connection is lent.
  EXPECT_EQ(pool_->GetConnNums(), (std::map<std::string, int64_t>{{a, 0}}));  // key made, all lent
  EXPECT_TRUE(pool_->GetConnInfo().empty());
  t1.conn->Close();
  EXPECT_EQ(pool_->GetConnNums(), (std::map<std::string, int64_t>{{a, 1}}));

  TakenConn t2 = pool_->GetOneConn(b);
  ASSERT_TRUE(t2.err.ok());
  EXPECT_FALSE(t2.isNewCreated);
  EXPECT_EQ(t2.existedAddr, a);
  EXPECT_EQ(t2.conn, t1.conn);
  // Nothing idle now: b is dialled and gets its key.
  TakenConn t3 = pool_->GetOneConn(b);
  ASSERT_TRUE(t3.err.ok());
  EXPECT_TRUE(t3.isNewCreated);
  EXPECT_EQ(t3.conn->addr, b);
  t2.conn->Close();  // back to a's list, not b's
  t3.conn->Close();
  EXPECT_EQ(pool_->GetConnNums(), (std::map<std::string, int64_t>{{a, 1}, {b, 1}}));
}

// Each address keeps its idle connections in order: takes come from the front and Close appends at
// the back.
TEST_F(PoolTest, OldestIdleFirstAndReturnsGoToTheBack) {
  const std::string a = live_->Address();
  GrpcConnPtr c1 = pool_->GetOneConn(a).conn;
  GrpcConnPtr c2 = pool_->GetOneConn(a).conn;
  ASSERT_TRUE(c1 && c2);
  ASSERT_NE(c1, c2);
  EXPECT_NE(c1->C, c2->C);
  c1->Close();
  c2->Close();
  auto info = pool_->GetConnInfo();
  ASSERT_EQ(info[a].size(), 2u);
  // GetConnInfo lists each idle connection as a "YYYY-MM-DD HH:MM:SS" stamp.
  const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  for (const auto& t : info[a]) EXPECT_TRUE(std::regex_match(t, stamp)) << t;

  TakenConn t = pool_->GetOneConn(a);
  EXPECT_EQ(t.conn, c1);
  t.conn->Close();  // now [c2, c1]
  EXPECT_EQ(pool_->GetOneConn(a).conn, c2);
  EXPECT_EQ(pool_->GetOneConn(a).conn, c1);
}

// The connection is waited on for up to 20 s until READY and, once closed, counts as one idle
// connection of a.
TEST_F(PoolTest, PooledConnectionCarriesCallsAndStaysPooled) {
  const std::string a = live_->Address();
  GrpcConnPtr c = pool_->GetOneConn(a).conn;
  ASSERT_TRUE(c);
  auto s = c->C->GetState(true);
  auto deadline = std::chrono::system_clock::now() + 20s;
  while (s != GRPC_CHANNEL_READY && c->C->WaitForStateChange(s, deadline)) s = c->C->GetState(true);
  EXPECT_EQ(c->State(), kReady);
  c->Close();
  EXPECT_EQ(pool_->GetConnNums()[a], 1);
}

// However many connections a burst of callers dialled, a node keeps a few
// idle ones: the others are closed when they come back.
TEST_F(PoolTest, IdleConnectionsOfANodeAreBounded) {
  const std::string a = live_->Address();
  std::vector<GrpcConnPtr> lent;
  // Nothing is idle while all are lent, so each take dials; once all are closed, kMaxIdlePerNode
  // stay idle and exactly the 3 extra are shut down.
  for (size_t i = 0; i < kMaxIdlePerNode + 3; ++i) {
    TakenConn t = pool_->GetOneConn(a);
    ASSERT_TRUE(t.isNewCreated);
    lent.push_back(t.conn);
  }
  for (auto& c : lent) c->Close();
  EXPECT_EQ(pool_->GetConnNums()[a], static_cast<int64_t>(kMaxIdlePerNode));
  size_t closed = 0;
  for (auto& c : lent) closed += c->State() == kShutdown;
  EXPECT_EQ(closed, 3u);
}

// A caller that chose its node: that node's own pooled connection, not a new
// one per call, and not another node's idle one (the node chosen would never
// be asked).
TEST_F(PoolTest, ACallerThatChoseANodeGetsThatNodesPooledConnectionOrANewOne) {
  const std::string a = live_->Address();
  const std::string b = "127.0.0.2:9", c = "127.0.0.3:9";  // never contacted
  pool_->GetOneConn(a).conn->Close();
  // All 20 takes reuse the one pooled connection of a, because each is closed before the next.
  for (int i = 0; i < 20; ++i) {
    TakenConn t = pool_->GetOneConnOf(a);
    ASSERT_TRUE(t.err.ok());
    ASSERT_FALSE(t.isNewCreated) << "call " << i;
    t.conn->Close();
  }
  EXPECT_EQ(pool_->GetConnNums(), (std::map<std::string, int64_t>{{a, 1}}));

  const GrpcConnPtr idleA = pool_->GetOneConn(a).conn;
  const GrpcConnPtr idleB = pool_->GetOneConn(b).conn;
  ASSERT_TRUE(idleA && idleB && idleB->addr == b);
  idleA->Close();
  idleB->Close();
  // c has nothing idle, so it is dialled although a and b both have idle connections.
  TakenConn t = pool_->GetOneConnOf(c);
  EXPECT_TRUE(t.isNewCreated);
  EXPECT_EQ(t.conn->addr, c);
  t.conn->Close();
  t = pool_->GetOneConnOf(b);
  EXPECT_FALSE(t.isNewCreated);
  EXPECT_EQ(t.existedAddr, b);
  EXPECT_EQ(t.conn, idleB);
  t.conn->Close();
  // NoteUnreachable and NoteReached switch what Reachable reports for b.
  pool_->NoteUnreachable(b);
  EXPECT_FALSE(pool_->Reachable(b));
  pool_->NoteReached(b);
  EXPECT_TRUE(pool_->Reachable(b));
}

// The take for a removes the first idle connection of dead, finds it unusable, closes it and dials
// a; bad2 stays idle and no other address is tried.
TEST_F(PoolTest, UnusableIdleConnectionIsClosedAndTheAddressDialledWithoutTryingOthers) {
  const std::string dead = DeadAddr();
  const std::string a = live_->Address();
  GrpcConnPtr bad1 = FailedConn(dead);
  GrpcConnPtr bad2 = FailedConn(dead);
  // The key for dead must exist before both failed connections are put back under it.
  pool_->mallocGrpcCache(dead);
  pool_->RestoreConn(bad1, dead);
  pool_->RestoreConn(bad2, dead);
  ASSERT_EQ(pool_->GetConnNums()[dead], 2);

  TakenConn t = pool_->GetOneConn(a);
  ASSERT_TRUE(t.err.ok());
  EXPECT_TRUE(t.isNewCreated);
  EXPECT_EQ(t.existedAddr, "");
  EXPECT_EQ(t.conn->addr, a);
  EXPECT_EQ(bad1->State(), kShutdown);       // closed
  EXPECT_EQ(pool_->GetConnNums()[dead], 1);  // only one idle connection tried
  t.conn->Close();
}

// A connection in TRANSIENT_FAILURE handed back by Close is shut down, and dead's idle count stays
// 0.
TEST_F(PoolTest, UnusableConnectionHandedBackIsClosedNotPooled) {
  const std::string dead = DeadAddr();
  pool_->mallocGrpcCache(dead);
  GrpcConnPtr bad = FailedConn(dead);
  bad->Close();
  EXPECT_EQ(bad->State(), kShutdown);
  EXPECT_EQ(pool_->GetConnNums()[dead], 0);
}

// ClearConn drops the listed keys, ignores unknown ones and closes their idle connections; a lent
// connection is closed when it comes back, and the address it names gets no new key.
TEST_F(PoolTest, ClearingClosesIdleConnectionsAndLentOnesWhenTheyComeBack) {
  const std::string a = live_->Address();
  const std::string b = "127.0.0.2:9";
  GrpcConnPtr lent = pool_->GetOneConn(a).conn;
  GrpcConnPtr idle = pool_->GetOneConn(b).conn;
  idle->Close();
  pool_->mallocGrpcCache("127.0.0.3:9");
  pool_->ClearConn({a, b, "never-seen:1"});
  EXPECT_EQ(pool_->GetConnNums(), (std::map<std::string, int64_t>{{"127.0.0.3:9", 0}}));
  EXPECT_EQ(idle->State(), kShutdown);
  lent->Close();  // its address was cleared meanwhile
  EXPECT_EQ(lent->State(), kShutdown);
  EXPECT_EQ(pool_->GetConnNums().count(a), 0u);  // key not recreated
}

TEST_F(PoolTest, ExpiryClearsAddressesThatLeftTheNameServiceWhateverTheirAge) {
  const std::string fixed = "127.0.0.9:8433";  // e.g. transfer.addr, not an instance
  pool_->mallocGrpcCache("127.0.0.1:1");
  pool_->mallocGrpcCache("127.0.0.1:2");
  pool_->mallocGrpcCache(fixed);
  GrpcConnPtr c = pool_->GetOneConn(fixed).conn;  // lends nothing: dials
  c->Close();
  pool_->ExpireAbsent({"127.0.0.1:1", "127.0.0.1:2", "127.0.0.1:3"});
  EXPECT_EQ(pool_->GetConnNums(), (std::map<std::string, int64_t>{{"127.0.0.1:1", 0}, {"127.0.0.1:2", 0}}));
  EXPECT_EQ(c->State(), kShutdown);
  // The next take dials the fixed node again.
  TakenConn t = pool_->GetOneConn(fixed);
  EXPECT_TRUE(t.isNewCreated);
  t.conn->Close();
}

// A target the dialler refuses gives an error, no connection and no key.
TEST_F(PoolTest, RefusedDialTargetFailsLikeADialError) {
  TakenConn t = pool_->GetOneConn("unix:/tmp/agent.sock");
  EXPECT_FALSE(t.err.ok());
  EXPECT_EQ(t.conn, nullptr);
  EXPECT_FALSE(t.isNewCreated);
  EXPECT_TRUE(pool_->GetConnNums().empty());
}

// The node is chosen from the set by the ring for the given ip; an idle connection of another node
// is not lent, and a second take reuses the ring node's own idle connection with existedAddr left
// empty.
TEST_F(PoolTest, HeartbeatTakeGoesToTheRingNodeOnly) {
  const std::set<std::string> nodes = {"10.0.0.1:6030", "10.0.0.2:6030", "10.0.0.3:6030"};
  // An idle connection to another node is not lent for the heartbeat node.
  GrpcConnPtr other = pool_->GetOneConn("10.0.0.1:6030").conn;
  other->Close();

  TakenConn t = pool_->GetOneHbsConnFrom(nodes, "192.168.1.10");  // ring gives .3
  ASSERT_TRUE(t.err.ok()) << t.err.message();
  EXPECT_TRUE(t.isNewCreated);
  EXPECT_EQ(t.conn->addr, "10.0.0.3:6030");
  EXPECT_EQ(t.existedAddr, "");
  t.conn->Close();

  TakenConn again = pool_->GetOneHbsConnFrom(nodes, "192.168.1.10");
  EXPECT_FALSE(again.isNewCreated);
  EXPECT_EQ(again.conn, t.conn);
  EXPECT_EQ(again.existedAddr, "");
  again.conn->Close();
  EXPECT_EQ(pool_->GetConnNums(),
            (std::map<std::string, int64_t>{{"10.0.0.1:6030", 1}, {"10.0.0.3:6030", 1}}));
}

// An empty node set fails with "empty circle" and leaves the pool without keys.
TEST_F(PoolTest, HeartbeatTakeWithoutNodesFailsAndDialsNothing) {
  TakenConn t = pool_->GetOneHbsConnFrom({}, "192.168.1.10");
  EXPECT_EQ(t.err.message(), "empty circle");
  EXPECT_EQ(t.conn, nullptr);
  EXPECT_TRUE(pool_->GetConnNums().empty());
}

TEST_F(PoolTest, ExpiryRunsOfAnUnlistableNameExpireNothing) {
  // A short name the name service cannot list: each run logs and expires
  // nothing, however often the scheduled job runs.
  pool_->mallocGrpcCache("127.0.0.1:1");
  for (int i = 0; i < 3; ++i) pool_->ClearExpireConnsOnce("no-such-short-name");
  EXPECT_EQ(pool_->GetConnNums().count("127.0.0.1:1"), 1u);
}

// The gauge family must hold one metric labelled HbsCreate whose value equals
// HbsCreateGrpcConnections at collection time; the final count of 2 holds only if nothing else in
// this process counted a creation.
TEST(ConnGauges, HeartbeatCreationCountIsExposedUnderItsLabel) {
  InitGrpcCaches();
  ASSERT_NE(GGrpcCache, nullptr);
  ASSERT_NE(HbsGrpcCache, nullptr);
  CountHbsConnCreated();
  CountHbsConnCreated();
  bool found = false;
  for (const auto& fam : ConnGaugeRegistry()->Collect()) {
    if (fam.name != "heartbeat_connections_create") continue;
    EXPECT_EQ(fam.help, "connections create nums");
    for (const auto& m : fam.metric) {
      ASSERT_EQ(m.label.size(), 1u);
      EXPECT_EQ(m.label[0].name, "connections");
      EXPECT_EQ(m.label[0].value, "HbsCreate");
      EXPECT_EQ(m.gauge.value, static_cast<double>(HbsCreateGrpcConnections.load()));
      found = true;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(HbsCreateGrpcConnections.load(), 2);
}

}  // namespace
}  // namespace agent::rpc
