// The local API over real loopback HTTP: route table, run-time settings,
// reload, statistics document, exposition, profiling group, listeners.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/config.h"
#include "agent/cron/collect.h"
#include "agent/funcs/gauges.h"
#include "agent/grpc/pools.h"
#include "agent/grpc/transfer.h"
#include "agent/http/http.h"
#include "agent/http/pprof.h"
#include "agent/http/stats.h"
#include "agent/plugins/stats.h"
#include "basekit/log/log.h"
#include "basekit/log/logger.h"
#include "common/json/json.h"
#include "tests/support/log_dir.h"
#include "tests/support/ports.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
namespace cj = common::json;
using agent::config::Config;

// Searches the members in order and returns the first whose key matches, or nullptr when none
// does; the tests dereference the result directly, so a missing key is expected never to occur
// there.
const cj::Value* Member(const cj::Value& obj, const std::string& key) {
  for (const auto& [k, v] : obj.members)
    if (k == key) return &v;
  return nullptr;
}

// Only the log directory, level and zk address vary between callers; the token stays fixed so
// tests can check that it is kept out of /api/config and survives a failed reload. The listen_port
// of 1 is never served: the fixture listens on a port of its own, and Listeners overrides it.
std::string ConfigText(const std::string& logdir, const std::string& level, const std::string& zk) {
  return R"({"ip":"127.0.0.1","zk":")" + zk + R"(","Plugin":{"dir":"/tmp/p/","wget":"http://x/"},
  "heartbeat":{"ns":"h","timeout":5},"transfer":{"ns":"t","timeout":5,"token":"tok-9f8e7d6c5b4a"},
  "interval":{},"log":{"logdir":")" +
         logdir + R"(","logprefix":"agent","loglevel":")" + level + R"("},
  "limit":{},"collector":{"ifaceprefix":[],"diskstats":{"deviceName":{"whitelist":[],"blacklist":[]}},
  "filesys":{"fileSystem":{},"mountDevice":{},"mountPoint":{}}},"http":{"enabled":true,"listen_port":1},
  "package":{"size":1,"frequency":1,"queuelen":10},"resend":{}})";
}

// One API server (settings, profiling group, routes) on 127.0.0.1 and a
// configuration file in a temporary directory.
class Api : public ::testing::Test {
 protected:
  // The directory name carries the pid and the test name, so concurrent runs and separate tests
  // never share a configuration file or log directory.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("http-api-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    cfgPath_ = (dir_ / "cfg.json").string();
    WriteConfig(ConfigText((dir_ / "log").string(), "INFO", "zk1:2181"));
    // The record must be loaded before any route reads Config(); the reload tests rewrite this
    // same path and expect /api/reload to pick up the new text.
    ASSERT_TRUE(agent::config::LoadConfig(cfgPath_, false).ok());

    auto r = std::make_shared<agent::http::Router>();
    agent::http::BuildRouter(*r);
    // An extra route beside the real ones, so that the behaviour of a handler that throws can be
    // observed without touching a real route.
    r->Get("/test/boom", [](const httplib::Request&, httplib::Response&) {
      throw std::runtime_error("handler blew up");
    });
    srv_ = std::make_unique<agent::http::HttpServer>();
    // Port 0 lets the kernel choose a free port; the chosen number comes back and is kept in port_
    // for every client.
    auto port = srv_->Listen("127.0.0.1", 0, r);
    ASSERT_TRUE(port.ok()) << port.status().message();
    port_ = *port;
    srv_->Start();
  }
  void TearDown() override {
    // The server is stopped before the logger is flushed and closed, so no handler writes a line
    // after the close.
    srv_.reset();
    // A reload may have moved the logger into dir_: closed first, or a late
    // line makes the directory again.
    basekit::log::FlushAll(std::chrono::seconds(5));
    if (auto l = basekit::log::Glogger()) l->Close();
    fs::remove_all(dir_);
  }
  void WriteConfig(const std::string& text) { std::ofstream(cfgPath_, std::ios::trunc) << text; }
  // A fresh client for each call; the 60-second read timeout leaves room for the profile requests,
  // which hold the answer for one or two seconds.
  httplib::Result Get(const std::string& path) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    return c.Get(path.c_str());
  }
  // Checks status, content type and parse in one place; with no response at all it returns a
  // default Value, so the caller's own checks fail rather than crash.
  cj::Value GetJson(const std::string& path) {
    auto r = Get(path);
    EXPECT_TRUE(r);
    cj::Value v;
    if (!r) return v;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8") << path;
    EXPECT_TRUE(cj::Parse(r->body, &v).ok()) << path << ": " << r->body;
    return v;
  }

  fs::path dir_;
  std::string cfgPath_;
  std::unique_ptr<agent::http::HttpServer> srv_;
  int port_ = 0;
};

