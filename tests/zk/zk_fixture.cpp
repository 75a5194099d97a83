/*
 * Test fixtures around a real ZooKeeper. ZkServer writes a config into a fresh temporary
 * directory, forks a Java ZooKeeper server bound to a loopback port, and polls it with the "ruok"
 * and "srvr" words until it serves sessions; SharedServer keeps one such server per process and
 * stops it at exit. ZkClient opens a C client handle, blocking until the session is connected, and
 * adds path helpers on top of it; Connect and ExpireSession take turns on one process-wide waiter.
 * FaultProxy is a loopback relay whose single thread passes, holds or refuses connections to a
 * target port, and resets them all on request.
 */
#include "tests/zk/zk_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <list>

#include "tests/support/ports.h"
#include "tests/support/temp_files.h"
#include "tests/support/wait.h"

namespace tests::zk {
using basekit::common::Result;
using basekit::common::Status;
namespace fs = std::filesystem;

namespace {

int DialLoopback(int port, int timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  // A non-blocking connect usually reports EINPROGRESS: the socket turns writable once the attempt
  // ends, and SO_ERROR then says whether it succeeded.
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, timeout_ms) != 1) {
      ::close(fd);
      return -1;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      ::close(fd);
      return -1;
    }
  }
  // Back to blocking, so the callers' send and recv loops wait for data instead of failing with
  // EAGAIN.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Runs once per process, however many clients connect: sets the C client's debug level to 0 and
// points its log stream at /dev/null.
void SilenceClientLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    zoo_set_debug_level(static_cast<ZooLogLevel>(0));
    if (FILE* f = std::fopen("/dev/null", "w")) zoo_set_log_stream(f);
  });
}

// Log callback for zookeeper_init2 that discards every message.
void DropLog(const char*) {}

// Returns the first executable "java" found by walking PATH in order, skipping empty entries; with
// "a::b" it tries a/java and then b/java. When PATH is unset it searches "/usr/bin:/bin".
std::string FindJava() {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t c = p.find(':', start);
    std::string dir = p.substr(start, c == std::string::npos ? std::string::npos : c - start);
    if (!dir.empty()) {
      std::string cand = dir + "/java";
      if (::access(cand.c_str(), X_OK) == 0) return cand;
    }
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return "";
}

std::string ClassPath() {
  // zookeeper.jar names its dependency jars in its manifest; the no-op slf4j
  // binding only keeps the server quiet.
  std::string cp = "/usr/share/java/zookeeper.jar";
  if (fs::exists("/usr/share/java/slf4j-nop.jar")) cp += ":/usr/share/java/slf4j-nop.jar";
  return cp;
}

// Turns a waitpid status into text, such as "exit status 1" or "signal 9".
std::string ExitText(int wst) {
  if (WIFEXITED(wst)) return "exit status " + std::to_string(WEXITSTATUS(wst));
  if (WIFSIGNALED(wst)) return "signal " + std::to_string(WTERMSIG(wst));
  return "status " + std::to_string(wst);
}

}  // namespace

// ---------------------------------------------------------------- ZkServer

Result<std::unique_ptr<ZkServer>> ZkServer::Start(int port, int start_timeout_ms) {
  // Checked up front, so a host without the jar gets an error message instead of a server that
  // exits at once.
  if (!fs::exists("/usr/share/java/zookeeper.jar"))
    return Status::Error("zookeeper.jar not found (package libzookeeper-java)");
  // A free port chosen here may be taken by another test before the server
  // binds it (the server then exits at once, saying nothing with its quiet
  // logger): it starts again on another one.
  constexpr int kTries = 3;
  Status last;
  // A caller's explicit port gets one attempt; port 0 or less gets up to kTries attempts, each on
  // a new free port.
  for (int attempt = 0; attempt < (port > 0 ? 1 : kTries); ++attempt) {
    // Each attempt builds a new object, so a failed one's destructor kills its process and removes
    // its directory before the next try.
    std::unique_ptr<ZkServer> s(new ZkServer());
    s->dir_ = tests::support::MakeTempDir("zkfix");
    if (s->dir_.empty()) return Status::Error(std::string("mkdtemp: ") + std::strerror(errno));
    s->port_ = port > 0 ? port : tests::support::FreeLoopbackPort();
    if (s->port_ <= 0) return Status::Error("no free port");
    fs::create_directories(s->dir_ + "/data");
    s->cfg_ = s->dir_ + "/zoo.cfg";
    s->log_ = s->dir_ + "/server.log";
    std::ofstream cfg(s->cfg_);
    cfg << "tickTime=500\n"
        << "dataDir=" << s->dir_ << "/data\n"
        << "clientPort=" << s->port_ << "\n"
        << "clientPortAddress=127.0.0.1\n"
        << "maxClientCnxns=0\n"
        // No fsync per transaction: a session's creation must not wait on a
        // busy disk, or a loaded machine would miss the handshake's time.
        << "forceSync=no\n"
        << "admin.enableServer=false\n"
        << "4lw.commands.whitelist=ruok,srvr\n";
    cfg.close();
    // Spawn's error text tells the cases apart: only the "exited during start" prefix leads to
    // another attempt.
    last = s->Spawn(start_timeout_ms);
    if (last.ok()) return s;
    // Only a server that exited at once may have lost its port; one that did
    // not answer in time would not answer on another.
    if (last.message().rfind("zookeeper server exited during start", 0) != 0) break;
  }
  // The loop always runs at least once, so this is the last attempt's failure.
  return last;
}

