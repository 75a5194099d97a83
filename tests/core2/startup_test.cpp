// The built agent started with no usable `ip` against a real ZooKeeper
// server: the address is resolved from the connection to it, and the log
// cleaner's first pass runs on the agent's own log directory. The agent runs
// in a private mount namespace with a tmpfs over /sys/fs/cgroup, so that its
// self-limits never reach this machine's cgroups; without one the test is
// skipped.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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

std::string LevelledLogs(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind("agent2", 0) == 0) all += ReadFile(e.path().string());
  }
  return all;
}

template <class F>
bool Eventually(F get, const std::string& text, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (get().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void Touch(const std::string& path, std::chrono::hours age) {
  std::ofstream(path) << "old\n";
  auto t = std::chrono::duration_cast<std::chrono::seconds>(
               (std::chrono::system_clock::now() - age).time_since_epoch())
               .count();
  timespec ts[2] = {{t, 0}, {t, 0}};
  utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

TEST(AgentStartUp, ResolvesItsAddressAndCleansItsLogDirectory) {
  const char* bin = std::getenv("AGENT_BINARY");
  if (!bin || !*bin) GTEST_SKIP() << "AGENT_BINARY is not set";
  if (!tests::support::PrivateCgroupRootAvailable()) GTEST_SKIP() << "no private mount namespace: the self-limits could reach real cgroups";

  auto& zk = tests::zk::SharedServer();
  TempDir d{"core2_start"};
  const std::string logdir = d.path() + "/log";
  fs::create_directories(logdir);
  Touch(logdir + "/agent201001010.log", 48h);  // expired: the first pass removes it
  Touch(logdir + "/kernel.record", 48h);       // not a log file: kept
  Touch(logdir + "/agent.notes", 48h);         // prefixed and expired: removed too

  std::string cfg = R"({
  "ip": "", "zk": "ZK",
  "Plugin": {"dir": "DIR/plugin/", "wget": "http://127.0.0.1:9/plugins/"},
  "heartbeat": {"ns": "/core2/heartbeat", "interval": 60, "timeout": 5, "alive_interval": 60},
  "transfer": {"ns": "/core2/transfer", "enabled": false, "interval": 60, "timeout": 5, "token": "t0ken"},
  "interval": {"cpu": 60, "net": 60, "mem": 60, "load": 60, "diskio": 60, "agent": 60},
  "log": {"logdir": "DIR/log", "logprefix": "agent", "logsuffix": ".log", "logsize": 10, "logtotalsize": 100,
          "loglevel": "INFO", "logretention": 600},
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
  for (size_t p; (p = cfg.find("DIR")) != std::string::npos;) cfg.replace(p, 3, d.path());
  cfg.replace(cfg.find("ZK"), 2, zk.ConnectString());
  std::ofstream(d.path() + "/cfg.json") << cfg;

  bc::CmdSpec spec;
  spec.argv = tests::support::PrivateCgroupArgv();
  spec.argv.insert(spec.argv.end(), {bin, "-c", d.path() + "/cfg.json"});
  spec.stderr_to = bc::CmdOutput::Capture;
  spec.dir = d.path();
  auto cmd = bc::Cmd::Start(spec);
  ASSERT_GT(cmd->Pid(), 1) << cmd->StartError().message();

  const std::string removed = "[cron][CleanLog] remove log " + logdir + "/agent201001010.log success";
  bool up = Eventually([&] { return cmd->Stdout(); }, "[main] start agent success\n") &&
            Eventually([&] { return LevelledLogs(logdir); }, removed);
  std::string err = cmd->Stderr();
  ::kill(cmd->Pid(), up ? SIGTERM : SIGKILL);
  auto r = bc::CmdRunWithTimeout(cmd, 60s, 0);
  ASSERT_TRUE(up) << "stdout: " << cmd->Stdout() << "\nstderr: " << cmd->Stderr() << "\nlogs: " << LevelledLogs(logdir);
  ASSERT_FALSE(r.killed);
  EXPECT_TRUE(r.err.ok()) << r.err.message();

  EXPECT_NE(err.find("[INFO][main][main] ip is not configured,resolve it\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[INFO][config][InitLocalIp] get local ip success: 127.0.0.1\n"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(logdir + "/agent201001010.log"));
  EXPECT_TRUE(fs::exists(logdir + "/kernel.record"));
  EXPECT_FALSE(fs::exists(logdir + "/agent.notes"));
  EXPECT_TRUE(fs::exists(logdir + "/fatal.log"));
}

// The log file is a named pipe that nobody reads: opening it to write would
// wait for a reader for ever. The agent ends at once with the status of a log
// file that cannot be created, before it starts anything else.
TEST(AgentStartUp, ANamedPipeAsTheLogFileEndsItWithStatus255) {
  const char* bin = std::getenv("AGENT_BINARY");
  if (!bin || !*bin) GTEST_SKIP() << "AGENT_BINARY is not set";
  if (!tests::support::PrivateCgroupRootAvailable())
    GTEST_SKIP() << "no private mount namespace: the self-limits could reach real cgroups";

  TempDir d{"core2_fifo"};
  const std::string logdir = d.path() + "/log";
  fs::create_directories(logdir);
  // Today's first file, and tomorrow's for a start that meets midnight.
  std::vector<std::string> fifos;
  for (int day = 0; day <= 1; ++day) {
    const time_t t = std::time(nullptr) + day * 86400;
    struct tm tmv {};
    localtime_r(&t, &tmv);
    char name[64];
    std::snprintf(name, sizeof name, "/agent%04d%02d%02d0.log", tmv.tm_year + 1900, tmv.tm_mon + 1,
                  tmv.tm_mday);
    fifos.push_back(logdir + name);
    ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0) << fifos.back();
  }
  std::ofstream(d.path() + "/cfg.json") << R"({"ip": "127.0.0.1", "zk": "127.0.0.1:9",
  "transfer": {"enabled": false, "timeout": 5, "interval": 60},
  "log": {"logdir": ")" << logdir << R"(", "logprefix": "agent", "logsuffix": ".log", "logsize": 10,
          "loglevel": "INFO"},
  "http": {"enabled": false}})";

  bc::CmdSpec spec;
  spec.argv = tests::support::PrivateCgroupArgv();
  spec.argv.insert(spec.argv.end(), {bin, "-c", d.path() + "/cfg.json"});
  spec.dir = d.path();
  auto cmd = bc::Cmd::Start(spec);
  ASSERT_GT(cmd->Pid(), 1) << cmd->StartError().message();
  // Bounded only so that a start that hangs fails here instead of at the
  // test's own time-out.
  auto r = bc::CmdRunWithTimeout(cmd, 120s, 0);
  ASSERT_FALSE(r.killed) << "start-up waited on the named pipe; stdout: " << cmd->Stdout();
  EXPECT_EQ(r.err.message(), "exit status 255");
  const std::string out = cmd->Stdout();
  EXPECT_NE(out.find("Init Logger fail: open "), std::string::npos) << out;
  EXPECT_NE(out.find(": a named pipe without a reader\n"), std::string::npos) << out;
}

}  // namespace
