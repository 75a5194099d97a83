// Sessions, the connection policy and node operations against a real
// ZooKeeper server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "basekit/common/random.h"
#include "basekit/utils/zookeeper/zkconn.h"
#include "tests/zk/zk_fixture.h"

namespace zk = basekit::zookeeper;
using tests::zk::FaultProxy;
using tests::zk::SharedServer;
using tests::zk::UniqueRoot;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<tests::zk::ZkClient> Client(const std::string& hosts) {
  auto c = tests::zk::ZkClient::Connect(hosts);
  EXPECT_TRUE(c.ok()) << c.status().message();
  return c.ok() ? std::move(c.value()) : nullptr;
}

// Polls until pred holds; the limit is only a backstop against a hang.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

int BoundLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    ADD_FAILURE() << "cannot bind a loopback port";
  *port = ntohs(a.sin_port);
  return fd;
}

// A loopback port that refuses dials at once: bound, never listening, and
// held so that nobody else takes it meanwhile.
class RefusingPort {
 public:
  RefusingPort() { fd_ = BoundLoopback(&port_); }
  ~RefusingPort() { ::close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port whose dials time out: its listener's queue is full (one
// connection never accepted), so further handshakes are dropped.
class SilentPort {
 public:
  SilentPort() {
    fd_ = BoundLoopback(&port_);
    ::listen(fd_, 0);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "filler";
  }
  ~SilentPort() {
    ::close(filler_);
    ::close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1, filler_ = -1;
  int port_ = 0;
};

int64_t Highest(int64_t n) { return n - 1; }  // shuffles keep the written order

TEST(ZkSession, ReadsNodesAndFollowsAChildrenWatch) {
  auto& srv = SharedServer();
  auto cli = Client(srv.ConnectString());
  std::string root = UniqueRoot("zk");
  ASSERT_TRUE(cli->Create(root + "/a", "alpha").ok());
  std::string big(300000, 'x');  // larger than any first buffer
  ASSERT_TRUE(cli->Create(root + "/big", big).ok());

  auto zc = zk::GetZkInstance(srv.ConnectString());
  ASSERT_TRUE(zc.ok()) << zc.status().message();
  EXPECT_EQ(zc->state(), zk::State::kHasSession);

  auto data = zc->GetNode(root + "/a");
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, "alpha");
  auto bigdata = zc->GetNode(root + "/big");
  ASSERT_TRUE(bigdata.ok());
  EXPECT_EQ(*bigdata, big);

  auto w = zc->GetChildrenWatcher(root);
  ASSERT_TRUE(w.ok()) << w.status().message();
  EXPECT_EQ(w->children.size(), 2u);
  EXPECT_FALSE(w->events->WaitFor(100ms).has_value());
  ASSERT_TRUE(cli->Create(root + "/b", "beta").ok());
  auto ev = w->events->WaitFor(60s);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, zk::EventType::kNodeChildrenChanged);
  EXPECT_EQ(ev->path, root);

  auto dw = zc->GetZNodeWatcher(root + "/a");
  ASSERT_TRUE(dw.ok());
  EXPECT_EQ(dw->data, "alpha");
  ASSERT_TRUE(cli->Set(root + "/a", "changed").ok());
  auto dev = dw->events->WaitFor(60s);
  ASSERT_TRUE(dev.has_value());
  EXPECT_EQ(dev->type, zk::EventType::kNodeDataChanged);
}

// The callback form of a watch: no thread waits; the event reaches the
// callback once, when it comes, or at once for a callback set after it came.
TEST(ZkSession, AWatchCallsItsCallbackOnceWithTheEvent) {
  auto& srv = SharedServer();
  auto cli = Client(srv.ConnectString());
  std::string root = UniqueRoot("zkcb");
  ASSERT_TRUE(cli->Create(root + "/a", "alpha").ok());
  auto zc = zk::GetZkInstance(srv.ConnectString());
  ASSERT_TRUE(zc.ok()) << zc.status().message();

  auto w = zc->GetChildrenWatcher(root);
  ASSERT_TRUE(w.ok()) << w.status().message();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<zk::Event> got;
  w->events->OnEvent([&](zk::Event ev) {
    std::lock_guard<std::mutex> lk(mu);
    got.push_back(std::move(ev));
    cv.notify_all();
  });
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_TRUE(got.empty()) << "called before any event";
  }
  ASSERT_TRUE(cli->Create(root + "/b", "beta").ok());
  ASSERT_TRUE(cli->Create(root + "/c", "gamma").ok());  // the watch fired already
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return !got.empty(); }));
  }
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, zk::EventType::kNodeChildrenChanged);
    EXPECT_EQ(got[0].path, root);
  }
  int late = 0;
  w->events->OnEvent([&](zk::Event ev) {
    EXPECT_EQ(ev.type, zk::EventType::kNodeChildrenChanged);
    ++late;
  });
  EXPECT_EQ(late, 1) << "a callback set after the event is called at once";
}

