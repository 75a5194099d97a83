#include "basekit/utils/zookeeper/session.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "basekit/common/stdlog.h"
#include "basekit/common/task.h"
#include "basekit/log/log.h"

namespace basekit::zookeeper {
namespace blog = basekit::log;
using Clock = std::chrono::steady_clock;

std::atomic<int64_t> g_dials{0};

namespace {

void DropLibraryLog(const char*) {}

void SilenceLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The client logs every state change to standard error, which is the
    // crash log after start-up; our own lines say what matters.
    zoo_set_debug_level(static_cast<ZooLogLevel>(0));
    if (FILE* f = std::fopen("/dev/null", "w")) zoo_set_log_stream(f);
  });
}

bool SplitAddr(const std::string& addr, std::string* host, std::string* port) {
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find("]:");
    if (close == std::string::npos) return false;
    *host = addr.substr(1, close - 1);
    *port = addr.substr(close + 2);
    return true;
  }
  auto c = addr.rfind(':');
  if (c == std::string::npos) return false;
  *host = addr.substr(0, c);
  *port = addr.substr(c + 1);
  return true;
}

NodeStat FromStat(const struct Stat* s) {
  NodeStat n;
  if (!s) return n;
  n.czxid = s->czxid;
  n.mzxid = s->mzxid;
  n.ctime = s->ctime;
  n.mtime = s->mtime;
  n.version = s->version;
  n.cversion = s->cversion;
  n.aversion = s->aversion;
  n.ephemeral_owner = s->ephemeralOwner;
  n.data_length = s->dataLength;
  n.num_children = s->numChildren;
  n.pzxid = s->pzxid;
  return n;
}

// Result of one asynchronous request, filled by the client's completion
// thread and read by the caller.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::string data;
  std::vector<std::string> strings;
  NodeStat stat;
};
using DonePtr = std::shared_ptr<Done>;

DonePtr* NewCtx(const DonePtr& d) { return new DonePtr(d); }

void Finish(const void* ctx, int rc, const std::function<void(Done&)>& fill) {
  auto* sp = static_cast<DonePtr*>(const_cast<void*>(ctx));
  {
    std::lock_guard<std::mutex> lk((*sp)->mu);
    (*sp)->rc = rc;
    if (rc == ZOK && fill) fill(**sp);
    (*sp)->done = true;
    (*sp)->cv.notify_all();
  }
  delete sp;
}

void DataDone(int rc, const char* value, int value_len, const struct Stat* stat, const void* ctx) {
  Finish(ctx, rc, [&](Done& d) {
    // The asynchronous read hands over the whole data, however large.
    if (value && value_len > 0) d.data.assign(value, static_cast<size_t>(value_len));
    d.stat = FromStat(stat);
  });
}

void StringsStatDone(int rc, const struct String_vector* strings, const struct Stat* stat, const void* ctx) {
  Finish(ctx, rc, [&](Done& d) {
    if (strings)
      for (int i = 0; i < strings->count; ++i) d.strings.emplace_back(strings->data[i]);
    d.stat = FromStat(stat);
  });
}

void StatDone(int rc, const struct Stat* stat, const void* ctx) {
  Finish(ctx, rc, [&](Done& d) { d.stat = FromStat(stat); });
}

void StringDone(int rc, const char* value, const void* ctx) {
  Finish(ctx, rc, [&](Done& d) {
    if (value) d.data = value;
  });
}

void VoidDone(int rc, const void* ctx) { Finish(ctx, rc, nullptr); }

void GlobalWatcher(zhandle_t*, int type, int state, const char*, void* ctx) {
  if (type == ZOO_SESSION_EVENT && ctx) static_cast<Session*>(ctx)->OnSessionEvent(state);
}

void SlotWatcher(zhandle_t*, int type, int state, const char* path, void* ctx);

// ZooKeeper's own rules for a node path.
bool ValidPath(const std::string& p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  if (p.back() == '/') return false;
  size_t start = 1;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string seg = p.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (unsigned char c : seg) {
      if (c == 0 || (c > 0 && c < 0x20) || c == 0x7f) return false;
    }
    start = end + 1;
  }
  return true;
}

