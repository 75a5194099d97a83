// End to end: the built agent, a real ZooKeeper holding the transfer and
// heartbeat directories, and the test central service. The records of every
// collector group must arrive stamped as the configuration says, the agent
// must follow the transfer node ZooKeeper names, and a SIGTERM must stop it
// cleanly, also while uploads hang.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "basekit/common/cmd.h"
#include "tests/central/central_service.h"
#include "tests/demo/config_patch.h"
#include "tests/support/ports.h"
#include "tests/support/private_cgroup.h"
#include "tests/support/temp_files.h"
#include "tests/zk/zk_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tests::central::CentralService;
using tests::demo::JsonString;

constexpr const char* kIp = "192.0.2.10";  // not this host's address: Endpoint must come from the file
constexpr int kCpuInterval = 2;
constexpr auto kStartBound = 60s;
constexpr auto kRecordsBound = 60s;
constexpr auto kStopBound = 20s;

const char* const kCpuMetrics[] = {
    "sys.host.cpu.usage", "sys.host.cpu.iowait", "sys.host.cpu.irq",  "sys.host.cpu.softirq",
    "sys.host.cpu.idle",  "sys.host.cpu.user",   "sys.host.cpu.nice", "sys.host.cpu.system",
    "sys.host.cpu.steal", "sys.host.cpu.guest",
};
const char* const kSoftirqCounts[] = {
    "sys.host.cpu.softirq.higher50",
    "sys.host.cpu.softirq.higher70",
    "sys.host.cpu.softirq.higher85",
    "sys.host.cpu.softirq.higher90",
};

using tests::support::ReadFile;

// The last `lines` lines of a text.
std::string Tail(const std::string& text, size_t lines) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  std::string out;
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
  return out;
}

using tests::support::AgentChild;
using tests::support::PrivateCgroupArgv;
using tests::support::PrivateCgroupRootAvailable;

// The agent in a private mount namespace with a tmpfs over the cgroup root.
bool SpawnAgent(AgentChild& child, const std::string& agent, const std::string& cfg, const fs::path& cwd,
                const fs::path& out, const fs::path& err, std::string* why) {
  if (!PrivateCgroupRootAvailable()) {
    *why = "no private mount namespace";
    return false;
  }
  auto argv = PrivateCgroupArgv();
  argv.insert(argv.end(), {agent, "-c", cfg});
  return child.Spawn(argv, cwd, out, err, why);
}

std::string DescribeStatus(int st) {
  if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return "killed by signal " + std::to_string(WTERMSIG(st));
  return "wait status " + std::to_string(st);
}