TEST(ZkSession, NodeOperationsAndTheirErrors) {
  auto& srv = SharedServer();
  auto zc = zk::GetZkInstance(srv.ConnectString());
  ASSERT_TRUE(zc.ok());
  std::string root = UniqueRoot("ops");

  auto created = zc->CreateNode(root + "/x/y", "data");
  ASSERT_TRUE(created.ok()) << created.status().message();
  EXPECT_EQ(*created, root + "/x/y");
  auto ex = zc->NodeExists(root + "/x");
  ASSERT_TRUE(ex.ok());
  EXPECT_TRUE(ex->first);

  auto again = zc->CreateNode(root + "/x/y", "data");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.status().message(), "[" + root + "/x/y]  exists");

  EXPECT_TRUE(zc->SetNode(root + "/x/y", "new").ok());
  EXPECT_EQ(*zc->GetNode(root + "/x/y"), "new");
  EXPECT_TRUE(zc->DeleteNode(root + "/x/y").ok());

  EXPECT_EQ(zc->SetNode(root + "/missing", "v").message(),
            "node [" + root + "/missing] dosen't exist,can't be setted");
  EXPECT_EQ(zc->DeleteNode("/x_" + root.substr(1)).message(),
            "path [\"/x_" + root.substr(1) + "\"] doesn't exist");

  struct Case {
    const char* path;
    zk::ErrKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"", zk::kErrPathEmpty, "Invalid Path"},
      {"relative/path", zk::kErrInvalidPath, "zk: invalid path"},
      {"/trailing/", zk::kErrInvalidPath, "zk: invalid path"},
      {"/a//b", zk::kErrInvalidPath, "zk: invalid path"},
      {"/no_such_node_here", zk::kErrNoNode, "zk: node does not exist"},
  };
  for (const auto& c : cases) {
    auto r = zc->GetNode(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_TRUE(r.status().Is(c.kind)) << c.path << ": " << r.status().message();
    EXPECT_EQ(r.status().message(), c.text) << c.path;
  }
  // The watch read has no own check: an empty path is the client's error.
  auto w = zc->GetChildrenWatcher("");
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.status().Is(zk::kErrInvalidPath));
}

TEST(ZkPolicy, BadConnectStringsAreRefusedWithoutDialling) {
  struct Case {
    std::string connstr;
    const char* why;
  };
  int live = SharedServer().port();
  const std::string good = "127.0.0.1:" + std::to_string(live);
  const Case cases[] = {
      {"", "empty"},
      {good + ",no-such-host.invalid:2181", "one item does not resolve"},
      {good + ", 127.0.0.1:2181", "blank after the comma"},
      {"127.0.0.1:", "empty port"},
      {"127.0.0.1:http", "port not a number"},
      {"127.0.0.1:70000", "port out of range"},
      {"::1", "bare IPv6 literal"},
      {good + ",", "empty item"},
  };
  for (const auto& c : cases) {
    int64_t before = zk::DialCountForTest();
    auto zc = zk::GetZkInstance(c.connstr);
    ASSERT_FALSE(zc.ok()) << c.why;
    EXPECT_TRUE(zc.status().Is(zk::kErrInvalidServers)) << c.why << ": " << zc.status().message();
    EXPECT_EQ(zc.status().message(), "invalid connect string");
    EXPECT_EQ(zk::DialCountForTest(), before) << c.why;
  }
}

