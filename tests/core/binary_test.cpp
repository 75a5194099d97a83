// The built agent as a subprocess: one-shot modes, exit statuses, and a
// start-up followed by a stop signal. The agent runs in a private mount
// namespace with a tmpfs over /sys/fs/cgroup when that can be had, so that no
// start-up step can reach this machine's cgroups.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "basekit/common/cmd.h"
#include "common/file/file.h"
#include "tests/central/central_service.h"
#include "tests/demo/batch_summary.h"
#include "tests/support/ports.h"
#include "tests/support/private_cgroup.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_files.h"
#include "tests/zk/zk_fixture.h"

namespace bc = basekit::common;
using namespace std::chrono_literals;

namespace {

std::string Binary() {
  const char* b = std::getenv("AGENT_BINARY");
  return b ? b : "";
}

// `ignored`: stop signals the agent inherits as ignored, as a shell's
// background job does ("INT QUIT").
std::vector<std::string> AgentArgv(const std::vector<std::string>& args, const std::string& ignored = "") {
  std::vector<std::string> argv;
  if (tests::support::PrivateCgroupRootAvailable()) argv = tests::support::PrivateCgroupArgv();
  if (!ignored.empty()) argv.insert(argv.end(), {"sh", "-c", "trap '' " + ignored + "; exec \"$0\" \"$@\""});
  argv.push_back(Binary());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::shared_ptr<bc::Cmd> StartAgent(const std::vector<std::string>& args, const std::string& dir = "",
                                    const std::string& ignored = "") {
  bc::CmdSpec spec;
  spec.argv = AgentArgv(args, ignored);
  spec.stderr_to = bc::CmdOutput::Capture;
  spec.dir = dir;
  return bc::Cmd::Start(spec);
}

struct Ran {
  bc::Status err;
  std::string out, errout;
};

Ran RunAgent(const std::vector<std::string>& args) {
  auto cmd = StartAgent(args);
  auto r = bc::CmdRunWithTimeout(cmd, 60s, 0);
  EXPECT_FALSE(r.killed) << "the agent did not end by itself";
  return {r.err, cmd->Stdout(), cmd->Stderr()};
}

// Waits (bounded) until the text appears in what `get` answers.
template <class F>
bool Eventually(F get, const std::string& text, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (get().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class TempDir {
 public:
  TempDir() { path_ = tests::support::MakeTempDir("core_bin"); }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Every section present; a ZooKeeper name that never resolves (start-up goes
// on at once), no collection, no listener; every path in the temporary dir.
std::string WriteConfig(const std::string& dir, const std::string& logprefix = "agent",
                        const std::string& ip = "127.0.0.1") {
  std::string cfg = R"({
  "ip": "IPADDR",
  "zk": "nonexistent.invalid:2181",
  "Plugin": {"dir": "DIR/plugin/", "wget": "http://127.0.0.1:9/plugins/"},
  "heartbeat": {"addr": "", "ns": "/vigil/heartbeat", "enabled": false, "interval": 60, "timeout": 5, "alive_interval": 60},
  "transfer": {"addr": "", "ns": "/vigil/transfer", "gray": "", "enabled": false, "interval": 60, "timeout": 5, "token": "t0ken"},
  "interval": {"cpu": 60, "net": 60, "mem": 60, "load": 60, "diskio": 60, "agent": 60},
  "log": {"logdir": "DIR/log", "logprefix": "PREFIX", "logsuffix": ".log", "logsize": 10, "logtotalsize": 100,
          "loglevel": "INFO", "logretention": 3600},
  "limit": {"cpu": 50, "memory": 256},
  "collector": {"ifaceprefix": [], "diskstats": {"deviceName": {"whitelist": [], "blacklist": []}},
                "filesys": {"fileSystem": {"whitelist": [], "blacklist": []},
                            "mountDevice": {"whitelist": [], "blacklist": []},
                            "mountPoint": {"whitelist": [], "blacklist": []}}},
  "http": {"enabled": false, "listen_port": 0},
  "package": {"size": 100, "frequency": 5, "queuelen": 100},
  "resend": {"enabled": false, "splittime": 60, "retentiontime": 3600,
             "datadir": "DIR/resend", "datadirgray": "DIR/resend_gray"}
})";
  for (size_t p; (p = cfg.find("DIR")) != std::string::npos;) cfg.replace(p, 3, dir);
  cfg.replace(cfg.find("PREFIX"), 6, logprefix);
  cfg.replace(cfg.find("IPADDR"), 6, ip);
  std::string path = dir + "/cfg.json";
  std::ofstream(path) << cfg;
  return path;
}

std::string ReadOr(const std::string& path) {
  auto s = common::file::ToString(path);
  return s.ok() ? *s : std::string();
}

std::string LevelledLogs(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind("agent", 0) == 0) all += ReadOr(e.path().string());
  }
  return all;
}

class AgentBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Binary().empty()) GTEST_SKIP() << "AGENT_BINARY is not set";
  }
};

