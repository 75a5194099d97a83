// Process entry: command line, the two one-shot modes, then the daemon's
// start-up in its fixed order, the crash log, and the wait for a stop signal.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>

#include "agent/cache/receive_data.h"
#include "agent/cache/resend_store.h"
#include "agent/cgroup/cgroup.h"
#include "agent/config/config.h"
#include "agent/config/local_ip.h"
#include "agent/cron/collect.h"
#include "agent/cron/heartbeat_tasks.h"
#include "agent/cron/log_cleaner.h"
#include "agent/cron/plugin_sync.h"
#include "agent/funcs/mappers.h"
#include "agent/funcs/push_client.h"
#include "agent/funcs/self_monitor.h"
#include "agent/grpc/pools.h"
#include "agent/http/http.h"
#include "agent/ns/ns.h"
#include "agent/options.h"
#include "agent/toolkits/sys/allocator.h"
#include "agent/toolkits/sys/meminfo.h"
#include "agent/toolkits/sys/self_memory.h"
#include "basekit/common/exit.h"
#include "basekit/common/fmt.h"
#include "basekit/common/scheduler.h"
#include "basekit/common/signals.h"
#include "basekit/common/status.h"
#include "basekit/common/stdlog.h"
#include "basekit/common/task.h"
#include "basekit/log/log.h"
#include "basekit/log/logger.h"
#include "common/file/path.h"

namespace {

namespace bc = basekit::common;
namespace blog = basekit::log;
using agent::config::Config;

std::chrono::steady_clock::time_point g_process_start;

// When AGENT_STARTUP_TRACE names a file, each start-up step appends "<n>
// <name>" to it as it begins, so that a test can check their order; nothing
// is written when it is unset.
void TraceStep(int n, const char* name) {
  static const char* const path = std::getenv("AGENT_STARTUP_TRACE");
  if (path == nullptr || *path == '\0') return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = std::to_string(n) + " " + name + "\n";
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

// Before any other initialiser can start a thread: the stop signals are
// blocked in every thread and taken by the signal thread alone.
__attribute__((constructor(101))) void EarlyProcessSetup() {
  g_process_start = std::chrono::steady_clock::now();
  bc::BlockStopSignals();
}

// "2006-01-02 15:04:05.999999999 -0700 MST m=+0.012345678": the wall clock
// and the seconds since the process started.
std::string StartTimeText() {
  std::string t = bc::FormatTimeV(std::chrono::system_clock::now());
  auto mono = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                   g_process_start);
  long long ns = mono.count();
  char buf[64];
  std::snprintf(buf, sizeof buf, " m=+%lld.%09lld", ns / 1000000000, ns % 1000000000);
  return t + buf;
}

bool InitLoggerFromConfig() {
  auto cfg = Config();
  return blog::InitLogger(cfg->log.logdir, cfg->log.logprefix, cfg->log.logsuffix, cfg->log.logsize,
                          cfg->log.loglevel);
}

std::string LoggerPrefix() {
  auto g = blog::Glogger();
  return g ? g->Prefix() : std::string();
}

// Once, 600 seconds after start-up.
void ReinitLocalIp() {
  bc::SharedScheduler().After("ReinitLocalIp", std::chrono::seconds(600),
                              [] { agent::config::InitLocalIp(false); });
}

// The ticker line, then a pause of 1 second, for ever.
void LogTicker() {
  bc::SharedScheduler().Repeat("LogTicker", std::chrono::seconds(0), []() -> bc::Scheduler::Next {
    blog::INFOF("[main] ticker: %d\n", static_cast<int64_t>(std::time(nullptr)));
    return std::chrono::seconds(1);
  });
}

// The crash log: from here on standard error (ours, the libraries', a crash
// report's) is appended to fatal.log in the log directory.
void catchFatalInfo() {
  std::string path = common::file::Join(Config()->log.logdir, "fatal.log");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
  if (fd < 0) {
    std::string err = bc::PathError("open", path, errno).message();
    blog::INFOF("[main] open fatal path err: %v \n", err);
    std::printf("%s", bc::Sprintf("[main] open fatal path err: %v \n", err).c_str());
    return;
  }
  std::string line = bc::Sprintf("agent start time: %v\n", StartTimeText());
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      blog::ERRORF("[main][catchFatalInfo]  write time info to fatal.log err: %v\n",
                   n < 0 ? bc::PathError("write", path, errno).message() : std::string("short write"));
      break;
    }
    off += static_cast<size_t>(n);
  }
  ::dup2(fd, 2);
  ::close(fd);
}

// Subscribing is done before the "start agent success" line, so a stop
// signal sent as soon as that line appears is taken by stop(), not by the
// default action.
void SubscribeStop() { bc::SubscribeStopSignals(); }