// EXPECT_LT on each neighbouring pair proves strict order, which also rules out a route listed
// twice.
TEST_F(Api, IndexListsTwelveRoutesSorted) {
  auto r = Get("/api");
  ASSERT_TRUE(r);
  cj::Value v;
  ASSERT_TRUE(cj::Parse(r->body, &v).ok());
  ASSERT_EQ(v.members.size(), 12u);
  for (size_t i = 1; i < v.members.size(); ++i) EXPECT_LT(v.members[i - 1].first, v.members[i].first);
  EXPECT_EQ(Member(v, "/api/upload")->text, "上传监控数据(新)");
  EXPECT_EQ(Member(v, "/debug/zk")->text, "用于配置动态修改zk地址");
  // Non-ASCII is written as UTF-8, not escaped.
  EXPECT_NE(r->body.find("查看统计信息"), std::string::npos);
}

// The cases run in order against one shared record: each row sees the previous rows' changes, e.g.
// after /debug/zk with no addr empties zk, the transfer row still finds zk empty. A missing addr
// sets the field to "" and the body echoes it as a JSON string.
TEST_F(Api, RunTimeSettingsChangeTheRecordInPlace) {
  struct Case {
    std::string path;
    std::string want_body;
    std::string want_zk, want_ns;
  } cases[] = {
      {"/debug/zk?addr=10.1.1.1:2181,10.1.1.2:2181", "\"10.1.1.1:2181,10.1.1.2:2181\"",
       "10.1.1.1:2181,10.1.1.2:2181", "t"},
      {"/debug/zk", "\"\"", "", "t"},
      {"/debug/transfer?addr=/new/ns", "\"/new/ns\"", "", "/new/ns"},
      {"/debug/transfer", "\"\"", "", ""},
  };
  for (const auto& c : cases) {
    auto r = Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.want_body) << c.path;
    EXPECT_EQ(Config()->zk, c.want_zk) << c.path;
    EXPECT_EQ(Config()->transfer.ns, c.want_ns) << c.path;
  }
}

// The token must be absent both as a value and as a key; comparing the whole body with
// ConfigToJson pins the route to exactly that serializer.
TEST_F(Api, ConfigLeavesTheTokenOut) {
  auto r = Get("/api/config");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.find("tok-9f8e7d6c5b4a"), std::string::npos);
  EXPECT_EQ(r->body.find("\"token\""), std::string::npos);
  EXPECT_NE(r->body.find("\"Plugin\":{\"dir\":\"/tmp/p/\""), std::string::npos) << r->body;
  EXPECT_EQ(r->body, agent::config::ConfigToJson(*Config()));
}