// True when the peer of a connection accepted by the relay is a socket of
// this process (the client's), so that no other local program can be relayed
// to the servers or break the session's connection. When /proc cannot be
// read, the connection is taken.
bool PeerIsOwnSocket(int c) {
  sockaddr_storage peer{};
  socklen_t plen = sizeof peer;
  if (::getpeername(c, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return false;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return true;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    int fd = -1;
    std::string_view name(e->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (ec != std::errc() || end != name.data() + name.size() || fd == c || fd == ::dirfd(d)) continue;
    sockaddr_storage local{};
    socklen_t llen = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) continue;  // not a socket
    if (llen == plen && std::memcmp(&local, &peer, plen) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// A request that waits longer than this has lost its answer; the client
// fails requests itself long before that, this only bounds the wait.
constexpr auto kRequestCap = std::chrono::seconds(60);

}  // namespace

// ---------------------------------------------------------------- WatchSlot

Event WatchSlot::Wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this] { return has_; });
  return ev_;
}

std::optional<Event> WatchSlot::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!cv_.wait_for(lk, d, [this] { return has_; })) return std::nullopt;
  return ev_;
}

void WatchSlot::OnEvent(std::function<void(Event)> fn) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!has_) {
    fn_ = std::move(fn);
    return;
  }
  Event ev = ev_;
  lk.unlock();
  fn(std::move(ev));
}

void WatchSlot::Deliver(Event ev) {
  std::function<void(Event)> fn;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (has_) return;
    ev_ = std::move(ev);
    has_ = true;
    cv_.notify_all();
    fn.swap(fn_);
    if (fn) ev = ev_;
  }
  if (fn) fn(std::move(ev));
}

bool WatchSlot::delivered() {
  std::lock_guard<std::mutex> lk(mu_);
  return has_;
}

namespace {
void SlotWatcher(zhandle_t*, int type, int state, const char* path, void* ctx) {
  auto* slot = static_cast<WatchSlot*>(ctx);
  if (!slot) return;
  Event ev;
  ev.path = path ? path : slot->path();
  if (type == ZOO_SESSION_EVENT) {
    // Session events reach every watch without consuming it; only expiry
    // drops the watch.
    if (state != ZOO_EXPIRED_SESSION_STATE) return;
    ev.type = EventType::kNotWatching;
    ev.state = State::kDisconnected;
    ev.path = slot->path();
    ev.err = ZkError(kErrSessionExpired);
  } else {
    if (type == ZOO_CREATED_EVENT)
      ev.type = EventType::kNodeCreated;
    else if (type == ZOO_DELETED_EVENT)
      ev.type = EventType::kNodeDeleted;
    else if (type == ZOO_CHANGED_EVENT)
      ev.type = EventType::kNodeDataChanged;
    else if (type == ZOO_CHILD_EVENT)
      ev.type = EventType::kNodeChildrenChanged;
    else
      ev.type = EventType::kNotWatching;
    ev.state = State::kHasSession;
  }
  slot->Deliver(std::move(ev));
}
}  // namespace

// ---------------------------------------------------------------- Session

Session::Session(std::vector<std::string> addrs, Timings t) : addrs_(std::move(addrs)), t_(t) {
  SilenceLibrary();
  // Made before any thread can wake the supervisor; a failure shows in Relay.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

Session::~Session() {
  // The supervisor closes the handle before it lets go of the session; this
  // only covers a session that was never started.
  if (zh_) zookeeper_close(zh_);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

bool Session::Start() {
  auto self = shared_from_this();
  {
    std::lock_guard<std::mutex> lk(mu_);
    started_ = true;
  }
  std::thread([self] { self->Supervise(); }).detach();
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this] { return ended_ || state_ == State::kHasSession; });
  return !ended_;
}

State Session::state() {
  std::lock_guard<std::mutex> lk(mu_);
  return state_;
}

bool Session::ended() {
  std::lock_guard<std::mutex> lk(mu_);
  return ended_;
}

int64_t Session::session_id() {
  std::lock_guard<std::mutex> lk(mu_);
  return session_id_;
}

std::string Session::session_passwd() {
  std::lock_guard<std::mutex> lk(mu_);
  return session_passwd_;
}

std::string Session::server() {
  std::lock_guard<std::mutex> lk(mu_);
  return server_;
}