Status ZkServer::Spawn(int start_timeout_ms) {
  std::string cp = ClassPath();
  // -XX:-UsePerfData: no /tmp/hsperfdata_<user> directory, which the JVM
  // would otherwise make and leave behind.
  const std::string main = "org.apache.zookeeper.server.ZooKeeperServerMain";
  // The JVM receives "java" as argv[0]; the file actually executed is the path FindJava returns.
  // The argv pointers point into args, which must outlive the execv call.
  std::vector<std::string> args = {"java", "-Xmx256m", "-XX:-UsePerfData", "-cp", cp, main, cfg_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string java = FindJava();
  if (java.empty()) return Status::Error("java not found on PATH");
  // fork+exec rather than posix_spawn: the child asks to be killed when the
  // test process dies, so a crashed test leaves no server behind.
  pid_t parent = ::getpid();
  // The parent pid is taken before the fork so the child can compare it with getppid afterwards.
  pid_t pid = ::fork();
  if (pid < 0) return Status::Error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between the fork and the prctl call, the death signal will never arrive,
    // so the child exits instead.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP}) ::signal(sig, SIG_DFL);
    int in = ::open("/dev/null", O_RDONLY);
    // Appended, so the output of a Restart lands after that of the first start in the same
    // server.log.
    int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::close_range(3, ~0U, 0);
    ::execv(java.c_str(), argv.data());
    ::_exit(127);
  }
  pid_ = pid;

  // Polls every 100 ms until start_timeout_ms has passed; an early exit is reaped here, and its
  // log, cut to 2000 characters, goes into the error.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(start_timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int wst = 0;
    if (::waitpid(pid_, &wst, WNOHANG) == pid_) {
      pid_ = -1;
      std::ifstream in(log_);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return Status::Error("zookeeper server exited during start (" + ExitText(wst) + "): " + text.substr(0, 2000));
    }
    // "imok" only says the process listens; "srvr" shows a mode once it
    // serves sessions (after a restart it first replays its log).
    if (FourLetter(port_, "ruok", 500) == "imok" &&
        FourLetter(port_, "srvr", 500).find("Mode:") != std::string::npos)
      return Status();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // On timeout the process is killed and reaped, so a failed start leaves no server running.
  Kill();
  return Status::Error("zookeeper server did not answer imok on port " + std::to_string(port_));
}