// Exactly three members; commitNo must be 40 lowercase hexadecimal digits.
TEST_F(Api, VersionAndCatalogue) {
  auto v = GetJson("/api/version");
  ASSERT_EQ(v.members.size(), 3u);
  EXPECT_EQ(Member(v, "status")->text, "running");
  EXPECT_EQ(Member(v, "version")->text, "2.3.4");
  EXPECT_TRUE(std::regex_match(Member(v, "commitNo")->text, std::regex("[0-9a-f]{40}")));
  auto c = GetJson("/api/collect");
  EXPECT_EQ(c.kind, cj::Kind::Object);
  EXPECT_NE(Member(c, "cpu"), nullptr);
}

// Only the exact values "disk" and "proc" select a map; a different case, a missing or empty type,
// or an extra suffix all get 200 with the same "No this Map" string rather than an error status.
TEST_F(Api, CacheRouteComparesTheTypeExactly) {
  EXPECT_EQ(GetJson("/api/cache?type=disk").kind, cj::Kind::Object);
  EXPECT_EQ(GetJson("/api/cache?type=proc").kind, cj::Kind::Array);
  for (const char* p : {"/api/cache?type=Disk", "/api/cache", "/api/cache?type=", "/api/cache?type=procs"}) {
    auto r = Get(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "\"No this Map\"") << p;
  }
}