void Session::Close() {
  std::unique_lock<std::mutex> lk(mu_);
  if (!started_) {
    ended_ = finished_ = true;
    return;
  }
  close_asked_ = true;
  cv_.notify_all();
  lk.unlock();
  Wake();
  lk.lock();
  cv_.wait(lk, [this] { return finished_; });
}

void Session::OnSessionEvent(int state) {
  {
    std::lock_guard<std::mutex> lk(events_mu_);
    lib_states_.push_back(state);
  }
  Wake();
}

void Session::Wake() {
  if (wake_[1] >= 0) {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
  }
}

int Session::Dial(const std::string& addr, std::string* err) {
  g_dials++;
  std::string host, port;
  if (!SplitAddr(addr, &host, &port)) {
    *err = "bad address";
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    *err = gai_strerror(rc);
    return -1;
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = std::strerror(errno);
    freeaddrinfo(res);
    return -1;
  }
  int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  bool ok = false;
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, t_.dial_timeout_ms);
    if (n == 1) {
      int e = 0;
      socklen_t len = sizeof e;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len);
      if (e == 0)
        ok = true;
      else
        *err = "dial tcp " + addr + ": connect: " + std::strerror(e);
    } else {
      *err = "dial tcp " + addr + ": i/o timeout";
    }
  } else {
    *err = "dial tcp " + addr + ": connect: " + std::strerror(errno);
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void Session::CloseDown() {
  if (down_ >= 0) ::close(down_);
  down_ = -1;
  in_handshake_ = false;
}

void Session::CloseUp() {
  if (up_ >= 0) ::close(up_);
  up_ = -1;
  up_used_ = false;
}

void Session::ClosePair() {
  CloseDown();
  CloseUp();
}

bool Session::Pump(int from, int to, bool* moved) {
  char buf[16384];
  ssize_t r = ::recv(from, buf, sizeof buf, MSG_DONTWAIT);
  if (r == 0) return false;
  if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (moved) *moved = true;
  ssize_t off = 0;
  int stalls = 0;
  while (off < r) {
    ssize_t w = ::send(to, buf + off, static_cast<size_t>(r - off), MSG_NOSIGNAL);
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      // A peer that reads nothing for seconds is as good as gone.
      pollfd p{to, POLLOUT, 0};
      if (::poll(&p, 1, 1000) <= 0 && ++stalls >= 3) return false;
      continue;
    }
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

bool Session::Connect() {
  const size_t n = addrs_.size();
  for (;;) {
    if (!first_step_) cursor_ = (cursor_ + 1) % n;
    // Round the ring: the mark is never dialled again in the same pass.
    if (!first_step_ && cursor_ == mark_) return false;
    first_step_ = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (close_asked_) return false;
    }
    const std::string& addr = addrs_[cursor_];
    std::string err;
    int up = Dial(addr, &err);
    if (up < 0) {
      PLAIN_LOGF("Failed to connect to %s: %+v", addr, err);
      continue;
    }
    PLAIN_LOGF("Connected to %s", addr);
    up_ = up;
    up_used_ = false;
    std::lock_guard<std::mutex> lk(mu_);
    pos_ = cursor_;
    server_ = addr;
    if (state_ != State::kHasSession) state_ = State::kConnected;
    return true;
  }
}

void Session::Pair(int down) {
  down_ = down;
  in_handshake_ = true;
  handshake_deadline_ = Clock::now() + std::chrono::milliseconds(t_.handshake_timeout_ms);
}

void Session::Supervise() {
  auto self = shared_from_this();
  // The client's own two threads, started from here, inherit the name.
  basekit::common::NameThisThread("zk session");
  try {
    Relay();
  } catch (const std::exception& e) {
    blog::ERRORF("[zookeeper] session supervisor failed: %v", e.what());
    EndSession(ZkError(kErrClosing), State::kDisconnected);
  }
  ClosePair();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void Session::Relay() {
  if (wake_[0] < 0) return EndSession(ZkError(kErrClosing), State::kDisconnected);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    blog::ERRORF("[zookeeper] cannot open the session relay: %s", std::strerror(errno));
    return EndSession(ZkError(kErrClosing), State::kDisconnected);
  }
  relay_port_ = ntohs(a.sin_port);
  std::string relay = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  {
    std::unique_lock<std::shared_mutex> hl(handle_mu_);
    zh_ = zookeeper_init2(relay.c_str(), GlobalWatcher, t_.session_timeout_ms, nullptr, this,
                          ZOO_NO_LOG_CLIENTENV, DropLibraryLog);
  }
  if (!zh_) {
    blog::ERRORF("[zookeeper] the client refused to start a session: %s", std::strerror(errno));
    return EndSession(ZkError(kErrClosing), State::kDisconnected);
  }
  // The client's only server is the numeric loopback address of the relay,
  // which never changes; left alone, the client resolves it again (a
  // getaddrinfo with its netlink round trips) every time its I/O thread wakes.
  {
    std::shared_lock<std::shared_mutex> hl(handle_mu_);
    zoo_set_servers_resolution_delay(zh_, -1);
  }

  bool giving_up = false;
  Clock::time_point give_up_at;
  // The part of the client's patience (two thirds of the session time) that
  // a walk may use and still leave the handshake its own time.
  const auto walk_budget =
      std::chrono::milliseconds(std::max(0, t_.session_timeout_ms * 2 / 3 - t_.handshake_timeout_ms));
  for (;;) {
    // Reports of the client.
    std::deque<int> states;
    bool close_asked;
    {
      std::lock_guard<std::mutex> lk(events_mu_);
      states.swap(lib_states_);
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      close_asked = close_asked_;
    }
    if (close_asked) return EndSession(ZkError(kErrClosing), State::kDisconnected);
    for (int st : states) {
      if (st == ZOO_EXPIRED_SESSION_STATE) {
        PLAIN_LOGF("authentication failed: %s", ZkError(kErrSessionExpired).message());
        return EndSession(ZkError(kErrSessionExpired), State::kExpired);
      }
      if (st == ZOO_AUTH_FAILED_STATE) {
        PLAIN_LOGF("authentication failed: %s", "the server refused the session");
        return EndSession(ZkError(kErrClosing), State::kDisconnected);
      }
      if (st == ZOO_CONNECTED_STATE) {
        int64_t id = 0;
        int timeout = 0;
        std::string passwd;
        {
          std::shared_lock<std::shared_mutex> hl(handle_mu_);
          if (const clientid_t* cid = zoo_client_id(zh_)) {
            id = cid->client_id;
            passwd.assign(cid->passwd, sizeof cid->passwd);
          }
          timeout = zoo_recv_timeout(zh_);
        }
        in_handshake_ = false;
        PLAIN_LOGF("authenticated: id=%d, timeout=%d", id, timeout);
        std::lock_guard<std::mutex> lk(mu_);
        mark_ = pos_;
        session_id_ = id;
        session_passwd_ = passwd;
        state_ = State::kHasSession;
        cv_.notify_all();
      } else {
        std::lock_guard<std::mutex> lk(mu_);
        if (state_ == State::kHasSession) {
          state_ = State::kDisconnected;
          std::string why = "connection to " + server_ + " lost";
          PLAIN_LOGF("recv loop terminated: err=%v", why);
          PLAIN_LOGF("send loop terminated: err=%v", why);
        }
      }
    }
    auto now = Clock::now();
    if (giving_up && now >= give_up_at) return EndSession(ZkError(kErrClosing), State::kDisconnected);
    if (in_handshake_ && now >= handshake_deadline_) {
      PLAIN_LOGF("authentication failed: %s", "no answer to the session handshake from " + server());
      ClosePair();  // the client reconnects to the relay, and the walk goes on
    }

    // While giving up, a new connection of the client is left waiting: the
    // session ends before the client tires of it.
    pollfd fds[4] = {{wake_[0], POLLIN, 0},
                     {listen_fd_, static_cast<short>(giving_up ? 0 : POLLIN), 0},
                     {down_, POLLIN, 0},
                     {up_, POLLIN, 0}};
    // Nothing is due unless a handshake or a give-up runs: everything else
    // that this loop answers (the client's reports, a close) comes with a
    // byte on the wake pipe, so an idle session costs no wake-ups.
    int wait_ms = -1;
    auto wait_until = [&](Clock::time_point t) {
      const int ms = static_cast<int>(std::clamp<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1, 0, INT32_MAX));
      wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms);
    };
    if (in_handshake_) wait_until(handshake_deadline_);
    if (giving_up) wait_until(give_up_at);
    int n = ::poll(fds, 4, wait_ms);
    if (n <= 0) continue;
    if (fds[0].revents & POLLIN) {
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    if (down_ >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) && !Pump(down_, up_, &up_used_)) {
      // An upstream connection that carried nothing can serve the client's
      // next connection.
      if (up_used_)
        ClosePair();
      else
        CloseDown();
    }
    if (up_ >= 0 && (fds[3].revents & (POLLIN | POLLHUP | POLLERR)) && !Pump(up_, down_, nullptr)) {
      if (in_handshake_) PLAIN_LOGF("authentication failed: %s", "EOF from " + server());
      ClosePair();
    }
    if (!giving_up && (fds[1].revents & POLLIN)) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) continue;
      if (!PeerIsOwnSocket(c)) {
        ::close(c);
        continue;
      }
      // A new connection of the client: the previous one is over.
      CloseDown();
      if (up_used_) CloseUp();
      auto accepted = Clock::now();
      if (up_ < 0 && !Connect()) {
        // Nobody answered in this pass: requests still waiting fail with
        // "could not connect", then a second's wait (a close cuts it short)
        // and the session ends.
        {
          std::lock_guard<std::mutex> lk(mu_);
          giving_up_ = true;
          state_ = State::kDisconnected;
        }
        ::close(c);
        giving_up = true;
        give_up_at = Clock::now() + std::chrono::milliseconds(t_.give_up_wait_ms);
        continue;
      }
      // The client drops a connection that stays silent for two thirds of
      // the session time, counted from its connect. When the walk took a
      // good part of that, or the client has already let go, this
      // connection is closed and the server's connection, still unused,
      // waits for the client's next one, which is paired at once.
      pollfd pc{c, POLLRDHUP, 0};
      bool gone = ::poll(&pc, 1, 0) == 1 && (pc.revents & (POLLRDHUP | POLLHUP | POLLERR));
      if (gone || Clock::now() - accepted > walk_budget) {
        ::close(c);
        continue;
      }
      Pair(c);
    }
  }
}

