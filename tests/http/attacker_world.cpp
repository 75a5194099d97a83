#include "tests/http/attacker_world.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent/config/config.h"
#include "agent/http/http.h"
#include "agent/http/minihost.h"
#include "agent/toolkits/sys/allocator.h"
#include "agent/toolkits/sys/sanitizer.h"
#include "basekit/log/log.h"
#include "basekit/log/logger.h"
#include "tests/support/proc_counts.h"

namespace attack {

namespace fs = std::filesystem;
using tests::support::NetnsPair;

agent::http::ServerLimits Limits() {
  agent::http::ServerLimits l;
  l.max_connections = 32;
  // 2u << 20 is 2 MiB (2,097,152 bytes), used both as the total body budget and as the cap on one
  // body.
  l.body_budget = 2u << 20;
  l.max_body = 2u << 20;
  l.quick_workers = 2;
  l.slow_workers = 4;
  l.worker_idle = milliseconds(300);
  return l;
}

const char* Name(From f) {
  switch (f) {
    case From::kLoopback:
      return "loopback";
    case From::kOwnAddress:
      return "own-address";
    case From::kRemote:
      return "remote";
  }
  // Reached only for a value outside the enumerators, such as an integer cast to From.
  return "?";
}

const char* Name(Target t) {
  switch (t) {
    case Target::kApiLoopback:
      return "api@127.0.0.1";
    case Target::kApiHost:
      return "api@host";
    case Target::kRelay:
      return "relay";
  }
  return "?";
}

// ---- World ------------------------------------------------------------------

namespace {
World* the_world = nullptr;
}

World& World::Get() {
  // Created on the first call and kept until End; a Get after End makes a new World.
  if (!the_world) the_world = new World;
  return *the_world;
}

void World::End() {
  delete the_world;
  the_world = nullptr;
}

World::World() {
  ::signal(SIGPIPE, SIG_IGN);
  // Room for a few thousand attacking sockets.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // The soft limit is raised to the hard one; failures of getrlimit and setrlimit are ignored, so
  // the soft limit may stay as it was.
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  // Without root ns_ stays null, and kRemote sockets cannot be had; the count covers every foreign
  // address: 48 attackers + 1 honest + 10 probes = 59.
  if (::geteuid() == 0) ns_ = NetnsPair::Make(kFirstProbeAddr + kProbeAddrs);
  // Returns at once unless some metric value's endpoint is "stall", in which case the upload call
  // blocks in Stall; the same handler serves both kinds of transfer.
  auto hold = [this](const auto& req) {
    for (const auto& v : req.metricvalues())
      if (v.endpoint() == "stall") return Stall();
  };
  central_.OnTransfer(hold);
  central_.OnStringTransfer(hold);
  // The stand-in listens on the host side's loopback, where the server is.
  bool up = ns_ ? ns_->In(NetnsPair::kHost, [&] { return central_.Start(); }) : central_.Start();
  if (!up) std::fprintf(stderr, "attacker: the stand-in central service cannot listen\n");
}

std::string World::Addr(Target t) const {
  switch (t) {
    case Target::kApiLoopback:
      return "127.0.0.1";
    case Target::kApiHost:
      return HostIp();
    case Target::kRelay:
      return RelayIp();
  }
  // Reached only for a value outside the enumerators.
  return "";
}

int World::Socket(From from, int addr) {
  constexpr int kType = SOCK_STREAM | SOCK_NONBLOCK;
  int fd = -1;
  if (!ns_) {
    // With no namespaces there is no foreign address to bind.
    if (from == From::kRemote) return -1;
    fd = ::socket(AF_INET, kType | SOCK_CLOEXEC, 0);
  } else {
    // Remote callers get their socket in the peers' namespace; local callers get theirs in the
    // host namespace.
    fd = ns_->Socket(from == From::kRemote ? NetnsPair::kPeers : NetnsPair::kHost, AF_INET, kType);
  }
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (from == From::kRemote) {
    // The port is chosen at connect, per destination: thousands of
    // connections of one address never run out of ports.
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ns_->Peer(addr).c_str(), &a.sin_addr);
    // The socket is bound with port 0, so the port is picked at connect; on failure the descriptor
    // is closed rather than returned half set up.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

void World::Stall() {
  std::unique_lock lk(mu_);
  // Returns when Release is called or after kStall (3.5 s), whichever is first; released_ stays
  // true, so every later upload passes straight through until Hold clears it.
  cv_.wait_for(lk, kStall, [&] { return released_; });
}

void World::Hold() {
  std::lock_guard lk(mu_);
  released_ = false;
}

void World::Release() {
  {
    std::lock_guard lk(mu_);
    released_ = true;
  }
  // Notified after the lock is dropped, so woken waiters can take mu_ at once.
  cv_.notify_all();
}

// ---- the server's child ----------------------------------------------------

namespace {

constexpr const char* kConf = "attacker-server.conf";

std::string SelfExe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the path /proc/self/exe itself is used; it still names this
  // binary.
  return ec ? std::string("/proc/self/exe") : p.string();
}

std::map<std::string, std::string> ReadConf(const std::string& path) {
  std::map<std::string, std::string> m;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    // Splits at the first '=', so a value may itself contain '='; lines without '=' are skipped, a
    // later key overwrites an earlier one, and a missing file gives an empty map.
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

// An IPv4 address of /proc/net/tcp ("0100007F") as text.
std::string HexAddr(const std::string& hex) {
  in_addr a{};
  // The hex is the raw s_addr word as the kernel stores it, so it is put back unchanged without a
  // byte swap; stoul throws on text that is not hex.
  a.s_addr = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
  char buf[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace

ServerChild::ServerChild(World& w, bool log_stalled) : w_(w) {
  // Each ServerChild of this process gets its own directory: server-0, server-1, and so on.
  static int n = 0;
  dir_ = w.Dir() + "/server-" + std::to_string(n++);
  fs::create_directories(dir_);
  {
    std::ofstream conf(dir_ + "/" + kConf);
    conf << "netns=" << w.NetnsPath() << "\nip=" << w.HostIp() << "\nrelay=" << w.RelayIp()
         << "\ncentral=" << w.Central().Address() << "\nlog=" << (log_stalled ? "stalled" : "normal") << "\n";
  }
  // The child re-runs this binary with only the test that calls ServeFromConf; its working
  // directory is dir_, where it finds the conf by its relative name.
  std::vector<std::string> argv = {SelfExe(), "--gtest_filter=AttackerServerChild.Serve"};
  if (!child_.Spawn(argv, dir_, dir_ + "/out", dir_ + "/err", &why_)) return;
  const auto until = Clock::now() + std::chrono::seconds(AGENT_SANITIZER_ALLOCATOR ? 60 : 20);
  while (Clock::now() < until) {
    // The whole output file is read again from the start on every 20 ms poll.
    std::ifstream out(dir_ + "/out");
    for (std::string line; std::getline(out, line);) {
      std::istringstream words(line);
      std::string tag;
      if (words >> tag && tag == "ready") {
        words >> port_[0] >> port_[1] >> port_[2];
        // Only the loopback and relay ports must be positive: "ready 4000 0 4100" is ready,
        // because the host port is 0 when no host listener is made.
        ready_ = port_[0] > 0 && port_[2] > 0;
        if (!ready_) why_ = "the server child could not listen: " + line;
        return;
      }
    }
    // Exit is checked only after a pass that found no ready line.
    if (child_.Exited(&status_)) {
      ended_ = true;
      why_ = "the server child ended before it listened: " + HowItEnded();
      return;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  why_ = "the server child did not listen in time";
}

ServerChild::~ServerChild() { child_.Kill(); }

bool ServerChild::StallTheLog() {
  // Only the file's existence matters; the child's watcher thread polls for it.
  std::ofstream(dir_ + "/stall-the-log") << "now";
  const auto until = Clock::now() + std::chrono::seconds(AGENT_SANITIZER_ALLOCATOR ? 60 : 20);
  while (Clock::now() < until) {
    // The child prints "log stalled" once StallLogNow has filled the log queue.
    if (tests::support::ReadFile(dir_ + "/out").find("log stalled") != std::string::npos) return true;
    if (child_.Exited(&status_)) {
      ended_ = true;
      return false;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

std::string ServerChild::HowItEnded() const {
  std::string how = !ended_                ? "it runs"
                    : WIFSIGNALED(status_) ? "killed by signal " + std::to_string(WTERMSIG(status_))
                                           : "exit status " + std::to_string(WEXITSTATUS(status_));
  // A sanitizer's summary, or the last line written.
  const std::string err = tests::support::ReadFile(dir_ + "/err");
  // The last sanitizer summary wins; otherwise the last non-empty line is used. For "a\nb\n\n",
  // end is 2 and the newline before it is at 1, so at becomes 2 and the line is "b".
  size_t at = err.rfind("SUMMARY: ");
  if (at == std::string::npos) {
    size_t end = err.find_last_not_of('\n');
    at = end == std::string::npos ? err.size() : err.rfind('\n', end);
    at = at == std::string::npos ? 0 : at + 1;
  }
  // When no newline follows, find returns npos and the line runs to the end of the text.
  std::string line = err.substr(at, err.find('\n', at) - at);
  return line.empty() ? how : how + "; " + line;
}

void ServerChild::ResetPeak() {
  // Writing 5 to clear_refs resets the kernel's peak RSS (VmHWM) to the current RSS.
  if (!ended_) std::ofstream(tests::support::ProcDir(child_.pid()) + "/clear_refs") << "5";
}

Figures ServerChild::Sample() {
  Figures f;
  // Once the child has ended, every later sample reports it as not alive without touching /proc.
  if (ended_ || child_.Exited(&status_)) {
    ended_ = true;
    f.alive = false;
    return f;
  }
  const pid_t pid = child_.pid();
  const std::string proc = tests::support::ProcDir(pid);
  f.rss_kb = tests::support::StatusKb("VmRSS", pid);
  f.peak_rss_kb = tests::support::StatusKb("VmHWM", pid);
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc + "/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // Each entry under task is one thread; its comm name tells which worker pool it belongs to.
    ++f.threads;
    std::ifstream in(it->path() / "comm");
    std::string comm;
    std::getline(in, comm);
    // The order here is the order of Figures::lane.
    static const char* kLanes[4] = {"http-quick", "http-slow", "http-transfer", "http-heartbeat"};
    for (int i = 0; i < 4; ++i)
      if (comm == kLanes[i]) {
        ++f.lane[i];
        ++f.workers;
      }
  }
  // The server's sockets, by inode: those listed twice running, so that all
  // of them were open at once (between the two listings), whatever it
  // closed and accepted while they were read.
  auto list = [&](bool count) {
    // Keys are the inode numbers inside "socket:[...]": substr(8, size - 9) drops the 8-character
    // prefix and the closing ']'.
    std::unordered_map<std::string, bool> found;
    for (auto it = fs::directory_iterator(proc + "/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      // Descriptors are counted in the first listing only.
      if (count) ++f.fds;
      std::error_code rec;
      const std::string target = fs::read_symlink(it->path(), rec).string();
      if (!rec && target.rfind("socket:[", 0) == 0) found[target.substr(8, target.size() - 9)] = true;
    }
    return found;
  };
  std::unordered_map<std::string, bool> sockets = list(true);
  const auto again = list(false);
  // Sockets missing from the second listing are dropped.
  for (auto it = sockets.begin(); it != sockets.end();)
    it = again.count(it->first) ? std::next(it) : sockets.erase(it);
  // Its accepted connections: sockets whose local port is a listener's,
  // other than the listeners themselves.
  std::map<std::string, int> of_peer[kTargets];
  std::ifstream tcp(proc + "/net/tcp");
  std::string line;
  // The first line of /proc/net/tcp is a column header.
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream words(line);
    std::string sl, local, remote, st, txrx, tr, retr, uid, timeout, inode;
    if (!(words >> sl >> local >> remote >> st >> txrx >> tr >> retr >> uid >> timeout >> inode)) continue;
    // The table is read in pieces while it changes: a line may come twice.
    if (st == "0A" || !sockets.erase(inode)) continue;
    // The port is the hex after the colon, so "0100007F:1F90" gives port 8080.
    const int port = static_cast<int>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    const std::string own = HexAddr(local.substr(0, local.find(':')));
    for (int t = 0; t < kTargets; ++t) {
      // Listeners of two addresses may have the same port.
      if (port_[t] != port || own != w_.Addr(static_cast<Target>(t))) continue;
      ++f.accepted[t];
      const std::string peer = HexAddr(remote.substr(0, remote.find(':')));
      // Loopback peers and peers on the listener's own address are local callers, not foreign
      // ones.
      if (peer.rfind("127.", 0) != 0 && peer != own) ++of_peer[t][peer];
    }
  }
  for (int t = 0; t < kTargets; ++t)
    for (const auto& [peer, n] : of_peer[t]) f.most_of_one_peer[t] = std::max(f.most_of_one_peer[t], n);
  return f;
}

// ---- in the child ----------------------------------------------------------

namespace {

// A port of addr that nothing holds (in this network namespace).
int FreePort(const std::string& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  // Binding port 0 lets the kernel choose a port, which is then read back; the result is 0 when
  // any step fails.
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// The log file a FIFO that nobody reads, full, and the log queue full
// behind it: every line that must wait for room waits for ever.
void StallLogNow(const std::string& dir) {
  namespace blog = basekit::log;
  const std::string logdir = dir + "/stalled-log";
  fs::create_directories(logdir);
  // The FIFO sits at the path the logger opens as its file, so every write to the log goes into
  // the FIFO.
  const std::string fifo = blog::LogName(logdir, "agent", ".log", 0);
  ::mkfifo(fifo.c_str(), 0600);
  // The non-blocking write open of a FIFO fails while no reader is open; the static descriptor
  // stays open for the rest of the process.
  static int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // held, never read
  (void)reader;
  int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  const std::string chunk(4096, 'f');
  // Writes 4 KiB chunks until the pipe buffer is full and write fails.
  while (w >= 0 && ::write(w, chunk.data(), chunk.size()) > 0) {
  }
  if (w >= 0) ::close(w);
  blog::InitLogger(logdir, "agent", ".log", 50, "INFO");
  // Logs filler until a line cannot be queued within 20 ms, which means the queue is full, or
  // until 100000 lines have been written.
  for (int i = 0; i < 100000 && blog::INFOF_WITHIN(milliseconds(20), "filler %d", i); ++i) {
  }
}

}  // namespace

bool ServeFromConf() {
  // A relative path, resolved in the working directory that ServerChild gave the child.
  if (!fs::exists(kConf)) return false;
  auto conf = ReadConf(kConf);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (!conf["netns"].empty()) {
    int fd = ::open(conf["netns"].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      std::printf("failed setns\n");
      std::fflush(stdout);
      // Exit status 3 marks a failed setns; _Exit skips destructors and atexit handlers.
      std::_Exit(3);
    }
    ::close(fd);
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The allocator as the agent sets it up: its memory is what is measured.
  agent::sys::LimitArenas();
  agent::config::GlobalConfig cfg;
  cfg.ip = conf["ip"];
  cfg.transfer.addr = conf["central"];
  cfg.transfer.timeout = 3;
  cfg.transfer.token = "own-token";
  cfg.heartbeat.timeout = 1;
  agent::config::SetConfig(cfg);
  // The log stalls when the parent says so (a file of that name), so that
  // the server first works with a healthy one.
  if (conf["log"] == "stalled") {
    // The directory is captured by value because the detached thread outlives this scope's locals.
    std::thread([dir = fs::current_path().string()] {
      while (!fs::exists(dir + "/stall-the-log")) std::this_thread::sleep_for(milliseconds(20));
      StallLogNow(dir);
      std::printf("log stalled\n");
      std::fflush(stdout);
    }).detach();
  }

  // As the agent serves: one server, the API's router on the host address
  // and on loopback, the relay's on its own address.
  auto* srv = new agent::http::HttpServer(Limits());  // lives until the process is killed
  auto api = std::make_shared<agent::http::Router>();
  agent::http::BuildRouter(*api);
  int host = 0;
  // With a loopback-only world there is no separate host listener, and host stays 0; a failed
  // Listen gives -1.
  if (cfg.ip != "127.0.0.1") {
    auto p = srv->Listen(cfg.ip, 0, api);
    host = p.ok() ? *p : -1;
  }
  const int relay = FreePort(conf["relay"]);
  auto st = agent::http::startHttp4BareMetal(*srv, conf["relay"], relay);
  auto lo = srv->Listen("127.0.0.1", 0, api);
  // Ports are printed in Target order (loopback, host, relay), which is how ServerChild fills
  // port_.
  std::printf("ready %d %d %d\n", lo.ok() ? *lo : -1, host, st.ok() ? relay : -1);
  std::fflush(stdout);
  srv->Run();
  // Exit status 4 marks a return from Run.
  std::_Exit(4);
}

}  // namespace attack
