// The name container, its fetches and watch chain against a real ZooKeeper
// server, and the parts that need none (record decoding, back-off).
#include "basekit/utils/nameservice/nameservice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/ns/ns.h"
#include "basekit/common/random.h"
#include "basekit/utils/nameservice/name_container.h"
#include "tests/zk/zk_fixture.h"

namespace ns = basekit::nameservice;
namespace zk = basekit::zookeeper;
using basekit::common::Status;
using tests::zk::NameNodeBytes;
using tests::zk::SharedServer;
using tests::zk::UniqueRoot;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<tests::zk::ZkClient> Client(const std::string& hosts) {
  auto c = tests::zk::ZkClient::Connect(hosts);
  EXPECT_TRUE(c.ok()) << c.status().message();
  return c.ok() ? std::move(c.value()) : nullptr;
}

// Watch tasks keep a pointer to their container: containers of the tests
// live for the whole binary, held by a list that is never destroyed (the
// watch threads still run while static objects are torn down).
ns::NameContainer* NewContainer() {
  static auto* kept = new std::vector<std::unique_ptr<ns::NameContainer>>();
  kept->push_back(ns::NewNameContainer());
  return kept->back().get();
}

std::vector<std::string> Addrs(ns::NameContainer* c, const std::string& shortName) {
  auto r = c->GetNameBatch(shortName);
  std::vector<std::string> out;
  if (!r.ok()) return out;
  for (const auto& n : *r) out.push_back(n.ip + ":" + std::to_string(n.port));
  std::sort(out.begin(), out.end());
  return out;
}

// Polls until the container shows `want` (watch events arrive on their own
// thread); the limit is only a backstop against a hang.
bool Eventually(ns::NameContainer* c, const std::string& shortName, const std::vector<std::string>& want) {
  auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    if (Addrs(c, shortName) == want) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Results of FetchZkName, by short name, as the watch tasks produce them.
std::mutex g_fetch_mu;
std::condition_variable g_fetch_cv;
std::vector<std::pair<std::string, Status>> g_fetches;
void RecordFetch(const std::string& shortName, const Status& st) {
  std::lock_guard<std::mutex> lk(g_fetch_mu);
  g_fetches.emplace_back(shortName, st);
  g_fetch_cv.notify_all();
}
size_t FetchCount(const std::string& shortName) {
  std::lock_guard<std::mutex> lk(g_fetch_mu);
  size_t n = 0;
  for (const auto& f : g_fetches) n += f.first == shortName;
  return n;
}
// Waits for a fetch of the short name that failed with the kind.
bool WaitFetchFailure(const std::string& shortName, int kind) {
  std::unique_lock<std::mutex> lk(g_fetch_mu);
  return g_fetch_cv.wait_for(lk, 60s, [&] {
    for (const auto& f : g_fetches)
      if (f.first == shortName && f.second.Is(kind)) return true;
    return false;
  });
}

void NoSleep(std::chrono::seconds) {}

// Holds the back-off sleeps of reconnecting watch tasks until opened.
std::mutex g_gate_mu;
std::condition_variable g_gate_cv;
bool g_gate_open = true;
void GatedSleep(std::chrono::seconds) {
  std::unique_lock<std::mutex> lk(g_gate_mu);
  g_gate_cv.wait(lk, [] { return g_gate_open; });
}
void SetGate(bool open) {
  std::lock_guard<std::mutex> lk(g_gate_mu);
  g_gate_open = open;
  g_gate_cv.notify_all();
}

class NameServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns::SetSleepForTest(NoSleep);
    cli_ = Client(SharedServer().ConnectString());
    ASSERT_TRUE(cli_);
    root_ = UniqueRoot("ns");
  }
  void TearDown() override {
    SetGate(true);
    ns::SetSleepForTest(nullptr);
    ns::SetChildReadHookForTest(nullptr);
    ns::SetFetchDoneHookForTest(nullptr);
  }
  std::string zk() const { return SharedServer().ConnectString(); }
  std::unique_ptr<tests::zk::ZkClient> cli_;
  std::string root_;
};

