// What the API's listeners refuse before a route runs, over plain sockets
// against the agent's server with the API's route table: requests that a web
// browser on the host may have sent for a page of another site (local-only
// routes only), heads that HTTP/1.1 does not allow, and an own address that
// is not wholly an address text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/config/config.h"
#include "agent/http/http.h"
#include "agent/http/local_callers.h"
#include "agent/http/server.h"
#include "tests/support/log_dir.h"
#include "tests/support/raw_http.h"

namespace agent::http {
namespace {

using namespace std::chrono_literals;
using tests::support::RawAnswer;
using tests::support::RawConn;

constexpr const char* kZkBefore = "zk-before:2181";
constexpr const char* kNsBefore = "/before";

void Configure(const std::string& ip) {
  agent::config::GlobalConfig cfg;
  cfg.ip = ip;
  cfg.zk = kZkBefore;
  cfg.transfer.ns = kNsBefore;
  agent::config::SetConfig(cfg);
}

// "PORT" in text replaced by the port.
std::string WithPort(std::string text, int port) {
  for (size_t p; (p = text.find("PORT")) != std::string::npos;) text.replace(p, 4, std::to_string(port));
  return text;
}

// The API's routes on 127.0.0.1; the agent's own address is 10.1.2.3.
class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    Configure("10.1.2.3");
    auto r = std::make_shared<Router>();
    BuildRouter(*r);
    auto p = srv_.Listen("127.0.0.1", 0, r);
    ASSERT_TRUE(p.ok()) << p.status().message();
    port_ = *p;
    srv_.Start();
  }
  std::unique_ptr<RawConn> Open() {
    auto c = RawConn::Connect("127.0.0.1", port_);
    EXPECT_TRUE(c);
    return c;
  }
  std::optional<RawAnswer> Ask(const std::string& request) {
    auto c = Open();
    if (!c || !c->Send(request)) return std::nullopt;
    return c->Read(10s);
  }

  HttpServer srv_;
  int port_ = 0;
};