void Session::EndSession(Status why, State final_state) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    ended_ = true;  // new requests fail at once from here on
    state_ = final_state;
    end_err_ = why;
  }
  // Requests still waiting for answers fail with "zk: zookeeper is closing".
  // The close runs on a thread of its own while this one keeps relaying, so
  // that a live server hears the close; it waits at most a second for that.
  zhandle_t* zh = nullptr;
  {
    std::unique_lock<std::shared_mutex> hl(handle_mu_);
    zh = zh_;
  }
  if (zh) {
    std::atomic<bool> done{false};
    std::thread closer([&] {
      {
        std::unique_lock<std::shared_mutex> hl(handle_mu_);
        zookeeper_close(zh_);
        zh_ = nullptr;
      }
      done = true;
      Wake();
    });
    auto deadline = Clock::now() + std::chrono::seconds(1);
    while (!done.load()) {
      if (Clock::now() >= deadline) ClosePair();
      pollfd fds[3] = {{wake_[0], POLLIN, 0}, {down_, POLLIN, 0}, {up_, POLLIN, 0}};
      if (::poll(fds, 3, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        char buf[64];
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
      if (down_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !Pump(down_, up_, nullptr))
        ClosePair();
      if (up_ >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) && !Pump(up_, down_, nullptr))
        ClosePair();
    }
    closer.join();
  }
  ClosePair();
  // The client's close tells watches nothing: every watch still registered
  // gets its one not-watching event here.
  std::vector<std::shared_ptr<WatchSlot>> slots;
  {
    std::lock_guard<std::mutex> lk(slots_mu_);
    slots = slots_;
  }
  std::string last = server();
  for (auto& s : slots) {
    Event ev;
    ev.server = last;
    ev.type = EventType::kNotWatching;
    ev.state = State::kDisconnected;
    ev.path = s->path();
    ev.err = why.Is(kErrSessionExpired) ? why : ZkError(kErrClosing);
    s->Deliver(std::move(ev));
  }
  std::lock_guard<std::mutex> lk(mu_);
  finished_ = true;
  cv_.notify_all();
}

