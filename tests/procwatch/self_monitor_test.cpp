// The self monitor: updater discovery with real child processes, the agent's
// figures, the reachability check against loopback servers, the retry
// counters and the resend directory volume.
#include "agent/funcs/self_monitor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "agent/config/config.h"
#include "agent/funcs/gauges.h"
#include "agent/funcs/metric_value.h"
#include "agent/funcs/process_watch.h"
#include "agent/grpc/transfer.h"
#include "basekit/common/cmd.h"
#include "procwatch_util.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
using namespace agent::funcs;

namespace {

// Children whose command line names the updater: a link to sleep at
// <tmp>/agent-update/bin/agent-update.
class Updaters {
 public:
  Updaters() : dir_(procwatch::MakeTempDir("updater")) {
    fs::create_directories(dir_ + "/agent-update/bin");
    fs::create_symlink("/bin/sleep", dir_ + "/agent-update/bin/agent-update");
  }
  ~Updaters() {
    for (auto& c : cmds_) {
      ::kill(c->Pid(), SIGKILL);
      c->Wait();
    }
    fs::remove_all(dir_);
  }
  int Start() {
    basekit::common::CmdSpec spec;
    spec.argv = {dir_ + "/agent-update/bin/agent-update", "1000"};
    cmds_.push_back(basekit::common::Cmd::Start(spec));
    return cmds_.back()->Pid();
  }
  // Another search for the updater, as a concurrent pgrep is: a process
  // named pgrep whose command line holds the pattern.
  int StartSearcher() {
    if (!fs::exists(dir_ + "/pgrep")) fs::create_symlink("/bin/sh", dir_ + "/pgrep");
    basekit::common::CmdSpec spec;
    spec.argv = {dir_ + "/pgrep", "-c", "sleep 1000; :", "-f", "agent-update/bin/agent-update"};
    cmds_.push_back(basekit::common::Cmd::Start(spec));
    return cmds_.back()->Pid();
  }
  // An updater that keeps one processor busy: a shell loop under the same
  // name (the command line is what the updater search matches).
  int StartBusy() {
    if (!fs::exists(dir_ + "/busy/agent-update/bin")) {
      fs::create_directories(dir_ + "/busy/agent-update/bin");
      fs::create_symlink("/bin/sh", dir_ + "/busy/agent-update/bin/agent-update");
    }
    basekit::common::CmdSpec spec;
    spec.argv = {dir_ + "/busy/agent-update/bin/agent-update", "-c", "while :; do :; done"};
    cmds_.push_back(basekit::common::Cmd::Start(spec));
    return cmds_.back()->Pid();
  }

 private:
  std::string dir_;
  std::vector<std::shared_ptr<basekit::common::Cmd>> cmds_;
};

std::vector<std::string> Names(const MetricList& l) {
  std::vector<std::string> out;
  for (const auto& m : l) {
    out.push_back(m.metric());
    EXPECT_TRUE(m.tags().empty()) << m.metric();
  }
  return out;
}

void SetConfigWith(const std::string& wget, const std::string& datadir) {
  agent::config::GlobalConfig cfg;
  cfg.plugin.wget = wget;
  cfg.resend.datadir = datadir;
  agent::config::SetConfig(cfg);
}

class SelfFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcWatchForTest();
    ProcWatchEnv e;
    e.window.length = std::chrono::milliseconds(50);
    SetProcWatchEnvForTest(e);
  }
  void TearDown() override { ResetProcWatchForTest(); }
};

}  // namespace

TEST_F(SelfFixture, UpdaterDiscovery) {
  Updaters u;
  auto none = getPid();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message(), "process not exist");
  // A search for the same pattern running meanwhile is no updater.
  const int searcher = u.StartSearcher();
  ASSERT_GT(searcher, 0);
  ASSERT_TRUE(tests::support::WaitUntil([&] {
    std::ifstream in("/proc/" + std::to_string(searcher) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return cmdline.find("agent-update/bin/agent-update") != std::string::npos;
  })) << "its command line is set";
  auto searched = getPid();
  ASSERT_FALSE(searched.ok());
  EXPECT_EQ(searched.status().message(), "process not exist");

  int pid = u.Start();
  ASSERT_GT(pid, 0);
  auto one = getPid();
  ASSERT_TRUE(one.ok()) << one.status().message();
  EXPECT_EQ(*one, std::to_string(pid));

  u.Start();
  auto two = getPid();
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.status().message(), "multiple process");
}

