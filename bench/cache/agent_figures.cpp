// The resend store of the built agent, measured from outside: a ZooKeeper,
// loopback stand-ins of the central service registered as the transfer
// nodes (with faults), stored files planted in the agent's resend directory
// before it starts, and the agent binary in a private mount namespace (a
// tmpfs over /sys/fs/cgroup). Every scenario runs for each binary given, all
// at once, on the real clock; each prints the records stored, delivered, in
// side files at the end, ever set aside, delivered after having been set
// aside, the calls holding stored records (and how many were answered with
// an error), the agent's most connections to a transfer node, its
// descriptors and resident memory (at the start and at most).
//
//   agent_figures --agent NAME=PATH [--agent NAME=PATH]... [--only PREFIX] [--scale F]
//
// --scale multiplies every scenario's running time (1 by default).
// Stored records are named "plant.<file><i>", so that the agent's own
// metrics, which it sends all along, are told apart.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/central/central_service.h"
#include "tests/support/private_cgroup.h"
#include "tests/zk/zk_fixture.h"

namespace {

namespace fs = std::filesystem;
using tests::central::CentralService;
using tests::central::Method;
using Clock = std::chrono::steady_clock;
using MV = vigil3::TransferRequest_MetricValue;

// A file that cannot be opened gives an empty string, which every caller treats as "nothing
// there".
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// rfind with position 0 is a prefix test: "plant.r12" is planted, "cpu.idle" is not.
bool Planted(const std::string& metric) { return metric.rfind("plant.", 0) == 0; }

// Planted names in a text of stored lines.
void Collect(const std::string& text, std::set<std::string>* out) {
  // Returns names without the prefix, so the line {"Metric":"plant.r12",...} adds "r12". This
  // matches NamesOf and the accepted() set in RunOne.
  constexpr std::string_view kKey = "\"Metric\":\"plant.";
  for (size_t p = text.find(kKey); p != std::string::npos; p = text.find(kKey, p + 1)) {
    const size_t b = p + kKey.size();
    out->insert(text.substr(b, text.find('"', b) - b));
  }
}

// Appends to the file, one JSON line per record, and gives every record the same timestamp ts.
// tagBytes pads each record with a Tags value; 1250 bytes of 'x' make the records of about 1.3 kB
// used in 1c.
void Plant(const std::string& path, char file, int n, int64_t ts, size_t tagBytes = 0) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::app);
  const std::string tags = tagBytes ? ",\"Tags\":\"note=" + std::string(tagBytes, 'x') + "\"" : "";
  for (int i = 0; i < n; ++i)
    out << "{\"Metric\":\"plant." << file << i << "\",\"Endpoint\":\"127.0.0.1\"" << tags
        << ",\"Value\":1.5,\"Timestamp\":" << ts << ",\"MetricType\":\"gauge\",\"Frequency\":60}\n";
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- the agent from outside -------------------------------------------------------

size_t Descriptors(pid_t pid) {
  // Counts the entries of /proc/<pid>/fd. When the process has gone, the iterator's error ends the
  // count, possibly at 0.
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

size_t RssKb(pid_t pid) {
  // VmRSS is in kB; strtoul skips the blanks after the 6-byte key. A missing line or a process
  // that has gone gives 0.
  std::istringstream in(Slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoul(line.c_str() + 6, nullptr, 10);
  return 0;
}

// The agent's established TCP connections, by remote port.
std::map<int, size_t> Connections(pid_t pid) {
  // First collects the inodes of the agent's own sockets from its fd links, then keeps only the
  // rows of its network namespace's TCP tables that carry one of those inodes.
  std::set<std::string> inodes;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto target = fs::read_symlink(it->path(), ec);
    const std::string t = target.string();
    // A link "socket:[12345]" gives "12345": drop the 8-byte prefix and the closing bracket.
    if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
  }
  std::map<int, size_t> out;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::istringstream in(Slurp("/proc/" + std::to_string(pid) + table));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      // State "01" is an established connection; rows owned by other processes are skipped by the
      // inode test.
      if (state != "01" || !inodes.count(inode)) continue;
      const auto colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      // The remote field is hex: "0100007F:1F90" gives port 0x1F90 = 8080.
      ++out[static_cast<int>(std::strtol(remote.c_str() + colon + 1, nullptr, 16))];
    }
  }
  return out;
}