// A local-only route from a loopback peer: what a browser sends for a page
// of another site (a link, an <img>, a form, a fetch, a page whose name was
// pointed at 127.0.0.1) is refused and changes nothing; what curl, the
// agent's own client library and scripts naming the address send is served.
TEST_F(Guard, BrowserRequestsForAnotherSiteAreRefused) {
  struct Case {
    std::string what, version, headers;
    int status;
    std::string authority = {};  // an absolute-form target: scheme and authority before the path
  } cases[] = {
      {"curl", "1.1", "Host: 127.0.0.1:PORT\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n", 200},
      {"name localhost", "1.1", "Host: localhost:PORT\r\n", 200},
      {"name in capitals", "1.1", "Host: LocalHost\r\n", 200},
      {"no port", "1.1", "Host: 127.0.0.1\r\n", 200},
      {"IPv6 literal", "1.1", "Host: [::1]:PORT\r\n", 200},
      {"the own address", "1.1", "Host: 10.1.2.3:PORT\r\n", 200},
      {"HTTP/1.0 without headers", "1.0", "", 200},
      {"a page of the API itself", "1.1",
       "Host: 127.0.0.1:PORT\r\nOrigin: http://127.0.0.1:PORT\r\nSec-Fetch-Site: same-origin\r\n", 200},
      {"typed into the address bar", "1.1", "Host: localhost:PORT\r\nSec-Fetch-Site: none\r\n", 200},
      {"default port both sides", "1.1", "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\n", 200},

      {"another site's page", "1.1",
       "Host: attacker.example:PORT\r\nOrigin: http://attacker.example:PORT\r\nSec-Fetch-Site: cross-site\r\n", 403},
      {"a name pointed at 127.0.0.1", "1.1", "Host: attacker.example:PORT\r\nSec-Fetch-Site: same-origin\r\n", 403},
      {"a name under localhost", "1.1", "Host: localhost.attacker.example:PORT\r\n", 403},
      {"a name that spells an address", "1.1", "Host: 127.0.0.1.nip.io:PORT\r\n", 403},
      {"empty Host", "1.1", "Host:\r\n", 403},
      {"two ports", "1.1", "Host: 127.0.0.1:PORT:1\r\n", 403},
      {"port not a number", "1.1", "Host: 127.0.0.1:x\r\n", 403},
      {"IPv6 unclosed", "1.1", "Host: [::1\r\n", 403},
      {"IPv4 in brackets", "1.1", "Host: [127.0.0.1]:PORT\r\n", 403},
      {"Origin null", "1.1", "Host: 127.0.0.1:PORT\r\nOrigin: null\r\n", 403},
      {"Origin on another port", "1.1", "Host: 127.0.0.1:PORT\r\nOrigin: http://127.0.0.1:1\r\n", 403},
      {"Origin by another name", "1.1", "Host: 127.0.0.1:PORT\r\nOrigin: http://localhost:PORT\r\n", 403},
      {"Origin with a path", "1.1", "Host: 127.0.0.1:PORT\r\nOrigin: http://127.0.0.1:PORT/x\r\n", 403},
      {"Origin of another scheme", "1.1", "Host: 127.0.0.1:PORT\r\nOrigin: file://127.0.0.1:PORT\r\n", 403},
      {"two Origins", "1.1",
       "Host: 127.0.0.1:PORT\r\nOrigin: http://127.0.0.1:PORT\r\nOrigin: http://attacker.example\r\n", 403},
      {"Origin without Host", "1.0", "Origin: http://127.0.0.1:PORT\r\n", 403},
      {"an <img> of another site", "1.1", "Host: 127.0.0.1:PORT\r\nSec-Fetch-Site: cross-site\r\n", 403},
      {"a page on another port", "1.1", "Host: 127.0.0.1:PORT\r\nSec-Fetch-Site: same-site\r\n", 403},
      {"Origin over https", "1.1", "Host: 127.0.0.1:PORT\r\nOrigin: https://127.0.0.1:PORT\r\n", 403},
      {"absolute target of the address", "1.1", "Host: 127.0.0.1:PORT\r\n", 200, "http://127.0.0.1:PORT"},
      {"absolute target with its Origin", "1.1", "Host: 127.0.0.1:PORT\r\nOrigin: http://127.0.0.1:PORT\r\n", 200,
       "http://127.0.0.1:PORT"},
      {"absolute target of another host", "1.1", "Host: 127.0.0.1:PORT\r\n", 403, "http://attacker.example:PORT"},
      {"absolute target, Origin of its Host only", "1.1",
       "Host: 127.0.0.1:PORT\r\nOrigin: http://127.0.0.1:PORT\r\n", 403, "http://10.1.2.3:PORT"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Configure("10.1.2.3");
    const std::string addr = "zk-" + std::to_string(++n) + ":2181";
    auto a = Ask(WithPort("GET " + c.authority + "/debug/zk?addr=" + addr + " HTTP/" + c.version + "\r\n" + c.headers +
                              "\r\n",
                          port_));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status) << a->body;
    if (c.status == 403) {
      EXPECT_EQ(a->body, kLocalOnlyText);
      EXPECT_EQ(agent::config::Config()->zk, kZkBefore);
    } else {
      EXPECT_EQ(agent::config::Config()->zk, addr);
    }
  }

  // The client library of the one-shot push client, as that client sets it.
  httplib::Client cli("127.0.0.1", port_);
  cli.set_keep_alive(false);
  auto r = cli.Get("/debug/zk?addr=zk-lib:2181");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(agent::config::Config()->zk, "zk-lib:2181");
}

// Every local-only route is guarded so; the other routes answer such a
// request as before.
TEST_F(Guard, EveryLocalOnlyRouteAndNoOther) {
  const std::string browser =
      " HTTP/1.1\r\nHost: attacker.example:PORT\r\nOrigin: http://attacker.example:PORT\r\n"
      "Sec-Fetch-Site: cross-site\r\n\r\n";
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET /debug/transfer?addr=/evil" + browser, 403},
      {"GET /api/reload" + browser, 403},
      {"GET /debug/pprof" + browser, 403},
      {"GET /debug/pprof/cmdline" + browser, 403},
      {"POST /debug/pprof/symbol" + browser, 403},
      {"GET /api/version" + browser, 200},
      {"GET /api/config" + browser, 200},
  };
  for (const auto& c : cases) {
    auto a = Ask(WithPort(c.request, port_));
    ASSERT_TRUE(a) << c.request;
    EXPECT_EQ(a->status, c.status) << c.request;
    if (c.status == 403) {
      EXPECT_EQ(a->body, kLocalOnlyText) << c.request;
    }
  }
  EXPECT_EQ(agent::config::Config()->transfer.ns, kNsBefore);
}