bool IsV4Uuid(const std::string& s) {
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

// The cpu names of this host's /proc/stat ("cpu", "cpu0", ...).
std::set<std::string> HostCpuNames() {
  std::set<std::string> names;
  std::istringstream in(ReadFile("/proc/stat"));
  std::string line;
  while (std::getline(in, line)) {
    std::string word = line.substr(0, line.find_first_of(" \t"));
    if (word.size() >= 3 && word.compare(0, 3, "cpu") == 0) names.insert(word);
  }
  return names;
}

bool IsPercentMetric(const std::string& m) {
  for (const char* c : kCpuMetrics)
    if (m == c) return true;
  return false;
}
bool IsSoftirqCount(const std::string& m) {
  for (const char* c : kSoftirqCounts)
    if (m == c) return true;
  return false;
}

// ---- every collector group

bool HaveTool(const char* name) { return basekit::common::LookPath(name).ok(); }

uint64_t HostMemTotalKb() {
  std::istringstream in(ReadFile("/proc/meminfo"));
  std::string key;
  uint64_t kb = 0;
  while (in >> key) {
    if (key == "MemTotal:" && (in >> kb)) return kb;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// Whether /proc/diskstats lists a device that has completed a read: only such
// devices reach the disk history.
bool HostHasReadDisk() {
  std::istringstream in(ReadFile("/proc/diskstats"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string major, minor, dev, reads;
    if ((f >> major >> minor >> dev >> reads) && reads != "0") return true;
  }
  return false;
}

// One collector group as its records must arrive: every name it sends under
// this configuration, the interval it is stamped with, and the form of its
// tags (the whole Tags text).
struct GroupSpec {
  int group;
  std::vector<std::string> metrics;
  int64_t frequency;
  std::string tags;
  bool required = true;  // false where this host lacks what the group reads
};

// The intervals of the run: different per key, so that a record stamped
// with another group's interval shows.
constexpr int64_t kTransferInterval = 2;
constexpr int64_t kDiskioInterval = 5;
constexpr int64_t kLoadInterval = 3;
constexpr int64_t kMemInterval = 4;
constexpr int64_t kCpuEvery = 1;
constexpr int64_t kNetInterval = 2;
constexpr int64_t kAgentInterval = 3;
constexpr const char* kKlogShortName = "e2e";

std::vector<GroupSpec> EveryGroup(const std::string& watched, int agent_pid) {
  const bool ss = HaveTool("ss"), top = HaveTool("top");
  std::vector<GroupSpec> g = {
      {0, {"sys.host.port.alive"}, kTransferInterval, "port=[0-9]+", ss},
      {0,
       {"sys.host.process.alive", "sys.host.process.open.file", "sys.host.process.etime",
        "sys.host.process.cpu.usage", "sys.host.process.memory.usage", "sys.host.process.rss"},
       kTransferInterval,
       "process=" + watched + "(,pid=" + std::to_string(agent_pid) + ")?"},
      {1,
       {"sys.host.disk.io.read.bytes", "sys.host.disk.io.write.bytes", "sys.host.disk.io.read.requests",
        "sys.host.disk.io.write.requests", "sys.host.disk.io.await", "sys.host.disk.io.rrqm.requests",
        "sys.host.disk.io.wrqm.requests", "sys.host.disk.io.util"},
       kDiskioInterval,
       "device=[^,=]+",
       HostHasReadDisk()},
      {2,
       {"sys.host.topprocess.cpu.usage", "sys.host.topprocess.memory.usage", "sys.host.topprocess.open.file"},
       kTransferInterval,
       "pid=[0-9]+,process=.*,user=.*",
       top},
      {2,
       {"sys.host.tcp.establish.count", "sys.host.tcp.timewait.count", "sys.host.tcp.closewait.count"},
       kTransferInterval,
       "",
       ss},
      {3, {"sys.host.loadavg1min", "sys.host.loadavg5min", "sys.host.loadavg15min"}, kLoadInterval, ""},
      {4,
       {"sys.host.memory.used", "sys.host.memory.free", "sys.host.memory.swap.used",
        "sys.host.memory.swap.free", "sys.host.memory.free.percent", "sys.host.memory.used.percent",
        "sys.host.memory.swap.free.percent", "sys.host.memory.swap.used.percent"},
       kMemInterval,
       ""},
      {5,
       {"sys.host.cpu.usage", "sys.host.cpu.iowait", "sys.host.cpu.irq", "sys.host.cpu.softirq",
        "sys.host.cpu.idle", "sys.host.cpu.user", "sys.host.cpu.nice", "sys.host.cpu.system",
        "sys.host.cpu.steal", "sys.host.cpu.guest"},
       kCpuEvery,
       "cpu=cpu[0-9]*"},
      {5,
       {"sys.host.cpu.softirq.higher50", "sys.host.cpu.softirq.higher70", "sys.host.cpu.softirq.higher85",
        "sys.host.cpu.softirq.higher90"},
       kCpuEvery,
       ""},
      {6,
       {"sys.host.net.in.bytes", "sys.host.net.out.bytes", "sys.host.net.in.packets",
        "sys.host.net.out.packets", "sys.host.net.in.errors", "sys.host.net.out.errors",
        "sys.host.net.in.dropped", "sys.host.net.out.dropped", "sys.host.net.in.percent",
        "sys.host.net.out.percent", "sys.host.net.in.dropped.percent", "sys.host.net.out.dropped.percent"},
       kNetInterval,
       "iface=[^,=]+"},
      {7,
       {"sys.host.disk.df.used", "sys.host.disk.df.free", "sys.host.disk.df.used.percent",
        "sys.host.disk.df.free.percent", "sys.host.disk.fs.ro", "sys.host.disk.inodes.used",
        "sys.host.disk.inodes.free", "sys.host.disk.inodes.used.percent",
        "sys.host.disk.inodes.free.percent"},
       kTransferInterval,
       "device=[^,]+,mount=/"},
      {8,
       {"sys.host.agent.alive", "sys.host.agent.cpu.usage", "sys.host.agent.memory.used"},
       kAgentInterval,
       ""},
      // Only while an updater runs somewhere on this host: it is found by its
      // command line, host-wide.
      {8, {"sys.host.agentupdate.cpu.usage", "sys.host.agentupdate.memory.used"}, kAgentInterval, "", false},
      {9, {"sys.host.process.count.percent", "sys.host.process.count"}, kTransferInterval, ""},
      {10, {"sys.host.agent.addr.resolution"}, kTransferInterval, ""},
      {11, {"sys.host.agent.retry", "sys.host.agent.gray.retry"}, kTransferInterval, ""},
      {12, {"sys.host.filled.data.volume"}, kTransferInterval, ""},
      {13, {"sys.host.kernel.log"}, kTransferInterval, std::string("type=") + kKlogShortName},
      {14,
       {"sys.host.open.file.used", "sys.host.open.file.used.percent", "sys.host.open.file.max"},
       kTransferInterval,
       ""},
  };
  return g;
}

class AgentEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("AGENT_BINARY");
    const char* src = std::getenv("AGENT_SOURCE_DIR");
    ASSERT_NE(bin, nullptr) << "AGENT_BINARY is not set (run through ctest)";
    ASSERT_NE(src, nullptr) << "AGENT_SOURCE_DIR is not set (run through ctest)";
    agent_ = bin;
    source_ = src;
    ASSERT_TRUE(fs::exists(agent_)) << agent_;
    if (!PrivateCgroupRootAvailable()) {
      GTEST_SKIP()
          << "no private mount namespace: the agent's self-limits could reach this machine's cgroups";
    }

    const std::string made = tests::support::MakeTempDir("agent_e2e");
    ASSERT_FALSE(made.empty());
    dir_ = made;
    fs::create_directories(dir_ / "plugins");  // the plugin directory must exist before the first sync

    ASSERT_TRUE(central_.Start());
    auto& zk = tests::zk::SharedServer();
    zk_connect_ = zk.ConnectString();
    auto cli = tests::zk::ZkClient::Connect(zk_connect_);
    ASSERT_TRUE(cli.ok()) << cli.status().message();
    zk_client_ = std::move(*cli);
    root_ = tests::zk::UniqueRoot("e2e");
    std::string node = tests::zk::NameNodeBytes("127.0.0.1", static_cast<uint32_t>(central_.Port()));
    ASSERT_TRUE(zk_client_->Create(root_ + "/transfer/central-1", node).ok());
    ASSERT_TRUE(zk_client_->Create(root_ + "/heartbeat/central-1", node).ok());

    token_ = "e2e-token-" + std::to_string(getpid()) + "-" + std::to_string(std::time(nullptr));
  }

  void TearDown() override {
    agent_child_.Kill();
    if (HasFailure()) DumpAgentFiles();
    central_.Stop();
    if (zk_client_) zk_client_->DeleteRecursive(root_);
    std::error_code ec;
    if (!dir_.empty() && std::getenv("E2E_KEEP") == nullptr) fs::remove_all(dir_, ec);
  }

  fs::path LogDir() const { return dir_ / "log"; }

  // Extra settings come after the common ones and win.
  std::string WriteConfig(const std::vector<tests::demo::ConfigSet>& extra = {}) {
    std::string example = ReadFile(fs::path(source_) / "etc" / "cfg.example.json");
    std::string out;
    std::vector<tests::demo::ConfigSet> sets = {
        {"ip", JsonString(kIp)},
        {"zk", JsonString(zk_connect_)},
        {"transfer.addr", "\"\""},
        {"transfer.ns", JsonString(root_ + "/transfer")},
        {"transfer.gray", "\"\""},
        {"transfer.enabled", "true"},
        {"transfer.timeout", "5"},
        {"transfer.token", JsonString(token_)},
        {"heartbeat.addr", "\"\""},
        {"heartbeat.ns", JsonString(root_ + "/heartbeat")},
        {"heartbeat.alive_interval", "1"},
        {"interval.cpu", std::to_string(kCpuInterval)},
        {"log.logdir", JsonString((dir_ / "log").string())},
        {"log.logprefix", "\"agent\""},
        {"log.loglevel", "\"DEBUG\""},
        {"http.enabled", "false"},
        {"package.size", "10"},
        {"package.frequency", "1"},
        {"resend.datadir", JsonString((dir_ / "resend").string())},
        {"resend.datadirgray", JsonString((dir_ / "resend_gray").string())},
        {"plugin.dir", JsonString((dir_ / "plugins").string() + "/")},
        {"plugin.wget", "\"http://127.0.0.1:9/plugins/\""},
    };
    sets.insert(sets.end(), extra.begin(), extra.end());
    auto st = tests::demo::PatchConfig(example, sets, &out);
    EXPECT_TRUE(st.ok()) << st.message();
    fs::path cfg = dir_ / "cfg.json";
    std::ofstream(cfg, std::ios::binary | std::ios::trunc) << out;
    return cfg.string();
  }

  // Waits until the agent prints its start line; false (with a failure
  // recorded) when it ends or the bound passes first.
  bool WaitStarted() {
    auto end = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < end) {
      if (ReadFile(dir_ / "stdout").find("[main] start agent success") != std::string::npos) return true;
      int st = 0;
      if (agent_child_.Exited(&st)) {
        ADD_FAILURE() << "the agent ended during start-up: " << DescribeStatus(st);
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no \"[main] start agent success\" within " << kStartBound.count() << " s";
    return false;
  }

  // Waits until one whole CPU tick has arrived: all ten percentages of the
  // all-processor line and the four softirq counts under one Timestamp.
  bool WaitWholeCpuTick() {
    auto end = std::chrono::steady_clock::now() + kRecordsBound;
    while (std::chrono::steady_clock::now() < end) {
      std::map<int64_t, std::set<std::string>> by_tick;
      for (const auto& r : central_.AcceptedRecords()) {
        if (r.tags() == "cpu=cpu" && IsPercentMetric(r.metric())) by_tick[r.timestamp()].insert(r.metric());
        if (r.tags().empty() && IsSoftirqCount(r.metric())) by_tick[r.timestamp()].insert(r.metric());
      }
      for (const auto& [ts, names] : by_tick) {
        if (names.size() == std::size(kCpuMetrics) + std::size(kSoftirqCounts)) return true;
      }
      int st = 0;
      if (agent_child_.Exited(&st)) {
        ADD_FAILURE() << "the agent ended while waiting for CPU records: " << DescribeStatus(st);
        return false;
      }
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "no whole CPU tick within " << kRecordsBound.count()
                  << " s; transfer calls received: " << central_.Count(tests::central::Method::kUpdate)
                  << ", records accepted: " << central_.AcceptedRecords().size();
    return false;
  }

  void DumpAgentFiles() {
    std::vector<fs::path> files = {dir_ / "stdout", dir_ / "stderr"};
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(LogDir(), ec)) files.push_back(e.path());
    for (const auto& f : files) {
      std::string text = ReadFile(f);
      std::printf("----- %s (last lines) -----\n%s\n", f.c_str(), Tail(text, 40).c_str());
    }
    std::printf("----- work directory: %s%s\n", dir_.c_str(),
                std::getenv("E2E_KEEP") ? " (kept)" : " (removed; set E2E_KEEP=1 to keep it)");
  }

  std::string agent_;
  std::string source_;
  fs::path dir_;
  std::string zk_connect_;
  std::string root_;
  std::string token_;
  CentralService central_;
  std::unique_ptr<tests::zk::ZkClient> zk_client_;
  AgentChild agent_child_;
};

TEST_F(AgentEndToEnd, DeliversStampedCpuRecordsAndStopsCleanly) {
  std::string cfg = WriteConfig();
  ASSERT_FALSE(HasFailure());
  const int64_t started = static_cast<int64_t>(std::time(nullptr));
  std::string why;
  ASSERT_TRUE(SpawnAgent(agent_child_, agent_, cfg, dir_, dir_ / "stdout", dir_ / "stderr", &why)) << why;
  ASSERT_TRUE(WaitStarted());
  ASSERT_TRUE(WaitWholeCpuTick());
  const int64_t now = static_cast<int64_t>(std::time(nullptr));

  // Every request: the configured address and token, a fresh v4 session id.
  auto requests = central_.TransferRequests(true);
  ASSERT_FALSE(requests.empty());
  std::set<std::string> sessions;
  for (const auto& req : requests) {
    EXPECT_EQ(req.ip(), kIp);
    EXPECT_EQ(req.token(), token_);
    EXPECT_TRUE(IsV4Uuid(req.sessionid())) << req.sessionid();
    sessions.insert(req.sessionid());
    EXPECT_LE(req.metricvalues_size(), 10) << "package.size is 10";
  }
  EXPECT_EQ(sessions.size(), requests.size()) << "a session id was reused";

  // Every CPU record: stamped by the collection task, named and tagged as
  // the collector makes them.
  const std::set<std::string> host_cpus = HostCpuNames();
  std::map<std::string, std::set<std::string>> metrics_by_tag;  // of the first CPU tick
  int64_t first_tick = -1;
  size_t cpu_records = 0;
  for (const auto& r : central_.AcceptedRecords()) {
    const bool percent = IsPercentMetric(r.metric());
    const bool count = IsSoftirqCount(r.metric());
    if (!percent && !count) continue;
    ++cpu_records;
    SCOPED_TRACE(r.metric() + " " + r.tags());
    EXPECT_EQ(r.endpoint(), kIp);
    EXPECT_EQ(r.metrictype(), "gauge");
    EXPECT_EQ(r.frequency(), kCpuInterval);
    EXPECT_GE(r.timestamp(), started);
    EXPECT_LE(r.timestamp(), now);
    if (percent) {
      ASSERT_EQ(r.tags().rfind("cpu=", 0), 0u) << r.tags();
      EXPECT_TRUE(host_cpus.count(r.tags().substr(4))) << "no such cpu line in /proc/stat: " << r.tags();
      EXPECT_GE(r.value(), 0.0);
      EXPECT_LE(r.value(), 100.0);
    } else {
      EXPECT_EQ(r.tags(), "");
      EXPECT_GE(r.value(), 0.0);
      EXPECT_EQ(r.value(), static_cast<double>(static_cast<int64_t>(r.value()))) << "a count";
    }
    if (first_tick < 0) first_tick = r.timestamp();
    if (r.timestamp() == first_tick) metrics_by_tag[r.tags()].insert(r.metric());
  }
  EXPECT_GE(cpu_records, std::size(kCpuMetrics) + std::size(kSoftirqCounts));
  // Records arrive in queue order and the softirq counts close a tick, so the
  // first tick is whole by now: each cpu in it has all ten percentages.
  ASSERT_TRUE(metrics_by_tag.count("cpu=cpu"));
  for (const auto& [tag, names] : metrics_by_tag) {
    if (tag.empty()) {
      EXPECT_EQ(names.size(), std::size(kSoftirqCounts));
    } else {
      EXPECT_EQ(names.size(), std::size(kCpuMetrics)) << tag;
    }
  }

  // The heartbeat node that ZooKeeper names is asked for the kernel-log
  // keywords at start-up, in this host's name.
  auto klog = central_.KernelLogConfRequests();
  ASSERT_FALSE(klog.empty()) << "no keyword request reached the heartbeat node";
  EXPECT_EQ(klog.front().ip(), kIp);
  EXPECT_TRUE(IsV4Uuid(klog.front().sessionid())) << klog.front().sessionid();
  EXPECT_GE(klog.front().timestamp(), started);

  // Alive signals go to the same heartbeat node every alive_interval,
  // numbered from 1.
  ASSERT_TRUE(central_.WaitForCount(tests::central::Method::kHeartbeatAlive, 2, kRecordsBound))
      << "fewer than two alive signals reached the heartbeat node";
  auto alive = central_.HeartbeatAliveRequests();
  for (size_t i = 0; i < alive.size(); ++i) {
    EXPECT_EQ(alive[i].ip(), kIp);
    EXPECT_EQ(alive[i].count(), static_cast<int64_t>(i + 1));
    EXPECT_TRUE(IsV4Uuid(alive[i].sessionid())) << alive[i].sessionid();
    EXPECT_GE(alive[i].timestamp(), started);
  }
  EXPECT_NE(alive[0].sessionid(), alive[1].sessionid());

  // The upload token is a secret: no log file holds it.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(LogDir(), ec)) {
    EXPECT_EQ(ReadFile(e.path()).find(token_), std::string::npos) << "the token is written in " << e.path();
  }
  EXPECT_EQ(ReadFile(dir_ / "stdout").find(token_), std::string::npos);

  // SIGTERM: status 0 and the stop lines in the crash log.
  agent_child_.Signal(SIGTERM);
  int st = 0;
  ASSERT_TRUE(agent_child_.WaitExit(kStopBound, &st))
      << "the agent did not end within " << kStopBound.count() << " s of SIGTERM";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << DescribeStatus(st);
  std::string fatal = ReadFile(LogDir() / "fatal.log");
  EXPECT_NE(fatal.find("agent start time: "), std::string::npos) << fatal;
  EXPECT_NE(fatal.find("[main] stop begin.Signal: terminated"), std::string::npos) << fatal;
  EXPECT_NE(fatal.find("[main] stopping agent ok"), std::string::npos) << fatal;
}

}  // namespace

// The transfer node that ZooKeeper names is followed: when the first node
// goes away and the directory names a second one instead, the CPU records
// arrive at the second.
TEST_F(AgentEndToEnd, MovesToTheTransferNodeThatZooKeeperNames) {
  std::string cfg = WriteConfig();
  ASSERT_FALSE(HasFailure());
  std::string why;
  ASSERT_TRUE(SpawnAgent(agent_child_, agent_, cfg, dir_, dir_ / "stdout", dir_ / "stderr", &why)) << why;
  ASSERT_TRUE(WaitStarted());
  ASSERT_TRUE(WaitWholeCpuTick());

  CentralService second;
  ASSERT_TRUE(second.Start());
  ASSERT_TRUE(zk_client_
                  ->Create(root_ + "/transfer/central-2",
                           tests::zk::NameNodeBytes("127.0.0.1", static_cast<uint32_t>(second.Port())))
                  .ok());
  ASSERT_TRUE(zk_client_->Delete(root_ + "/transfer/central-1").ok());
  // Only the directory changed so far; the first node then goes away, which
  // ends its pooled connections.
  central_.Stop();

  auto end = std::chrono::steady_clock::now() + kRecordsBound;
  bool arrived = false;
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& r : second.AcceptedRecords()) {
      if (IsPercentMetric(r.metric()) && r.tags() == "cpu=cpu") arrived = true;
    }
    int st = 0;
    if (arrived || agent_child_.Exited(&st)) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(arrived) << "no CPU record at the second transfer node within " << kRecordsBound.count()
                       << " s; transfer calls there: " << second.Count(tests::central::Method::kUpdate);
  for (const auto& req : second.TransferRequests(true)) {
    EXPECT_EQ(req.ip(), kIp);
    EXPECT_EQ(req.token(), token_);
    for (const auto& r : req.metricvalues()) EXPECT_EQ(r.endpoint(), kIp);
  }

  agent_child_.Signal(SIGTERM);
  int st = 0;
  ASSERT_TRUE(agent_child_.WaitExit(kStopBound, &st));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << DescribeStatus(st);
}