TEST(ZkPolicy, HostWithoutPortMeansDefaultPortAndAllAddressesAreKept) {
  auto one = zk::ResolveServers("127.0.0.1");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, std::vector<std::string>{"127.0.0.1:2181"});
  auto two = zk::ResolveServers("127.0.0.2:1000,127.0.0.1:1001,[::1]:1002");
  ASSERT_TRUE(two.ok());
  std::vector<std::string> got = *two;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.1:1001", "127.0.0.2:1000", "[::1]:1002"}));
}

TEST(ZkPolicy, ThreeRefusingServersGiveUpAfterOnePass) {
  RefusingPort r1, r2, r3;
  std::string connstr = r1.Address() + "," + r2.Address() + "," + r3.Address();
  int64_t before = zk::DialCountForTest();
  auto zc = zk::GetZkInstance(connstr);
  ASSERT_FALSE(zc.ok());
  EXPECT_TRUE(zc.status().Is(zk::kErrConnect));
  EXPECT_EQ(zc.status().message(), "can not connect remote servers");
  EXPECT_EQ(zk::DialCountForTest() - before, 3);
}

TEST(ZkPolicy, LongWalkToTheOnlyAnsweringServerStillOpensTheSession) {
  // Three addresses whose dials time out, in front of the live one: the walk
  // outlasts the client's patience with its own connection to the relay,
  // and must not cost the live server its turn.
  SilentPort s1, s2, s3;
  FaultProxy live(SharedServer().port());
  std::string connstr = s1.Address() + "," + s2.Address() + "," + s3.Address() + "," + live.Address();
  basekit::common::SetRandSourceForTest(Highest);
  int64_t before = zk::DialCountForTest();
  auto zc = zk::GetZkInstance(connstr);
  basekit::common::SetRandSourceForTest(nullptr);
  ASSERT_TRUE(zc.ok()) << zc.status().message();
  EXPECT_EQ(zk::DialCountForTest() - before, 4);
  EXPECT_EQ(zc->Server(), live.Address());
  EXPECT_TRUE(zc->ListChildren("/").ok());
  zc->Close();
}

TEST(ZkPolicy, HandshakeThatNeverAnswersMovesOnAlongTheRing) {
  // Two addresses accept the dial but never answer; the third is the server.
  FaultProxy hole1(SharedServer().port()), hole2(SharedServer().port());
  hole1.SetMode(FaultProxy::Mode::kBlackHole);
  hole2.SetMode(FaultProxy::Mode::kBlackHole);
  FaultProxy live(SharedServer().port());
  std::string connstr = hole1.Address() + "," + hole2.Address() + "," + live.Address();
  auto zc = zk::GetZkInstance(connstr);
  ASSERT_TRUE(zc.ok()) << zc.status().message();
  EXPECT_EQ(zc->Server(), live.Address());
  EXPECT_TRUE(zc->ListChildren("/").ok());
  zc->Close();
}

TEST(ZkSession, RelayTakesNoConnectionFromAnotherProgram) {
  FaultProxy p(SharedServer().port());  // one address: a broken connection would end the session
  auto zc = zk::GetZkInstance(p.Address());
  ASSERT_TRUE(zc.ok());
  int64_t id = zc->SessionId();
  int relay = zc->RelayPortForTest();
  ASSERT_GT(relay, 0);
  // Another process connects to the relay: it is turned away (it reads the
  // end at once) and the session's own connection stays.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(relay));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    ::_exit(::recv(fd, &c, 1, 0) == 0 ? 0 : 1);
  }
  int wst = 0;
  ASSERT_EQ(::waitpid(child, &wst, 0), child);
  ASSERT_TRUE(WIFEXITED(wst));
  EXPECT_EQ(WEXITSTATUS(wst), 0);
  EXPECT_TRUE(zc->ListChildren("/").ok());
  EXPECT_EQ(zc->state(), zk::State::kHasSession);
  EXPECT_EQ(zc->SessionId(), id);
  zc->Close();
}

