// End to end: the built agent, a real ZooKeeper holding the transfer and
// heartbeat directories, and the test central service; CPU records must
// arrive stamped as the configuration says, and a SIGTERM must stop the agent
// cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/central/central_service.h"
#include "tests/demo/config_patch.h"
#include "tests/zk/zk_fixture.h"

extern char** environ;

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

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The last `lines` lines of a text.
std::string Tail(const std::string& text, size_t lines) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  std::string out;
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
  return out;
}

// Whether a private mount namespace with a tmpfs over the cgroup root can be
// had here. The agent applies its self-limits at the end of start-up, so it
// is only ever started inside one: nothing it does can reach this machine's
// cgroups, and without one the tests are skipped.
bool PrivateCgroupRootAvailable() {
  static const bool ok = [] {
    int rc = std::system(
        "unshare -m --propagation private sh -c 'mount -t tmpfs none /sys/fs/cgroup' >/dev/null 2>&1");
    return rc == 0;
  }();
  return ok;
}

// The agent as a child in a process group of its own; killed by its pid
// (and its group) when the object goes away, so no failure path leaves it.
class AgentChild {
 public:
  AgentChild() = default;
  AgentChild(const AgentChild&) = delete;
  AgentChild& operator=(const AgentChild&) = delete;
  ~AgentChild() { Kill(); }

  bool Spawn(const std::string& agent, const std::string& cfg, const fs::path& cwd, const fs::path& out,
             const fs::path& err, std::string* why) {
    if (!PrivateCgroupRootAvailable()) {
      *why = "no private mount namespace";
      return false;
    }
    std::vector<std::string> args = {"unshare",
                                     "-m",
                                     "--propagation",
                                     "private",
                                     "sh",
                                     "-c",
                                     "mount -t tmpfs none /sys/fs/cgroup && exec \"$0\" \"$@\"",
                                     agent,
                                     "-c",
                                     cfg};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      *why = std::string("posix_spawn: ") + std::strerror(rc);
      return false;
    }
    pid_ = pid;
    return true;
  }

  pid_t pid() const { return pid_; }

  // True once the child has ended; its wait status in *status.
  bool Exited(int* status) {
    if (pid_ <= 0) {
      *status = status_;
      return true;
    }
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      pid_ = -1;
      *status = st;
      return true;
    }
    return false;
  }

  void Signal(int sig) {
    if (pid_ > 1) kill(pid_, sig);
  }

  bool WaitExit(std::chrono::milliseconds bound, int* status) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      if (Exited(status)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return Exited(status);
  }

  void Kill() {
    if (pid_ <= 1) return;
    kill(pid_, SIGKILL);
    kill(-pid_, SIGKILL);  // anything the agent started in its group
    int st = 0;
    waitpid(pid_, &st, 0);
    status_ = st;
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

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
      GTEST_SKIP() << "no private mount namespace: the agent's self-limits could reach this machine's cgroups";
    }

    char tmpl[] = "/tmp/agent_e2e_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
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
  ASSERT_TRUE(agent_child_.Spawn(agent_, cfg, dir_, dir_ / "stdout", dir_ / "stderr", &why)) << why;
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
  ASSERT_TRUE(agent_child_.Spawn(agent_, cfg, dir_, dir_ / "stdout", dir_ / "stderr", &why)) << why;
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
  ASSERT_TRUE(agent_child_.Spawn(agent_, cfg, dir_, dir_ / "stdout", dir_ / "stderr", &why)) << why;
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