// A stop signal ends the agent at once even while every upload hangs and the
// collection tasks wait on a full metric queue.
TEST_F(AgentEndToEnd, StopsWhileUploadsHang) {
  central_.SetModeAll(tests::central::Mode::kStall);
  std::string cfg = WriteConfig({{"package.queuelen", "10"}, {"transfer.timeout", "60"}});
  ASSERT_FALSE(HasFailure());
  std::string why;
  ASSERT_TRUE(SpawnAgent(agent_child_, agent_, cfg, dir_, dir_ / "stdout", dir_ / "stderr", &why)) << why;
  ASSERT_TRUE(WaitStarted());
  ASSERT_TRUE(central_.WaitForCount(tests::central::Method::kUpdate, 1, kRecordsBound))
      << "no upload reached the central service";
  // One CPU tick holds more records than the queue: give the next ticks time
  // to fill it behind the hanging upload.
  std::this_thread::sleep_for(std::chrono::seconds(2 * kCpuInterval + 1));
  int st = 0;
  ASSERT_FALSE(agent_child_.Exited(&st)) << DescribeStatus(st);

  agent_child_.Signal(SIGTERM);
  ASSERT_TRUE(agent_child_.WaitExit(kStopBound, &st))
      << "the agent did not end within " << kStopBound.count() << " s of SIGTERM";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << DescribeStatus(st);
  EXPECT_NE(ReadFile(LogDir() / "fatal.log").find("[main] stopping agent ok"), std::string::npos);
}