// A start-up that gets as far as the self-limits must never reach this
// machine's real cgroups: without a private mount namespace it is skipped.
#define REQUIRE_PRIVATE_MOUNTS()                     \
  if (!tests::support::PrivateCgroupRootAvailable()) \
  GTEST_SKIP() << "no private mount namespace: the self-limits could reach real cgroups"

TEST_F(AgentBinary, VersionComesFirstAndNeedsNoConfiguration) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-v"}, {"-v", "-u"}, {"-u", "-v", "-c", "/nonexistent/cfg.json"}, {"--v=true"}}) {
    Ran r = RunAgent(args);
    EXPECT_TRUE(r.err.ok()) << r.err.message() << " for " << args[0];
    EXPECT_EQ(r.out, "2.3.4\n");
  }
}

TEST_F(AgentBinary, MissingConfigurationEndsWithStatusOne) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-c", "/nonexistent/cfg.json"},
           {"-u", "-d", std::string(40, 'x'), "-c", "/nonexistent/cfg.json"}}) {
    Ran r = RunAgent(args);
    EXPECT_EQ(r.err.message(), "exit status 1") << args[0];
    EXPECT_NE(r.errout.find("[ERROR][config][LoadConfig] config file: /nonexistent/cfg.json is not existent. "
                            "maybe you need `mv cfg.example.json cfg.json`"),
              std::string::npos)
        << r.errout;
    EXPECT_EQ(r.out, "") << "nothing is pushed or started";
  }
}

