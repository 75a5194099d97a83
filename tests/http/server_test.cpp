// The API's listeners from outside, over plain sockets (a client of our own,
// so no library adds headers): the agent's server with the API's and the
// relay's route tables on loopback ports. Size bounds, bodies without a
// length, deadlines and minimum rates, the connection cap and who makes room
// under it, pipelining, the worker pools, the body budgets, failures while
// serving (under an address-space limit, in a child process), and the
// local-caller rule and the shares of one peer address (loopback peers, the
// agent's own address, and foreign peers in a network namespace of the
// test's own).
#include "agent/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/config.h"
#include "agent/http/admission.h"
#include "agent/http/http.h"
#include "agent/http/local_callers.h"
#include "agent/http/minihost.h"
#include "agent/toolkits/sys/sanitizer.h"
#include "basekit/log/log.h"
#include "basekit/log/logger.h"
#include "tests/log/stuck_log.h"
#include "tests/support/log_dir.h"
#include "tests/support/private_cgroup.h"
#include "tests/support/proc_counts.h"
#include "tests/support/wait.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_files.h"
#include "tests/support/wait.h"

namespace agent::http {
namespace {

using namespace std::chrono_literals;
using tests::support::RawAnswer;
using tests::support::RawConn;
using tests::support::WaitUntil;

constexpr const char* kTooLarge = "http: request body too large (limit 8388608 bytes)";

void Configure(const std::string& ip) {
  agent::config::GlobalConfig cfg;
  cfg.ip = ip;
  cfg.zk = "zk-before:2181";
  cfg.transfer.ns = "/before";
  cfg.transfer.timeout = 1;
  cfg.heartbeat.timeout = 1;
  agent::config::SetConfig(cfg);
}

std::atomic<int> slept{0};  // requests that entered /test/sleep
std::atomic<int> decoding{0}, most_decoding{0};  // /test/decode handlers running, and most at once
std::atomic<int> holding{0};       // /test/hold handlers running now
std::atomic<int> most_holding{0};  // the most of them at once

// /test/gate's handlers wait until the gate opens; a test holds it closed
// for as long as it needs them running, however slow the machine.
class Gate {
 public:
  // Closed, with no handler counted in; opened again when the object goes.
  struct Closed {
    Closed() { Instance().Set(false); }
    ~Closed() { Instance().Set(true); }
  };
  static Gate& Instance() {
    static Gate g;
    return g;
  }
  void Pass() {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.wait(lk, [&] { return open_; });
  }
  void Set(bool open) {
    std::lock_guard lk(mu_);
    open_ = open;
    if (!open) entered_ = 0;
    cv_.notify_all();
  }
  int Entered() {
    std::lock_guard lk(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  bool open_ = true;
  int entered_ = 0;  // handlers that came to it since it was closed
};

// The API's routes and the test's own: /test/echo answers the body's size
// and the body; /test/sleep (a slow route) waits ?ms= milliseconds,
// /test/gate until the gate opens.
std::shared_ptr<Router> ApiRouter() {
  auto r = std::make_shared<Router>();
  BuildRouter(*r);
  r->Post("/test/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.body.size()) + ":" + req.body, "text/plain");
  });
  RouteOptions slow;
  slow.slow = true;
  r->Post(
      "/test/sleep",
      [](const httplib::Request& req, httplib::Response& res) {
        ++slept;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(req.get_param_value("ms").c_str())));
        res.set_content("slept", "text/plain");
      },
      slow);
  // Like /test/sleep, until the test opens the gate.
  r->Post(
      "/test/gate",
      [](const httplib::Request&, httplib::Response& res) {
        Gate::Instance().Pass();
        res.set_content("passed", "text/plain");
      },
      slow);
  // An answer whose bytes cannot be made: a body of most of the address
  // space left under a limit, which the answer would have to copy.
  r->Get("/test/huge", [](const httplib::Request&, httplib::Response& res) {
    rlimit rl{};
    ::getrlimit(RLIMIT_AS, &rl);
    const auto used = static_cast<rlim_t>(tests::support::StatusKb("VmSize")) * 1024;
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur <= used) {
      res.status = 400;
      return;
    }
    res.body.assign((rl.rlim_cur - used) / 10 * 6, 'h');
  });
  // Like /test/sleep, for a handler that needs four times its body besides.
  RouteOptions costly;
  costly.slow = true;
  costly.body_cost = 4;
  r->Post(
      "/test/decode",
      [](const httplib::Request& req, httplib::Response& res) {
        ++slept;
        int now = ++decoding;
        for (int m = most_decoding; now > m && !most_decoding.compare_exchange_weak(m, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(req.get_param_value("ms").c_str())));
        --decoding;
        res.set_content("decoded", "text/plain");
      },
      costly);
  // Like /test/sleep, and it keeps count of how many run at once.
  r->Post(
      "/test/hold",
      [](const httplib::Request& req, httplib::Response& res) {
        int now = ++holding;
        for (int m = most_holding; now > m && !most_holding.compare_exchange_weak(m, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(req.get_param_value("ms").c_str())));
        --holding;
        res.set_content("held", "text/plain");
      },
      slow);
  return r;
}

// A server like the agent's: the API and the relay, each on a port of
// `host` (made on the calling thread, so in its network namespace). The API
// also answers /test/connections with the server's connection count.
class Server {
 public:
  explicit Server(ServerLimits lim = {}, const std::string& host = "127.0.0.1") : srv_(lim) {
    auto r = ApiRouter();
    r->Get("/test/connections", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::to_string(srv_.Connections()), "text/plain");
    });
    auto api = srv_.Listen(host, 0, r);
    auto relay = std::make_shared<Router>();
    BuildBareMetalRouter(*relay);
    relay->Post("/test/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    auto rel = srv_.Listen(host, 0, relay);
    if (!api.ok() || !rel.ok()) return;
    api_ = *api;
    relay_ = *rel;
    srv_.Start();
  }
  int api() const { return api_; }
  int relay() const { return relay_; }
  HttpServer& srv() { return srv_; }

 private:
  HttpServer srv_;
  int api_ = 0, relay_ = 0;
};

std::unique_ptr<RawConn> Open(int port) {
  auto c = RawConn::Connect("127.0.0.1", port);
  EXPECT_TRUE(c) << "connect to " << port;
  return c;
}

// Sends one request on a new connection and reads the answer.
std::optional<RawAnswer> Ask(int port, const std::string& request, std::chrono::milliseconds limit = 10s) {
  auto c = Open(port);
  if (!c || !c->Send(request)) return std::nullopt;
  return c->Read(limit);
}

std::string Post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

class Listeners : public ::testing::Test {
 protected:
  void SetUp() override { Configure("10.1.2.3"); }
};

TEST_F(Listeners, DeclaredLengthAboveTheBoundIsRefusedUnread) {
  // 300 MiB declared; not one byte of the body is ever sent.
  ServerLimits lim;
  lim.linger_time = 200ms;
  Server s(lim);
  ASSERT_GT(s.api(), 0);
  struct Case {
    int port;
    std::string request;
  } cases[] = {
      {s.api(), "GET /api/version HTTP/1.1\r\nHost: t\r\nContent-Length: 314572800\r\n\r\n"},
      {s.api(), "POST /api/update HTTP/1.1\r\nHost: t\r\nContent-Length: 314572800\r\n\r\n"},
      {s.api(), "POST /debug/pprof/symbol HTTP/1.1\r\nHost: t\r\nContent-Length: 314572800\r\n\r\n"},
      {s.api(), "PUT /no/such/route HTTP/1.1\r\nHost: t\r\nContent-Length: 8388609\r\n\r\n"},
      {s.api(), "POST /api/upload HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 314572800\r\n\r\n"},
      {s.relay(), "GET /host HTTP/1.1\r\nHost: t\r\nContent-Length: 314572800\r\n\r\n"},
      {s.relay(), "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999999999999\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto conn = Open(c.port);
    ASSERT_TRUE(conn && conn->Send(c.request));
    auto a = conn->Read(10s);
    ASSERT_TRUE(a) << c.request;
    EXPECT_EQ(a->status, 413) << c.request;  // no "100 Continue" first either
    EXPECT_EQ(a->body, kTooLarge);
    EXPECT_EQ(a->Header("Connection"), "close");
    EXPECT_TRUE(conn->WaitClosed(10s)) << c.request;
  }
  // Exactly at the bound is read and served.
  std::string body(kMaxRequestBody, 'x');
  auto a = Ask(s.api(), "POST /test/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 8388608\r\n\r\n" + body);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body.substr(0, 8), "8388608:");
}

