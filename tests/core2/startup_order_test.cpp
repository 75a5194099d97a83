// The order of the agent's start-up steps, read from the trace the built
// agent writes when AGENT_STARTUP_TRACE names a file. The agent runs in a
// private mount namespace with a tmpfs over /sys/fs/cgroup, so that its
// self-limits never reach this machine's cgroups; without one the test is
// skipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "basekit/common/cmd.h"
#include "tests/support/private_cgroup.h"
#include "tests/support/temp_files.h"
#include "tests/zk/zk_fixture.h"

namespace bc = basekit::common;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tests::support::ReadFile;
using tests::support::TempDir;

namespace {

// The agent with the trace file in its environment, inside the namespace.
std::shared_ptr<bc::Cmd> StartAgent(const std::string& dir, const std::string& trace,
                                    const std::vector<std::string>& args) {
  const char* bin = std::getenv("AGENT_BINARY");
  bc::CmdSpec spec;
  spec.argv = tests::support::PrivateCgroupArgv();
  spec.argv.insert(spec.argv.end(), {"env", "AGENT_STARTUP_TRACE=" + trace, bin});
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stderr_to = bc::CmdOutput::Capture;
  spec.dir = dir;
  return bc::Cmd::Start(spec);
}

class StartupOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("AGENT_BINARY");
    if (!bin || !*bin) GTEST_SKIP() << "AGENT_BINARY is not set";
    if (!tests::support::PrivateCgroupRootAvailable())
      GTEST_SKIP() << "no private mount namespace: the self-limits could reach real cgroups";
  }
  TempDir d_{"core2_order"};
};

// The one-shot modes end at their own step, before any configuration is read
// for the daemon.
TEST_F(StartupOrder, OneShotModesEndAtTheirStep) {
  struct Case {
    std::vector<std::string> args;
    const char* trace;
    int status;
  } cases[] = {
      {{"-v", "-u", "-c", "/nonexistent/cfg.json"}, "1 stdlog\n2 ProcessOptions\n3 version\n", 0},
      {{"-u", "-c", "/nonexistent/cfg.json"}, "1 stdlog\n2 ProcessOptions\n3 version\n4 upload\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const std::string trace = d_.path() + "/trace" + c.args[0];
    auto cmd = StartAgent(d_.path(), trace, c.args);
    ASSERT_GT(cmd->Pid(), 1) << cmd->StartError().message();
    auto r = bc::CmdRunWithTimeout(cmd, 60s, 0);
    ASSERT_FALSE(r.killed);
    EXPECT_EQ(r.err.ok(), c.status == 0) << r.err.message() << "\nstderr: " << cmd->Stderr();
    EXPECT_EQ(ReadFile(trace), c.trace);
  }
}

// The daemon runs the steps in their fixed order: the name service before the
// host address, the metric queue before the collector table, the local API
// before the collection tasks, the crash log just before the wait for a stop.
TEST_F(StartupOrder, DaemonRunsEveryStepInOrder) {
  auto& zk = tests::zk::SharedServer();
  std::string cfg = R"({
  "ip": "127.0.0.1", "zk": "ZK",
  "Plugin": {"dir": "DIR/plugin/", "wget": "http://127.0.0.1:9/plugins/"},
  "heartbeat": {"ns": "/order/heartbeat", "interval": 60, "timeout": 5, "alive_interval": 60},
  "transfer": {"ns": "/order/transfer", "enabled": true, "interval": 60, "timeout": 5, "token": "t0ken"},
  "interval": {"cpu": 60, "net": 60, "mem": 60, "load": 60, "diskio": 60, "agent": 60},
  "log": {"logdir": "DIR/log", "logprefix": "agent", "logsuffix": ".log", "logsize": 10, "logtotalsize": 100,
          "loglevel": "INFO", "logretention": 600},
  "limit": {"cpu": 50, "memory": 256},
  "http": {"enabled": false, "listen_port": 0},
  "package": {"size": 100, "frequency": 5, "queuelen": 100},
  "resend": {"enabled": false, "splittime": 60, "retentiontime": 3600,
             "datadir": "DIR/resend", "datadirgray": "DIR/resend_gray"}
})";
  for (size_t p; (p = cfg.find("DIR")) != std::string::npos;) cfg.replace(p, 3, d_.path());
  cfg.replace(cfg.find("ZK"), 2, zk.ConnectString());
  fs::create_directories(d_.path() + "/plugin");
  std::ofstream(d_.path() + "/cfg.json") << cfg;

  const std::string trace = d_.path() + "/trace";
  auto cmd = StartAgent(d_.path(), trace, {"-c", d_.path() + "/cfg.json"});
  ASSERT_GT(cmd->Pid(), 1) << cmd->StartError().message();

  // The last step is reached once the agent waits for a stop signal.
  bool waiting = false;
  for (auto end = std::chrono::steady_clock::now() + 90s;
       !waiting && std::chrono::steady_clock::now() < end;) {
    waiting = ReadFile(trace).find("23 stop\n") != std::string::npos;
    if (!waiting) std::this_thread::sleep_for(50ms);
  }
  ::kill(cmd->Pid(), waiting ? SIGTERM : SIGKILL);
  auto r = bc::CmdRunWithTimeout(cmd, 60s, 0);
  ASSERT_TRUE(waiting) << "trace:\n"
                       << ReadFile(trace) << "stdout: " << cmd->Stdout() << "\nstderr: " << cmd->Stderr();
  ASSERT_FALSE(r.killed);
  EXPECT_TRUE(r.err.ok()) << r.err.message();

  EXPECT_EQ(ReadFile(trace),
            "1 stdlog\n"
            "2 ProcessOptions\n"
            "3 version\n"
            "4 upload\n"
            "5 LoadConfig\n"
            "6 InitLogger\n"
            "7 logger init succeed\n"
            "8 InitNameService\n"
            "9 host address\n"
            "10 connection pools\n"
            "11 SetCGroupSwitch\n"
            "12 UpdateKlogConf\n"
            "13 metric queue\n"
            "14 BuildMappers\n"
            "15 InitDataHistory\n"
            "16 FillPointTimmer\n"
            "17 SyncMinePlugins\n"
            "18 UpdateHeartbeatAlive\n"
            "18 CleanLog\n"
            "18 StartHttp\n"
            "18 LogTicker\n"
            "19 Collect\n"
            "20 StartCGroup\n"
            "21 start agent success\n"
            "22 catchFatalInfo\n"
            "23 stop\n");
  // The success line is printed in step 21, after the self-limits.
  EXPECT_NE(cmd->Stdout().find("[main] start agent success\n"), std::string::npos);
}

}  // namespace