TEST_F(AgentBinary, BadOptionsEndWithStatusTwoAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty for a help request
  };
  for (const auto& tc :
       std::vector<Case>{{{"-x"}, "flag provided but not defined: -x\n"},
                         {{"-c"}, "flag needs an argument: -c\n"},
                         {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error\n"},
                         {{"-h"}, ""},
                         {{"-help"}, ""}}) {
    Ran r = RunAgent(tc.args);
    EXPECT_EQ(r.err.message(), "exit status 2") << tc.args[0];
    std::string usage = "Usage of " + Binary() + ":\n";
    EXPECT_EQ(r.errout.rfind(tc.message + usage, 0), 0u) << r.errout;
    EXPECT_NE(r.errout.find("configuration file, json format (default \""), std::string::npos);
    EXPECT_NE(r.errout.find("  -v\tshow version\n"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(AgentBinary, StopSignalEndsWithStatusZeroAndTheStopLines) {
  REQUIRE_PRIVATE_MOUNTS();
  // The host-address pattern is not anchored: any text holding a dotted
  // address is used as it is (resolution itself is tested against a real
  // ZooKeeper in the start-up tests).
  struct Case {
    int sig;
    const char* text;
    const char* ip;
    bool resolves;
  };
  for (const auto& tc : std::vector<Case>{{SIGTERM, "terminated", "127.0.0.1", false},
                                          {SIGINT, "interrupt", "10.0.0.5", false},
                                          {SIGQUIT, "quit", "address 10.0.0.5 spare", false}}) {
    TempDir d;
    std::string cfg = WriteConfig(d.path(), "agent", tc.ip);
    // -d without -u is ignored.
    auto cmd = StartAgent({"-c", cfg, "-d", "ignored"}, d.path());
    ASSERT_GT(cmd->Pid(), 1) << cmd->StartError().message();
    std::string fatal = d.path() + "/log/fatal.log";
    bool up = Eventually([&] { return cmd->Stdout(); }, "[main] start agent success\n") &&
              Eventually([&] { return ReadOr(fatal); }, "agent start time: ");
    if (!up) {
      ::kill(cmd->Pid(), SIGKILL);
      cmd->Wait();
      FAIL() << "not up; stdout: " << cmd->Stdout() << "\nstderr: " << cmd->Stderr();
    }
    ASSERT_EQ(::kill(cmd->Pid(), tc.sig), 0);
    auto r = bc::CmdRunWithTimeout(cmd, 60s, 0);
    ASSERT_FALSE(r.killed);
    EXPECT_TRUE(r.err.ok()) << r.err.message();

    // The queue consumer prints its start line from its own task, at any moment.
    std::string out = cmd->Stdout();
    const std::string consumer = "[cache][PackageDataTimer] start consumer data.\n";
    if (auto p = out.find(consumer); p != std::string::npos) out.erase(p, consumer.size());
    auto up_at = out.find("\n\n[main] start agent success\n");
    EXPECT_TRUE(up_at != std::string::npos && (up_at == 0 || out[up_at - 1] == '\n'))
        << "the two proxy lines (empty here) come before the success line: " << out;
    std::string f = ReadOr(fatal);
    EXPECT_NE(f.find(std::string("[main] stop begin.Signal: ") + tc.text + "\n"), std::string::npos) << f;
    EXPECT_NE(f.find("[main] stopping agent ok\n"), std::string::npos) << f;
    EXPECT_NE(cmd->Stderr().find("[INFO][config][LoadConfig] read config file: " + cfg + " success"),
              std::string::npos)
        << "before the crash log, standard error is the caller's";
    EXPECT_EQ(cmd->Stderr().find("[INFO][main][main] ip is not configured,resolve it\n") != std::string::npos,
              tc.resolves)
        << tc.ip;
    std::string logs = LevelledLogs(d.path() + "/log");
    EXPECT_NE(logs.find("[main] logger init succeed"), std::string::npos) << logs;
    EXPECT_NE(logs.find("[main] start agent success"), std::string::npos);
    EXPECT_NE(logs.find(std::string("[main] stop agent.Signal: ") + tc.text), std::string::npos)
        << "the stop line is drained to the file before exit";
    EXPECT_EQ(logs.find("t0ken"), std::string::npos) << "the token never reaches a log";
  }
}

TEST_F(AgentBinary, CrashReportAfterStartUpLandsInFatalLog) {
  REQUIRE_PRIVATE_MOUNTS();
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);  // inherited: the crash leaves no core file behind
  TempDir d;
  std::string cfg = WriteConfig(d.path());
  auto cmd = StartAgent({"-c", cfg}, d.path());
  ASSERT_GT(cmd->Pid(), 1);
  std::string fatal = d.path() + "/log/fatal.log";
  ASSERT_TRUE(Eventually([&] { return ReadOr(fatal); }, "agent start time: ")) << cmd->Stderr();
  ASSERT_EQ(::kill(cmd->Pid(), SIGSEGV), 0);
  auto r = bc::CmdRunWithTimeout(cmd, 60s, 0);
  ASSERT_FALSE(r.killed);
  EXPECT_EQ(r.err.message().rfind("signal: segmentation fault", 0), 0u) << r.err.message();
  std::string f = ReadOr(fatal);
  EXPECT_NE(f.find("[crash] fatal signal: Segmentation fault\n"), std::string::npos) << f;
  EXPECT_NE(f.find("backtrace (most recent call first):\n"), std::string::npos) << f;
  EXPECT_EQ(cmd->Stderr().find("[crash]"), std::string::npos) << "the report went to the terminal";
}

TEST_F(AgentBinary, OtherLogPrefixRetriesForEverAndStopsByDefaultAction) {
  REQUIRE_PRIVATE_MOUNTS();
  TempDir d;
  std::string cfg = WriteConfig(d.path(), "other");
  auto cmd = StartAgent({"-c", cfg}, d.path());
  ASSERT_GT(cmd->Pid(), 1);
  bool retried =
      Eventually([&] { return cmd->Stdout(); }, "[main] logger init from config failed, retry ...\n");
  // Before the stop step subscribes, a stop signal ends the process as its default action does.
  ::kill(cmd->Pid(), SIGTERM);
  auto r = bc::CmdRunWithTimeout(cmd, 60s, 0);
  ASSERT_FALSE(r.killed);
  EXPECT_TRUE(retried) << cmd->Stdout();
  EXPECT_EQ(r.err.message(), "signal: terminated");
  EXPECT_EQ(cmd->Stdout().find("start agent success"), std::string::npos);
}

TEST_F(AgentBinary, SignalStartedAsIgnoredStaysIgnoredDuringStartUp) {
  REQUIRE_PRIVATE_MOUNTS();
  TempDir d;
  std::string cfg = WriteConfig(d.path(), "other");
  auto cmd = StartAgent({"-c", cfg}, d.path(), "INT");
  ASSERT_GT(cmd->Pid(), 1);
  ASSERT_TRUE(Eventually([&] { return cmd->Stdout(); }, "[main] logger init from config failed, retry ...\n"))
      << cmd->Stderr();
  // Both pending at once are taken lowest number first: SIGINT is passed
  // over as its inherited disposition says, SIGTERM ends the process.
  ::kill(cmd->Pid(), SIGINT);
  ::kill(cmd->Pid(), SIGTERM);
  auto r = bc::CmdRunWithTimeout(cmd, 60s, 0);
  ASSERT_FALSE(r.killed);
  EXPECT_EQ(r.err.message(), "signal: terminated");
}

// One POST on loopback; true when a whole answer came within `wait`.
bool PostAnswered(int port, const std::string& path, const std::string& body,
                  std::chrono::milliseconds wait) {
  auto c = tests::support::RawConn::Connect("127.0.0.1", port);
  return c &&
         c->Send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body) &&
         c->Read(wait).has_value();
}

// With the log file a FIFO that is open but never read and the line queue
// full, every task that logs is stuck; the stop must still end the process.
TEST_F(AgentBinary, StopEndsTheAgentWhileTheLogFileIsStuck) {
  REQUIRE_PRIVATE_MOUNTS();
  TempDir d;
  const int port = tests::support::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  // ip differs from 127.0.0.1 so that both API listeners can bind.
  std::string cfg_path = WriteConfig(d.path(), "agent", "127.0.0.2");
  std::string cfg = ReadOr(cfg_path);
  const std::string http = R"("http": {"enabled": false, "listen_port": 0})";
  cfg.replace(cfg.find(http), http.size(),
              R"("http": {"enabled": true, "listen_port": )" + std::to_string(port) + "}");
  std::ofstream(cfg_path) << cfg;

  // Today's first log file is a FIFO whose pipe is already full.
  std::filesystem::create_directories(d.path() + "/log");
  time_t now = std::time(nullptr);
  struct tm tmv {};
  localtime_r(&now, &tmv);
  char date[16];
  std::strftime(date, sizeof date, "%Y%m%d", &tmv);
  const std::string fifo = d.path() + "/log/agent" + date + "0.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  {
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(w, 0);
    std::string chunk(4096, 'f');
    while (::write(w, chunk.data(), chunk.size()) > 0) {
    }
    ::close(w);
  }

  auto cmd = StartAgent({"-c", cfg_path}, d.path());
  ASSERT_GT(cmd->Pid(), 1) << cmd->StartError().message();
  if (!Eventually([&] { return cmd->Stdout(); }, "[main] start agent success\n")) {
    ::kill(cmd->Pid(), SIGKILL);
    cmd->Wait();
    ::close(reader);
    FAIL() << "not up; stdout: " << cmd->Stdout() << "\nstderr: " << cmd->Stderr();
  }
  // Every refused push logs an ERROR line: the line queue fills (1,000
  // lines), and no handler waits on the log, so every push is answered.
  int answered = 0;
  for (int i = 0; i < 1500; ++i) {
    if (PostAnswered(port, "/api/update", "x", std::chrono::milliseconds(1000))) ++answered;
  }
  EXPECT_EQ(answered, 1500) << "a handler waited on the stuck log";

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(cmd->Pid(), SIGTERM), 0);
  auto r = bc::CmdRunWithTimeout(cmd, 20s, 0);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  ::close(reader);
  ASSERT_FALSE(r.killed) << "the agent hung in its stop";
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  RecordProperty("stop_ms", std::to_string(took.count()));
  std::string f = ReadOr(d.path() + "/log/fatal.log");
  EXPECT_NE(f.find("[main] stop begin.Signal: terminated\n"), std::string::npos) << f;
  EXPECT_NE(f.find("[main] stopping agent ok\n"), std::string::npos) << f;
}