TEST_F(Listeners, ChunkedBodyIsCutAtTheBound) {
  Server s;
  ASSERT_GT(s.api(), 0);
  // Under the bound, in chunks of several sizes over several packets: whole.
  {
    auto c = Open(s.api());
    ASSERT_TRUE(c->Send("POST /test/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(c->Send("1;x=y\r\n \r\n5\r\nworld\r\n0\r\n\r\n"));
    auto a = c->Read(10s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "11:hello world");
  }
  // Over it: refused at the bound, while the client is still sending.
  auto c = Open(s.api());
  ASSERT_TRUE(c->Send("POST /test/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = "100000\r\n" + std::string(1 << 20, 'y') + "\r\n";  // 1 MiB
  size_t sent = 0;
  pollfd p{c->fd(), POLLIN, 0};
  while (sent < (300u << 20) && ::poll(&p, 1, 0) == 0 && c->Send(chunk)) sent += 1 << 20;
  auto a = c->Read(10s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 413);
  EXPECT_EQ(a->body, kTooLarge);
  EXPECT_LT(sent, 300u << 20) << "the refusal came only after the whole body";
}

TEST_F(Listeners, PostWithoutALengthHasAnEmptyBodyAndIsAnsweredAtOnce) {
  Server s;
  ASSERT_GT(s.api(), 0);
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/api/update", 400, "value type is not float64 or string"},
      {"/api/stats", 404, "404 page not found"},
      {"/test/echo", 200, "0:"},
  };
  for (const auto& c : cases) {
    // The connection stays open: nothing but the head tells the server the
    // request is complete.
    auto a = Ask(s.api(), "POST " + c.path + " HTTP/1.1\r\nHost: t\r\n\r\n", 10s);
    ASSERT_TRUE(a) << c.path << " was not answered";
    EXPECT_EQ(a->status, c.status) << c.path;
    EXPECT_EQ(a->body, c.body) << c.path;
  }
}

TEST_F(Listeners, SlowAndIdleClientsAreDropped) {
  ServerLimits lim;
  lim.request_time = 1s;
  lim.idle_time = 1s;
  lim.linger_time = 200ms;
  Server s(lim);
  ASSERT_GT(s.api(), 0);
  struct Case {
    std::string name;
    std::function<void(RawConn&)> act;  // what the client sends before it stops
    int status;                         // the server's last word; 0: none
  } cases[] = {
      {"nothing sent", [](RawConn&) {}, 0},
      {"head cut short", [](RawConn& c) { c.Send("GET /api/version HTTP/1.1\r\nHost: t\r\n"); }, 408},
      {"body cut short", [](RawConn& c) { c.Send("POST /test/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"); },
       408},
      {"head trickling in",
       [](RawConn& c) {
         // Bytes keep coming, but the head is not whole within the limit.
         for (char ch : std::string("GET /api/version HTTP/1.1\r\nHost: t\r\nX-Slow: aaaa"))
           if (c.Send(std::string(1, ch))) std::this_thread::sleep_for(100ms);
       },
       408},
      {"idle after an answer",
       [](RawConn& c) {
         c.Send("GET /api/version HTTP/1.1\r\nHost: t\r\n\r\n");
         auto a = c.Read(5s);
         EXPECT_TRUE(a && a->status == 200 && a->Header("Keep-Alive") == "timeout=1");
       },
       0},
  };
  for (const auto& c : cases) {
    auto conn = Open(s.api());
    ASSERT_TRUE(conn);
    const auto t0 = std::chrono::steady_clock::now();
    c.act(*conn);
    EXPECT_TRUE(conn->WaitClosed(10s)) << c.name << ": still open";
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms) << c.name << ": dropped before its time";
    auto last = conn->Read(0ms);
    EXPECT_EQ(last ? last->status : 0, c.status) << c.name;
  }
}

TEST_F(Listeners, ConnectionsPerListenerAreCapped) {
  ServerLimits lim;
  lim.max_connections = 8;
  Server s(lim);
  ASSERT_GT(s.api(), 0);
  const std::string version = "GET /api/version HTTP/1.1\r\nHost: t\r\n\r\n";

  // Idle connections beyond the cap: the longest idle make room, and a
  // request that comes after them is answered.
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(Open(s.api()));
  auto a = Ask(s.api(), version, 10s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_LE(s.srv().Connections(), 8);
  idle.clear();
  WaitUntil([&] { return s.srv().Connections() == 0; });
  ASSERT_EQ(s.srv().Connections(), 0);

  // Every place held by a request whose handler runs (which never leaves
  // for room): the next connection waits in the backlog until one is done,
  // and the other listener is not affected.
  std::vector<std::unique_ptr<RawConn>> busy;
  slept = 0;
  for (int i = 0; i < 8; ++i) {
    busy.push_back(Open(s.api()));
    ASSERT_TRUE(busy.back()->Send(Post("/test/sleep?ms=1500", "")));
  }
  WaitUntil([&] { return slept >= 8; });
  ASSERT_EQ(slept.load(), 8);
  auto waiting = Open(s.api());
  ASSERT_TRUE(waiting->Send(version));
  EXPECT_FALSE(waiting->Read(500ms)) << "served beyond the cap";
  auto relay = Ask(s.relay(), "GET /host HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->status, 200);
  for (auto& b : busy) {
    auto done = b->Read(10s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, "slept");
  }
  auto late = waiting->Read(10s);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
}

TEST_F(Listeners, ClientsThatLeaveDuringTheirHandlerStillCountAgainstTheCap) {
  // Each client sends a request to a slow route and resets the connection
  // as soon as its handler runs (or after a moment). The closed connection
  // keeps its slot until the handler ends, so never more handlers are under
  // way than the cap, though there are workers to spare.
  ServerLimits lim;
  lim.max_connections = 4;
  lim.slow_workers = 16;
  Server s(lim);
  ASSERT_GT(s.api(), 0);
  holding = 0;
  most_holding = 0;
  for (int i = 0; i < 24; ++i) {
    auto c = Open(s.api());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("POST /test/hold?ms=600 HTTP/1.1\r\nHost: t\r\n\r\n"));
    for (int k = 0; k < 10 && holding < std::min(i + 1, lim.max_connections); ++k) std::this_thread::sleep_for(10ms);
    linger reset{1, 0};
    ::setsockopt(c->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  for (int i = 0; i < 1000 && (holding > 0 || s.srv().Connections() > 0); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(holding.load(), 0);
  EXPECT_EQ(s.srv().Connections(), 0);
  EXPECT_GE(most_holding.load(), 1);
  EXPECT_LE(most_holding.load(), lim.max_connections);
  // The listener took up accepting again.
  auto a = Ask(s.api(), "GET /api/version HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

TEST_F(Listeners, PipelinedRequestsAreAnsweredInOrder) {
  Server s;
  ASSERT_GT(s.api(), 0);
  auto c = Open(s.api());
  ASSERT_TRUE(c->Send(
      "GET /api/version HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /no/such HTTP/1.1\r\nHost: t\r\n\r\n"
      "POST /test/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
      "HEAD /api/version HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /api HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  struct Want {
    int status;
    std::string body_start;
  } want[] = {{200, "{\"commitNo\""}, {404, "404 page not found"}, {200, "3:abc"}, {200, ""}, {200, "{\"/api/cache\""}};
  for (size_t i = 0; i < std::size(want); ++i) {
    auto a = c->Read(10s, /*head_only=*/i == 3);
    ASSERT_TRUE(a) << "answer " << i;
    EXPECT_EQ(a->status, want[i].status) << "answer " << i;
    EXPECT_EQ(a->body.substr(0, want[i].body_start.size()), want[i].body_start) << "answer " << i;
    if (i + 1 < std::size(want)) {
      EXPECT_EQ(a->Header("Connection"), "keep-alive") << "answer " << i;
      EXPECT_EQ(a->Header("Keep-Alive"), "timeout=60") << "answer " << i;
    }
    if (i == 3) {
      EXPECT_TRUE(a->body.empty());  // HEAD: the length only
      EXPECT_NE(a->Header("Content-Length"), "0");
    }
  }
  EXPECT_TRUE(c->WaitClosed(10s));
}

TEST_F(Listeners, SlowRoutesNeitherHoldTheLoopNorTheQuickRoutesAndWorkersEnd) {
  ServerLimits lim;
  lim.slow_workers = 2;
  lim.worker_idle = 300ms;
  lim.max_wait = 20s;  // the third sleeper waits for a worker
  Server s(lim);
  ASSERT_GT(s.api(), 0);
  std::vector<std::unique_ptr<RawConn>> sleepers;
  {
    Gate::Closed closed;
    for (int i = 0; i < 3; ++i) {
      sleepers.push_back(Open(s.api()));
      ASSERT_TRUE(sleepers.back()->Send("POST /test/gate HTTP/1.1\r\nHost: t\r\n\r\n"));
    }
    ASSERT_TRUE(WaitUntil([&] { return Gate::Instance().Entered() == 2; }));
    // Both slow workers held until the gate opens, a third request waiting
    // for them: a quick route is answered all the same.
    auto a = Ask(s.api(), "GET /api/version HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(a) << "a quick route waited for the slow ones";
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(Gate::Instance().Entered(), 2);
  }
  for (auto& c : sleepers) {
    auto done = c->Read(10s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, "passed");
  }
  // Unused workers end: an idle server holds only its loop.
  WaitUntil([&] { return s.srv().Workers() == 0; });
  EXPECT_EQ(s.srv().Workers(), 0);
}

TEST_F(Listeners, BodiesHeldAtOnceAreBounded) {
  ServerLimits lim;
  lim.body_budget = 64 * 1024;
  Server s(lim);
  ASSERT_GT(s.api(), 0);
  const std::string body(40 * 1024, 'b');
  auto holder = Open(s.api());
  std::unique_ptr<RawConn> second;
  {
    Gate::Closed closed;
    ASSERT_TRUE(holder->Send("POST /test/gate HTTP/1.1\r\nHost: t\r\nContent-Length: 40960\r\n\r\n" + body));
    ASSERT_TRUE(WaitUntil([&] { return Gate::Instance().Entered() == 1; }));
    // While the first body is held, a second one does not fit: it waits,
    // unread, and is served once the first is answered.
    second = Open(s.api());
    ASSERT_TRUE(second->Send("POST /test/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 40960\r\n\r\n" + body));
    ASSERT_TRUE(WaitUntil([&] { return s.srv().WaitingForRoom() == 1; }));
  }
  auto first = holder->Read(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "passed");
  auto a = second->Read(10s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body.size(), 40960u + std::string("40960:").size()) << a->body.substr(0, 40);
}

TEST_F(Listeners, BodiesCountAgainstTheirListenersBudgetAsTheyArrive) {
  ServerLimits lim;
  lim.body_budget = 72 * 1024;  // 63 KiB of it shared
  Server s(lim);
  ASSERT_GT(s.api(), 0);
  const std::string head = "POST /test/echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 40960\r\n\r\n";
  // Declared lengths hold nothing before their bytes come: two of them are
  // both asked for their bodies, though they could not be held together.
  auto holder = Open(s.api());
  ASSERT_TRUE(holder->Send(head));
  auto go = holder->Read(10s);
  ASSERT_TRUE(go);
  ASSERT_EQ(go->status, 100);
  {
    auto second = Open(s.api());
    ASSERT_TRUE(second->Send(head));
    go = second->Read(10s);
    ASSERT_TRUE(go);
    EXPECT_EQ(go->status, 100);
  }
  // The bytes that came count: 32 KiB of the first body in, a second 40 KiB
  // no longer fits (the first is too young to be dropped for it): it waits,
  // unread, until the first is answered.
  const std::string whole = "POST /test/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 40960\r\n\r\n" + std::string(40960, 'w');
  ASSERT_TRUE(holder->Send(std::string(32 * 1024, 'h')));
  ASSERT_TRUE(WaitUntil([&] { return s.srv().BodyBytesHeld() >= 30 * 1024; }, 10s));
  auto waiter = Open(s.api());
  ASSERT_TRUE(waiter->Send(whole));
  ASSERT_TRUE(WaitUntil([&] { return s.srv().WaitingForRoom() == 1; }, 10s));
  // The relay's budget is its own: a body the API has no room for is read
  // there.
  auto a = Ask(s.relay(),
               "POST /test/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 40960\r\n\r\n" + std::string(40960, ' '));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "40960");
  // The first body, whole, is served; then the second.
  ASSERT_TRUE(holder->Send(std::string(8 * 1024, 'h')));
  a = holder->Read(10s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "40960:" + std::string(40960, 'h'));
  a = waiter->Read(10s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "40960:" + std::string(40960, 'w'));
  // A chunked body counts as it grows, too.
  auto chunked = Open(s.api());
  ASSERT_TRUE(chunked->Send("POST /test/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n7800\r\n" +
                            std::string(30 * 1024, 'c')));
  ASSERT_TRUE(WaitUntil([&] { return s.srv().BodyBytesHeld() >= 28 * 1024; }, 10s));
  waiter = Open(s.api());
  ASSERT_TRUE(waiter->Send(whole));
  ASSERT_TRUE(WaitUntil([&] { return s.srv().WaitingForRoom() == 1; }, 10s));
  ASSERT_TRUE(chunked->Send("\r\n0\r\n\r\n"));
  a = chunked->Read(10s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "30720:" + std::string(30 * 1024, 'c'));
  a = waiter->Read(10s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

// "Expect: 100-continue" asks for the body only once the request can be
// served; otherwise the final answer comes at once, and the connection
// closes (the body the client may still send is not read).
TEST_F(Listeners, ContinueIsSentOnlyForARequestThatCanBeServed) {
  ServerLimits lim;
  lim.body_budget = 64 * 1024;
  lim.linger_time = 200ms;
  Server s(lim);
  ASSERT_GT(s.api(), 0);
  struct Case {
    std::string name, request;
    int first;  // the first answer
  } cases[] = {
      {"no such route", "POST /no/such HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n", 404},
      {"no such route, chunked",
       "POST /no/such HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n", 404},
      {"more than the budget holds",
       "POST /test/echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 65537\r\n\r\n", 503},
      {"more than any body may be",
       "POST /test/echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 8388609\r\n\r\n", 413},
      {"served", "POST /test/echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Open(s.api());
    ASSERT_TRUE(conn->Send(c.request));
    auto a = conn->Read(10s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.first);
    if (c.first == 100) {
      ASSERT_TRUE(conn->Send("ok"));
      a = conn->Read(10s);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->body, "2:ok");
      continue;
    }
    EXPECT_EQ(a->Header("Connection"), "close");
    EXPECT_TRUE(conn->WaitClosed(10s));
  }
}

// Sends `first`, then `piece` every `every` until the server answers or
// closes (or 20 s pass): the time that took, and the server's last word
// (status 0: none).
std::pair<std::chrono::milliseconds, int> Trickle(RawConn& c, const std::string& first, const std::string& piece,
                                                  std::chrono::milliseconds every) {
  const auto t0 = std::chrono::steady_clock::now();
  bool ok = c.Send(first);
  while (ok && std::chrono::steady_clock::now() - t0 < 20s) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(every.count())) != 0) break;
    ok = c.Send(piece);
  }
  c.WaitClosed(10s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  auto last = c.Read(0ms);
  return {took, last ? last->status : 0};
}

TEST_F(Listeners, HeadsAndBodiesMustComeAtTheMinimumRate) {
  ServerLimits lim;
  lim.head_time = 1s;
  lim.head_time_max = 2s;
  lim.body_time = 1s;
  lim.request_time = 3s;
  lim.min_rate = 500;
  lim.linger_time = 200ms;
  Server s(lim);
  ASSERT_GT(s.api(), 0);
  const std::string get = "GET /api/version HTTP/1.1\r\nHost: t\r\nX-Slow: ";
  const std::string post = "POST /test/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n";
  struct Case {
    std::string name, first, piece;
    std::chrono::milliseconds not_before;  // dropped no sooner than this
  } cases[] = {
      // 100 bytes a second: not whole within the head's time.
      {"slow head", get, std::string(10, 'a'), 900ms},
      // 2,500 bytes a second: given the longer time, and no more.
      {"head at the rate", get, std::string(250, 'a'), 1900ms},
      {"slow body", post, std::string(10, 'b'), 900ms},
      // A body at the rate is kept to the time of the whole request.
      {"body at the rate", post, std::string(250, 'b'), 2900ms},
  };
  std::vector<std::thread> runs;
  std::vector<std::pair<std::chrono::milliseconds, int>> got(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    runs.emplace_back([&, i] {
      auto conn = RawConn::Connect("127.0.0.1", s.api());
      if (conn) got[i] = Trickle(*conn, cases[i].first, cases[i].piece, 100ms);
    });
  }
  for (auto& t : runs) t.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i].second, 408);
    EXPECT_GE(got[i].first, cases[i].not_before);
  }
  // A head that comes whole is served.
  auto a = Ask(s.api(), "GET /api/version HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

// Whether the server has closed (or answered on) the connection.
bool Ended(const RawConn& c) {
  pollfd p{c.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

// A full listener makes room for a waiting caller: the idle connection
// first, then the request under way that would hold its place the longest
// (the one at a standstill), which is not the oldest here (the oldest head
// keeps coming); every caller here shares the loopback address.
TEST_F(Listeners, AFullListenerDropsIdleThenTheRequestAtAStandstill) {
  ServerLimits lim;
  lim.max_connections = 8;
  Server s(lim);
  ASSERT_GT(s.api(), 0);
  const std::string version = "GET /api/version HTTP/1.1\r\nHost: t\r\n\r\n";
  auto oldest = Open(s.api());
  ASSERT_TRUE(oldest->Send("GET /api/version HTTP/1.1\r\nHost: t\r\nX-Steady: "));
  std::this_thread::sleep_for(50ms);
  auto slowest = Open(s.api());
  ASSERT_TRUE(slowest->Send("G"));
  std::vector<std::unique_ptr<RawConn>> others;
  for (int i = 0; i < 5; ++i) {
    others.push_back(Open(s.api()));
    ASSERT_TRUE(others.back()->Send("GET /api/version HTTP/1.1\r\nHost: t\r\nX-Slow: a"));
  }
  auto idle = Open(s.api());
  ASSERT_TRUE(idle->Send(version));
  auto a = idle->Read(10s);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->status, 200);
  WaitUntil([&] { return s.srv().Connections() >= 8; });
  ASSERT_EQ(s.srv().Connections(), 8);
  // The oldest head comes at 200 B/s, the others at 10 B/s, the slowest
  // not at all, for long enough to be judged.
  std::atomic<bool> stop{false};
  std::thread feed([&] {
    while (!stop) {
      oldest->Send(std::string(20, 'o'));
      for (auto& c : others) c->Send("a");
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(1500ms);
  // Each caller stays: it begins a next request at once, too young to be
  // dropped.
  std::vector<std::unique_ptr<RawConn>> callers;
  auto ask = [&] {
    callers.push_back(Open(s.api()));
    EXPECT_TRUE(callers.back()->Send(version));
    auto got = callers.back()->Read(15s);
    callers.back()->Send("G");
    return got;
  };
  a = ask();
  ASSERT_TRUE(a) << "no room was made";
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(idle->WaitClosed(10s)) << "the idle connection went first";
  EXPECT_FALSE(Ended(*slowest));
  a = ask();
  ASSERT_TRUE(a) << "no room was made";
  EXPECT_EQ(a->status, 200);
  stop = true;
  feed.join();
  ASSERT_TRUE(slowest->WaitClosed(10s));
  auto last = slowest->Read(0ms);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 408);
  EXPECT_FALSE(Ended(*oldest)) << "the oldest head went, though it kept coming";
  for (auto& c : others) EXPECT_FALSE(Ended(*c));
}

// A connection just accepted is idle until its request arrives: the next
// newcomer on a full listener takes room from a slow request, not from it.
TEST_F(Listeners, AConnectionJustAcceptedKeepsItsPlace) {
  ServerLimits lim;
  lim.max_connections = 4;
  Server s(lim);
  ASSERT_GT(s.api(), 0);
  const std::string version = "GET /api/version HTTP/1.1\r\nHost: t\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(Open(s.api()));
    ASSERT_TRUE(slow.back()->Send("GET /api/version HTTP/1.1\r\nHost: t\r\nX-Slow: a"));
  }
  WaitUntil([&] { return s.srv().Connections() >= 4; });
  std::atomic<bool> stop{false};
  std::thread feed([&] {
    while (!stop) {
      for (auto& c : slow) c->Send("a");
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(1500ms);  // old enough to be judged
  auto quiet = Open(s.api());            // its request comes a little later
  std::this_thread::sleep_for(200ms);
  auto next = Open(s.api());
  ASSERT_TRUE(next->Send(version));
  auto a = next->Read(5s);
  ASSERT_TRUE(a) << "no room was made";
  EXPECT_EQ(a->status, 200);
  ASSERT_TRUE(quiet->Send(version));
  a = quiet->Read(5s);
  stop = true;
  feed.join();
  ASSERT_TRUE(a) << "the connection just accepted was closed for the next one";
  EXPECT_EQ(a->status, 200);
}

// A connection that waited in the backlog without sending its request, or
// after the first bytes of its head, had time to send it: accepted, it is
// dated from its handshake and not kept as young, so a backlog of them
// drains at once and a caller behind it is served (kept young since its
// accept, each listener-full of them held the backlog a second: 200 partial
// heads held a newcomer some 25 s).
TEST_F(Listeners, ConnectionsThatWaitedInTheBacklogMakeRoomAtOnce) {
  struct Case {
    const char* what;
    std::string opening;
    int count;
  } cases[] = {
      {"idle", "", 4 + 24},
      {"the first bytes of a head", "GET /api/version HTTP/1.1\r\nHost: t\r\nX-A", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerLimits lim;
    lim.max_connections = 4;
    Server s(lim);
    ASSERT_GT(s.api(), 0);
    std::vector<std::unique_ptr<RawConn>> waiting;
    for (int i = 0; i < c.count; ++i) {
      waiting.push_back(Open(s.api()));
      ASSERT_TRUE(waiting.back() && (c.opening.empty() || waiting.back()->Send(c.opening)));
    }
    std::this_thread::sleep_for(1200ms);
    auto probe = Open(s.api());
    ASSERT_TRUE(probe->Send("GET /api/version HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto a = probe->Read(2s);
    ASSERT_TRUE(a) << "the caller waited behind the backlog";
    EXPECT_EQ(a->status, 200);
  }
}

// Kept-alive callers that ask again soon after each answer hold no place
// against a newcomer: an answered connection waiting for its next request
// may be closed at once (kept for a second, each of them was never idle
// long enough to make room).
TEST_F(Listeners, KeptAliveCallersAskingAgainAndAgainLeaveRoom) {
  ServerLimits lim;
  lim.max_connections = 8;
  Server s(lim);
  ASSERT_GT(s.api(), 0);
  const std::string version = "GET /api/version HTTP/1.1\r\nHost: t\r\n\r\n";
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < lim.max_connections; ++i) {
    callers.emplace_back([&] {
      auto c = RawConn::Connect("127.0.0.1", s.api());
      while (c && !stop && c->Send(version) && c->Read(5s)) {
        ++asked;
        std::this_thread::sleep_for(300ms);
      }
    });
  }
  WaitUntil([&] { return asked >= 4 * lim.max_connections; });
  ASSERT_GE(asked.load(), 4 * lim.max_connections) << "the callers were not served";
  auto a = Ask(s.api(), version, 2s);
  stop = true;
  for (auto& t : callers) t.join();
  ASSERT_TRUE(a) << "a newcomer found no room beside callers that keep asking";
  EXPECT_EQ(a->status, 200);
}

// A connection answered and kept alive is idle from its answer, not from its
// request: of two, the one answered earlier leaves first, though the other's
// request came first (a handler of 1.5 s made it look idle the longest).
TEST_F(Listeners, AnAnsweredConnectionIsIdleFromItsAnswer) {
  ServerLimits lim;
  lim.max_connections = 3;
  Server s(lim);
  ASSERT_GT(s.api(), 0);
  slept = 0;
  auto slow = Open(s.api());
  ASSERT_TRUE(slow->Send("POST /test/sleep?ms=1500 HTTP/1.1\r\nHost: t\r\n\r\n"));
  WaitUntil([&] { return slept >= 1; });
  std::this_thread::sleep_for(500ms);
  auto quick = Open(s.api());
  ASSERT_TRUE(quick->Send("GET /api/version HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(quick->Read(5s));
  auto a = slow->Read(5s);  // answered after the quick one
  ASSERT_TRUE(a);
  ASSERT_EQ(a->body, "slept");
  auto filler = Open(s.api());  // the listener full
  ASSERT_TRUE(filler->Send("GET /api/version HTTP/1.1\r\nHost: t\r\nX-Slow: "));
  WaitUntil([&] { return s.srv().Connections() >= 3; });
  a = Ask(s.api(), "GET /api/version HTTP/1.1\r\nHost: t\r\n\r\n", 2s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(quick->WaitClosed(2s)) << "the connection idle the longest stayed";
  EXPECT_FALSE(Ended(*slow)) << "the connection answered last was closed";
  EXPECT_FALSE(Ended(*filler));
}

// Handlers that run hold what their requests cost, yet a small request of
// a caller that holds nothing finds room (each place has an allowance), and
// a handler's memory besides its body (RouteOptions::body_cost) is counted:
// a second such request does not fit while the first runs.
TEST_F(Listeners, RunningHandlersLeaveRoomForASmallRequestAndTheirCostIsCounted) {
  ServerLimits lim;
  lim.body_budget = 1 << 20;
  lim.max_connections = 32;
  Server s(lim);
  ASSERT_GT(s.api(), 0);
  slept = 0;
  // Bodies of 128 KiB whose handlers run for 3 s, one after another until
  // no more fit: the budget is held (all of it, were there no allowances).
  const std::string held = Post("/test/sleep?ms=3000", std::string(128 * 1024, 'h'));
  std::vector<std::unique_ptr<RawConn>> holders;
  for (int i = 0; i < 8; ++i) {
    holders.push_back(Open(s.api()));
    ASSERT_TRUE(holders.back()->Send(held));
    for (int k = 0; k < 200 && slept <= i && !Ended(*holders.back()); ++k) std::this_thread::sleep_for(10ms);
    if (slept <= i) break;
  }
  ASSERT_GE(slept.load(), 7);
  for (int i = 0; i < 3; ++i) {
    auto a = Ask(s.api(), Post("/test/echo", std::string(200, 's')), 2s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200) << a->body;
  }
  holders.clear();
  WaitUntil([&] { return s.srv().Connections() == 0; });

  // 150 KiB and four times that while the handler runs: one at a time, the
  // second waiting for the first's memory.
  slept = 0;
  most_decoding = 0;
  const std::string costly = Post("/test/decode?ms=1500", std::string(150 * 1024, 'd'));
  auto first = Open(s.api());
  ASSERT_TRUE(first->Send(costly));
  WaitUntil([&] { return slept >= 1; });
  auto second = Open(s.api());
  ASSERT_TRUE(second->Send(costly));
  auto a = first->Read(5s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "decoded");
  a = second->Read(5s);  // its memory is free again
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "decoded");
  EXPECT_EQ(slept.load(), 2);
  EXPECT_EQ(most_decoding.load(), 1) << "a second handler's memory was not counted";
}

// Sends the head of a body of `length` bytes, then `pace` bytes a second in
// tenths, until told to stop or answered; opened again when closed (as an
// attacker would); `answered` counts the statuses it was answered with.
class Streamer {
 public:
  Streamer(int port, size_t length, size_t pace, int n) : port_(port), length_(length), pace_(pace) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~Streamer() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  int Answered(int status) const { return status == 408 ? late_.load() : status == 503 ? busy_.load() : 0; }

 private:
  void Run() {
    while (!stop_) {
      auto c = RawConn::Connect("127.0.0.1", port_);
      if (!c) return;
      c->Send("POST /test/echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length_) +
              "\r\n\r\n");
      const std::string piece(pace_ / 10, 's');
      size_t sent = 0;
      while (!stop_ && !Ended(*c) && sent + piece.size() < length_) {
        ssize_t w = ::send(c->fd(), piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) sent += static_cast<size_t>(w);
        std::this_thread::sleep_for(100ms);
      }
      if (stop_) return;
      auto a = c->Read(1s);
      if (a && a->status == 408) ++late_;
      if (a && a->status == 503) ++busy_;
    }
  }
  const int port_;
  const size_t length_, pace_;
  std::atomic<bool> stop_{false};
  std::atomic<int> late_{0}, busy_{0};
  std::vector<std::thread> threads_;
};

// n bodies of `length` declared bytes, each sent with its head and `burst`
// of its bytes at once, then `piece` bytes every 100 ms until Stop (or the
// end of the test): requests that hold room and come slowly.
class SlowBodies {
 public:
  SlowBodies(int port, int n, size_t length, size_t burst, size_t piece) : piece_(piece, 's') {
    for (int i = 0; i < n; ++i) {
      conns_.push_back(Open(port));
      ok_ = ok_ && conns_.back()->Send("POST /test/echo HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                                       std::to_string(length) + "\r\n\r\n" + std::string(burst, 's'));
    }
    feed_ = std::thread([this] {
      while (!stop_) {
        for (auto& c : conns_) ::send(c->fd(), piece_.data(), piece_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~SlowBodies() { Stop(); }
  void Stop() {
    stop_ = true;
    if (feed_.joinable()) feed_.join();
  }
  bool ok() const { return ok_; }  // every head and burst was sent
  RawConn& operator[](size_t i) { return *conns_[i]; }
  std::vector<std::unique_ptr<RawConn>>& all() { return conns_; }

 private:
  const std::string piece_;
  std::vector<std::unique_ptr<RawConn>> conns_;
  bool ok_ = true;
  std::atomic<bool> stop_{false};
  std::thread feed_;
};

// c was dropped for room: answered 408 and closed.
void ExpectDroppedLate(RawConn& c) {
  ASSERT_TRUE(c.WaitClosed(1s));
  auto last = c.Read(0ms);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 408);
}

// Sends `body` as one request at `pace` bytes a second; its answer.
std::optional<RawAnswer> SendAtPace(int port, const std::string& body, size_t pace) {
  auto c = RawConn::Connect("127.0.0.1", port);
  if (!c || !c->Send("POST /test/echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n"))
    return std::nullopt;
  const auto t0 = std::chrono::steady_clock::now();
  size_t sent = 0;
  while (sent < body.size() && !Ended(*c)) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    const size_t due = std::min(body.size(), static_cast<size_t>(ms.count()) * pace / 1000);
    if (due > sent && !c->Send(body.substr(sent, due - sent))) break;
    sent = std::max(sent, due);
    std::this_thread::sleep_for(20ms);
  }
  return c->Read(10s);
}

// Bodies a little faster than an honest one fill the budget: when one of
// them needs room it does not take it from the honest body, which holds
// less; when the honest body needs room it takes it from one that holds
// more (taken from the slowest, the honest body was dropped with 408).
TEST_F(Listeners, AnHonestSteadyBodyIsNotDroppedForSlightlyFasterOnes) {
  ServerLimits lim;
  lim.body_budget = 512 * 1024;  // 448 KiB shared
  lim.max_connections = 32;
  Server s(lim);
  ASSERT_GT(s.api(), 0);
  Streamer faster(s.api(), 400 * 1024, 30000, 10);
  std::this_thread::sleep_for(300ms);
  const std::string body(120000, 'o');
  auto a = SendAtPace(s.api(), body, 25000);
  ASSERT_TRUE(a) << "the honest body got no answer";
  EXPECT_EQ(a->status, 200) << a->body.substr(0, 80);
  EXPECT_EQ(a->body.size(), 7 + body.size());
  std::printf("  the faster ones got 408 %d times, 503 %d times\n", faster.Answered(408),
              faster.Answered(503));
}

// A body growing at a normal pace takes room from bodies that come far
// slower, which are answered 408.
TEST_F(Listeners, AGrowingBodyTakesRoomFromFarSlowerOnes) {
  ServerLimits lim;
  lim.body_budget = 512 * 1024;
  lim.max_connections = 32;
  Server s(lim);
  ASSERT_GT(s.api(), 0);
  // Their first bytes leave the window the pace is judged over; then they
  // come at 100 bytes a second.
  SlowBodies slow(s.api(), 7, 70000, 60000, 10);
  ASSERT_TRUE(slow.ok());
  std::this_thread::sleep_for(std::chrono::seconds(admission::kWindowSeconds + 1));
  auto a = Ask(s.api(), Post("/test/echo", std::string(200000, 'f')), 5s);
  slow.Stop();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200) << a->body.substr(0, 80);
  int late = 0;
  for (auto& c : slow.all()) {
    if (!Ended(*c)) continue;
    auto last = c->Read(1s);
    late += last && last->status == 408;
  }
  EXPECT_GE(late, 1);
}

// Of two bodies on a full listener, a newcomer takes the place of the one
// that would hold it the longest at its pace: not the one that came
// slowest lately and is about done (a rule dropping the slowest drops it).
TEST_F(Listeners, ANewcomerTakesThePlaceOfTheRequestThatWouldHoldItLongest) {
  ServerLimits lim;
  lim.max_connections = 2;
  Server s(lim);
  ASSERT_GT(s.api(), 0);
  auto near = Open(s.api());
  ASSERT_TRUE(near->Send("POST /test/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 70000\r\n\r\n" +
                         std::string(69000, 'n')));
  auto far = Open(s.api());
  ASSERT_TRUE(far->Send("POST /test/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 8000000\r\n\r\n"));
  // The near one comes at 100 B/s (1 kB to go), the far one at 50 kB/s
  // (8 MB to go).
  std::atomic<bool> stop{false};
  std::thread feed([&] {
    while (!stop) {
      near->Send(std::string(10, 'n'));
      far->Send(std::string(5000, 'f'));
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(2500ms);
  auto a = Ask(s.api(), "GET /api/version HTTP/1.1\r\nHost: t\r\n\r\n", 3s);
  stop = true;
  feed.join();
  ASSERT_TRUE(a) << "no room was made";
  EXPECT_EQ(a->status, 200);
  ASSERT_TRUE(far->WaitClosed(2s)) << "the far body stayed";
  EXPECT_FALSE(Ended(*near)) << "the body about done was dropped";
}

// A body that comes faster than a normal pace keeps its place however long
// it takes: a newcomer on a full listener waits for it (protected by its
// age alone, it was dropped after half a second).
TEST_F(Listeners, ABodyAtANormalPaceKeepsItsPlace) {
  ServerLimits lim;
  lim.max_connections = 1;
  Server s(lim);
  ASSERT_GT(s.api(), 0);
  const std::string body(1200000, 'b');
  std::optional<RawAnswer> sent;
  std::thread sender([&] { sent = SendAtPace(s.api(), body, 400000); });
  std::this_thread::sleep_for(1s);
  auto a = Ask(s.api(), "GET /api/version HTTP/1.1\r\nHost: t\r\n\r\n", 10s);
  sender.join();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 200);
  EXPECT_EQ(sent->body.size(), 8 + body.size());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

// A body a fifth of a second old is judged by its pace so far: coming at
// 100 kB/s with 24 kB to go, it takes room from a body that would hold it
// some 2 s more (judged over a whole second, it looked five times slower
// and found no one to take room from: 503).
TEST_F(Listeners, AYoungBodyIsJudgedByItsPaceSoFar) {
  ServerLimits lim;
  lim.body_budget = 64 * 1024;  // 2 KiB a place, 56 KiB shared
  lim.max_connections = 4;
  Server s(lim);
  ASSERT_GT(s.api(), 0);
  // 34.5 kB at once, then 200 B/s: 400 B are left when the other comes.
  constexpr auto kThen = 5500ms;
  SlowBodies held(s.api(), 1, 36000, 34500, 20);
  ASSERT_TRUE(held.ok());
  std::this_thread::sleep_for(kThen);
  auto a = SendAtPace(s.api(), std::string(40000, 'y'), 100000);
  held.Stop();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200) << a->body.substr(0, 80);
  ExpectDroppedLate(held[0]);
}

// Bytes made for a waiting request by someone leaving are its own: an older
// waiting request that sends nothing more does not take them, so one body
// leaves for it, not two. (Given to the older one, the newcomer had to make
// room again, and an honest caller waited behind slow ones for seconds.)
TEST_F(Listeners, BytesMadeForAWaitingRequestAreItsOwn) {
  ServerLimits lim;
  lim.body_budget = 512 * 1024;  // 2 KiB a place, 448 KiB shared
  lim.max_connections = 32;
  Server s(lim);
  ASSERT_GT(s.api(), 0);
  // Two bodies holding 396 KB between them: their bursts, then 100 B/s.
  SlowBodies holders(s.api(), 2, 200000, 150000, 10);
  ASSERT_TRUE(holders.ok());
  // The older waiting request: its first 60 kB of 250 kB, then nothing,
  // so it may take no one's room; what one holder frees would fit it.
  std::this_thread::sleep_for(100ms);
  auto older = Open(s.api());
  ASSERT_TRUE(older->Send("POST /test/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 250000\r\n\r\n" +
                          std::string(60000, 'w')));
  // The newcomer sends all of its body while the holders are protected, and
  // waits; once their bursts are past it takes room from one of them.
  std::this_thread::sleep_for(300ms);
  auto a = Ask(s.api(), Post("/test/echo", std::string(70000, 'x')), 10s);
  holders.Stop();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200) << a->body.substr(0, 80);
  const int ended = Ended(holders[0]) + Ended(holders[1]);
  EXPECT_EQ(ended, 1) << "the older waiting request took the bytes made for the newcomer";
}

// A waiting request that may take room by the rule does so however many
// wait before it: here 40 older ones at a standstill, which may take no
// one's (only the first 32 were looked at, so it waited until the slow
// body's own time ran out).
TEST_F(Listeners, AWaitingRequestFarBackInLineTakesRoomByTheRule) {
  ServerLimits lim;
  lim.body_budget = 512 * 1024;  // 1 KiB a place, 448 KiB shared
  lim.max_connections = 64;
  Server s(lim);
  ASSERT_GT(s.api(), 0);
  // A body holding 439 KB of the 448: its burst, then 100 B/s.
  SlowBodies slow(s.api(), 1, 440000, 150000, 10);
  ASSERT_TRUE(slow.ok());
  // Older waiting requests: 1 kB of 30 kB each, then nothing.
  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(Open(s.api()));
    ASSERT_TRUE(stalled.back()->Send("POST /test/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 30000\r\n\r\n" +
                                     std::string(1000, 'w')));
  }
  std::this_thread::sleep_for(300ms);
  // All of it sent while the slow body is protected: it waits, last in line.
  auto a = Ask(s.api(), Post("/test/echo", std::string(25000, 'x')), 10s);
  slow.Stop();
  ASSERT_TRUE(a) << "the request far back in line got no answer";
  EXPECT_EQ(a->status, 200) << a->body.substr(0, 80);
  ExpectDroppedLate(slow[0]);
}

// A request whose bytes fit is given them however many larger ones wait
// before it (only the first 32 were looked at: it waited until the first
// of them was dropped for its time).
TEST_F(Listeners, ARequestWhoseBytesFitIsServedBehindManyLargerOnes) {
  ServerLimits lim;
  lim.body_budget = 512 * 1024;  // 1 KiB a place, 448 KiB shared
  lim.max_connections = 64;
  Server s(lim);
  ASSERT_GT(s.api(), 0);
  // The first of them holds 300 kB; the 39 after it wait for as much.
  std::vector<std::unique_ptr<RawConn>> large;
  for (int i = 0; i < 40; ++i) {
    large.push_back(Open(s.api()));
    ASSERT_TRUE(large.back()->Send("POST /test/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 300000\r\n\r\n" +
                                   std::string(1000, 'l')));
  }
  std::this_thread::sleep_for(300ms);
  auto a = Ask(s.api(), Post("/test/echo", std::string(25000, 'x')), 10s);
  ASSERT_TRUE(a) << "the small request behind the large ones got no answer";
  EXPECT_EQ(a->status, 200) << a->body.substr(0, 80);
}

// A test that serves in a child process of its own (this binary again,
// running that test only) writes its ports to the file this names.
constexpr const char* kPortsVar = "HTTP_TEST_SERVE_PORTS";

// Child side: the ports written, then nothing until the parent ends.
[[noreturn]] void ServeUntilTheParentEnds(const std::vector<int>& ports) {
  const std::string path = std::getenv(kPortsVar), tmp = path + ".tmp";
  {
    std::ofstream out(tmp);
    for (int p : ports) out << p << " ";
  }
  std::filesystem::rename(tmp, path);
  while (true) std::this_thread::sleep_for(1s);
}

// Parent side: runs the test `serve` in a child, in dir (its output in
// dir/out); the `count` ports it wrote, or fewer when it did not start.
std::vector<int> ServeInChild(tests::support::AgentChild& child, const std::filesystem::path& dir,
                              const std::string& serve, size_t count) {
  const std::string path = (dir / "ports").string();
  ::setenv(kPortsVar, path.c_str(), 1);
  std::string why;
  const bool spawned = child.Spawn({"/proc/self/exe", "--gtest_filter=" + serve}, dir.string(),
                                   (dir / "out").string(), "", &why);
  ::unsetenv(kPortsVar);
  std::vector<int> ports;
  for (int i = 0; spawned && i < 600 && ports.size() < count; ++i) {
    std::ifstream in(path);
    ports.clear();
    for (int p; ports.size() < count && in >> p;) ports.push_back(p);
    if (ports.size() < count) std::this_thread::sleep_for(50ms);
  }
  return ports;
}

// Child side of AddressSpace: the server under an address space of what it
// holds now and 384 MiB, until its parent ends.
TEST(AddressSpaceChild, Serve) {
  if (!std::getenv(kPortsVar)) GTEST_SKIP() << "started by AddressSpace only";
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // One heap for every thread: the address space a thread's heap reserves
  // ahead (and may later fill without growing it) would make what is left
  // unknowable.
  ::mallopt(M_ARENA_MAX, 1);
  Configure("10.1.2.3");
  Server s;
  ASSERT_GT(s.api(), 0);
  rlimit rl{};
  rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(tests::support::StatusKb("VmSize")) * 1024 + (384u << 20);
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &rl), 0);
  ServeUntilTheParentEnds({s.api(), s.relay()});
}

// Memory that runs out while serving ends at most the connection it served:
// 200 chunked heads (which would have been given the whole body bound each)
// and answers too large to be made leave the API answering, and no
// connection stays behind in its handler.
TEST(AddressSpace, RunningOutOfMemoryLeavesTheApiServing) {
#if AGENT_SANITIZER_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#endif
  const std::filesystem::path dir = tests::support::MakeTempDir("http_as");  // under TMPDIR
  ASSERT_FALSE(dir.empty());
  tests::support::AgentChild child;
  const auto ports = ServeInChild(child, dir, "AddressSpaceChild.Serve", 2);
  ASSERT_EQ(ports.size(), 2u) << tests::support::ReadFile(dir / "out");
  const int api = ports[0], relay = ports[1];

  std::vector<std::unique_ptr<RawConn>> heads;
  for (int i = 0; i < 200; ++i) {
    heads.push_back(RawConn::Connect("127.0.0.1", i % 2 ? relay : api));
    ASSERT_TRUE(heads.back());
    ASSERT_TRUE(heads.back()->Send(std::string("POST ") + (i % 2 ? "/upload" : "/test/echo") +
                                   " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
  }
  auto a = Ask(api, "GET /api/version HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(a) << tests::support::ReadFile(dir / "out");
  EXPECT_EQ(a->status, 200);
  a = Ask(relay, "GET /host HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  // Each body grows as it comes.
  for (size_t i = 0; i < heads.size(); i += 2) {
    ASSERT_TRUE(heads[i]->Send("5\r\nhello\r\n0\r\n\r\n"));
    a = heads[i]->Read(10s);
    ASSERT_TRUE(a) << "head " << i;
    EXPECT_EQ(a->body, "5:hello");
  }
  heads.clear();

  for (int i = 0; i < 4; ++i) {
    a = Ask(api, "GET /test/huge HTTP/1.1\r\nHost: t\r\n\r\n", 30s);
    ASSERT_TRUE(a) << "answer " << i;
    EXPECT_EQ(a->status, 500);
    EXPECT_EQ(a->body.substr(0, 64), "internal server error");
  }
  std::string count;
  for (int i = 0; i < 500 && count != "1"; ++i) {
    a = Ask(api, "GET /test/connections HTTP/1.1\r\nHost: t\r\n\r\n");
    count = a ? a->body : "";
    if (count != "1") std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(count, "1") << "connections left behind";
  EXPECT_TRUE(child.Running()) << tests::support::ReadFile(dir / "out");
  child.Kill();
  std::filesystem::remove_all(dir);
}

// Child side of MemoryGivenBack: a server whose route spreads four times
// its body over small pieces and keeps one piece in 256 (as a decoded push
// leaves records queued behind it), until its parent ends.
TEST(MemoryChild, Serve) {
  if (!std::getenv(kPortsVar)) GTEST_SKIP() << "started by MemoryGivenBack only";
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  Configure("10.1.2.3");
  static std::mutex mu;
  static std::vector<std::string> kept;
  auto r = std::make_shared<Router>();
  RouteOptions o;
  o.slow = true;
  o.body_cost = 4;
  r->Post(
      "/test/spread",
      [](const httplib::Request& req, httplib::Response& res) {
        std::vector<std::string> pieces;
        for (size_t n = 0; n < 4 * req.body.size(); n += 4096) pieces.emplace_back(4000, 'p');
        {
          std::lock_guard lk(mu);
          for (size_t i = 0; i < pieces.size(); i += 256) kept.push_back(std::move(pieces[i]));
        }
        res.set_content(std::to_string(pieces.size()), "text/plain");
      },
      o);
  ServerLimits lim;
  lim.body_budget = 256u << 20;
  HttpServer srv(lim);
  auto api = srv.Listen("127.0.0.1", 0, r);
  ASSERT_TRUE(api.ok());
  srv.Start();
  ServeUntilTheParentEnds({*api});
}

// What large requests took while their handlers ran is given back to the
// system once they are answered: six at once of 4 MiB, each spreading
// 16 MiB over a worker's heap, three times over, leave the server's
// resident memory within 40 MiB of what it was (without, some 100 MiB more
// stayed).
TEST(MemoryGivenBack, AfterLargeRequestsAreAnswered) {
#if AGENT_SANITIZER_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory on purpose";
#endif
  const std::filesystem::path dir = tests::support::MakeTempDir("http_mem");  // under TMPDIR
  ASSERT_FALSE(dir.empty());
  tests::support::AgentChild child;
  const auto ports = ServeInChild(child, dir, "MemoryChild.Serve", 1);
  ASSERT_EQ(ports.size(), 1u) << tests::support::ReadFile(dir / "out");
  const int api = ports[0];
  auto a = Ask(api, "GET /api/version HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(a);
  const int64_t before = tests::support::StatusKb("VmRSS", child.pid());
  const std::string body = Post("/test/spread", std::string(4u << 20, 'b'));
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> served{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 6; ++i) {
      callers.emplace_back([&] {
        auto r = Ask(api, body, 60s);
        if (r && r->status == 200) ++served;
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(served.load(), 6) << "round " << round;
  }
  std::this_thread::sleep_for(500ms);
  const int64_t after = tests::support::StatusKb("VmRSS", child.pid());
  const int64_t peak = tests::support::StatusKb("VmHWM", child.pid());
  std::printf("  resident: %lld MiB before, %lld at the peak, %lld after\n",
              static_cast<long long>(before >> 10), static_cast<long long>(peak >> 10),
              static_cast<long long>(after >> 10));
  EXPECT_LT(after - before, 40 << 10) << "kB kept after the requests were answered";
  child.Kill();
  std::filesystem::remove_all(dir);
}

TEST(LocalCallers, PeerAddresses) {
  auto peer = [](const std::string& text) {
    auto ss = std::make_shared<sockaddr_storage>();
    auto* a4 = reinterpret_cast<sockaddr_in*>(ss.get());
    auto* a6 = reinterpret_cast<sockaddr_in6*>(ss.get());
    if (::inet_pton(AF_INET, text.c_str(), &a4->sin_addr) == 1) {
      a4->sin_family = AF_INET;
    } else if (::inet_pton(AF_INET6, text.c_str(), &a6->sin6_addr) == 1) {
      a6->sin6_family = AF_INET6;
    }
    return ss;
  };
  struct Case {
    std::string peer, ip;
    bool local;
  } cases[] = {
      {"127.0.0.1", "10.1.2.3", true},
      {"127.0.0.5", "10.1.2.3", true},
      {"127.255.255.254", "", true},
      {"::1", "10.1.2.3", true},
      {"::ffff:127.0.0.1", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.3", true},           // the agent's own address
      {"::ffff:10.1.2.3", "10.1.2.3", true},    // the same, as a v4-mapped peer
      {"fd00::7", "fd00::7", true},
      {"10.1.2.4", "10.1.2.3", false},          // a foreign address
      {"::ffff:10.9.9.9", "10.1.2.3", false},
      {"10.1.2.3", "", false},
      {"10.1.2.3", "10.1.2.3 spare", false},    // no address text: matches nothing
      {"10.1.2.3", "host-1", false},
      {"::2", "10.1.2.3", false},
      {"128.0.0.1", "10.1.2.3", false},
  };
  for (const auto& c : cases) {
    auto ss = peer(c.peer);
    EXPECT_EQ(IsLocalCaller(reinterpret_cast<sockaddr*>(ss.get()), c.ip), c.local) << c.peer << " ip " << c.ip;
  }
  EXPECT_TRUE(IsLoopbackAddress("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackAddress("::1"));
  EXPECT_FALSE(IsLoopbackAddress("10.0.0.5"));
  EXPECT_FALSE(IsLoopbackAddress("127.0.0.1 spare"));
}

// Real loopback peers, as the kernel reports them to the listener.
TEST_F(Listeners, LoopbackPeersMayUseGuardedRoutes) {
  auto r = ApiRouter();
  HttpServer srv;
  auto v4 = srv.Listen("127.0.0.1", 0, r);
  ASSERT_TRUE(v4.ok());
  auto v6 = srv.Listen("::1", 0, r);
  srv.Start();
  struct Case {
    std::string server, source;
    int port;
  } cases[] = {
      {"127.0.0.1", "", *v4},
      {"127.0.0.1", "127.0.0.5", *v4},
      {"::1", "", v6.ok() ? *v6 : 0},
  };
  for (const auto& c : cases) {
    if (c.port == 0) continue;  // no IPv6 loopback here
    const std::string addr = "zk-from-" + (c.source.empty() ? c.server : c.source) + ":2181";
    auto conn = RawConn::Connect(c.server, c.port, c.source);
    ASSERT_TRUE(conn) << c.server << " from " << c.source;
    ASSERT_TRUE(conn->Send("GET /debug/zk?addr=" + addr + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto a = conn->Read(10s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200) << a->body;
    EXPECT_EQ(agent::config::Config()->zk, addr);
  }
}

// An attacker's connections: each is sent `opening` at once, then `piece`
// every 100 ms; one the server ends is opened again, as an attacker would.
class Attacker {
 public:
  using OpenFn = std::function<std::unique_ptr<RawConn>(int i)>;
  Attacker(OpenFn open, int n, std::string opening, std::string piece, std::string then = {})
      : open_(std::move(open)), opening_(std::move(opening)), then_(std::move(then)), piece_(std::move(piece)) {
    for (int i = 0; i < n; ++i) conns_.push_back(Start(i));
    feed_ = std::thread([this] {
      while (!stop_) {
        std::this_thread::sleep_for(100ms);
        for (size_t i = 0; i < conns_.size() && !stop_; ++i) {
          auto& c = conns_[i];
          if (c && !Ended(*c)) {
            ssize_t w = ::send(c->fd(), piece_.data(), piece_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)w;
          } else {
            ++reopened_;
            c = Start(static_cast<int>(i));
          }
        }
      }
    });
  }
  ~Attacker() {
    stop_ = true;
    feed_.join();
  }
  // Connections the server ended (and that were opened again).
  int Reopened() const { return reopened_; }

 private:
  std::unique_ptr<RawConn> Start(int i) {
    auto c = open_(i);
    if (c && !c->Send(opening_)) c.reset();
    if (c && !then_.empty()) {
      std::this_thread::sleep_for(20ms);  // read apart from the opening
      if (!c->Send(then_)) c.reset();
    }
    return c;
  }
  OpenFn open_;
  std::string opening_, then_, piece_;
  std::vector<std::unique_ptr<RawConn>> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread feed_;
};

// What the attackers of the table below send: 600 bytes a second each,
// after an opening of a body's head and then 1.2 MB of it (8 MiB declared),
// of a body's head (1 MiB declared) or of a head's first line.
struct AttackCase {
  const char* name;
  int conns;
  std::string opening, then = {};
  // Fewer than the places and, charged as held, within the budget: nobody
  // need be dropped.
  bool all_fit = false;
};
std::vector<AttackCase> Attacks(const std::string& path) {
  const std::string post = "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: ";
  return {
      {"9 bodies holding 1.2 MB each", 9, post + std::to_string(8u << 20) + "\r\n\r\n", std::string(1200000, '['),
       true},
      {"300 bodies at 600 B/s", 300, post + std::to_string(1u << 20) + "\r\n\r\n"},
      {"300 heads at 600 B/s", 300, "GET /api/version HTTP/1.1\r\nHost: x\r\nX-Slow: "},
  };
}
const std::string kPiece(60, ' ');

// A normally paced caller while an attacker runs: three requests, each
// answered within 2 s with the status asked for.
void ExpectProbesServed(const std::function<std::unique_ptr<RawConn>()>& open, const std::string& request,
                        int status) {
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto c = open();
    ASSERT_TRUE(c && c->Send(request));
    auto a = c->Read(2s);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    ASSERT_TRUE(a) << "probe " << i << " not answered within 2 s" << (Ended(*c) ? " (closed)" : "");
    EXPECT_EQ(a->status, status) << a->body;
    std::printf("  probe %d: %d after %lld ms\n", i, a->status, static_cast<long long>(ms.count()));
    std::this_thread::sleep_for(500ms);
  }
}

// Whatever one loopback caller holds or sends, another is served at once.
TEST_F(Listeners, AFastCallerGetsInWhateverALoopbackCallerHolds) {
  Server s;
  ASSERT_GT(s.api(), 0);
  for (const auto& c : Attacks("/test/echo")) {
    SCOPED_TRACE(c.name);
    std::printf("%s, loopback:\n", c.name);
    Attacker attacker([&](int) { return RawConn::Connect("127.0.0.1", s.api()); }, c.conns, c.opening, kPiece,
                      c.then);
    std::this_thread::sleep_for(1500ms);  // old enough to be judged
    ExpectProbesServed([&] { return Open(s.api()); }, Post("/test/echo", "{}"), 200);
    ExpectProbesServed([&] { return Open(s.api()); }, "GET /api/version HTTP/1.1\r\nHost: t\r\n\r\n", 200);
    if (c.all_fit) {
      EXPECT_EQ(attacker.Reopened(), 0) << "a body was charged more than it holds";
    }
  }
}

// With the log file a FIFO that nobody reads and the log queue full, the
// push routes' refusals (logged from the event loop) are dropped and
// counted instead of waited for: the API goes on answering, and the count is
// told once lines can be queued again.
TEST_F(Listeners, AStuckLogNeverHoldsTheEventLoop) {
  namespace blog = basekit::log;
  const std::filesystem::path dir = tests::support::MakeTempDir("http_log"),
                              next = tests::support::MakeTempDir("http_log");  // under TMPDIR
  ASSERT_FALSE(dir.empty() || next.empty());
  logtest::StuckLogFile stuck(dir.string());
  ASSERT_TRUE(stuck.ok());
  ASSERT_TRUE(blog::InitLogger(dir.string(), "agent", ".log", 50, "INFO"));
  for (int i = 0; i < 3000 && blog::INFOF_WITHIN(20ms, "filler %d", i); ++i) {
  }
  const uint64_t before = blog::DroppedLines();

  Server s;
  ASSERT_GT(s.api(), 0);
  const std::string too_large = "POST /api/update HTTP/1.1\r\nHost: t\r\nContent-Length: 9999999\r\n\r\n";
  for (int i = 0; i < 5; ++i) {
    auto a = Ask(s.api(), too_large, 2s);
    ASSERT_TRUE(a) << "refusal " << i << " not answered: the loop waits on the log";
    EXPECT_EQ(a->status, 413);
  }
  // Nor the handlers: pushes whose route logs an error, more at once than
  // there are workers, are all answered at once.
  const std::string bad = Post("/api/update", R"([{"Metric":"a.b.c","Endpoint":"h","Value":true}])");
  std::atomic<int> refused{0};
  {
    std::vector<std::thread> callers;
    for (int i = 0; i < 40; ++i) {
      callers.emplace_back([&] {
        auto r = Ask(s.api(), bad, 3s);
        if (r && r->status == 400) ++refused;
      });
    }
    for (auto& t : callers) t.join();
  }
  EXPECT_EQ(refused.load(), 40) << "handlers wait on the log";
  auto a = Ask(s.api(), "GET /api/version HTTP/1.1\r\nHost: t\r\n\r\n", 2s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_GE(blog::DroppedLines(), before + 45);

  // The file is read again: once the queue drains, a line queued is
  // followed by the count.
  const std::string text = stuck.ReadUntil("log lines were dropped: the log queue was full", 20s);
  EXPECT_NE(text.find("log lines were dropped: the log queue was full"), std::string::npos);
  EXPECT_EQ(blog::DroppedLines(), 0u);
  ASSERT_TRUE(blog::InitLogger(next.string(), "agent", ".log", 50, "INFO"));
  stuck.Close();
  // Closed before its directory goes, or a late line makes it again.
  blog::FlushAll(5s);
  if (auto l = blog::Glogger()) l->Close();
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(next);
}

// Two network namespaces of the test's own joined by a veth pair: the
// server listens on 10.200.0.1 in the first, foreign callers connect from
// 10.200.0.2 and 10.200.0.3 in the second. This machine's own network is not
// touched.
class ForeignPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string id = std::to_string(::getpid());
    a_ = "h9-api-a-" + id;
    b_ = "h9-api-b-" + id;
    const std::string script = "set -e; ip netns add " + a_ + "; ip netns add " + b_ + "; ip -n " + a_ +
                               " link add va type veth peer name vb netns " + b_ + "; ip -n " + a_ +
                               " addr add 10.200.0.1/24 dev va; ip -n " + a_ + " link set va up; ip -n " +
                               a_ + " link set lo up; for n in $(seq 2 12); do ip -n " + b_ +
                               " addr add 10.200.0.$n/24 dev vb; done; ip -n " + b_ +
                               " link set vb up; ip -n " + b_ + " link set lo up";
    made_ = true;
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) {
      GTEST_SKIP() << "no network namespaces with a veth pair can be made here";
    }
  }
  void TearDown() override {
    if (made_) std::system(("ip netns del " + a_ + " >/dev/null 2>&1; ip netns del " + b_ + " >/dev/null 2>&1").c_str());
  }
  // Runs f on a thread that has entered namespace ns.
  static void In(const std::string& ns, const std::function<void()>& f) {
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      f();
    });
    t.join();
  }
  std::string a_, b_;
  bool made_ = false;
};

TEST_F(ForeignPeer, GetsForbiddenOnGuardedRoutesAndNothingChanges) {
  Configure("10.200.0.1");
  HttpServer srv;
  int port = 0;
  In(a_, [&] {
    auto p = srv.Listen("10.200.0.1", 0, ApiRouter());
    ASSERT_TRUE(p.ok()) << p.status().message();
    port = *p;
  });
  ASSERT_GT(port, 0);
  srv.Start();

  struct Case {
    std::string ns, source, request;
    int status;
  } cases[] = {
      {b_, "", "GET /debug/zk?addr=evil:2181 HTTP/1.1\r\nHost: 10.200.0.1\r\n\r\n", 403},
      {b_, "", "GET /debug/transfer?addr=/evil HTTP/1.1\r\nHost: 10.200.0.1\r\n\r\n", 403},
      {b_, "", "GET /api/reload HTTP/1.1\r\nHost: 10.200.0.1\r\n\r\n", 403},
      {b_, "", "GET /debug/pprof HTTP/1.1\r\nHost: 10.200.0.1\r\n\r\n", 403},
      {b_, "", "GET /debug/pprof/profile?seconds=300 HTTP/1.1\r\nHost: 10.200.0.1\r\n\r\n", 403},
      {b_, "", "POST /debug/pprof/symbol HTTP/1.1\r\nHost: 10.200.0.1\r\nContent-Length: 6\r\n\r\n0x1234", 403},
      // Not asked for a body it may not send.
      {b_, "", "POST /debug/pprof/symbol HTTP/1.1\r\nHost: 10.200.0.1\r\nExpect: 100-continue\r\nContent-Length: 6\r\n\r\n", 403},
      {b_, "", "GET /api/version HTTP/1.1\r\nHost: 10.200.0.1\r\n\r\n", 200},  // the other routes answer everyone
      {b_, "", "GET /api/config HTTP/1.1\r\nHost: 10.200.0.1\r\n\r\n", 200},
      // From the agent's own address.
      {a_, "10.200.0.1", "GET /debug/transfer?addr=/own HTTP/1.1\r\nHost: 10.200.0.1\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    std::optional<RawAnswer> a;
    In(c.ns, [&] {
      auto conn = RawConn::Connect("10.200.0.1", port, c.source);
      ASSERT_TRUE(conn);
      ASSERT_TRUE(conn->Send(c.request));
      a = conn->Read(10s);
    });
    ASSERT_TRUE(a) << c.request;
    EXPECT_EQ(a->status, c.status) << c.request;
    if (c.status == 403) {
      EXPECT_EQ(a->body, kLocalOnlyText);
    }
  }
  EXPECT_EQ(agent::config::Config()->zk, "zk-before:2181");
  EXPECT_EQ(agent::config::Config()->transfer.ns, "/own");
}

// One peer address other than loopback holds at most a quarter of a
// listener's connections (its further ones are closed at once) and of its
// body budget; another address is served beside it.
TEST_F(ForeignPeer, OneAddressHoldsAQuarterOfAListener) {
  Configure("10.200.0.1");
  ServerLimits lim;
  lim.body_budget = 64 * 1024;  // 14 KiB a peer
  std::unique_ptr<Server> s;
  In(a_, [&] { s = std::make_unique<Server>(lim, "10.200.0.1"); });
  ASSERT_GT(s->api(), 0);
  const int port = s->api();
  auto from = [&](const std::string& source) {
    std::unique_ptr<RawConn> c;
    In(b_, [&] { c = RawConn::Connect("10.200.0.1", port, source); });
    EXPECT_TRUE(c) << "from " << source;
    return c;
  };

  // 300 connections from one address trickling heads: 64 are kept, and
  // those that come past its share take room from its own only, never from
  // another address's head (older, and at a standstill).
  auto bystander = from("10.200.0.3");
  ASSERT_TRUE(bystander->Send("GET /api/version HTTP/1.1\r\nHost: t\r\nX-Slow: a"));
  std::this_thread::sleep_for(admission::kGrace + 200ms);
  std::vector<std::unique_ptr<RawConn>> loris;
  for (int i = 0; i < 300; ++i) {
    loris.push_back(from("10.200.0.2"));
    ASSERT_TRUE(loris.back());
    loris.back()->Send("GET /api/version HTTP/1.1\r\nHost: t\r\nX-Slow: a");
  }
  auto closed = [&] {
    int n = 0;
    for (auto& c : loris) n += Ended(*c);
    return n;
  };
  WaitUntil([&] { return closed() >= 236; });
  EXPECT_EQ(closed(), 236);
  for (auto& c : loris) {
    if (Ended(*c)) {
      EXPECT_FALSE(c->Read(0ms)) << "closed with an answer";
    }
  }
  auto other = from("10.200.0.3");
  ASSERT_TRUE(other && other->Send("GET /api/version HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto a = other->Read(10s);
  ASSERT_TRUE(a) << "another address was not served";
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(closed(), 236);
  EXPECT_FALSE(Ended(*bystander)) << "another address's connection left for this one's";
  loris.clear();
  bystander.reset();

  // Bodies: 12 KiB held for one address; 12 KiB more do not fit its share,
  // though the listener has room, and do fit another address's.
  slept = 0;
  const std::string body(12 * 1024, 'b');
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  auto holder = from("10.200.0.2");
  ASSERT_TRUE(holder->Send("POST /test/sleep?ms=1500 HTTP/1.1\r\nHost: t\r\n" + length + body));
  WaitUntil([&] { return slept >= 1; });
  struct Case {
    std::string source;
    int status;
  } cases[] = {{"10.200.0.2", 503}, {"10.200.0.3", 200}};
  for (const auto& c : cases) {
    auto conn = from(c.source);
    ASSERT_TRUE(conn->Send("POST /test/echo HTTP/1.1\r\nHost: t\r\n" + length + body));
    a = conn->Read(10s);
    ASSERT_TRUE(a) << c.source;
    EXPECT_EQ(a->status, c.status) << c.source;
  }
  a = holder->Read(10s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "slept");

  // A body of an address at its share takes room from that address's
  // bodies only: its own trickling body leaves (408), not another
  // address's, which comes slower still.
  auto own = from("10.200.0.2");
  auto theirs = from("10.200.0.3");
  const std::string start = "POST /test/echo HTTP/1.1\r\nHost: t\r\n" + length + std::string(6000, 't');
  ASSERT_TRUE(own->Send(start));
  ASSERT_TRUE(theirs->Send(start));
  std::atomic<bool> stop{false};
  std::thread feed([&] {
    for (int i = 0; !stop; ++i) {
      own->Send(std::string(10, 'o'));
      if (i % 10 == 0) theirs->Send("t");
      std::this_thread::sleep_for(100ms);
    }
  });
  // Their first bytes leave the window the pace is judged over.
  std::this_thread::sleep_for(std::chrono::seconds(admission::kWindowSeconds + 1));
  auto whole = from("10.200.0.2");
  ASSERT_TRUE(whole->Send("POST /test/echo HTTP/1.1\r\nHost: t\r\n" + length + body));
  a = whole->Read(10s);
  stop = true;
  feed.join();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  ASSERT_TRUE(own->WaitClosed(2s)) << "the address's own body stayed";
  EXPECT_FALSE(Ended(*theirs)) << "another address's body left for this one's";
}

// The same attackers from four remote addresses, against the API and the
// relay on the host address; the probes come from a fifth.
TEST_F(ForeignPeer, AFastCallerGetsInWhateverFourAddressesHold) {
  Configure("10.200.0.1");
  std::unique_ptr<Server> s;
  In(a_, [&] { s = std::make_unique<Server>(ServerLimits{}, "10.200.0.1"); });
  ASSERT_GT(s->api(), 0);
  auto from = [&](const std::string& source, int port) {
    std::unique_ptr<RawConn> c;
    In(b_, [&] { c = RawConn::Connect("10.200.0.1", port, source); });
    return c;
  };
  for (int port : {s->api(), s->relay()}) {
    for (const auto& c : Attacks("/test/echo")) {
      SCOPED_TRACE(std::string(c.name) + (port == s->api() ? " on the API" : " on the relay"));
      std::printf("%s from four addresses, %s:\n", c.name, port == s->api() ? "API" : "relay");
      Attacker attacker([&](int i) { return from("10.200.0." + std::to_string(2 + i % 4), port); }, c.conns,
                        c.opening, kPiece, c.then);
      std::this_thread::sleep_for(1500ms);
      ExpectProbesServed([&] { return from("10.200.0.6", port); }, Post("/test/echo", "{}"), 200);
    }
  }
}

// Callers of the host's own address are local callers: 64 idle connections
// of one of them leave room for the others.
TEST_F(ForeignPeer, CallersOfTheOwnAddressAreLocal) {
  Configure("10.200.0.1");
  std::unique_ptr<Server> s;
  In(a_, [&] { s = std::make_unique<Server>(ServerLimits{}, "10.200.0.1"); });
  ASSERT_GT(s->api(), 0);
  auto own = [&] {
    std::unique_ptr<RawConn> c;
    In(a_, [&] { c = RawConn::Connect("10.200.0.1", s->api()); });
    return c;
  };
  const std::string version = "GET /api/version HTTP/1.1\r\nHost: 10.200.0.1\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(own());
    ASSERT_TRUE(idle.back() && idle.back()->Send(version));
    auto a = idle.back()->Read(10s);
    ASSERT_TRUE(a);
  }
  std::printf("64 idle connections to the own address:\n");
  ExpectProbesServed(own, version, 200);
  for (auto& c : idle) EXPECT_FALSE(Ended(*c));
}

// An address whose only connection is idle when it connects again to a full
// listener: that idle connection leaves for the new one, and the address's
// share, gone with it, is counted anew (the share was used after it was
// freed).
TEST_F(ForeignPeer, AnAddressWhoseLastConnectionLeavesForItsNextIsCountedAnew) {
  Configure("10.200.0.1");
  ServerLimits lim;
  lim.max_connections = 8;
  std::unique_ptr<Server> s;
  In(a_, [&] { s = std::make_unique<Server>(lim, "10.200.0.1"); });
  ASSERT_GT(s->api(), 0);
  const int port = s->api();
  const std::string version = "GET /api/version HTTP/1.1\r\nHost: t\r\n\r\n";
  auto from = [&](const std::string& ns, const std::string& source) {
    std::unique_ptr<RawConn> c;
    In(ns, [&] { c = RawConn::Connect("10.200.0.1", port, source); });
    return c;
  };
  auto first = from(b_, "10.200.0.2");
  ASSERT_TRUE(first && first->Send(version) && first->Read(5s));
  // Seven slow heads of the host's own: the listener is full.
  std::vector<std::unique_ptr<RawConn>> heads;
  for (int i = 0; i < 7; ++i) {
    heads.push_back(from(a_, "10.200.0.1"));
    ASSERT_TRUE(heads.back() && heads.back()->Send("GET /api/version HTTP/1.1\r\nHost: t\r\nX-Slow: a"));
  }
  std::this_thread::sleep_for(1200ms);
  for (int round = 0; round < 3; ++round) {
    auto again = from(b_, "10.200.0.2");
    ASSERT_TRUE(again && again->Send(version));
    auto a = again->Read(2s);
    ASSERT_TRUE(a) << "round " << round;
    EXPECT_EQ(a->status, 200);
    EXPECT_TRUE(first->WaitClosed(2s)) << "round " << round;
    first = std::move(again);
  }
  heads.clear();
  first.reset();
  WaitUntil([&] { return s->srv().Connections() == 0; });
  EXPECT_EQ(s->srv().Connections(), 0);
  // Its share is whole again: two places of eight.
  std::vector<std::unique_ptr<RawConn>> two;
  for (int i = 0; i < 3; ++i) {
    two.push_back(from(b_, "10.200.0.2"));
    ASSERT_TRUE(two.back() && two.back()->Send("GET /api/version HTTP/1.1\r\nHost: t\r\nX-Slow: a"));
  }
  EXPECT_TRUE(two[2]->WaitClosed(2s)) << "a third place for one address of eight places";
  EXPECT_FALSE(Ended(*two[0]));
  EXPECT_FALSE(Ended(*two[1]));
}

// Remote addresses holding one slow head each, as many as the listener has
// places: a fresh address takes the place of one of them (a newcomer was
// let in only when someone held two places more than its address, so it
// was closed at once), on the API and on the relay.
TEST_F(ForeignPeer, AFreshAddressGetsInBesideEqualShares) {
  Configure("10.200.0.1");
  ServerLimits lim;
  lim.max_connections = 8;
  std::unique_ptr<Server> s;
  In(a_, [&] { s = std::make_unique<Server>(lim, "10.200.0.1"); });
  ASSERT_GT(s->api(), 0);
  auto from = [&](const std::string& source, int port) {
    std::unique_ptr<RawConn> c;
    In(b_, [&] { c = RawConn::Connect("10.200.0.1", port, source); });
    return c;
  };
  for (int port : {s->api(), s->relay()}) {
    SCOPED_TRACE(port == s->api() ? "the API" : "the relay");
    std::vector<std::unique_ptr<RawConn>> heads;
    for (int n = 2; n < 10; ++n) {
      heads.push_back(from("10.200.0." + std::to_string(n), port));
      ASSERT_TRUE(heads.back() && heads.back()->Send("G"));
    }
    std::this_thread::sleep_for(admission::kGrace + 100ms);
    for (int i = 0; i < 3; ++i) {
      auto fresh = from("10.200.0." + std::to_string(10 + i), port);
      ASSERT_TRUE(fresh && fresh->Send(Post("/test/echo", "{}")));
      auto a = fresh->Read(2s);
      ASSERT_TRUE(a) << "fresh address " << i << (Ended(*fresh) ? " closed" : " waited");
      EXPECT_EQ(a->status, 200);
    }
  }
}

}  // namespace
}  // namespace agent::http