TEST_F(NameServiceTest, InstancesAreListedAndFollowedThroughTheWatch) {
  std::string dir = root_ + "/transfer";
  ASSERT_TRUE(cli_->Create(dir + "/n1", NameNodeBytes("10.0.0.1", 8433)).ok());
  ASSERT_TRUE(cli_->Create(dir + "/n2", NameNodeBytes("10.0.0.2", 8433)).ok());
  auto* c = NewContainer();
  ASSERT_TRUE(c->FetchZkName(zk(), "transferns", dir).ok());
  EXPECT_EQ(Addrs(c, "transferns"), (std::vector<std::string>{"10.0.0.1:8433", "10.0.0.2:8433"}));

  ASSERT_TRUE(cli_->Create(dir + "/n3", NameNodeBytes("10.0.0.3", 9000)).ok());
  EXPECT_TRUE(Eventually(c, "transferns", {"10.0.0.1:8433", "10.0.0.2:8433", "10.0.0.3:9000"}));
  ASSERT_TRUE(cli_->Delete(dir + "/n1").ok());
  EXPECT_TRUE(Eventually(c, "transferns", {"10.0.0.2:8433", "10.0.0.3:9000"}));
  // The chain goes on after several events.
  ASSERT_TRUE(cli_->Delete(dir + "/n2").ok());
  EXPECT_TRUE(Eventually(c, "transferns", {"10.0.0.3:9000"}));
}

TEST_F(NameServiceTest, EmptyDirectoryGivesAnEmptyList) {
  ASSERT_TRUE(cli_->Create(root_ + "/empty").ok());
  auto* c = NewContainer();
  ASSERT_TRUE(c->FetchZkName(zk(), "heartbeatns", root_ + "/empty").ok());
  auto one = c->GetName("heartbeatns");
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.status().message(), "shortname length to zk node empty");
  auto all = c->GetNameBatch("heartbeatns");
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.status().message(), "shortname length to zk node empty");
  auto absent = c->GetName("transfergray");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.status().message(), "shortname to zk node empty");
}

TEST_F(NameServiceTest, UndecodableChildrenAreLeftOut) {
  std::string dir = root_ + "/mixed";
  std::string only_ip = std::string("\x0a\x08") + "10.0.0.9";
  ASSERT_TRUE(cli_->Create(dir + "/noport", only_ip).ok());
  ASSERT_TRUE(cli_->Create(dir + "/garbage", "\xff\xff\xff").ok());
  ASSERT_TRUE(cli_->Create(dir + "/empty", "").ok());
  ASSERT_TRUE(cli_->Create(dir + "/nul", NameNodeBytes(std::string("10.0.0.1\0evil", 13), 80)).ok());
  ASSERT_TRUE(cli_->Create(dir + "/good", NameNodeBytes("10.0.0.1", 80)).ok());
  auto* c = NewContainer();
  ASSERT_TRUE(c->FetchZkName(zk(), "s", dir).ok());
  EXPECT_EQ(Addrs(c, "s"), std::vector<std::string>{"10.0.0.1:80"});
  // The refresh keeps the same rule.
  auto* r = NewContainer();
  ASSERT_TRUE(r->FetchZkListName(zk(), "s", dir).ok());
  EXPECT_EQ(Addrs(r, "s"), std::vector<std::string>{"10.0.0.1:80"});
}

TEST_F(NameServiceTest, FailedReadsKeepTheContainerAndStartNoWatch) {
  auto* c = NewContainer();
  struct Case {
    std::string path;
    zk::ErrKind kind;
  };
  const Case cases[] = {
      {root_ + "/missing", zk::kErrNoNode},
      {"", zk::kErrInvalidPath},  // an empty transfer.ns
      {"relative", zk::kErrInvalidPath},
  };
  for (const auto& cs : cases) {
    Status st = c->FetchZkName(zk(), "x", cs.path);
    ASSERT_FALSE(st.ok()) << cs.path;
    EXPECT_TRUE(st.Is(cs.kind)) << cs.path << ": " << st.message();
    EXPECT_EQ(c->GetName("x").status().message(), "shortname to zk node empty");
  }
  // A connect string that does not resolve fails at once.
  Status bad = c->FetchZkName("no-such-host.invalid:2181", "x", root_);
  EXPECT_TRUE(bad.Is(zk::kErrInvalidServers));
}