// The local addresses (hexadecimal, as the kernel lists them) of the TCP
// listeners on `port`, IPv4 and IPv6.
std::vector<std::string> ListenersOn(int port) {
  char want[8];
  std::snprintf(want, sizeof want, "%04X", port);
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(ReadOr(table));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state;
      if (!(f >> slot >> local >> remote >> state) || state != "0A") continue;  // 0A: listening
      size_t colon = local.rfind(':');
      if (colon != std::string::npos && local.substr(colon + 1) == want)
        out.push_back(local.substr(0, colon));
    }
  }
  return out;
}

// The demo's own configuration and the two commands it prints, as the demo
// script writes them: the API answers on 127.0.0.1 only, the printed push
// reaches the stand-in and shows in its batch line, the printed statistics
// command answers.
TEST_F(AgentBinary, DemoApiAnswersThePrintedCommands) {
  REQUIRE_PRIVATE_MOUNTS();
  const char* src = std::getenv("AGENT_SOURCE_DIR");
  const char* build = std::getenv("AGENT_BUILD_DIR");
  ASSERT_TRUE(src != nullptr && build != nullptr) << "run through ctest";

  // The demo's surroundings: its name-service directories in a ZooKeeper of
  // this binary, holding the stand-in of the central service.
  tests::central::CentralService central;
  ASSERT_TRUE(central.Start());
  auto zk = tests::zk::ZkClient::Connect(tests::zk::SharedServer().ConnectString());
  ASSERT_TRUE(zk.ok()) << zk.status().message();
  const std::string node = tests::zk::NameNodeBytes("127.0.0.1", static_cast<uint32_t>(central.Port()));
  for (const char* dir : {"/vigil/transfer", "/vigil/heartbeat"})
    ASSERT_TRUE((*zk)->Create(std::string(dir) + "/standin", node).ok()) << dir;

  TempDir d;
  const int port = tests::support::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string cfg = d.path() + "/cfg.json";
  bc::CmdSpec script;
  script.argv = {
      "bash",
      "-c",
      "cd \"$1\" && source tests/demo/demo_common.sh && ZK_CONNECT=\"$2\" && "
      "demo_write_demo_config \"$3\" \"$4\" \"$5\" \"$6\" && demo_try_commands \"$7\" \"$5\" \"$6\"",
      "demo",
      src,
      tests::zk::SharedServer().ConnectString(),
      build,
      d.path(),
      cfg,
      std::to_string(port),
      Binary()};
  script.stderr_to = bc::CmdOutput::Capture;
  auto written = bc::Cmd::Start(script);
  auto ran = bc::CmdRunWithTimeout(written, 60s, 0);
  ASSERT_TRUE(ran.err.ok()) << ran.err.message() << ": " << written->Stderr();
  std::istringstream lines(written->Stdout());
  std::string push, stats;
  ASSERT_TRUE(std::getline(lines, push) && std::getline(lines, stats)) << written->Stdout();

  auto agent = StartAgent({"-c", cfg}, d.path());
  ASSERT_GT(agent->Pid(), 1) << agent->StartError().message();
  auto version = [&] {
    auto c = tests::support::RawConn::Connect("127.0.0.1", port);
    if (!c || !c->Send("GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
      return std::string();
    auto a = c->Read(5s);
    return a ? a->body : std::string();
  };
  if (!Eventually(version, "\"running\"")) {
    ::kill(agent->Pid(), SIGKILL);
    agent->Wait();
    FAIL() << "the API never answered; stdout: " << agent->Stdout() << "\nstderr: " << agent->Stderr();
  }
  const auto listeners = ListenersOn(port);
  EXPECT_FALSE(listeners.empty()) << "no listener on port " << port << " in /proc/net/tcp";
  for (const std::string& addr : listeners)
    EXPECT_EQ(addr, "0100007F") << "a listener on port " << port << " not on 127.0.0.1";

  auto sh = [](const std::string& line) {
    bc::CmdSpec spec;
    spec.argv = {"sh", "-c", line};
    spec.stderr_to = bc::CmdOutput::Capture;
    auto cmd = bc::Cmd::Start(spec);
    auto r = bc::CmdRunWithTimeout(cmd, 60s, 0);
    return std::make_pair(r.err, cmd->Stdout() + cmd->Stderr());
  };
  auto [stats_err, stats_out] = sh(stats);
  EXPECT_TRUE(stats_err.ok()) << stats << ": " << stats_err.message();
  EXPECT_EQ(stats_out.rfind("{", 0), 0u) << stats << ": " << stats_out;
  EXPECT_NE(stats_out.find("\"proc\":{"), std::string::npos) << stats_out;

  auto [push_err, push_out] = sh(push);
  EXPECT_TRUE(push_err.ok()) << push << ": " << push_err.message();
  EXPECT_EQ(push_out, "success\n") << push;
  std::string line;
  for (const auto& batch : central.TransferRequests()) {
    for (const auto& r : batch.metricvalues()) {
      if (r.metric() == "demo.push.hello") {
        EXPECT_EQ(r.value(), 42);
        EXPECT_EQ(r.endpoint(), "127.0.0.1");
        line = tests::demo::SummaryLine(batch);
      }
    }
  }
  EXPECT_NE(line.find("demo.push.hello=42"), std::string::npos) << "the stand-in's line: " << line;

  // The API answers before start-up has ended; a stop signal ends the agent
  // with status 0 only after that.
  EXPECT_TRUE(Eventually([&] { return agent->Stdout(); }, "[main] start agent success\n")) << agent->Stdout();
  ::kill(agent->Pid(), SIGTERM);
  auto r = bc::CmdRunWithTimeout(agent, 60s, 0);
  EXPECT_FALSE(r.killed);
  EXPECT_TRUE(r.err.ok()) << r.err.message();
}

}  // namespace