std::shared_ptr<WatchSlot> Session::NewSlot(const std::string& path) {
  auto slot = std::make_shared<WatchSlot>(path);
  std::lock_guard<std::mutex> lk(slots_mu_);
  // Fired watches are kept a while (the client may still be inside their
  // callback) and then let go, so a long session does not grow.
  static constexpr size_t kPruneAbove = 64;
  if (slots_.size() > kPruneAbove) {
    std::vector<std::shared_ptr<WatchSlot>> keep;
    for (size_t i = 0; i < slots_.size(); ++i) {
      // the newest kPruneAbove/2 stay regardless
      if (i + kPruneAbove / 2 >= slots_.size() || !slots_[i]->delivered()) keep.push_back(slots_[i]);
    }
    slots_.swap(keep);
  }
  slots_.push_back(slot);
  return slot;
}

Status Session::MapRc(int rc) {
  switch (rc) {
    case ZOK:
      return Status();
    case ZNONODE:
      return ZkError(kErrNoNode);
    case ZNODEEXISTS:
      return ZkError(kErrNodeExists);
    case ZBADVERSION:
      return ZkError(kErrBadVersion);
    case ZNOTEMPTY:
      return ZkError(kErrNotEmpty);
    case ZNOAUTH:
      return ZkError(kErrNoAuth);
    case ZBADARGUMENTS:
      return ZkError(kErrBadArguments);
    case ZSESSIONEXPIRED:
      return ZkError(kErrSessionExpired);
    case ZCLOSING:
      return ZkError(kErrClosing);
    case ZCONNECTIONLOSS:
    case ZOPERATIONTIMEOUT: {
      std::lock_guard<std::mutex> lk(mu_);
      if (ended_) return ZkError(kErrClosing);
      return giving_up_ ? ZkError(kErrNoServer) : ZkError(kErrConnectionClosed);
    }
    case ZINVALIDSTATE: {
      std::lock_guard<std::mutex> lk(mu_);
      if (state_ == State::kExpired) return ZkError(kErrSessionExpired);
      return ZkError(kErrClosing);
    }
    default:
      return ZkError(kErrUnknown);
  }
}