// Fills the placeholders of a fixed agent configuration and writes it to <dir>/cfg.json, returning
// that path.
std::string Config(const std::string& dir, const std::string& zk, const std::string& ns,
                   const std::string& datadir) {
  std::string cfg = R"({
  "ip": "127.0.0.1",
  "zk": "ZK",
  "Plugin": {"dir": "DIR/plugin/", "wget": "http://127.0.0.1:9/plugins/"},
  "heartbeat": {"addr": "", "ns": "NS/heartbeat", "enabled": false, "interval": 60, "timeout": 5, "alive_interval": 60},
  "transfer": {"addr": "", "ns": "NS/transfer", "gray": "", "enabled": true, "interval": 60, "timeout": 5, "token": "t0ken"},
  "interval": {"cpu": 60, "net": 60, "mem": 60, "load": 60, "diskio": 60, "agent": 60},
  "log": {"logdir": "DIR/log", "logprefix": "agent", "logsuffix": ".log", "logsize": 100, "logtotalsize": 1000,
          "loglevel": "INFO", "logretention": 3600},
  "limit": {"cpu": 50, "memory": 1024},
  "collector": {"ifaceprefix": [], "diskstats": {"deviceName": {"whitelist": [], "blacklist": []}},
                "filesys": {"fileSystem": {"whitelist": [], "blacklist": []},
                            "mountDevice": {"whitelist": [], "blacklist": []},
                            "mountPoint": {"whitelist": [], "blacklist": []}}},
  "http": {"enabled": false, "listen_port": 0},
  "package": {"size": 100, "frequency": 5, "queuelen": 1000},
  "resend": {"enabled": true, "splittime": 60, "retentiontime": 86400,
             "datadir": "DATADIR", "datadirgray": "DIR/resend_gray"}
})";
  auto put = [&](const std::string& key, const std::string& v) {
    // Each pass searches again from the start and replaces every occurrence of the key.
    for (size_t p; (p = cfg.find(key)) != std::string::npos;) cfg.replace(p, key.size(), v);
  };
  // DATADIR is replaced before DIR because "DIR" also occurs inside "DATADIR".
  put("DATADIR", datadir);
  put("DIR", dir);
  put("ZK", zk);
  put("NS", ns);
  const std::string path = dir + "/cfg.json";
  std::ofstream(path) << cfg;
  return path;
}

// ---- scenarios --------------------------------------------------------------------------

struct Setup {
  std::string dir, datadir;
  int64_t stamp = 0;  // the planted files' second
  std::vector<std::unique_ptr<CentralService>>* nodes = nullptr;
  std::vector<int> deadPorts;  // listed, nobody listening
  // The count of planted records; wantGood in RunOne is this minus refusedForGood.
  size_t stored = 0;
  std::set<std::string> refusedForGood;  // planted records no node takes
};

struct Scenario {
  const char* name;
  int nodes;
  // Running time before --scale; RunOne multiplies it.
  int seconds;
  std::function<void(Setup&)> arrange;  // plants files, sets faults, fills stored / refusedForGood
  std::string datadirUnder{};           // a folder the data directory sits in ("" : none)
};

// Offset 7 skips "plant." and the file letter, so "plant.r49" gives 49, and 49 % 50 == 49 refuses
// it for n = 50. This is the same rule that NamesOf applies to build refusedForGood, and records
// that are not planted are never refused.
std::function<bool(const MV&)> EveryNth(int n) {
  return [n](const MV& v) {
    if (!Planted(v.metric())) return false;
    const int i = std::atoi(v.metric().c_str() + 7);
    return i % n == n - 1;
  };
}