// A request head is bounded at 64 KiB: a longer one is answered 431, and the
// server goes on.
TEST_F(Api, HeadsUpToTheBound) {
  // A 60,000-byte header plus the rest of the head stays under 64 KiB (65,536 bytes); 70,000 alone
  // exceeds it.
  httplib::Client c("127.0.0.1", port_);
  auto ok = c.Get("/api/version", httplib::Headers{{"X-Long", std::string(60000, 'a')}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  auto refused = c.Get("/api/version", httplib::Headers{{"X-Long", std::string(70000, 'a')}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431);
  // A new connection after the refusal shows the listener survived it.
  auto after = Get("/api/version");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// A POST to a GET-only path is 404, not 405: method and path are matched together.
TEST_F(Api, UnregisteredMethodsAndPathsAre404) {
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Post("/api/stats", "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  auto r2 = Get("/api/nothing");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 404);
}

TEST_F(Api, PushRoutesAreRegistered) {
  // An empty body is refused by the routes themselves, not by the router.
  httplib::Client c("127.0.0.1", port_);
  // A 400 proves the route exists, since an unregistered path would give 404 as above.
  for (const char* p : {"/api/update", "/api/upload"}) {
    auto r = c.Post(p, "not json", "application/json");
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r->status, 400) << p;
  }
}

// The thrown exception becomes a 500 without its message in the body, and the next request is
// served normally.
TEST_F(Api, FailingHandlerAnswers500AndTheServerGoesOn) {
  auto r = Get("/test/boom");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body.find("blew up"), std::string::npos);  // the report goes to standard error only
  auto again = Get("/api/version");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// The in-place zk change is made first so the reload can be seen to replace it with the file's zk2
// value instead of keeping "changed".
TEST_F(Api, ReloadTakesTheNewFileAndUndoesInPlaceChanges) {
  ASSERT_TRUE(Get("/debug/zk?addr=changed:2181"));
  WriteConfig(ConfigText((dir_ / "log2").string(), "ERROR", "zk2:2181"));
  auto r = Get("/api/reload");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(Config()->zk, "zk2:2181");
  EXPECT_EQ(Config()->log.loglevel, "ERROR");
  // The logger was re-created in the new directory.
  EXPECT_TRUE(fs::exists(dir_ / "log2"));
}

TEST_F(Api, ReloadOfABadFileKeepsTheRunningRecord) {
  // One text that does not parse, and one that parses but gives listen_port as a string where a
  // number is expected; each is 500 and the running record keeps its zk and token.
  const char* bad[] = {"{not json", R"({"http":{"listen_port":"8080"}})"};
  for (const char* text : bad) {
    WriteConfig(text);
    auto r = Get("/api/reload");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500) << text;
    EXPECT_NE(r->body.find("reload config failed"), std::string::npos) << r->body;
    EXPECT_EQ(Config()->zk, "zk1:2181");
    EXPECT_EQ(Config()->transfer.token, "tok-9f8e7d6c5b4a");
  }
  // A missing file is refused the same way.
  fs::remove(cfgPath_);
  auto r = Get("/api/reload");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(Config()->zk, "zk1:2181");
  // Still serving.
  EXPECT_EQ(GetJson("/api/version").kind, cj::Kind::Object);
}

// cfgPath_ is a regular file, so cfgPath_/sub can never be made a directory.
TEST_F(Api, ReloadWhoseLoggerCannotBeMadeKeepsTheAgentRunning) {
  // A log directory below a regular file cannot be created.
  WriteConfig(ConfigText(cfgPath_ + "/sub", "INFO", "zk3:2181"));
  auto r = Get("/api/reload");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(r->body.find("logger could not be re-created"), std::string::npos) << r->body;
  EXPECT_EQ(GetJson("/api/version").kind, cj::Kind::Object);
}

// The hidden label is set on a gauge that the exposition is expected to leave out, so its absence
// from the body proves the route writes only the registered gauges.
TEST_F(Api, MetricsExposeTheRegisteredGauges) {
  agent::funcs::ProCpuUsage.WithLabelValues({"cpu7"}).Set(12.5);
  agent::rpc::InitGrpcCaches();
  agent::rpc::CountTransferConnCreated();
  agent::funcs::ProProcessCpu.WithLabelValues({"hidden"}).Set(3);  // never exposed
  auto r = Get("/api/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("sys_host_cpu_usage{cpu=\"cpu7\"} 12.5"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("transfer_connections_create{connections=\"TransferCreate\"}"), std::string::npos)
      << r->body;
  EXPECT_EQ(r->body.find("hidden"), std::string::npos);
}

// Builds the full statistics key, e.g. "collect.tasks" becomes
// "vigil3.collect.tasks{module=agent,type=gauge,interface=Update,protocol=grpc}".
std::string Stat(const std::string& dotted) {
  return "vigil3." + dotted + "{module=agent,type=gauge,interface=Update,protocol=grpc}";
}

// nullptr when either the group or the key is missing.
const cj::Value* StatOf(const cj::Value& doc, const std::string& group, const std::string& dotted) {
  const cj::Value* g = Member(doc, group);
  return g ? Member(*g, Stat(dotted)) : nullptr;
}

// The counters are process-wide globals set directly; they are set back to zero at the end so
// later tests do not see them.
TEST_F(Api, StatisticsDocument) {
  agent::rpc::InitGrpcCaches();
  agent::cron::BuiltInProcesNum = 120;
  agent::plugins::PluginProcesNum = 30;
  agent::rpc::TransferSuccessNum = 100;
  agent::rpc::TransferRetryNum = 4;
  const std::string node = "10.9.9.9:8433";
  agent::rpc::GGrpcCache->mallocGrpcCache(node);
  // Two connections returned to one node's cache give the count "2" and two entries in its time
  // list below.
  for (int i = 0; i < 2; ++i) {
    auto c = std::make_shared<agent::rpc::GrpcConn>();
    c->addr = node;
    c->gCache = agent::rpc::GGrpcCache;
    agent::rpc::GGrpcCache->RestoreConn(c, node);
  }

  auto doc = GetJson("/api/stats");
  // Exactly eight groups, in sorted order, each with sorted keys.
  ASSERT_EQ(doc.members.size(), 8u);
  const char* groups[] = {"buildin", "data",      "hbsconninfo", "plugin",
                          "proc",    "thirdpart", "transfer",    "transferconninfo"};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(doc.members[i].first, groups[i]);
    const auto& g = doc.members[i].second;
    for (size_t j = 1; j < g.members.size(); ++j) EXPECT_LT(g.members[j - 1].first, g.members[j].first);
  }
  // Total is built-in plus plugin: 120 + 30 = 150; failed is the difference from the 100
  // transferred: 150 - 100 = 50.
  EXPECT_EQ(StatOf(doc, "data", "collect.total.data")->text, "150");
  EXPECT_EQ(StatOf(doc, "data", "collect.failed.data")->text, "50");
  EXPECT_EQ(StatOf(doc, "data", "collect.plugin.data")->text, "30");
  EXPECT_EQ(StatOf(doc, "data", "retry.request")->text, "4");
  EXPECT_EQ(StatOf(doc, "buildin", "collect.build.in.data")->text, "120");
  EXPECT_EQ(Member(*StatOf(doc, "transferconninfo", "current.grpc.transfer.connections.num"), node)->text,
            "2");
  EXPECT_EQ(
      Member(*StatOf(doc, "transferconninfo", "current.grpc.transfer.connections.time"), node)->items.size(),
      2u);
  EXPECT_EQ(StatOf(doc, "plugin", "collect.plugin.failed.num")->kind, cj::Kind::Object);
  EXPECT_EQ(StatOf(doc, "thirdpart", "thirdpart.failed.req")->kind, cj::Kind::Number);
  EXPECT_EQ(StatOf(doc, "thirdpart", "thirdpart.gray.failed.req")->kind, cj::Kind::Number);
  // This process's own figures can be read here.
  for (const char* k : {"collect.memUsage(m)", "collect.cpuPercent", "collect.tasks"})
    EXPECT_EQ(StatOf(doc, "proc", k)->kind, cj::Kind::Number) << k;
  EXPECT_TRUE(std::regex_match(StatOf(doc, "proc", "collect.startTime")->text,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));

  // More accepted than produced (pushed values): the size of the difference.
  agent::rpc::TransferSuccessNum = 200;
  // With 200 transferred, 150 - 200 would be negative; the document gives the size of the
  // difference, 50.
  auto doc2 = GetJson("/api/stats");
  EXPECT_EQ(StatOf(doc2, "data", "collect.failed.data")->text, "50");

  agent::rpc::GGrpcCache->ClearConn({node});
  agent::cron::BuiltInProcesNum = 0;
  agent::plugins::PluginProcesNum = 0;
  agent::rpc::TransferSuccessNum = 0;
  agent::rpc::TransferRetryNum = 0;
}

// tzset makes the TZ change take effect in this process: epoch 0 at +08:00 reads 08:00 with its
// offset, while UTC is written with Z rather than +00:00. TZ is unset at the end so other tests
// use the system zone.
TEST(Stats, Rfc3339LocalHasWholeSecondsAndAnOffset) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(agent::http::Rfc3339Local(0), "1970-01-01T08:00:00+08:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(agent::http::Rfc3339Local(86400), "1970-01-02T00:00:00Z");
  unsetenv("TZ");
  tzset();
}

// Kinds the server implements answer 200; the others answer 501 with a reason, and the heap reason
// names the environment variable, which is unset first so that case cannot depend on the caller's
// environment.
TEST_F(Api, ProfilingGroup) {
  struct Case {
    std::string path;
    int status;
    std::string contains;
  } cases[] = {
      {"/debug/pprof/", 200, "profile"},
      {"/debug/pprof", 200, "/debug/pprof/profile"},
      {"/debug/pprof/cmdline", 200, "http_api_test"},
      {"/debug/pprof/goroutine", 200, "tasks: "},
      {"/debug/pprof/symbol", 200, "num_symbols: 1"},
      {"/debug/pprof/block", 501, "not available"},
      {"/debug/pprof/threadcreate", 501, "not available"},
      {"/debug/pprof/trace", 501, "not available"},
      {"/debug/pprof/mutex", 501, "not available"},
      {"/debug/pprof/heap", 501, "TCMALLOC_SAMPLE_PARAMETER"},
  };
  unsetenv("TCMALLOC_SAMPLE_PARAMETER");
  for (const auto& c : cases) {
    auto r = Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_NE(r->body.find(c.contains), std::string::npos) << c.path << ": " << r->body;
  }
}

// The address of a known function is sent among other entries joined by '+'; the reply must map
// that address, tab-separated, to the function's demangled name.
TEST_F(Api, SymbolLookupAndCpuProfile) {
  char addr[32];
  std::snprintf(addr, sizeof addr, "%#llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&agent::http::StartHttp)));
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Post("/debug/pprof/symbol", std::string(addr) + "+0x0+zz", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find(std::string(addr) + "\tagent::http::StartHttp()"), std::string::npos) << r->body;

  // A one-second CPU profile comes back as a non-empty binary body.
  auto p = Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 200);
  EXPECT_EQ(p->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(p->body.empty());
}

// Each is refused with 400: out of range (0, 301, -1), not a number, fractional, too large for any
// integer, or with a trailing unit.
TEST_F(Api, CpuProfileSecondsAreOneTo300) {
  for (const char* q : {"0", "301", "-1", "abc", "1.5", "99999999999999999999", "2s"}) {
    auto r = Get(std::string("/debug/pprof/profile?seconds=") + q);
    ASSERT_TRUE(r) << q;
    EXPECT_EQ(r->status, 400) << q;
    EXPECT_NE(r->body.find("1 to 300"), std::string::npos) << q << ": " << r->body;
  }
}

// Files directly in the temporary directory (TMPDIR, else /tmp, as the
// profile's) that this process holds open, by the target of their
// descriptor ("/tmp/#123 (deleted)" for one without a name).
std::set<std::string> OpenTmpFiles() {
  // weakly_canonical resolves a symlinked temporary directory, so it compares equal to the
  // resolved targets that /proc/self/fd links give; only files directly in that directory are
  // kept.
  const char* env = std::getenv("TMPDIR");
  std::error_code ec;
  const fs::path dir = fs::weakly_canonical(env && *env ? env : "/tmp", ec);
  std::set<std::string> out;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code lec;
    fs::path t = fs::read_symlink(it->path(), lec);
    if (!lec && t.parent_path() == dir) out.insert(t.string());
  }
  return out;
}

// " (deleted)" is 10 characters; requiring more than 10 means some path comes before it.
bool Unnamed(const std::string& f) {
  return f.size() > 10 && f.compare(f.size() - 10, 10, " (deleted)") == 0;
}

// A stop or a crash during a profile leaves no file behind: the profile's
// file never has a name. Looked at for as long as the profile runs.
TEST_F(Api, CpuProfileFileHasNoName) {
  // The snapshot excludes descriptors already open, such as log files, so only files opened during
  // the profile are judged.
  const auto before = OpenTmpFiles();
  std::atomic<bool> done{false};
  std::thread profile([this, &done] {
    auto p = Get("/debug/pprof/profile?seconds=2");
    // done is set before the assertions, so the watching loop ends even when the request failed.
    done = true;
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, 200);
    EXPECT_FALSE(p->body.empty());
  });
  bool unnamed = false;
  std::set<std::string> named;
  while (!done) {
    for (const auto& f : OpenTmpFiles()) {
      if (before.count(f)) continue;
      if (Unnamed(f)) {
        unnamed = true;
      } else {
        named.insert(f);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  profile.join();
  EXPECT_TRUE(unnamed) << "the profile's file was not seen at all";
  // The message is streamed only when the expectation fails, that is when named is non-empty, so
  // begin() is dereferenced only then.
  EXPECT_TRUE(named.empty()) << *named.begin();
}

TEST_F(Api, OneCpuProfileAtATimeWhileOtherRoutesAnswer) {
  const auto before = OpenTmpFiles();
  std::thread first([this] {
    auto p = Get("/debug/pprof/profile?seconds=2");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, 200);
  });
  // The first profile holds the profiler once its file is open.
  const bool began = tests::support::WaitUntil([&] {
    for (const auto& f : OpenTmpFiles())
      if (!before.count(f) && Unnamed(f)) return true;
    return false;
  });
  EXPECT_TRUE(began) << "the first profile never began";
  if (began) {
    // While the first profile holds the profiler, a second is refused with 500 rather than queued.
    auto second = Get("/debug/pprof/profile?seconds=1");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 500);
    EXPECT_NE(second->body.find("already in use"), std::string::npos) << second->body;
  }
  // Many requests at once are served while the profile runs.
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  // 40 concurrent version requests must all get 200 while the profile runs, so profiling does not
  // hold up other routes.
  for (int i = 0; i < 40; ++i)
    clients.emplace_back([&] {
      auto r = Get("/api/version");
      if (r && r->status == 200) ++answered;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), 40);
  first.join();
}

// StartHttp itself, in a child process: a listener failure ends it.
class Listeners : public ::testing::Test {
 protected:
  // The thread-safe style re-runs the binary for each death test, which is needed because the
  // server starts threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // Parses the standard text, overrides address, port and switch, and stores the result as the
  // global record that StartHttp reads.
  static void Configure(const std::string& ip, int64_t port, bool enabled) {
    auto text = ConfigText(fs::temp_directory_path().string(), "INFO", "");
    agent::config::GlobalConfig cfg = *agent::config::ParseConfig(text);
    cfg.ip = ip;
    cfg.http.listen_port = port;
    cfg.http.enabled = enabled;
    agent::config::SetConfig(cfg);
  }
};

// An `ip` of 127.0.0.1 is served once: no second bind of the same address,
// the API answers, and the log line names the one listener.
TEST_F(Listeners, HostAddressEqualToLoopbackIsServedOnce) {
  int port = tests::support::FreeLoopbackPort();
  // StartHttp runs on a detached thread while the child polls for up to 500 × 10 ms = 5 s: exit 0
  // on a 200, 3 otherwise; standard error must name exactly one listener followed by a newline.
  EXPECT_EXIT(
      {
        Configure("127.0.0.1", port, true);
        std::thread([] { agent::http::StartHttp(); }).detach();
        for (int i = 0; i < 500; ++i) {
          httplib::Client c("127.0.0.1", port);
          auto r = c.Get("/api/version");
          if (r && r->status == 200) std::_Exit(0);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::_Exit(3);
      },
      // The death test runs in a fresh copy of this binary: the port is its own.
      ::testing::ExitedWithCode(0), "http listening 127\\.0\\.0\\.1:[0-9]+\n");
}

// Another server holds the port first, so the agent's own bind fails; the listening line still
// reaches standard error before the exit with status 1.
TEST_F(Listeners, PortTakenByAnotherSocketEndsWithStatus1) {
  httplib::Server other;
  int port = tests::support::FreeLoopbackPort();
  ASSERT_TRUE(other.bind_to_port("127.0.0.1", port));
  EXPECT_EXIT(
      {
        Configure("127.0.0.1", port, true);
        agent::http::StartHttp();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "http listening 127\\.0\\.0\\.1:[0-9]+\n");
}

// 70,000 is above the largest TCP port, 65,535, and ends StartHttp with status 1 and the invalid
// port message.
TEST_F(Listeners, InvalidPortEndsWithStatus1) {
  EXPECT_EXIT(
      {
        Configure("127.0.0.1", 70000, true);
        agent::http::StartHttp();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "listen tcp 127\\.0\\.0\\.1:70000: invalid port");
}

// Runs in this process, not in a death test, because a disabled API returns without listening or
// exiting.
TEST_F(Listeners, DisabledApiReturnsAtOnce) {
  Configure("127.0.0.1", tests::support::FreeLoopbackPort(), false);
  agent::http::StartHttp();  // returns: nothing listens
  SUCCEED();
}

}  // namespace