TEST_F(NameServiceTest, DeletedDirectoryKeepsTheLastListAndTheRefreshRecoversIt) {
  std::string dir = root_ + "/svc";
  const std::string name = "deleted_dir";  // no other test's chain reports under it
  ASSERT_TRUE(cli_->Create(dir + "/n1", NameNodeBytes("10.0.0.1", 1)).ok());
  ns::SetFetchDoneHookForTest(RecordFetch);
  auto* c = NewContainer();
  ASSERT_TRUE(c->FetchZkName(zk(), name, dir).ok());
  // Child and directory go in one transaction: the watch fires, the fetch
  // fails with "node does not exist", the chain ends and the list stays.
  ASSERT_TRUE(cli_->DeleteTreeAtomic(dir).ok());
  ASSERT_TRUE(WaitFetchFailure(name, zk::kErrNoNode));
  EXPECT_EQ(Addrs(c, name), std::vector<std::string>{"10.0.0.1:1"});
  size_t fetches = FetchCount(name);

  // No watch any more: the directory made again is seen by the refresh only.
  ASSERT_TRUE(cli_->Create(dir + "/n2", NameNodeBytes("10.0.0.2", 2)).ok());
  EXPECT_EQ(Addrs(c, name), std::vector<std::string>{"10.0.0.1:1"});
  ASSERT_TRUE(c->FetchZkListName(zk(), name, dir).ok());
  EXPECT_EQ(Addrs(c, name), std::vector<std::string>{"10.0.0.2:2"});
  EXPECT_EQ(FetchCount(name), fetches);
}

// Closes the session under the fetch after its first child has been read.
std::atomic<int> g_reads{0};
std::string g_close_connstr;
void CloseAfterFirstChild(const std::string&) {
  if (g_reads++ == 1) zk::GetZkInstance(g_close_connstr)->Close();
}