// Builds names in the form Collect and accepted() produce, such as "r49".
std::set<std::string> NamesOf(char file, int count, const std::function<bool(int)>& pick) {
  std::set<std::string> out;
  for (int i = 0; i < count; ++i)
    if (pick(i)) out.insert(std::string(1, file) + std::to_string(i));
  return out;
}

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> s;
  // 1. Good records among refused ones, and records too large together.
  s.push_back({"1a every 50th of 3,000 refused", 1, 600, [](Setup& u) {
                 // The file is named after the planted second, and every record carries that
                 // stamp, 1000 s before the run began.
                 Plant(u.datadir + "/" + std::to_string(u.stamp), 'r', 3000, u.stamp);
                 u.stored = 3000;
                 u.refusedForGood = NamesOf('r', 3000, [](int i) { return i % 50 == 49; });
                 (*u.nodes)[0]->RefuseRecords(EveryNth(50), grpc::StatusCode::INVALID_ARGUMENT,
                                              "unknown metric");
               }});
  s.push_back({"1b every 7th of 3,000 refused", 1, 900, [](Setup& u) {
                 Plant(u.datadir + "/" + std::to_string(u.stamp), 'r', 3000, u.stamp);
                 u.stored = 3000;
                 u.refusedForGood = NamesOf('r', 3000, [](int i) { return i % 7 == 6; });
                 (*u.nodes)[0]->RefuseRecords(EveryNth(7), grpc::StatusCode::INVALID_ARGUMENT,
                                              "unknown metric");
               }});
  s.push_back({"1c a 64 KiB receive limit, 1,000 records of 1.3 kB", 1, 300, [](Setup& u) {
                 Plant(u.datadir + "/" + std::to_string(u.stamp), 'r', 1000, u.stamp, 1250);
                 u.stored = 1000;
                 auto& n = *(*u.nodes)[0];
                 n.Stop();
                 // 64 << 10 is 65,536 bytes, room for about fifty of the 1.3 kB records in one
                 // message.
                 n.SetMaxReceiveMessageSize(64 << 10);
                 n.Restart();
               }});
  // 2. One node refusing every stored record for 150 s, then taking them.
  s.push_back({"2 one node refuses 20,000 stored records for 150 s", 1, 750, [](Setup& u) {
                 Plant(u.datadir + "/" + std::to_string(u.stamp), 'r', 20000, u.stamp);
                 u.stored = 20000;
                 // Shared so that every copy of the refusing predicate sees one deadline. It runs
                 // on the real clock from arrange and is not scaled by --scale.
                 auto until = std::make_shared<Clock::time_point>(Clock::now() + std::chrono::seconds(150));
                 (*u.nodes)[0]->RefuseRecords(
                     [until](const MV& v) { return Planted(v.metric()) && Clock::now() < *until; },
                     grpc::StatusCode::INVALID_ARGUMENT, "refused for now");
               }});
  // 3. A second listed node that cannot be reached.
  s.push_back({"3 a dead second node, every 500th of 2,500 refused", 1, 300, [](Setup& u) {
                 Plant(u.datadir + "/" + std::to_string(u.stamp), 'r', 2500, u.stamp);
                 u.stored = 2500;
                 u.refusedForGood = NamesOf('r', 2500, [](int i) { return i % 500 == 499; });
                 (*u.nodes)[0]->RefuseRecords(EveryNth(500), grpc::StatusCode::INVALID_ARGUMENT,
                                              "unknown metric");
                 u.deadPorts.push_back(9);  // discard: nobody listens on loopback
               }});
  // 4. Eight refused records in each batch of 1,000.
  s.push_back({"4 eight refused in each of 3 batches of 1,000", 1, 400, [](Setup& u) {
                 Plant(u.datadir + "/" + std::to_string(u.stamp), 'r', 3000, u.stamp);
                 u.stored = 3000;
                 // Eight in each 1,000 is every 125th: indices 124, 249, ... 2999, 24 names in
                 // all.
                 u.refusedForGood = NamesOf('r', 3000, [](int i) { return i % 125 == 124; });
                 (*u.nodes)[0]->RefuseRecords(EveryNth(125), grpc::StatusCode::INVALID_ARGUMENT,
                                              "unknown metric");
               }});
  // 5. A side file of 100,000 records, its resend file gone.
  s.push_back({"5 a side file of 100,000 records", 1, 120, [](Setup& u) {
                 // Only a side file is planted. The scan before the agent starts counts all
                 // 100,000 as set aside, and deliveredLater then counts those that arrive.
                 Plant(u.datadir + "/" + std::to_string(u.stamp) + ".refused", 's', 100000, u.stamp);
                 u.stored = 100000;
               }});
  // 6. The data directory under a folder whose name holds "gray".
  s.push_back({"6 the data directory under /graylog/", 1, 120,
               [](Setup& u) {
                 Plant(u.datadir + "/" + std::to_string(u.stamp), 'r', 2500, u.stamp);
                 u.stored = 2500;
               },
               "graylog"});
  return s;
}

struct Figures {
  size_t delivered = 0, asideEnd = 0, everAside = 0, deliveredLater = 0, calls = 0, failedCalls = 0;
  size_t connMost = 0, fdStart = 0, fdMost = 0, rssStart = 0, rssMost = 0;
  int64_t allGoodAt = -1;  // seconds after the start when every record a node takes was delivered
  bool exited = false;
  std::string exitLine;
};

std::mutex g_print;