// Heads that HTTP/1.1 refuses, from outside: the answer, and whether the
// connection still serves a next request.
TEST_F(Guard, FramingRules) {
  struct Case {
    std::string what, request;
    int status;
    bool kept;
  } cases[] = {
      {"HTTP/1.1 without Host", "GET /api/version HTTP/1.1\r\n\r\n", 400, false},
      {"two Host lines", "GET /api/version HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, false},
      {"two Host lines in HTTP/1.0", "GET /api/version HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400, false},
      {"HTTP/1.0 without Host", "GET /api/version HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, true},
      {"Transfer-Encoding in HTTP/1.0",
       "POST /api/update HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       false},
      {"an expectation other than 100-continue", "GET /api/version HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\n\r\n",
       417, false},
      {"an escaped '/'", "GET /api%2fversion HTTP/1.1\r\nHost: a\r\n\r\n", 404, true},
      {"an escaped '/' in capitals", "GET /api%2Fversion HTTP/1.1\r\nHost: a\r\n\r\n", 404, true},
      {"a guarded route behind an escaped '/'", "GET /debug%2Fzk?addr=x:1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404,
       true},
      {"other escapes are decoded", "GET /api/%76ersion HTTP/1.1\r\nHost: a\r\n\r\n", 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = Open();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.request));
    auto a = conn->Read(10s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status) << a->body;
    if (c.kept) {
      ASSERT_TRUE(conn->Send("GET /api/version HTTP/1.1\r\nHost: a\r\n\r\n"));
      auto next = conn->Read(10s);
      ASSERT_TRUE(next);
      EXPECT_EQ(next->status, 200);
    } else {
      EXPECT_EQ(a->Header("Connection"), "close");
      EXPECT_TRUE(conn->WaitClosed(10s));
    }
  }
  EXPECT_EQ(agent::config::Config()->zk, kZkBefore);
}

// A network namespace of the test's own in which 10.1.1.1 is an address of
// its loopback device: a peer with an address that is not a loopback one,
// without touching this machine's network.
class OwnAddress : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = "g17-own-" + std::to_string(::getpid());
    const std::string script = "set -e; ip netns add " + ns_ + "; ip -n " + ns_ + " link set lo up; ip -n " + ns_ +
                               " addr add 10.1.1.1/32 dev lo";
    made_ = true;
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0)
      GTEST_SKIP() << "no network namespace can be made here";
  }
  void TearDown() override {
    if (made_) std::system(("ip netns del " + ns_ + " >/dev/null 2>&1").c_str());
  }
  // Runs f on a thread inside the namespace.
  void In(const std::function<void()>& f) {
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      f();
    });
    t.join();
  }
  std::string ns_;
  bool made_ = false;
};

// The caller at 10.1.1.1 is the agent itself only when `ip` is that address
// text and nothing else.
TEST_F(OwnAddress, OnlyAWholeAddressTextMatches) {
  HttpServer srv;
  int port = 0;
  In([&] {
    auto r = std::make_shared<Router>();
    BuildRouter(*r);
    auto p = srv.Listen("10.1.1.1", 0, r);
    ASSERT_TRUE(p.ok()) << p.status().message();
    port = *p;
  });
  ASSERT_GT(port, 0);
  srv.Start();
  struct Case {
    std::string ip;
    int status;
  } cases[] = {
      {"10.1.1.1", 200},
      {std::string("10.1.1.1\0x", 10), 403},
      {std::string("10.1.1.1\0", 9), 403},
      {"10.1.1.1x", 403},
      {"10.1.1.1 ", 403},
      {"::ffff:10.1.1.1", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    Configure(c.ip);
    std::optional<RawAnswer> a;
    In([&] {
      auto conn = RawConn::Connect("10.1.1.1", port, "10.1.1.1");
      ASSERT_TRUE(conn);
      ASSERT_TRUE(conn->Send("GET /debug/zk?addr=own:1 HTTP/1.1\r\nHost: 10.1.1.1\r\n\r\n"));
      a = conn->Read(10s);
    });
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status) << a->body;
    EXPECT_EQ(agent::config::Config()->zk, c.status == 200 ? "own:1" : kZkBefore);
  }
}

}  // namespace
}  // namespace agent::http