// Kills the server first, then removes the directory holding its config, data and log.
ZkServer::~ZkServer() {
  Kill();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string ZkServer::ConnectString() const { return "127.0.0.1:" + std::to_string(port_); }

// pid_ is -1 when there is no process; the SIGKILL is followed by a blocking waitpid, retried on
// EINTR, so no zombie remains.
void ZkServer::Kill() {
  if (pid_ <= 1) return;
  ::kill(pid_, SIGKILL);
  int wst = 0;
  while (::waitpid(pid_, &wst, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

// Reuses the same config, and with it the port and the data directory, so the nodes written before
// the kill are replayed.
Status ZkServer::Restart(int start_timeout_ms) {
  if (running()) return Status::Error("server still running");
  return Spawn(start_timeout_ms);
}

// Sends a four-letter word and collects the reply until the server closes the connection or a
// receive waits longer than timeout_ms; returns "" when the connect fails. For 500 ms the timeval
// is {0, 500000}.
std::string ZkServer::FourLetter(int port, const std::string& word, int timeout_ms) {
  int fd = DialLoopback(port, timeout_ms);
  if (fd < 0) return "";
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (::send(fd, word.data(), word.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(word.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {
// A function-local static, so the slot exists before SharedServer's first use and StopShared can
// reset it.
std::unique_ptr<ZkServer>& SharedSlot() {
  static std::unique_ptr<ZkServer> s;
  return s;
}
void StopShared() { SharedSlot().reset(); }
}  // namespace

// Starts the server on the first call and aborts the whole process if that fails. At normal exit
// StopShared kills the server and removes its directory.
ZkServer& SharedServer() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto r = ZkServer::Start();
    if (!r.ok()) {
      std::cerr << "cannot start the test ZooKeeper server: " << r.status().message() << std::endl;
      std::abort();
    }
    SharedSlot() = std::move(r.value());
    std::atexit(StopShared);
  });
  return *SharedSlot();
}

// Gives paths like "/t_1234_1": the pid keeps processes that share a server apart, and the counter
// keeps the calls within one process apart.
std::string UniqueRoot(const std::string& prefix) {
  static std::atomic<int> n{0};
  return "/" + prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
}

std::string NameNodeBytes(const std::string& ip, uint32_t port) {
  std::string out;
  auto varint = [&out](uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  };
  out.push_back(0x0a);
  varint(ip.size());
  out += ip;
  out.push_back(0x50);
  varint(port);
  return out;
}

// ---------------------------------------------------------------- ZkClient

namespace {
struct ConnectWait {
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
};
// Every session event wakes the waiter, but the wait's predicate ends only on a connected state;
// after an expiry or an auth failure the waiter keeps waiting until its time runs out.
void ClientWatcher(zhandle_t*, int type, int state, const char*, void* ctx) {
  if (type != ZOO_SESSION_EVENT || !ctx) return;
  auto* w = static_cast<ConnectWait*>(ctx);
  std::lock_guard<std::mutex> lk(w->mu);
  if (state == ZOO_CONNECTED_STATE) w->connected = true;
  w->cv.notify_all();
}
// The number passed with the error is never 0: rc 0 gives 1, and a negative ZooKeeper code is
// negated, so -4 gives 4.
Status ZErr(const std::string& what, int rc) {
  return Status::Error(what + ": " + zerror(rc), rc == 0 ? 1 : (rc < 0 ? -rc : rc));
}
// One connect waiter per process is enough: it is only read while a client
// connects, and clients of the fixture connect one at a time.
ConnectWait g_wait;
// Serializes Connect and ExpireSession, which both reset and wait on g_wait.
std::mutex g_connect_mu;
}  // namespace

Result<std::unique_ptr<ZkClient>> ZkClient::Connect(const std::string& hosts, int timeout_ms) {
  SilenceClientLog();
  std::lock_guard<std::mutex> serial(g_connect_mu);
  {
    // Reset before zookeeper_init2, because the watcher may run on the client's own thread as soon
    // as the handle exists.
    std::lock_guard<std::mutex> lk(g_wait.mu);
    g_wait.connected = false;
  }
  zhandle_t* zh =
      zookeeper_init2(hosts.c_str(), ClientWatcher, 10000, nullptr, &g_wait, ZOO_NO_LOG_CLIENTENV, DropLog);
  if (!zh) return Status::Error("zookeeper_init failed for " + hosts);
  std::unique_lock<std::mutex> lk(g_wait.mu);
  bool ok = g_wait.cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [] { return g_wait.connected; });
  lk.unlock();
  if (!ok) {
    zookeeper_close(zh);
    return Status::Error("cannot connect to " + hosts);
  }
  std::unique_ptr<ZkClient> c(new ZkClient());
  c->zh_ = zh;
  return c;
}

// Opens a second handle on an existing session, using its id and password, then closes it; closing
// that handle ends the session on the server, so the original owner sees it expire.
Status ExpireSession(const std::string& hosts, int64_t session_id, const std::string& passwd) {
  SilenceClientLog();
  std::lock_guard<std::mutex> serial(g_connect_mu);
  {
    std::lock_guard<std::mutex> lk(g_wait.mu);
    g_wait.connected = false;
  }
  clientid_t cid{};
  cid.client_id = session_id;
  // Copies at most sizeof cid.passwd bytes; a shorter password leaves the rest zero.
  std::memcpy(cid.passwd, passwd.data(), std::min(passwd.size(), sizeof cid.passwd));
  zhandle_t* zh =
      zookeeper_init2(hosts.c_str(), ClientWatcher, 10000, &cid, &g_wait, ZOO_NO_LOG_CLIENTENV, DropLog);
  if (!zh) return Status::Error("zookeeper_init failed for " + hosts);
  std::unique_lock<std::mutex> lk(g_wait.mu);
  bool ok = g_wait.cv.wait_for(lk, std::chrono::seconds(10), [] { return g_wait.connected; });
  lk.unlock();
  zookeeper_close(zh);
  return ok ? Status() : Status::Error("cannot join session on " + hosts);
}

ZkClient::~ZkClient() {
  if (zh_) zookeeper_close(static_cast<zhandle_t*>(zh_));
}

// Makes each missing ancestor as an empty persistent node, tolerating ones that already exist;
// "/a/b/c" creates "/a", then "/a/b", then "/a/b/c". If the final node already exists its data is
// overwritten through Set and the ephemeral flag has no effect.
Status ZkClient::Create(const std::string& path, const std::string& data, bool ephemeral) {
  auto* zh = static_cast<zhandle_t*>(zh_);
  if (path.empty() || path[0] != '/') return Status::Error("bad path " + path);
  for (size_t i = path.find('/', 1); i != std::string::npos; i = path.find('/', i + 1)) {
    std::string parent = path.substr(0, i);
    int rc = zoo_create(zh, parent.c_str(), "", 0, &ZOO_OPEN_ACL_UNSAFE, ZOO_PERSISTENT, nullptr, 0);
    if (rc != ZOK && rc != ZNODEEXISTS) return ZErr("create " + parent, rc);
  }
  int rc = zoo_create(zh, path.c_str(), data.data(), static_cast<int>(data.size()), &ZOO_OPEN_ACL_UNSAFE,
                      ephemeral ? ZOO_EPHEMERAL : ZOO_PERSISTENT, nullptr, 0);
  if (rc == ZNODEEXISTS) return Set(path, data);
  if (rc != ZOK) return ZErr("create " + path, rc);
  return Status();
}

// Version -1 matches any version, so the write never fails on a version mismatch.
Status ZkClient::Set(const std::string& path, const std::string& data) {
  int rc =
      zoo_set(static_cast<zhandle_t*>(zh_), path.c_str(), data.data(), static_cast<int>(data.size()), -1);
  return rc == ZOK ? Status() : ZErr("set " + path, rc);
}

Status ZkClient::Delete(const std::string& path) {
  int rc = zoo_delete(static_cast<zhandle_t*>(zh_), path.c_str(), -1);
  return rc == ZOK ? Status() : ZErr("delete " + path, rc);
}

// Deletes depth first. A failure to list children, of whatever kind, returns success without
// deleting; ZNONODE on the final delete also counts as success.
Status ZkClient::DeleteRecursive(const std::string& path) {
  auto kids = Children(path);
  if (!kids.ok()) return Status();  // missing is fine
  for (const auto& k : *kids) {
    if (Status st = DeleteRecursive(path + "/" + k); !st.ok()) return st;
  }
  int rc = zoo_delete(static_cast<zhandle_t*>(zh_), path.c_str(), -1);
  return rc == ZOK || rc == ZNONODE ? Status() : ZErr("delete " + path, rc);
}

// Collects the tree in post-order, so every child comes before its parent, then deletes all of it
// in one zoo_multi: the whole tree goes, or nothing does.
Status ZkClient::DeleteTreeAtomic(const std::string& path) {
  std::vector<std::string> nodes;  // children before their parents
  std::function<Status(const std::string&)> collect = [&](const std::string& p) -> Status {
    auto kids = Children(p);
    if (!kids.ok()) return kids.status();
    for (const auto& k : *kids)
      if (Status st = collect(p + "/" + k); !st.ok()) return st;
    nodes.push_back(p);
    return Status();
  };
  if (Status st = collect(path); !st.ok()) return st;
  std::vector<zoo_op_t> ops(nodes.size());
  std::vector<zoo_op_result_t> results(nodes.size());
  // The ops keep pointers into nodes' strings, so nodes must stay alive until zoo_multi returns.
  for (size_t i = 0; i < nodes.size(); ++i) zoo_delete_op_init(&ops[i], nodes[i].c_str(), -1);
  int rc = zoo_multi(static_cast<zhandle_t*>(zh_), static_cast<int>(ops.size()), ops.data(), results.data());
  return rc == ZOK ? Status() : ZErr("multi delete " + path, rc);
}

// Tries a 64 KiB buffer first; when the stat reports more data, it grows to that size and reads
// again, looping in case the node grew in the meantime. A len of -1 (a node with no data) gives
// "".
Result<std::string> ZkClient::Get(const std::string& path) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    int len = static_cast<int>(buf.size());
    Stat st{};
    int rc = zoo_get(static_cast<zhandle_t*>(zh_), path.c_str(), 0, buf.data(), &len, &st);
    if (rc != ZOK) return ZErr("get " + path, rc);
    if (st.dataLength <= static_cast<int>(buf.size()))
      return std::string(buf.data(), len < 0 ? 0 : static_cast<size_t>(len));
    buf.resize(static_cast<size_t>(st.dataLength));
  }
}

// Sorted, so callers see the same order whatever order the server returns; the C list is freed
// once it has been copied.
Result<std::vector<std::string>> ZkClient::Children(const std::string& path) {
  String_vector sv{};
  int rc = zoo_get_children(static_cast<zhandle_t*>(zh_), path.c_str(), 0, &sv);
  if (rc != ZOK) return ZErr("children " + path, rc);
  std::vector<std::string> out;
  for (int i = 0; i < sv.count; ++i) out.emplace_back(sv.data[i]);
  deallocate_String_vector(&sv);
  std::sort(out.begin(), out.end());
  return out;
}

// Any error, including a lost connection, reads as false.
bool ZkClient::Exists(const std::string& path) {
  Stat st{};
  return zoo_exists(static_cast<zhandle_t*>(zh_), path.c_str(), 0, &st) == ZOK;
}

// ---------------------------------------------------------------- FaultProxy

struct FaultProxy::Pair {
  int down = -1;  // accepted from the client
  int up = -1;    // to the target
};

// The wake pipe lets other threads interrupt the loop's poll; if pipe2 fails both ends are -1,
// Wake does nothing, and poll ignores the negative descriptor. A listen_port of 0 gets a port
// picked by the system.
FaultProxy::FaultProxy(int target_port, int listen_port) : target_port_(target_port), port_(listen_port) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  OpenListener();
  thread_ = std::thread([this] { Loop(); });
}

// Joins the thread before closing the descriptors it polls.
FaultProxy::~FaultProxy() {
  stop_ = true;
  Wake();
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

std::string FaultProxy::Address() const { return "127.0.0.1:" + std::to_string(port_); }

// SO_REUSEADDR lets SetMode bind the same port again after a refuse period, even while old
// connections linger in TIME_WAIT.
bool FaultProxy::OpenListener() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Records the bound port, so a listener opened on 0 gets its real number and later reopens reuse
  // that number.
  port_ = ntohs(a.sin_port);
  listen_fd_ = fd;
  return true;
}

// Writes one byte into the non-blocking pipe; if the pipe is full the write is dropped, but the
// bytes already there still wake the loop.
void FaultProxy::Wake() {
  if (wake_[1] >= 0) {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
  }
}

// Held under mu_ because the loop reads listen_fd_ and accepts under the same lock. Entering
// kRefuse closes the listener, so new connects are refused, and the loop resets the existing
// pairs. Leaving kRefuse reopens the same port, trying up to 50 times 20 ms apart.
void FaultProxy::SetMode(Mode m) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    Mode old = mode_.exchange(m);
    if (m == Mode::kRefuse && listen_fd_ >= 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
    }
    if (old == Mode::kRefuse && m != Mode::kRefuse && listen_fd_ < 0) {
      // The port was ours a moment ago; retry briefly in case of a race.
      for (int i = 0; i < 50 && !OpenListener(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  Wake();
}

// The loop resets every pair and clears cut_ to report it; the wait gives up after 10 s.
void FaultProxy::CutAll() {
  cut_ = true;
  Wake();
  // Wait until the loop has done it, so the caller sees the cut at once.
  tests::support::WaitUntil([this] { return !cut_.load(); }, std::chrono::seconds(10));
}

// Only this thread touches pairs. fds holds the wake pipe at 0, the listener at 1, then each
// pair's down and up entries in list order.
void FaultProxy::Loop() {
  std::list<Pair> pairs;
  auto reset = [](int fd) {
    if (fd < 0) return;
    // Zero linger makes close send a reset instead of a normal close.
    linger lg{1, 0};  // send RST: the peer sees the loss at once
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
  };
  auto drop_all = [&] {
    for (auto& p : pairs) {
      reset(p.down);
      reset(p.up);
    }
    pairs.clear();
  };
  while (!stop_) {
    Mode m = mode_.load();
    if (m == Mode::kRefuse && !pairs.empty()) drop_all();
    if (cut_.load()) {
      drop_all();
      cut_ = false;
    }
    // Pairs accepted in another mode have no upstream yet; they are dialled now, and a client
    // whose dial fails is reset and removed.
    if (m == Mode::kPass) {
      for (auto& p : pairs) {
        if (p.up < 0) {
          p.up = DialLoopback(target_port_, 1000);
          if (p.up < 0) {
            reset(p.down);
            p.down = -1;
          }
        }
      }
      pairs.remove_if([](const Pair& p) { return p.down < 0; });
    }
    std::vector<pollfd> fds;
    fds.push_back({wake_[0], POLLIN, 0});
    int lfd;
    {
      std::lock_guard<std::mutex> lk(mu_);
      lfd = listen_fd_;
    }
    fds.push_back({lfd, static_cast<short>(lfd >= 0 ? POLLIN : 0), 0});
    for (auto& p : pairs) {
      // Outside kPass no reads are requested, so a held pair's bytes wait in the kernel; poll
      // still reports POLLHUP and POLLERR, which relay acts on.
      short ev = m == Mode::kPass ? POLLIN : 0;
      fds.push_back({p.down, ev, 0});
      fds.push_back({p.up, ev, 0});
    }
    // The 200 ms timeout lets the loop see stop_ even when no wake byte arrives; a failed poll,
    // such as an EINTR, simply starts the round over.
    int n = ::poll(fds.data(), fds.size(), 200);
    if (n < 0) continue;
    if (fds[0].revents & POLLIN) {
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    // fds and m were built for the old mode, so this round's results are dropped.
    if (mode_.load() != m) continue;  // the mode changed meanwhile: start over
    if (lfd >= 0 && (fds[1].revents & POLLIN)) {
      std::lock_guard<std::mutex> lk(mu_);
      // SetMode may have closed the listener since the poll, and its number may already belong to
      // a new socket; only the polled one is accepted.
      if (listen_fd_ == lfd) {
        int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          // Counts every accepted connection, whatever the mode.
          accepted_++;
          Pair p;
          p.down = c;
          // Outside kPass the pair is kept with no upstream until kPass resumes.
          if (m == Mode::kPass) {
            p.up = DialLoopback(target_port_, 1000);
            if (p.up < 0) {
              reset(c);
              p.down = -1;
            }
          }
          if (p.down >= 0) pairs.push_back(p);
        }
      }
    }
    // Pairs appended by this round's accept have no fds entries: the index bound and the fd match
    // skip them until the next round.
    size_t i = 2;
    for (auto it = pairs.begin(); it != pairs.end(); i += 2) {
      bool dead = false;
      // One recv per readiness, then a blocking send of all of it; recv returning 0 or an error,
      // or a failed send, ends the pair.
      auto relay = [&](int from, int to, short rev) {
        if (!(rev & (POLLIN | POLLHUP | POLLERR))) return;
        char buf[16384];
        ssize_t r = ::recv(from, buf, sizeof buf, 0);
        if (r <= 0) {
          dead = true;
          return;
        }
        ssize_t off = 0;
        while (off < r) {
          ssize_t w = ::send(to, buf + off, static_cast<size_t>(r - off), MSG_NOSIGNAL);
          if (w <= 0) {
            dead = true;
            return;
          }
          off += w;
        }
      };
      if (i + 1 < fds.size() && fds[i].fd == it->down) {
        relay(it->down, it->up, fds[i].revents);
        // The reverse direction is served only when the forward one left the pair alive.
        if (!dead) relay(it->up, it->down, fds[i + 1].revents);
      }
      if (dead) {
        reset(it->down);
        reset(it->up);
        it = pairs.erase(it);
      } else {
        ++it;
      }
    }
  }
  // On stop, every remaining connection is reset.
  drop_all();
}

}  // namespace tests::zk