// Runs one asynchronous request: issue(zh, ctx) queues it with ctx as the
// completion's data; the caller then waits without holding any lock. Returns
// the client's code, ZCLOSING when the session has ended or has no handle.
// *timed_out tells that no answer came within the cap: the client may still
// complete the request later (and register its watch).
template <class Issue>
static int RunRequest(std::shared_mutex& handle_mu, zhandle_t*& zh, bool ended, const DonePtr& d, Issue issue,
                      bool* timed_out = nullptr) {
  {
    std::shared_lock<std::shared_mutex> hl(handle_mu);
    if (ended || !zh) return ZCLOSING;
    DonePtr* ctx = NewCtx(d);
    int rc = issue(zh, ctx);
    if (rc != ZOK) {
      // Not queued, so the completion will not run. (Only an allocation
      // failure could queue and still fail: then the context is left alive.)
      if (rc != ZMARSHALLINGERROR) delete ctx;
      return rc;
    }
  }
  std::unique_lock<std::mutex> lk(d->mu);
  if (!d->cv.wait_for(lk, kRequestCap, [&] { return d->done; })) {
    if (timed_out) *timed_out = true;
    return ZCONNECTIONLOSS;
  }
  return d->rc;
}

// A read that may leave a watch on path: issue(zh, ctx, slot) queues it, with
// slot null when no watch is asked; take(answer) moves out what the answer
// carries beyond its stat.
template <class Issue, class Take>
Status Session::WatchedRead(const std::string& path, bool watch, Issue issue, Take take, NodeStat* st,
                            std::shared_ptr<WatchSlot>* slot) {
  if (!ValidPath(path)) return ZkError(kErrInvalidPath);
  if (ended()) return ZkError(kErrClosing);
  auto d = std::make_shared<Done>();
  std::shared_ptr<WatchSlot> s = watch ? NewSlot(path) : nullptr;
  bool timed_out = false;
  int rc = RunRequest(
      handle_mu_, zh_, ended(), d, [&](zhandle_t* zh, DonePtr* ctx) { return issue(zh, ctx, s.get()); },
      &timed_out);
  if (rc != ZOK) {
    // A watch that was never set is let go; one whose answer is still
    // outstanding stays (the client may yet call it).
    if (s && !timed_out) s->Deliver(Event{EventType::kNotWatching, State::kUnknown, path, Status(), ""});
    return MapRc(rc);
  }
  std::lock_guard<std::mutex> lk(d->mu);
  take(*d);
  if (st) *st = d->stat;
  if (slot) *slot = s;
  return Status();
}