bool stop() {
  SubscribeStop();
  int sig = bc::WaitStopSignal();
  std::string text = bc::SignalText(sig);
  PLAIN_LOGF("[main] stop begin.Signal: %v\n", text);
  // A stuck log file (a FIFO nobody reads, a hung disk) must not hold the
  // stop: the line waits a moment for room in the queue, then is dropped.
  blog::INFOF_WITHIN(std::chrono::milliseconds(500), "[main] stop agent.Signal: %v\n", text);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  agent::sys::ChooseAllocator(argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bc::IgnoreSigpipe();
  bc::InstallCrashReporter();
  bc::StartSignalThread();

  // The plain standard-error log has its line form from the start; the host-address pattern.
  TraceStep(1, "stdlog");
  const std::regex host_addr(R"([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})");

  // Command line.
  TraceStep(2, "ProcessOptions");
  const agent::Options& opt = agent::ProcessOptions(argc, argv);

  // Version (before -u).
  TraceStep(3, "version");
  if (opt.version) {
    std::printf("%s\n", agent::kVersion);
    bc::Exit(0);
  }

  // One-shot push.
  TraceStep(4, "upload");
  if (opt.upload) {
    if (!agent::config::LoadConfig(opt.config, false).ok()) bc::Exit(1);
    agent::funcs::Update(opt.data);
  }

  // Configuration.
  TraceStep(5, "LoadConfig");
  if (!agent::config::LoadConfig(opt.config, true).ok()) bc::Exit(1);

  // Levelled logger; start-up goes on only with the file prefix "agent".
  TraceStep(6, "InitLogger");
  if (!InitLoggerFromConfig()) bc::Exit(255);
  while (LoggerPrefix() != "agent") {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    blog::INFO("[main] logger init from config failed, retry ...");
    std::printf("[main] logger init from config failed, retry ...\n");
    if (!InitLoggerFromConfig()) bc::Exit(255);
  }
  TraceStep(7, "logger init succeed");
  blog::INFO("[main] logger init succeed");

  // Name service (may wait for ZooKeeper).
  TraceStep(8, "InitNameService");
  agent::ns::InitNameService();

  // Host address.
  TraceStep(9, "host address");
  {
    std::string ip = Config()->ip;
    if (ip.empty() || !std::regex_search(ip, host_addr)) {
      PLAIN_LOG("[INFO][main][main] ip is not configured,resolve it");
      agent::config::InitLocalIp(true);
      ReinitLocalIp();
    }
  }

  // Connection pools and their expiry tasks.
  TraceStep(10, "connection pools");
  agent::rpc::InitGrpcCaches();
  agent::rpc::StartClearExpireConns();

  // Whether self-limits will be used.
  TraceStep(11, "SetCGroupSwitch");
  agent::cgroup::SetCGroupSwitch();

  // Kernel-log keyword task.
  TraceStep(12, "UpdateKlogConf");
  agent::cron::UpdateKlogConf();

  // Metric queue, its consumer and its batch timer.
  TraceStep(13, "metric queue");
  {
    auto cfg = Config();
    agent::cache::CreateReceiveDataCache(cfg->package.queuelen);
    agent::cache::StoreMetricValue(cfg->package.queuelen);
    agent::cache::PackageDataTimer(cfg->package.frequency);
  }

  // Collector table.
  TraceStep(14, "BuildMappers");
  agent::funcs::BuildMappers();

  // History refreshers.
  TraceStep(15, "InitDataHistory");
  agent::cron::InitDataHistory();

  // Resend readers: one per directory in use.
  TraceStep(16, "FillPointTimmer");
  {
    auto cfg = Config();
    agent::cache::FillPointTimmer(cfg->resend.datadir);
    if (!cfg->transfer.gray.empty()) agent::cache::FillPointTimmer(cfg->resend.datadirgray);
  }

  // Plugin-list sync and plugin statistics export.
  TraceStep(17, "SyncMinePlugins");
  agent::cron::SyncMinePlugins();

  // Heartbeat-alive task, log cleaner, local API, ticker line.
  TraceStep(18, "UpdateHeartbeatAlive");
  agent::cron::UpdateHeartbeatAlive();
  TraceStep(18, "CleanLog");
  agent::cron::CleanLog();
  TraceStep(18, "StartHttp");
  bc::Go("StartHttp", agent::http::StartHttp);
  TraceStep(18, "LogTicker");
  LogTicker();

  // Collection tasks.
  TraceStep(19, "Collect");
  agent::cron::Collect();

  // Self-limits, sized from the host's memory.
  TraceStep(20, "StartCGroup");
  {
    uint64_t total = 0;
    auto mem = agent::sys::MemInfo();
    if (!mem.ok()) {
      blog::ERROR("[main] get memory info failed:", mem.status());
    } else {
      total = mem->MemTotal;
    }
    agent::cgroup::StartCGroup(total);
  }

  // Up.
  TraceStep(21, "start agent success");
  SubscribeStop();
  const char* hp = std::getenv("http_proxy");
  const char* hsp = std::getenv("https_proxy");
  std::printf("%s\n", agent::MaskProxyPassword(hp ? hp : "").c_str());
  std::printf("%s\n", agent::MaskProxyPassword(hsp ? hsp : "").c_str());
  std::printf("[main] start agent success\n");
  blog::INFO("[main] start agent success");

  TraceStep(22, "catchFatalInfo");
  catchFatalInfo();

  // What start-up alone needed stops counting as the agent's memory.
  agent::sys::ReleaseUnusedMemory();
  agent::funcs::ScheduleMemoryTrims();

  TraceStep(23, "stop");
  if (stop()) {
    PLAIN_LOG("[main] stopping agent ok");
    bc::Exit(0);
  }
  bc::Exit(0);
}