TEST_F(NameServiceTest, SessionLostPartWayKeepsThePreviousList) {
  tests::zk::FaultProxy proxy(SharedServer().port());  // a connect string of this test
  std::string dir = root_ + "/partial";
  ASSERT_TRUE(cli_->Create(dir + "/n1", NameNodeBytes("10.0.0.1", 1)).ok());
  auto* c = NewContainer();
  ASSERT_TRUE(c->FetchZkListName(proxy.Address(), "s", dir).ok());
  ASSERT_TRUE(cli_->Create(dir + "/n2", NameNodeBytes("10.0.0.2", 2)).ok());
  ASSERT_TRUE(cli_->Create(dir + "/n3", NameNodeBytes("10.0.0.3", 3)).ok());

  g_close_connstr = proxy.Address();
  g_reads = 0;
  ns::SetChildReadHookForTest(CloseAfterFirstChild);
  Status st = c->FetchZkListName(proxy.Address(), "s", dir);
  ns::SetChildReadHookForTest(nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(zk::IsConnectionError(st)) << st.message();
  EXPECT_EQ(Addrs(c, "s"), std::vector<std::string>{"10.0.0.1:1"});
  // The next refresh stores the whole directory.
  ASSERT_TRUE(c->FetchZkListName(proxy.Address(), "s", dir).ok());
  EXPECT_EQ(Addrs(c, "s"), (std::vector<std::string>{"10.0.0.1:1", "10.0.0.2:2", "10.0.0.3:3"}));
}

TEST_F(NameServiceTest, SessionLostPartWayInAWatchedFetchKeepsTheListAndFollowsTheWatch) {
  tests::zk::FaultProxy proxy(SharedServer().port());  // a connect string of this test
  std::string dir = root_ + "/partial_watch";
  const std::string name = "partial_watch";
  ASSERT_TRUE(cli_->Create(dir + "/n1", NameNodeBytes("10.0.0.1", 1)).ok());
  auto* c = NewContainer();
  ASSERT_TRUE(c->FetchZkListName(proxy.Address(), name, dir).ok());
  ASSERT_TRUE(cli_->Create(dir + "/n2", NameNodeBytes("10.0.0.2", 2)).ok());
  ASSERT_TRUE(cli_->Create(dir + "/n3", NameNodeBytes("10.0.0.3", 3)).ok());

  SetGate(false);
  ns::SetSleepForTest(GatedSleep);
  ns::SetFetchDoneHookForTest(RecordFetch);
  g_close_connstr = proxy.Address();
  g_reads = 0;
  ns::SetChildReadHookForTest(CloseAfterFirstChild);
  Status st = c->FetchZkName(proxy.Address(), name, dir);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(zk::IsConnectionError(st)) << st.message();
  // The watch task has heard the session end and waits in its back-off:
  // the shortened read was not stored.
  EXPECT_EQ(Addrs(c, name), std::vector<std::string>{"10.0.0.1:1"});
  SetGate(true);
  // The watch is still followed: reconnected, it reads the whole directory.
  EXPECT_TRUE(Eventually(c, name, {"10.0.0.1:1", "10.0.0.2:2", "10.0.0.3:3"}));

  // End the chain while the proxy lives, so that no task reconnects to it
  // for the rest of the binary.
  ASSERT_TRUE(cli_->DeleteTreeAtomic(dir).ok());
  EXPECT_TRUE(WaitFetchFailure(name, zk::kErrNoNode));
}

TEST_F(NameServiceTest, WatchChainSurvivesAServerRestart) {
  auto own = tests::zk::ZkServer::Start();
  ASSERT_TRUE(own.ok()) << own.status().message();
  auto& srv = *own.value();
  std::string dir = "/restart/svc";
  const std::string name = "restart_chain";
  {
    auto cli = Client(srv.ConnectString());
    ASSERT_TRUE(cli->Create(dir + "/n1", NameNodeBytes("10.0.0.1", 1)).ok());
  }
  ns::SetFetchDoneHookForTest(RecordFetch);
  auto* c = NewContainer();
  ASSERT_TRUE(c->FetchZkName(srv.ConnectString(), name, dir).ok());

  // The session ends with the server (its watch hears not-watching); the
  // watch task waits in reConnect until the server is back, then fetches
  // and watches again.
  srv.Kill();
  ASSERT_TRUE(srv.Restart().ok());
  auto cli = Client(srv.ConnectString());
  ASSERT_TRUE(cli->Create(dir + "/n2", NameNodeBytes("10.0.0.2", 2)).ok());
  EXPECT_TRUE(Eventually(c, name, {"10.0.0.1:1", "10.0.0.2:2"}));
  ASSERT_TRUE(cli->Delete(dir + "/n1").ok());
  EXPECT_TRUE(Eventually(c, name, {"10.0.0.2:2"}));

  // End the chain before this server goes away, so that no watch task is
  // left reconnecting to it (and using the test hooks) for the rest of the
  // binary.
  ASSERT_TRUE(cli->DeleteTreeAtomic(dir).ok());
  EXPECT_TRUE(WaitFetchFailure(name, zk::kErrNoNode));
}

// No server answers for the first attempts, then one does.
std::atomic<int> g_unanswered{0};
std::vector<int64_t> g_waits;
void RecordWait(std::chrono::seconds d) { g_waits.push_back(d.count()); }
basekit::common::Result<zk::ZkConn> LateServer(const std::string& connstr) {
  if (g_unanswered-- > 0) return zk::ErrConnect;
  return zk::GetZkInstance(connstr);
}
int64_t Top(int64_t n) { return n - 1; }

TEST_F(NameServiceTest, FetchWaitsWhileNoServerAnswers) {
  ASSERT_TRUE(cli_->Create(root_ + "/late/n1", NameNodeBytes("10.0.0.1", 1)).ok());
  ns::SetSleepForTest(RecordWait);
  ns::SetConnectForTest(LateServer);
  basekit::common::SetRandSourceForTest(Top);
  g_waits.clear();
  g_unanswered = 3;  // the first try and two reconnection attempts
  auto* c = NewContainer();
  Status st = c->FetchZkName(zk(), "s", root_ + "/late");
  basekit::common::SetRandSourceForTest(nullptr);
  ns::SetConnectForTest(nullptr);
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(g_waits, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(Addrs(c, "s"), std::vector<std::string>{"10.0.0.1:1"});
}

TEST_F(NameServiceTest, AgentTableFetchedThroughThePackageFunctions) {
  ASSERT_TRUE(cli_->Create(root_ + "/hb/a", NameNodeBytes("10.1.0.1", 6030)).ok());
  ASSERT_TRUE(cli_->Create(root_ + "/tr/a", NameNodeBytes("10.2.0.1", 8433)).ok());
  agent::config::GlobalConfig cfg;
  cfg.heartbeat.ns = root_ + "/hb";
  cfg.transfer.ns = root_ + "/tr";
  auto table = agent::ns::BuildNameTable(cfg);
  EXPECT_EQ(table.size(), 2u);
  ns::InitNameService(zk(), table);

  auto tr = ns::GetInstance("transferns");
  ASSERT_TRUE(tr.has_value());
  EXPECT_EQ(tr->first, "10.2.0.1");
  EXPECT_EQ(tr->second, 8433);
  auto hb = ns::GetAllInstance("heartbeatns");
  ASSERT_TRUE(hb.ok());
  ASSERT_EQ(hb->size(), 1u);
  EXPECT_EQ((*hb)[0].ip, "10.1.0.1");
  EXPECT_FALSE(ns::GetInstance("transfergray").has_value());
  EXPECT_EQ(ns::GetAllInstance("transfergray").status().message(), "shortname to zk node empty");
}

// ---------------------------------------------------------------- without a server

TEST(NameTable, GrayOnlyWhenSetAndEmptyDirectoriesStay) {
  agent::config::GlobalConfig cfg;
  auto t = agent::ns::BuildNameTable(cfg);
  EXPECT_EQ(t, (ns::NameTable{{"heartbeatns", ""}, {"transferns", ""}}));
  cfg.transfer.gray = "/gray";
  t = agent::ns::BuildNameTable(cfg);
  EXPECT_EQ(t.at("transfergray"), "/gray");
}

TEST(NameNodeRecord, DecodingFollowsTheRequiredFields) {
  struct Case {
    std::string bytes;
    bool ok;
    std::string ip;
    uint32_t port;
  };
  const Case cases[] = {
      {NameNodeBytes("10.0.0.1", 8433), true, "10.0.0.1", 8433},
      {NameNodeBytes("10.0.0.1", 0), true, "10.0.0.1", 0},  // port 0 is present
      {std::string("\x0a\x01"
                   "a",
                   3),
       false, "", 0},                                                          // ip only
      {std::string("\x50\x05", 2), false, "", 0},                              // port only
      {NameNodeBytes("h", 1) + std::string("\xf0\x01\x07", 3), true, "h", 1},  // field 30 ignored
      {NameNodeBytes("a", 1) + NameNodeBytes("b", 2), true, "b", 2},           // the last one counts
      {std::string("\x0a\x10"
                   "short",
                   7),
       false, "", 0},  // truncated
      {"", false, "", 0},
      // an address with a control byte is no address, whatever follows it
      {NameNodeBytes(std::string("10.0.0.1\0evil", 13), 80), false, "", 0},
      {NameNodeBytes(std::string("\0", 1), 80), false, "", 0},
      {NameNodeBytes("10.0.0.1\n", 80), false, "", 0},
      {NameNodeBytes("host\tname", 80), false, "", 0},
      {NameNodeBytes("10.0.0.1\x7f", 80), false, "", 0},
      {NameNodeBytes("h\xc3\xa9", 80), true, "h\xc3\xa9", 80},  // not a control byte: the dial rule judges it
  };
  for (const auto& c : cases) {
    auto r = ns::DecodeNameNode(c.bytes);
    EXPECT_EQ(r.ok(), c.ok) << c.ip;
    if (r.ok()) {
      EXPECT_EQ(r->ip, c.ip);
      EXPECT_EQ(r->port, c.port);
    }
  }
  EXPECT_EQ(ns::DecodeNameNode(std::string("\x0a\x01"
                                           "a",
                                           3))
                .status()
                .message(),
            "proto: required field \"{Unknown}\" not set");
  auto with_reserved = ns::DecodeNameNode(NameNodeBytes("a", 1) + std::string("\xa2\x01\x02xy", 5));
  ASSERT_TRUE(with_reserved.ok());
  ASSERT_TRUE(with_reserved->reserved);
  EXPECT_EQ(*with_reserved->reserved, "xy");
}

int64_t g_pick = 0;
int64_t Pick(int64_t n) { return g_pick % n; }
int64_t Highest(int64_t n) { return n - 1; }
int64_t Lowest(int64_t) { return 0; }

TEST(NameContainer, RandomPickAndCopies) {
  auto* c = NewContainer();
  auto rec = [](std::string ip, uint32_t port) {
    auto r = std::make_shared<ns::NameNodeContent>();
    r->ip = std::move(ip);
    r->port = port;
    r->reserved = std::make_shared<const std::string>("r");
    return std::shared_ptr<const ns::NameNodeContent>(r);
  };
  c->SetNameBatch("s", {"/d/a", "/d/b", "/d/c"}, {rec("a", 1), rec("b", 2), rec("c", 3)});
  basekit::common::SetRandSourceForTest(Pick);
  for (int64_t i = 0; i < 3; ++i) {
    g_pick = i;
    auto r = c->GetName("s");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->first, std::string(1, static_cast<char>('a' + i)));
    EXPECT_EQ(r->second, i + 1);
  }
  basekit::common::SetRandSourceForTest(nullptr);
  auto all = c->GetNameBatch("s");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].ip, "b");
  EXPECT_EQ(*(*all)[1].reserved, "r");

  // A new batch replaces the list; an empty one empties it.
  c->SetNameBatch("s", {"/d/z"}, {rec("z", 9)});
  EXPECT_EQ(Addrs(c, "s"), std::vector<std::string>{"z:9"});
  c->SetNameBatch("s", {}, {});
  EXPECT_EQ(c->GetName("s").status().message(), "shortname length to zk node empty");
  c->SetName("s", "/d/y", rec("y", 8));
  EXPECT_EQ(Addrs(c, "s"), std::vector<std::string>{"y:8"});
  c->ClearNameValues("s");
  EXPECT_EQ(c->GetName("s").status().message(), "shortname length to zk node empty");
}