// A pgrep that never answers (a stand-in first in PATH that sleeps): the
// search is killed at its limit and fails, and the refresher and the
// collector go on without an updater.
TEST_F(SelfFixture, AStalledSearchEndsAtItsLimit) {
  const std::string dir = procwatch::MakeTempDir("stalled-pgrep");
  std::ofstream(dir + "/pgrep") << "#!/bin/sh\nexec sleep 1000\n";
  fs::permissions(dir + "/pgrep", fs::perms::owner_all);
  const char* was = std::getenv("PATH");
  const std::string path = was ? was : "";
  ::setenv("PATH", (dir + ":" + path).c_str(), 1);
  Updaters u;
  ASSERT_GT(u.Start(), 0);  // there is one to find, if the search answered

  auto pid = getPid();
  const auto refreshed = UpdateProcessStat();
  auto metrics = AgentMetrics();
  ForgetUpdaterLook();  // the failed look must not serve the next tests
  ::setenv("PATH", path.c_str(), 1);
  fs::remove_all(dir);

  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.status().message(), "pgrep timed out, killed");
  EXPECT_TRUE(refreshed.ok()) << refreshed.message();
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(Names(*metrics), (std::vector<std::string>{"sys.host.agent.alive", "sys.host.agent.cpu.usage",
                                                       "sys.host.agent.memory.used"}));
}

TEST_F(SelfFixture, AgentMetricsWithoutAndWithUpdater) {
  const int32_t self = static_cast<int32_t>(::getpid());
  // Before any refresh there is no CPU entry: the value is 0, still sent.
  auto first = AgentMetrics();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Names(*first), (std::vector<std::string>{"sys.host.agent.alive", "sys.host.agent.cpu.usage",
                                                     "sys.host.agent.memory.used"}));
  EXPECT_EQ((*first)[1].value(), 0);

  addProcessStat(self, 12.5);
  auto three = AgentMetrics();
  ASSERT_TRUE(three.has_value());
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[0].value(), 1);
  EXPECT_EQ((*three)[1].value(), 12.5);
  auto me = agent::sys::NewProcess(self);
  const double mib = static_cast<double>(*me->RSS() >> 20);
  EXPECT_NEAR((*three)[2].value(), mib, 2);    // whole MiB, read a moment apart
  EXPECT_EQ(ProAgentStatus.ChildCount(), 0u);  // never exposed: it keeps nothing

  Updaters u;
  int pid = u.Start();
  addProcessStat(pid, 3.5);
  auto five = AgentMetrics();
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(Names(*five),
            (std::vector<std::string>{"sys.host.agent.alive", "sys.host.agent.cpu.usage",
                                      "sys.host.agent.memory.used", "sys.host.agentupdate.cpu.usage",
                                      "sys.host.agentupdate.memory.used"}));
  EXPECT_EQ((*five)[3].value(), 3.5);
  EXPECT_EQ(ProAgentUpdateStatus.ChildCount(), 0u);
  // Two updaters count as none.
  u.Start();
  EXPECT_EQ(AgentMetrics()->size(), 3u);
}

// Raises the priority of a process or thread (as root), so that the busy one
// gets its processor however loaded the machine is and whatever nice value
// the suite runs at. False when it cannot.
bool RaisePriority(int id) { return ::setpriority(PRIO_PROCESS, static_cast<id_t>(id), -10) == 0; }