TEST(ZkPool, TwoCallersShareOneNewSession) {
  FaultProxy p(SharedServer().port());  // a connect string of its own
  zk::ZkConn a, b;
  std::thread t1([&] { a = *zk::GetZkInstance(p.Address()); });
  std::thread t2([&] { b = *zk::GetZkInstance(p.Address()); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.conn && b.conn);
  EXPECT_EQ(a.conn, b.conn);
  EXPECT_EQ(p.accepted(), 1);
  a.Close();
}

TEST(ZkSession, LostConnectionMovesToAnotherAddressAndKeepsTheSession) {
  FaultProxy p1(SharedServer().port()), p2(SharedServer().port()), p3(SharedServer().port());
  std::string connstr = p1.Address() + "," + p2.Address() + "," + p3.Address();
  auto zc = zk::GetZkInstance(connstr);
  ASSERT_TRUE(zc.ok());
  std::string root = UniqueRoot("move");
  auto cli = Client(SharedServer().ConnectString());
  ASSERT_TRUE(cli->Create(root + "/n1").ok());
  auto w = zc->GetChildrenWatcher(root);
  ASSERT_TRUE(w.ok());

  int64_t id = zc->SessionId();
  std::string first = zc->Server();
  FaultProxy* in_use = first == p1.Address() ? &p1 : first == p2.Address() ? &p2 : &p3;
  int64_t dials = zk::DialCountForTest();
  in_use->SetMode(FaultProxy::Mode::kRefuse);

  // The session is resumed on the next address, dialled once; nothing
  // changed, so the watch stays quiet.
  EXPECT_TRUE(WaitUntil([&] { return zc->Server() != first && zc->state() == zk::State::kHasSession; }));
  EXPECT_EQ(zk::DialCountForTest() - dials, 1);
  EXPECT_EQ(zc->SessionId(), id);
  EXPECT_FALSE(w->events->WaitFor(200ms).has_value());
  in_use->SetMode(FaultProxy::Mode::kPass);

  ASSERT_TRUE(cli->Create(root + "/n2").ok());
  auto ev = w->events->WaitFor(60s);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, zk::EventType::kNodeChildrenChanged);
  zc->Close();
}

TEST(ZkSession, KilledServerSendsNotWatchingAndRestartGivesANewSession) {
  auto own = tests::zk::ZkServer::Start();
  ASSERT_TRUE(own.ok()) << own.status().message();
  auto& srv = *own.value();
  {
    auto cli = Client(srv.ConnectString());
    ASSERT_TRUE(cli->Create("/svc/n1").ok());
  }
  auto zc = zk::GetZkInstance(srv.ConnectString());
  ASSERT_TRUE(zc.ok());
  auto w = zc->GetChildrenWatcher("/svc");
  ASSERT_TRUE(w.ok());

  int64_t dials = zk::DialCountForTest();
  srv.Kill();
  auto ev = w->events->WaitFor(60s);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, zk::EventType::kNotWatching);
  EXPECT_EQ(ev->state, zk::State::kDisconnected);
  EXPECT_EQ(ev->path, "/svc");
  EXPECT_TRUE(ev->err.Is(zk::kErrClosing)) << ev->err.message();
  EXPECT_NE(zc->state(), zk::State::kHasSession);
  // The only address was the one lost: it is never dialled again.
  EXPECT_EQ(zk::DialCountForTest(), dials);
  // An ended session answers at once.
  auto r = zc->ListChildren("/svc");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(zk::kErrClosing));

  auto down = zk::GetZkInstance(srv.ConnectString());
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(down.status().Is(zk::kErrConnect));

  auto restarted = srv.Restart();
  ASSERT_TRUE(restarted.ok()) << restarted.message();
  auto fresh = zk::GetZkInstance(srv.ConnectString());
  ASSERT_TRUE(fresh.ok()) << fresh.status().message();
  EXPECT_NE(fresh->conn, zc->conn);
  auto kids = fresh->ListChildren("/svc");
  ASSERT_TRUE(kids.ok());
  EXPECT_EQ(*kids, std::vector<std::string>{"n1"});
  fresh->Close();
}

