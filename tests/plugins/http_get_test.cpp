// The download client's limit on the whole request, its address checks and
// its use of the environment's proxy.
#include "agent/plugins/http_get.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/plugins/raw_server.h"

namespace agent::plugins {
namespace {

using namespace std::chrono_literals;
using tests::plugins::RawServer;

TEST(HttpGet, AWholeAnswerArrives) {
  RawServer srv(RawServer::Mode::kWhole, "body!");
  auto r = HttpGet(srv.Base() + "x.sh", 5s);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "body!");
  EXPECT_EQ(srv.Received().rfind("GET /x.sh HTTP/1.1\r\n", 0), 0u) << srv.Received();
}

TEST(HttpGet, TheLimitCoversTheWholeRequest) {
  // A silent server and one that trickles its body forever: each keeps every
  // single read within the socket time-outs, only the whole-request limit ends them.
  for (RawServer::Mode mode : {RawServer::Mode::kSilent, RawServer::Mode::kTrickle}) {
    RawServer srv(mode);
    const std::string url = srv.Base() + "slow.sh";
    auto r = HttpGet(url, 300ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(),
              "Get \"" + url + "\": context deadline exceeded (Client.Timeout exceeded)");
  }
}

TEST(HttpGet, ACutBodyIsAnError) {
  RawServer srv(RawServer::Mode::kCut);
  auto r = HttpGet(srv.Base() + "cut.sh", 5s);
  EXPECT_FALSE(r.ok());
}

TEST(HttpGet, BadAddressesAreRefused) {
  struct Case {
    std::string url;
    std::string error;
  };
  for (const Case& c :
       {Case{"ftp://h/x", "unsupported protocol scheme \"ftp\""},
        Case{"127.0.0.1/x", "unsupported protocol scheme \"\""}, Case{"http:///x", "no Host in request URL"},
        Case{"http://h:99999/x", "invalid port \":99999\" after host"}}) {
    auto r = HttpGet(c.url, 1s);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.status().message(), "Get \"" + c.url + "\": " + c.error);
  }
}

TEST(HttpGet, TheEnvironmentProxyServesOtherHostsButNotLoopback) {
  RawServer proxy(RawServer::Mode::kWhole, "via proxy");
  const std::string proxy_addr = "http://127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("http_proxy", proxy_addr.c_str(), 1);
  auto r = HttpGet("http://scripts.example.invalid/dir/p.sh", 5s);
  ::unsetenv("http_proxy");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->body, "via proxy");
  EXPECT_EQ(proxy.Received().rfind("GET http://scripts.example.invalid", 0), 0u) << proxy.Received();

  // A loopback script server is reached directly, whatever the proxy says.
  RawServer direct(RawServer::Mode::kWhole, "direct");
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  auto d = HttpGet(direct.Base() + "p.sh", 5s);
  ::unsetenv("http_proxy");
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(d->body, "direct");
}

}  // namespace
}  // namespace agent::plugins