// Every collector group, each at a short interval of its own: the records of
// each arrive at the transfer node stamped by the collection task (Endpoint =
// ip, Frequency = the group's interval, Timestamp = the tick's second,
// MetricType "gauge") and tagged as their collector tags them.
TEST_F(AgentEndToEnd, EveryCollectorGroupArrivesStamped) {
  const std::string watched = dir_.filename().string();        // only the agent's command line holds it
  const int closed_port = tests::support::FreeLoopbackPort();  // nothing listens there
  vigil3::AgentPluginsResponse plugins;
  plugins.add_processes(watched);
  plugins.add_ports(static_cast<uint32_t>(central_.Port()));
  plugins.add_ports(static_cast<uint32_t>(closed_port));
  central_.SetPluginsReply(plugins);
  vigil3::KernelLogConfResponse klog;
  auto* rule = klog.add_klogconfs();
  rule->set_id(1);
  rule->set_name("e2e-no-such-kernel-line-[0-9]{40}");
  rule->set_shortname(kKlogShortName);
  central_.SetKernelLogConfReply(klog);

  std::string cfg = WriteConfig({
      {"transfer.interval", std::to_string(kTransferInterval)},
      {"interval.diskio", std::to_string(kDiskioInterval)},
      {"interval.load", std::to_string(kLoadInterval)},
      {"interval.mem", std::to_string(kMemInterval)},
      {"interval.cpu", std::to_string(kCpuEvery)},
      {"interval.net", std::to_string(kNetInterval)},
      {"interval.agent", std::to_string(kAgentInterval)},
      {"heartbeat.interval", "1"},
      {"package.size", "100"},
      {"collector.ifaceprefix", "[]"},
      {"collector.diskstats.deviceName.whitelist", "[\".*\"]"},
      {"collector.diskstats.deviceName.blacklist", "[]"},
      {"collector.filesys.mountPoint.whitelist", "[\"^/$\"]"},
      {"collector.filesys.mountPoint.blacklist", "[]"},
      {"collector.filesys.mountDevice.whitelist", "[]"},
      {"collector.filesys.mountDevice.blacklist", "[]"},
      {"collector.filesys.fileSystem.whitelist", "[]"},
      {"collector.filesys.fileSystem.blacklist", "[]"},
  });
  ASSERT_FALSE(HasFailure());
  const int64_t started = static_cast<int64_t>(std::time(nullptr));
  std::string why;
  ASSERT_TRUE(SpawnAgent(agent_child_, agent_, cfg, dir_, dir_ / "stdout", dir_ / "stderr", &why)) << why;
  const int agent_pid = agent_child_.pid();  // unshare and sh exec the agent
  ASSERT_TRUE(WaitStarted());

  const std::vector<GroupSpec> groups = EveryGroup(watched, agent_pid);
  std::map<std::string, const GroupSpec*> by_metric;
  for (const auto& g : groups)
    for (const auto& m : g.metrics) by_metric[m] = &g;

  // Until every name of every group this host can feed has arrived.
  auto missing = [&] {
    std::set<std::string> seen;
    for (const auto& r : central_.AcceptedRecords()) seen.insert(r.metric());
    std::vector<std::string> out;
    for (const auto& g : groups)
      for (const auto& m : g.metrics)
        if (g.required && !seen.count(m)) out.push_back("group " + std::to_string(g.group) + " " + m);
    return out;
  };
  const auto bound = std::chrono::steady_clock::now() + 120s;
  std::vector<std::string> left = missing();
  while (!left.empty() && std::chrono::steady_clock::now() < bound) {
    int st = 0;
    ASSERT_FALSE(agent_child_.Exited(&st)) << "the agent ended: " << DescribeStatus(st);
    std::this_thread::sleep_for(250ms);
    left = missing();
  }
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::string all_missing;
  for (const auto& m : left) all_missing += "  " + m + "\n";
  EXPECT_TRUE(left.empty()) << "never arrived:\n" << all_missing;

  // Every record: a known name, stamped and tagged as its group says.
  const auto records = central_.AcceptedRecords();
  std::map<std::string, std::regex> tag_forms;
  for (const auto& g : groups) tag_forms.emplace(g.tags, std::regex(g.tags));
  // One line per metric and kind of fault, however many records share it.
  std::set<std::string> faults;
  std::map<std::string, size_t> per_metric;
  for (const auto& r : records) {
    const std::string& m = r.metric();
    auto it = by_metric.find(m);
    if (it == by_metric.end()) {
      faults.insert(m + ": a record of no collector group");
      continue;
    }
    const GroupSpec& g = *it->second;
    const std::string who = m + " (group " + std::to_string(g.group) + "): ";
    ++per_metric[m];
    if (r.endpoint() != kIp) faults.insert(who + "Endpoint " + r.endpoint());
    if (r.metrictype() != "gauge") faults.insert(who + "MetricType " + r.metrictype());
    if (r.frequency() != g.frequency) {
      faults.insert(who + "Frequency " + std::to_string(r.frequency()) + ", the group's interval is " +
                    std::to_string(g.frequency));
    }
    if (r.timestamp() < started || r.timestamp() > now) faults.insert(who + "Timestamp outside the run");
    if (!std::regex_match(r.tags(), tag_forms.at(g.tags))) {
      faults.insert(who + "Tags \"" + r.tags() + "\" not of the form " + g.tags);
    }
  }
  std::string fault_lines;
  for (const auto& f : faults) fault_lines += "  " + f + "\n";
  EXPECT_TRUE(faults.empty()) << fault_lines;

  // A few values that only the right source gives.
  struct Exact {
    std::string metric, tags;  // empty tags: any
    double value;
    const char* why;
  };
  const Exact exact[] = {
      {"sys.host.port.alive", "port=" + std::to_string(central_.Port()), 1,
       "the central service listens there"},
      {"sys.host.port.alive", "port=" + std::to_string(closed_port), 0, "nothing listens there"},
      {"sys.host.process.alive", "", 1, "the agent itself matches the watched name"},
      {"sys.host.kernel.log", "", 0, "no kernel line matches the rule"},
      {"sys.host.agent.alive", "", 1, "the agent reports itself alive"},
      {"sys.host.agent.addr.resolution", "", 1, "nothing answers at plugin.wget"},
  };
  const uint64_t mem_total = HostMemTotalKb();
  std::map<int64_t, std::map<std::string, double>> memory;  // by tick
  bool own_process_alive = false;
  for (const auto& r : records) {
    const std::string& m = r.metric();
    SCOPED_TRACE(m + " {" + r.tags() + "} = " + std::to_string(r.value()));
    for (const Exact& e : exact) {
      if (m == e.metric && (e.tags.empty() || e.tags == r.tags())) {
        EXPECT_EQ(r.value(), e.value) << e.why;
      }
    }
    if (m == "sys.host.memory.used" || m == "sys.host.memory.free") memory[r.timestamp()][m] = r.value();
    if (m == "sys.host.process.alive" && r.tags().find(",pid=") != std::string::npos)
      own_process_alive = true;
    if (m.rfind("sys.host.cpu.", 0) == 0 && r.tags().rfind("cpu=", 0) == 0) {
      EXPECT_GE(r.value(), 0);
      EXPECT_LE(r.value(), 100);
    }
    if (m == "sys.host.process.count" || m == "sys.host.open.file.max") {
      EXPECT_GT(r.value(), 0);
    }
  }
  EXPECT_TRUE(own_process_alive) << "no alive record tagged with the agent's pid";
  ASSERT_FALSE(memory.empty());
  for (const auto& [ts, v] : memory) {
    if (v.size() < 2) continue;
    EXPECT_EQ(v.at("sys.host.memory.used") + v.at("sys.host.memory.free"), static_cast<double>(mem_total))
        << "used and free of one tick make MemTotal";
  }
  if (testing::Test::HasFailure()) {
    for (const auto& [m, n] : per_metric) std::printf("  %-40s %zu\n", m.c_str(), n);
  }

  agent_child_.Signal(SIGTERM);
  int st = 0;
  ASSERT_TRUE(agent_child_.WaitExit(kStopBound, &st));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << DescribeStatus(st);
}