std::vector<int64_t> g_sleeps;
void RecordSleep(std::chrono::seconds d) { g_sleeps.push_back(d.count()); }
int g_fail_left = 0;
basekit::common::Result<zk::ZkConn> FakeConnect(const std::string&) {
  if (g_fail_left-- > 0) return zk::ErrConnect;
  return zk::ZkConn{};
}

TEST(Reconnect, BackOffGrowsByOneSecondPerAttempt) {
  ns::SetSleepForTest(RecordSleep);
  ns::SetConnectForTest(FakeConnect);

  basekit::common::SetRandSourceForTest(Highest);
  g_sleeps.clear();
  g_fail_left = 4;
  ns::reConnect("zk");
  EXPECT_EQ(g_sleeps, (std::vector<int64_t>{1, 2, 3, 4, 5}));

  basekit::common::SetRandSourceForTest(Lowest);
  g_sleeps.clear();
  g_fail_left = 2;
  ns::reConnect("zk");
  EXPECT_EQ(g_sleeps, (std::vector<int64_t>{0, 0, 0}));

  // Each reconnection starts again at the shortest range.
  basekit::common::SetRandSourceForTest(Highest);
  g_sleeps.clear();
  g_fail_left = 0;
  ns::reConnect("zk");
  EXPECT_EQ(g_sleeps, std::vector<int64_t>{1});

  basekit::common::SetRandSourceForTest(nullptr);
  ns::SetConnectForTest(nullptr);
  ns::SetSleepForTest(nullptr);
}

}  // namespace