void RunOne(const Scenario& sc, const std::string& agentName, const std::string& agentPath,
            tests::zk::ZkServer& zk, double scale) {
  char tmpl[] = "/tmp/agent_figures_XXXXXX";
  // mkdtemp fills the X's of tmpl in place, giving each run its own directory.
  const std::string dir = ::mkdtemp(tmpl);
  Setup u;
  u.dir = dir;
  // For example <dir>/graylog/resend in scenario 6 and <dir>/resend in the others.
  u.datadir = dir + (sc.datadirUnder.empty() ? "" : "/" + sc.datadirUnder) + "/resend";
  u.stamp = NowUnix() - 1000;
  std::vector<std::unique_ptr<CentralService>> nodes;
  for (int i = 0; i < sc.nodes; ++i) {
    nodes.push_back(std::make_unique<CentralService>());
    if (!nodes.back()->Start()) {
      fprintf(stderr, "a stand-in did not start\n");
      return;
    }
  }
  u.nodes = &nodes;
  sc.arrange(u);
  // Runs share one process and one ZooKeeper, so the Setup's stack address adds what the pid
  // cannot to keep each run's tree apart.
  std::string ns =
      "/fig/" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(&u));
  {
    // The client lives only in this block, so its session ends before the agent starts.
    auto cli = tests::zk::ZkClient::Connect(zk.ConnectString());
    if (!cli.ok()) {
      fprintf(stderr, "zookeeper: %s\n", cli.status().message().c_str());
      return;
    }
    int k = 0;
    for (auto& n : nodes)
      (void)(*cli)->Create(ns + "/transfer/n" + std::to_string(k++),
                           tests::zk::NameNodeBytes("127.0.0.1", static_cast<uint32_t>(n->Port())));
    for (int port : u.deadPorts)
      (void)(*cli)->Create(ns + "/transfer/n" + std::to_string(k++),
                           tests::zk::NameNodeBytes("127.0.0.1", static_cast<uint32_t>(port)));
    (void)(*cli)->Create(ns + "/heartbeat");
  }
  const std::string cfg = Config(dir, zk.ConnectString(), ns, u.datadir);
  std::vector<std::string> argv = tests::support::PrivateCgroupArgv();
  argv.insert(argv.end(), {agentPath, "-c", cfg});
  tests::support::AgentChild agent;
  std::string why;
  // The agent's output goes to files in dir; an agent that ends early is explained from them
  // below.
  if (!agent.Spawn(argv, dir, dir + "/stdout", dir + "/stderr", &why)) {
    fprintf(stderr, "the agent did not start: %s\n", why.c_str());
    return;
  }
  std::set<int> ports;
  for (auto& n : nodes) ports.insert(n->Port());

  Figures f;
  std::set<std::string> everAside;
  // Reads every file whose name contains ".refused" and adds the planted names found in it.
  auto scanAside = [&](std::set<std::string>* out) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(u.datadir, ec))
      if (e.path().filename().string().find(".refused") != std::string::npos) Collect(Slurp(e.path()), out);
  };
  scanAside(&everAside);  // a planted side file counts as set aside
  const auto began = Clock::now();
  // The limit is seconds × 1000 × scale in ms: 600 s at --scale 0.5 gives 300,000 ms.
  const auto limit = std::chrono::milliseconds(static_cast<int64_t>(sc.seconds * 1000 * scale));
  // substr(6) drops "plant.", so names match NamesOf and Collect.
  auto accepted = [&] {
    std::set<std::string> out;
    for (auto& n : nodes)
      for (const auto& r : n->AcceptedRecords())
        if (Planted(r.metric())) out.insert(r.metric().substr(6));
    return out;
  };
  // For 1a: 3,000 stored − 60 refused for good = 2,940.
  const size_t wantGood = u.stored - u.refusedForGood.size();
  int tick = 0;
  while (Clock::now() - began < limit) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int status = 0;
    if (agent.Exited(&status)) {
      f.exited = true;
      break;
    }
    const pid_t pid = agent.pid();
    const size_t fds = Descriptors(pid), rss = RssKb(pid);
    // The first sample sets the start figures; a live process always has at least one descriptor,
    // so later samples cannot reset them.
    if (f.fdStart == 0) {
      f.fdStart = fds;
      f.rssStart = rss;
    }
    f.fdMost = std::max(f.fdMost, fds);
    f.rssMost = std::max(f.rssMost, rss);
    for (auto [port, n] : Connections(pid))
      if (ports.count(port)) f.connMost = std::max(f.connMost, n);
    // Side files and deliveries are checked every fifth second, so allGoodAt has a granularity of
    // about 5 s.
    if (++tick % 5 == 0) {
      scanAside(&everAside);
      if (f.allGoodAt < 0 && accepted().size() >= wantGood)
        f.allGoodAt = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
    }
  }
  // Killed before the final scan, so the side files and deliveries no longer change while they are
  // read.
  agent.Kill();
  std::set<std::string> asideNow;
  scanAside(&asideNow);
  everAside.insert(asideNow.begin(), asideNow.end());
  const auto acc = accepted();
  f.delivered = acc.size();
  f.asideEnd = asideNow.size();
  f.everAside = everAside.size();
  // Counts names that were in a side file at some scan and were also delivered.
  for (const auto& r : everAside) f.deliveredLater += acc.count(r);
  // A request counts once if any of its values is planted, however many it holds.
  for (auto& n : nodes)
    for (const auto& r : n->TransferRequests()) {
      bool planted = false;
      for (const auto& v : r.metricvalues()) planted |= Planted(v.metric());
      if (planted) ++f.calls;
    }
  size_t failed = 0;
  for (auto& n : nodes) failed += n->FailedCount(Method::kUpdate);
  // Keeps the last "[ERROR]" line, looking through stderr and then stdout.
  if (f.exited) {
    std::istringstream err(Slurp(dir + "/stderr") + Slurp(dir + "/stdout"));
    std::string line;
    while (std::getline(err, line))
      if (line.find("[ERROR]") != std::string::npos) f.exitLine = line;
  }
  // Held while printing, so the lines of concurrent runs never interleave.
  std::lock_guard<std::mutex> lk(g_print);
  printf(
      "%s [%s]: stored %zu, delivered %zu of %zu a node takes, in side files at the end %zu, ever set aside "
      "%zu, "
      "delivered later %zu, calls with stored records %zu (answered with an error: %zu), connections to a "
      "node "
      "at most %zu, descriptors %zu -> at most %zu, RSS %zu -> at most %zu MB, %s%s\n",
      sc.name, agentName.c_str(), u.stored, f.delivered, wantGood, f.asideEnd, f.everAside, f.deliveredLater,
      f.calls, failed, f.connMost, f.fdStart, f.fdMost, f.rssStart / 1024, f.rssMost / 1024,
      f.allGoodAt >= 0 ? ("all a node takes delivered by +" + std::to_string(f.allGoodAt) + " s").c_str()
                       : ("not all delivered in " + std::to_string(limit.count() / 1000) + " s").c_str(),
      f.exited ? (", the agent ended: " + f.exitLine).c_str() : "");
  fflush(stdout);
  for (auto& n : nodes) n->Stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::pair<std::string, std::string>> agents;
  std::string only;
  double scale = 1;
  // Reads flags in pairs; an odd trailing argument and unknown flags are ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    const std::string v = argv[i + 1];
    if (a == "--agent") {
      const auto eq = v.find('=');
      // A value without '=' serves as both name and path.
      agents.emplace_back(v.substr(0, eq), eq == std::string::npos ? v : v.substr(eq + 1));
    }
    if (a == "--only") only = v;
    // atof gives 0 for a value that is not a number, which makes the limit 0, so no samples are
    // taken.
    if (a == "--scale") scale = std::atof(v.c_str());
  }
  if (agents.empty()) {
    fprintf(stderr,
            "usage: agent_figures --agent NAME=PATH [--agent NAME=PATH]... [--only PREFIX] [--scale F]\n");
    return 2;
  }
  // Runs nothing unless the agent can be put behind a private cgroup root.
  if (!tests::support::PrivateCgroupRootAvailable()) {
    fprintf(stderr,
            "no private mount namespace: the agent's self-limits could reach this machine's cgroups\n");
    return 2;
  }
  auto zk = tests::zk::ZkServer::Start();
  if (!zk.ok()) {
    fprintf(stderr, "zookeeper did not start: %s\n", zk.status().message().c_str());
    return 1;
  }
  std::vector<std::thread> runs;
  // --only is a prefix test: "1" selects 1a, 1b and 1c. Each scenario with each agent gets its own
  // thread, and all run at once.
  for (const auto& sc : Scenarios()) {
    if (!only.empty() && std::string(sc.name).rfind(only, 0) != 0) continue;
    for (const auto& [name, path] : agents)
      runs.emplace_back([&, sc, name = name, path = path] { RunOne(sc, name, path, **zk, scale); });
  }
  for (auto& t : runs) t.join();
  return 0;
}