TEST(ZkSession, CloseEndsEveryWatchAndLaterRequestsFailAtOnce) {
  FaultProxy p(SharedServer().port());
  auto zc = zk::GetZkInstance(p.Address());
  ASSERT_TRUE(zc.ok());
  auto w1 = zc->GetChildrenWatcher("/");
  auto w2 = zc->GetZNodeWatcher("/");
  ASSERT_TRUE(w1.ok() && w2.ok());
  zc->Close();
  for (auto* q : {w1->events.get(), w2->events.get()}) {
    auto ev = q->WaitFor(60s);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->type, zk::EventType::kNotWatching);
    EXPECT_EQ(ev->state, zk::State::kDisconnected);
    EXPECT_EQ(ev->path, "/");
  }
  EXPECT_TRUE(zc->GetNode("/").status().Is(zk::kErrClosing));
  // The pool replaces the closed session.
  auto again = zk::GetZkInstance(p.Address());
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->conn, zc->conn);
  again->Close();
}

TEST(ZkSession, SilentConnectionIsLeftForAnotherAddress) {
  FaultProxy p1(SharedServer().port()), p2(SharedServer().port());
  auto zc = zk::GetZkInstance(p1.Address() + "," + p2.Address());
  ASSERT_TRUE(zc.ok());
  int64_t id = zc->SessionId();
  std::string first = zc->Server();
  FaultProxy& in_use = first == p1.Address() ? p1 : p2;
  in_use.SetMode(FaultProxy::Mode::kBlackHole);
  // The client notices the silence by its own timers, reconnects, and the
  // walk takes it to the other address. The session is normally resumed
  // there; on a machine slow enough to let the server's 4 seconds run out
  // first, the handshake there answers "expired" instead. Either way the
  // silent address is left for the other one.
  EXPECT_TRUE(WaitUntil([&] {
    auto st = zc->state();
    return zc->Server() != first && (st == zk::State::kHasSession || st == zk::State::kExpired);
  }));
  EXPECT_NE(zc->Server(), first);
  if (zc->state() == zk::State::kHasSession) {
    EXPECT_EQ(zc->SessionId(), id);
    EXPECT_TRUE(zc->ListChildren("/").ok());
  }
  zc->Close();
}

TEST(ZkSession, ExpiredSessionEndsWithTheExpiryError) {
  FaultProxy p1(SharedServer().port()), p2(SharedServer().port());
  auto zc = zk::GetZkInstance(p1.Address() + "," + p2.Address());
  ASSERT_TRUE(zc.ok());
  auto w = zc->GetChildrenWatcher("/");
  ASSERT_TRUE(w.ok());
  // While our connections are silent the server ends the session; when they
  // pass again, the client learns it on its next handshake.
  p1.SetMode(FaultProxy::Mode::kBlackHole);
  p2.SetMode(FaultProxy::Mode::kBlackHole);
  ASSERT_TRUE(
      tests::zk::ExpireSession(SharedServer().ConnectString(), zc->SessionId(), zc->SessionPasswordForTest())
          .ok());
  p1.SetMode(FaultProxy::Mode::kPass);
  p2.SetMode(FaultProxy::Mode::kPass);
  auto ev = w->events->WaitFor(60s);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, zk::EventType::kNotWatching);
  EXPECT_EQ(ev->state, zk::State::kDisconnected);
  EXPECT_TRUE(ev->err.Is(zk::kErrSessionExpired)) << ev->err.message();
  // The watch hears it from the client; the session's own end follows.
  EXPECT_TRUE(WaitUntil([&] { return zc->state() == zk::State::kExpired; }));
  EXPECT_TRUE(zc->GetNode("/").status().Is(zk::kErrClosing));
  // The pool opens a fresh session.
  auto fresh = zk::GetZkInstance(p1.Address() + "," + p2.Address());
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh->SessionId(), zc->SessionId());
  fresh->Close();
}

}  // namespace