Status Session::Get(const std::string& path, bool watch, std::string* data, NodeStat* st,
                    std::shared_ptr<WatchSlot>* slot) {
  return WatchedRead(
      path, watch,
      [&](zhandle_t* zh, DonePtr* ctx, WatchSlot* s) {
        if (s) return zoo_awget(zh, path.c_str(), SlotWatcher, s, DataDone, ctx);
        return zoo_aget(zh, path.c_str(), 0, DataDone, ctx);
      },
      [&](Done& d) {
        if (data) *data = std::move(d.data);
      },
      st, slot);
}

Status Session::Children(const std::string& path, bool watch, std::vector<std::string>* out, NodeStat* st,
                         std::shared_ptr<WatchSlot>* slot) {
  return WatchedRead(
      path, watch,
      [&](zhandle_t* zh, DonePtr* ctx, WatchSlot* s) {
        if (s) return zoo_awget_children2(zh, path.c_str(), SlotWatcher, s, StringsStatDone, ctx);
        return zoo_aget_children2(zh, path.c_str(), 0, StringsStatDone, ctx);
      },
      [&](Done& d) {
        if (out) *out = std::move(d.strings);
      },
      st, slot);
}

Status Session::Exists(const std::string& path, bool* exists, NodeStat* st) {
  if (!ValidPath(path)) return ZkError(kErrInvalidPath);
  auto d = std::make_shared<Done>();
  int rc = RunRequest(handle_mu_, zh_, ended(), d, [&](zhandle_t* zh, DonePtr* ctx) {
    return zoo_aexists(zh, path.c_str(), 0, StatDone, ctx);
  });
  if (rc == ZNONODE) {
    *exists = false;
    return Status();
  }
  if (rc != ZOK) return MapRc(rc);
  *exists = true;
  std::lock_guard<std::mutex> lk(d->mu);
  if (st) *st = d->stat;
  return Status();
}

Status Session::Create(const std::string& path, const std::string& data, bool ephemeral,
                       std::string* created) {
  if (!ValidPath(path)) return ZkError(kErrInvalidPath);
  auto d = std::make_shared<Done>();
  int rc = RunRequest(handle_mu_, zh_, ended(), d, [&](zhandle_t* zh, DonePtr* ctx) {
    return zoo_acreate(zh, path.c_str(), data.data(), static_cast<int>(data.size()), &ZOO_OPEN_ACL_UNSAFE,
                       ephemeral ? ZOO_EPHEMERAL : ZOO_PERSISTENT, StringDone, ctx);
  });
  if (rc != ZOK) return MapRc(rc);
  std::lock_guard<std::mutex> lk(d->mu);
  if (created) *created = d->data;
  return Status();
}

Status Session::Set(const std::string& path, const std::string& data, int version) {
  if (!ValidPath(path)) return ZkError(kErrInvalidPath);
  auto d = std::make_shared<Done>();
  return MapRc(RunRequest(handle_mu_, zh_, ended(), d, [&](zhandle_t* zh, DonePtr* ctx) {
    return zoo_aset(zh, path.c_str(), data.data(), static_cast<int>(data.size()), version, StatDone, ctx);
  }));
}

Status Session::Delete(const std::string& path, int version) {
  if (!ValidPath(path)) return ZkError(kErrInvalidPath);
  auto d = std::make_shared<Done>();
  return MapRc(RunRequest(handle_mu_, zh_, ended(), d, [&](zhandle_t* zh, DonePtr* ctx) {
    return zoo_adelete(zh, path.c_str(), version, VoidDone, ctx);
  }));
}

}  // namespace basekit::zookeeper