// Whether a process (or a thread of this one, by its id) has run on a
// processor for a clock tick or more: a busy loop that has begun.
bool HasRun(int id) {
  std::ifstream in("/proc/self/task/" + std::to_string(id) + "/stat");
  if (!in) in.open("/proc/" + std::to_string(id) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  uint64_t ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::strtoull(field.c_str(), nullptr, 10);  // user and system time
  return ticks > 0;
}

// Each share is stored under its own pid: whichever of the agent and the
// updater keeps a processor busy during the refresh reads high, the other low.
TEST_F(SelfFixture, RefresherStoresAgentAndUpdater) {
  ProcWatchEnv e;
  e.window.length = std::chrono::milliseconds(400);  // long enough that one clock tick is 2.5 %
  const int32_t self = static_cast<int32_t>(::getpid());
  for (const bool agent_busy : {false, true}) {
    SCOPED_TRACE(agent_busy ? "the agent is busy" : "the updater is busy");
    ResetProcWatchForTest();
    SetProcWatchEnvForTest(e);
    Updaters u;
    const int updater = agent_busy ? u.Start() : u.StartBusy();
    ASSERT_GT(updater, 1);
    std::atomic<bool> stop{false};
    std::atomic<bool> raised{false};
    std::atomic<int> spinner{0};
    std::thread spin;
    if (agent_busy) {
      spin = std::thread([&] {
        raised = RaisePriority(static_cast<int>(::gettid()));
        spinner = static_cast<int>(::gettid());
        while (!stop.load(std::memory_order_relaxed)) {
        }
      });
    } else {
      raised = RaisePriority(updater);
    }
    // The loop is running before the window opens.
    ASSERT_TRUE(tests::support::WaitUntil([&] { return HasRun(agent_busy ? spinner.load() : updater); }));
    auto st = UpdateProcessStat();
    stop = true;
    if (spin.joinable()) spin.join();
    ASSERT_TRUE(st.ok()) << st.message();

    auto mine = getProcessStat(self);
    auto theirs = getProcessStat(updater);
    ASSERT_TRUE(mine.ok() && theirs.ok());
    const double busy = agent_busy ? *mine : *theirs;
    const double idle = agent_busy ? *theirs : *mine;
    EXPECT_LT(idle, 10) << "a process that waits";
    if (raised) {
      EXPECT_GT(busy, 30) << "a processor kept busy over the window";
    } else {
      EXPECT_GT(busy, idle) << "the busy one (at the suite's priority)";
    }
  }
}

// The collector names the updater the refresher has just measured, from the
// refresher's own look (one pgrep a period), not from a second look.
TEST_F(SelfFixture, CollectorTakesTheRefreshersLookForTheUpdater) {
  ProcWatchEnv e;
  e.window.length = std::chrono::milliseconds(200);  // a busy updater reads well above 0
  SetProcWatchEnvForTest(e);
  auto u = std::make_unique<Updaters>();
  int pid = u->StartBusy();
  ASSERT_GT(pid, 1);
  RaisePriority(pid);  // its processor whatever the suite's nice value
  ASSERT_TRUE(tests::support::WaitUntil([&] { return HasRun(pid); })) << "the loop is running";
  ASSERT_TRUE(UpdateProcessStat().ok());
  auto measured = getProcessStat(pid);
  ASSERT_TRUE(measured.ok());
  EXPECT_GT(*measured, 0) << "a processor kept busy over the window";
  u.reset();  // the updater is gone before the collector runs
  auto five = AgentMetrics();
  ASSERT_TRUE(five.has_value());
  ASSERT_EQ(five->size(), 5u);
  EXPECT_EQ((*five)[3].metric(), "sys.host.agentupdate.cpu.usage");
  EXPECT_EQ((*five)[3].value(), RoundOneDecimal(*measured));  // records carry one decimal

  // Without a look of the refresher the collector looks itself.
  ForgetUpdaterLook();
  EXPECT_EQ(AgentMetrics()->size(), 3u);
}

// ---- reachability -------------------------------------------------------------

namespace {

class LoopbackServer {
 public:
  LoopbackServer() {
    srv_.set_read_timeout(std::chrono::seconds(2));
    srv_.set_write_timeout(std::chrono::seconds(2));
    srv_.set_keep_alive_max_count(1);
    srv_.Get("/ok/",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("fine", "text/plain"); });
    srv_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(32 << 20, 'x'), "application/octet-stream");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~LoopbackServer() {
    srv_.stop();
    th_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
};

// A socket that listens but never accepts: connections complete in the
// kernel and then hear nothing.
struct SilentListener {
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

int ClosedPort() {
  SilentListener l;
  return l.port;  // closed when l goes away
}

}  // namespace

TEST(CheckAddr, AnyAnswerCounts) {
  LoopbackServer srv;
  // Generous: a loaded machine (a sanitizer build, parallel tests) is slow to
  // produce the big answer's head, and only an answer at all is checked.
  const auto t = std::chrono::milliseconds(10000);
  EXPECT_TRUE(CheckAddr(srv.Url("/ok/"), t));
  EXPECT_TRUE(CheckAddr(srv.Url("/missing/"), t));  // 404 is an answer
  EXPECT_TRUE(CheckAddr(srv.Url("/big"), t));       // the body is not waited for
  EXPECT_TRUE(CheckAddr(srv.Url(""), t));           // no path: "/"
}

TEST(CheckAddr, NoAnswerFails) {
  const auto t = std::chrono::milliseconds(300);
  struct Case {
    std::string what, url;
  } cases[] = {
      {"empty", ""},
      {"not a URL", "plugins/"},
      {"other scheme", "ftp://127.0.0.1/x/"},
      {"no host", "http:///x/"},
      {"refused", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/"},
  };
  for (const auto& c : cases) EXPECT_FALSE(CheckAddr(c.url, t)) << c.what;
  SilentListener silent;
  EXPECT_FALSE(CheckAddr("http://127.0.0.1:" + std::to_string(silent.port) + "/p/", t));
}

TEST(AgentAddrResolution, ValueAndGauge) {
  LoopbackServer srv;
  SetConfigWith(srv.Url("/missing/"), "");
  auto ok = AgentAddrResolution();
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(Names(*ok), std::vector<std::string>{"sys.host.agent.addr.resolution"});
  EXPECT_EQ((*ok)[0].value(), 0);
  SetConfigWith("", "");
  auto bad = AgentAddrResolution();
  EXPECT_EQ((*bad)[0].value(), 1);
  EXPECT_EQ(ProAgentAddrResolution.Value(), 1);
}

TEST(AgentRetry, ReadsTheCounters) {
  agent::rpc::TransferRetryNum.store(7);
  agent::rpc::TransferGrayRetryNum.store(3);
  auto l = AgentRetry();
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(Names(*l), (std::vector<std::string>{"sys.host.agent.retry", "sys.host.agent.gray.retry"}));
  EXPECT_EQ((*l)[0].value(), 7);
  EXPECT_EQ((*l)[1].value(), 3);
  EXPECT_EQ(ProAgentRetryGray.Value(), 3);
  agent::rpc::TransferRetryNum.store(0);
  agent::rpc::TransferGrayRetryNum.store(0);
}

// ---- resend volume -------------------------------------------------------------

TEST(FilledDataMetrics, VolumeOfTheResendDirectory) {
  const std::string base = procwatch::MakeTempDir("resend");
  auto volume = [&](const std::string& dir) {
    SetConfigWith("", dir);
    auto l = FilledDataMetrics();
    EXPECT_TRUE(l.has_value());
    EXPECT_EQ(Names(*l), std::vector<std::string>{"sys.host.filled.data.volume"});
    return l->at(0).value();
  };
  auto fill = [](const std::string& dir, size_t bytes) {
    fs::create_directories(dir);
    std::ofstream(dir + "/1700000000", std::ios::binary) << std::string(bytes, 'r');
  };
  EXPECT_EQ(volume(base + "/absent"), 0);
  EXPECT_EQ(volume(""), 0);

  fill(base + "/one", 1572864);  // 1.5 MiB plus the directory itself: 1
  EXPECT_EQ(volume(base + "/one"), 1);
  EXPECT_EQ(ProFillDataVolume.Value(), 1);

  fill(base + "/three", 3 << 20);
  EXPECT_EQ(volume(base + "/three"), 3);

  // du prints a line per directory: the output does not read as one number.
  fill(base + "/nested/sub", 4 << 20);
  EXPECT_EQ(volume(base + "/nested"), 0);

  // Blanks and shell characters in the configured path stay part of it.
  const std::string odd = base + "/re send 'x'; touch " + base + "/pwned";
  fill(odd, 2 << 20);
  EXPECT_EQ(volume(odd), 2);
  EXPECT_FALSE(fs::exists(base + "/pwned"));
  fs::remove_all(base);
}
