/*
 * Turns a comma-separated connect string into shuffled dial addresses, opens a Session on them,
 * keeps one ZkConn per exact connect string in a mutex-guarded pool, and wraps the Session's node
 * calls with checks of their own. ResolveItems parses each item (port 2181 by default), resolves
 * it with getaddrinfo, drops duplicate addresses and shuffles both the items and the result.
 * initZkConn gives those addresses and the current Timings to a new Session and starts it.
 * GetZkInstance reuses a pooled entry only while it reports kHasSession. The write operations
 * first read the node through NodeExists, then act on what they found.
 */
#include "basekit/utils/zookeeper/zkconn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>

#include "basekit/common/random.h"
#include "basekit/log/log.h"
#include "basekit/utils/zookeeper/session.h"

namespace basekit::zookeeper {
namespace blog = basekit::log;

// Read here only by DialCountForTest.
extern std::atomic<int64_t> g_dials;

// ---------------------------------------------------------------- errors

Status ZkError(ErrKind kind) {
  // Each kind has one fixed text; kErrUnknown and any value outside the enum fall through to the
  // generic text, whose kind is always kErrUnknown.
  switch (kind) {
    case kErrInvalidServers:
      return Status::Error("invalid connect string", kind);
    case kErrConnect:
      return Status::Error("can not connect remote servers", kind);
    case kErrConnectionClosed:
      return Status::Error("zk: connection closed", kind);
    case kErrNoNode:
      return Status::Error("zk: node does not exist", kind);
    case kErrInvalidPath:
      return Status::Error("zk: invalid path", kind);
    case kErrClosing:
      return Status::Error("zk: zookeeper is closing", kind);
    case kErrSessionExpired:
      return Status::Error("zk: session has been expired by the server", kind);
    case kErrNoServer:
      return Status::Error("zk: could not connect to a server", kind);
    case kErrNodeExists:
      return Status::Error("zk: node already exists", kind);
    case kErrBadVersion:
      return Status::Error("zk: version conflict", kind);
    case kErrNotEmpty:
      return Status::Error("zk: node has children", kind);
    case kErrNoAuth:
      return Status::Error("zk: not authenticated", kind);
    case kErrBadArguments:
      return Status::Error("zk: bad arguments", kind);
    case kErrPathEmpty:
      return Status::Error("Invalid Path", kind);
    case kErrNodeOp:
      return Status::Error("zk: node operation failed", kind);
    case kErrUnknown:
      break;
  }
  return Status::Error("zk: unknown error", kErrUnknown);
}

// Initialised at namespace scope through ZkError, so they hold their texts only after this
// translation unit's static initialisation has run.
const Status ErrInvalidServers = ZkError(kErrInvalidServers);
const Status ErrConnect = ZkError(kErrConnect);

// Node answers such as kErrNoNode, kErrBadVersion, kErrPathEmpty or kErrNodeOp give false.
bool IsConnectionError(const Status& st) {
  return st.Is(kErrConnectionClosed) || st.Is(kErrClosing) || st.Is(kErrSessionExpired) ||
         st.Is(kErrNoServer) || st.Is(kErrConnect);
}

// Has no default case, so a value outside the enum reaches the "Unknown" return after the switch.
std::string ToString(EventType t) {
  switch (t) {
    case EventType::kSession:
      return "EventSession";
    case EventType::kNodeCreated:
      return "EventNodeCreated";
    case EventType::kNodeDeleted:
      return "EventNodeDeleted";
    case EventType::kNodeDataChanged:
      return "EventNodeDataChanged";
    case EventType::kNodeChildrenChanged:
      return "EventNodeChildrenChanged";
    case EventType::kNotWatching:
      return "EventNotWatching";
  }
  return "Unknown";
}

std::string ToString(State s) {
  switch (s) {
    case State::kUnknown:
      return "StateUnknown";
    case State::kDisconnected:
      return "StateDisconnected";
    case State::kConnecting:
      return "StateConnecting";
    case State::kConnected:
      return "StateConnected";
    case State::kHasSession:
      return "StateHasSession";
    case State::kExpired:
      return "StateExpired";
  }
  return "StateUnknown";
}

std::string Event::String() const {
  return common::Sprintf("type=%s state=%s path=%s err=%v server=%s", ToString(type), ToString(state), path,
                         err, server);
}

// ---------------------------------------------------------------- timings

namespace {
// Guarded by g_timings_mu; GetTimings returns a copy taken under the lock, so each initZkConn
// passes the values current at that moment.
std::mutex g_timings_mu;
Timings g_timings;
}  // namespace

Timings GetTimings() {
  std::lock_guard<std::mutex> lk(g_timings_mu);
  return g_timings;
}

void SetTimingsForTest(const Timings& t) {
  std::lock_guard<std::mutex> lk(g_timings_mu);
  g_timings = t;
}

int64_t DialCountForTest() { return g_dials.load(); }

// ---------------------------------------------------------------- servers

namespace {

// Always returns at least one piece and keeps empty ones: "a,,b" gives ["a","","b"] and "a," gives
// ["a",""]. An empty piece later fails SplitItem, which refuses the whole string.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(',', start);
    out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

// Used only for log text: ["zk1","zk2:2182"] becomes "[zk1 zk2:2182]".
std::string ItemList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += " ";
    out += items[i];
  }
  return out + "]";
}

// host:port, [v6]:port, or a host alone (port 2181).
bool SplitItem(const std::string& item, std::string* host, int* port) {
  // Traces: "zk2" gives zk2 and 2181; "[::1]:2182" gives ::1 and 2182; a bare "::1" is refused
  // because of its second colon; "h:", "h:0" and ":2181" are refused for an empty port, a port out
  // of range and an empty host.
  std::string p;
  if (item.find(':') == std::string::npos) {
    *host = item;
    *port = 2181;
    return !item.empty();
  }
  // A bracketed item needs "]:" after the address, so "[::1]" with no port is refused.
  if (!item.empty() && item[0] == '[') {
    size_t close = item.find("]:");
    if (close == std::string::npos) return false;
    *host = item.substr(1, close - 1);
    p = item.substr(close + 2);
  } else {
    size_t c = item.find(':');
    if (item.find(':', c + 1) != std::string::npos) return false;  // bare IPv6 needs brackets
    *host = item.substr(0, c);
    p = item.substr(c + 1);
  }
  int v = 0;
  // from_chars accepts no sign or blanks. "80x" fails the end check, "70000" fails the range
  // check, and a number too big for int sets ec.
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || v < 1 || v > 65535) return false;
  *port = v;
  return !host->empty();
}

// Names are taken exactly as written: a blank or other stray byte never
// resolves.
bool PlausibleHost(const std::string& h) {
  // Takes each byte as unsigned char before isalnum, so bytes above 127 never reach the function
  // as negative values. ':' and '%' let IPv6 literals with a zone through.
  for (unsigned char c : h) {
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '%')) return false;
  }
  return true;
}

bool Resolve(const std::string& host, int port, std::vector<std::string>* out) {
  if (!PlausibleHost(host)) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // No service is given; the port is added to each address as text below. Any lookup failure
  // refuses the item.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  bool any = false;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    std::string addr;
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
      addr = std::string(buf) + ":" + std::to_string(port);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
      addr = "[" + std::string(buf) + "]:" + std::to_string(port);
    } else {
      // Families other than IPv4 and IPv6 are skipped and do not set any.
      continue;
    }
    bool dup = false;
    // out collects the addresses of every item so far, so two items that name the same machine
    // leave one entry.
    for (const auto& x : *out) dup = dup || x == addr;
    if (!dup) out->push_back(addr);
    // Set for duplicates too, so an item whose addresses were all listed already still counts as
    // resolved.
    any = true;
  }
  freeaddrinfo(res);
  return any;
}

Result<std::vector<std::string>> ResolveItems(std::vector<std::string> items) {
  common::RandShuffle(items);
  std::vector<std::string> addrs;
  for (const auto& item : items) {
    std::string host;
    int port = 0;
    // One item that cannot be split or resolved refuses the whole string, before any dial.
    if (!SplitItem(item, &host, &port) || !Resolve(host, port, &addrs)) return ErrInvalidServers;
  }
  // Reached only with an empty item list, because every item that gets here has added or matched
  // at least one address.
  if (addrs.empty()) return ErrInvalidServers;
  common::RandShuffle(addrs);
  return addrs;
}

}  // namespace

Result<std::vector<std::string>> ResolveServers(const std::string& connstr) {
  // An empty string would split into one empty item and fail anyway; the early return gives the
  // same error.
  if (connstr.empty()) return ErrInvalidServers;
  return ResolveItems(SplitComma(connstr));
}

// ---------------------------------------------------------------- sessions

Result<ZkConn> initZkConn(const std::string& connstr) {
  if (connstr.empty()) {
    blog::ERRORF("Connect zk server failed:%s", ErrInvalidServers.message());
    return ErrInvalidServers;
  }
  common::RandSeedNow();
  std::vector<std::string> items = SplitComma(connstr);
  // The error from ResolveItems is not passed on; the caller always gets ErrInvalidServers, with
  // the original items in the log.
  auto addrs = ResolveItems(items);
  if (!addrs.ok()) {
    blog::ERRORF("Connect zk servers %s failed:%s", ItemList(items), ErrInvalidServers.message());
    return ErrInvalidServers;
  }
  auto session = std::make_shared<Session>(std::move(addrs.value()), GetTimings());
  // Per its declaration, Start returns only once the session is established or the policy gave up;
  // false means every address failed.
  if (!session->Start()) {
    blog::ERRORF("Connect zk Servers %s failed:%s", ItemList(items), ErrConnect.message());
    return ErrConnect;
  }
  // Copies of a ZkConn share one Session through the shared_ptr, so Close on any copy, the pooled
  // one included, ends it for all of them.
  ZkConn zc;
  zc.cstr = connstr;
  zc.conn = std::move(session);
  return zc;
}

namespace {
std::mutex ZkConnPoolMu;                   // held for the whole of GetZkInstance
// Keyed by the exact text, so "a,b" and "b,a" get separate sessions.
std::map<std::string, ZkConn> ZkConnPool;  // connect string -> session
}  // namespace

Result<ZkConn> GetZkInstance(const std::string& connstr) {
  std::lock_guard<std::mutex> lk(ZkConnPoolMu);
  auto it = ZkConnPool.find(connstr);
  if (it != ZkConnPool.end()) {
    // A pooled session in any other state, such as kExpired, kDisconnected or kConnecting, is
    // replaced rather than returned.
    if (it->second.state() == State::kHasSession) return it->second;
    // Closed before it is erased, so its watches get their not-watching event while the pool still
    // holds its reference.
    it->second.Close();
    ZkConnPool.erase(it);
  }
  auto zc = initZkConn(connstr);
  // A failed connect leaves no pool entry, so the next call dials again from scratch.
  if (!zc.ok()) return zc.status();
  ZkConnPool[connstr] = zc.value();
  return zc;
}

// ---------------------------------------------------------------- ZkConn

State ZkConn::state() const { return conn ? conn->state() : State::kUnknown; }
// A ZkConn with no session gives 0 or an empty string here, as state() gives kUnknown.
int64_t ZkConn::SessionId() const { return conn ? conn->session_id() : 0; }
std::string ZkConn::Server() const { return conn ? conn->server() : ""; }
std::string ZkConn::SessionPasswordForTest() const { return conn ? conn->session_passwd() : ""; }
int ZkConn::RelayPortForTest() const { return conn ? conn->relay_port() : 0; }

// A default ZkConn ignores Close. The method is const because it acts only through the pointer.
void ZkConn::Close() const {
  if (conn) conn->Close();
}

Result<std::string> ZkConn::GetNode(const std::string& path) const {
  // A ZkConn with no session reports kErrClosing from every node operation.
  if (!conn) return ZkError(kErrClosing);
  if (path.empty()) return ZkError(kErrPathEmpty);
  std::string data;
  // Passes false and null stat and slot pointers; the watcher variants below pass true and receive
  // a slot.
  if (Status st = conn->Get(path, false, &data, nullptr, nullptr); !st.ok()) return st;
  return data;
}

Result<std::vector<std::string>> ZkConn::ListChildren(const std::string& path) const {
  if (!conn) return ZkError(kErrClosing);
  if (path.empty()) return ZkError(kErrPathEmpty);
  std::vector<std::string> kids;
  if (Status st = conn->Children(path, false, &kids, nullptr, nullptr); !st.ok()) return st;
  return kids;
}

Result<ChildrenWatch> ZkConn::GetChildrenWatcher(const std::string& path) const {
  if (!conn) return ZkError(kErrClosing);
  ChildrenWatch w;
  std::shared_ptr<WatchSlot> slot;
  // Has no empty-path check of its own, unlike ListChildren. The slot is kept in w.events through
  // its EventQueue interface.
  if (Status st = conn->Children(path, true, &w.children, &w.stat, &slot); !st.ok()) return st;
  w.events = slot;
  return w;
}

Result<DataWatch> ZkConn::GetZNodeWatcher(const std::string& path) const {
  if (!conn) return ZkError(kErrClosing);
  DataWatch w;
  std::shared_ptr<WatchSlot> slot;
  if (Status st = conn->Get(path, true, &w.data, &w.stat, &slot); !st.ok()) return st;
  w.events = slot;
  return w;
}

Result<std::pair<bool, NodeStat>> ZkConn::NodeExists(const std::string& path) const {
  if (!conn) return ZkError(kErrClosing);
  if (path.empty()) return ZkError(kErrPathEmpty);
  bool exists = false;
  NodeStat st;
  if (Status s = conn->Exists(path, &exists, &st); !s.ok()) return s;
  return std::make_pair(exists, st);
}

Result<std::string> ZkConn::CreateNode(const std::string& path, const std::string& data) const {
  if (!conn) return ZkError(kErrClosing);
  if (path.empty()) return ZkError(kErrPathEmpty);
  // Ancestors from the top down, as persistent empty nodes.
  for (size_t i = path.find('/', 1); i != std::string::npos; i = path.find('/', i + 1)) {
    std::string parent = path.substr(0, i);
    auto ex = NodeExists(parent);
    if (!ex.ok()) return ex.status();
    if (!ex->first) {
      // Only missing ancestors are created, with empty data and the flag false; the target below
      // gets true.
      Status st = conn->Create(parent, "", false, nullptr);
      if (!st.ok()) return st;
    }
  }
  auto ex = NodeExists(path);
  if (!ex.ok()) return ex.status();
  // An existing target gives kErrNodeOp with its own text, not kErrNodeExists.
  if (ex->first) return Status::Error(common::Sprintf("[%s]  exists", path), kErrNodeOp);
  std::string created;
  if (Status st = conn->Create(path, data, true, &created); !st.ok()) return st;
  return created;
}

Status ZkConn::SetNode(const std::string& path, const std::string& data) const {
  if (!conn) return ZkError(kErrClosing);
  if (path.empty()) return ZkError(kErrPathEmpty);
  auto ex = NodeExists(path);
  // Failures of the existence check are rewrapped as kErrNodeOp, so IsConnectionError is false for
  // them here; DeleteNode passes the original kind on instead.
  if (!ex.ok())
    return Status::Error(common::Sprintf("check node[%s] exist fail:%s", path, ex.status().message()),
                         kErrNodeOp);
  if (!ex->first)
    return Status::Error(common::Sprintf("node [%s] dosen't exist,can't be setted", path), kErrNodeOp);
  // Passes the version just read, so the write applies only if the node has not changed since the
  // check.
  return conn->Set(path, data, ex->second.version);
}

Status ZkConn::DeleteNode(const std::string& path) const {
  if (!conn) return ZkError(kErrClosing);
  if (path.empty()) return ZkError(kErrPathEmpty);
  auto ex = NodeExists(path);
  if (!ex.ok()) return ex.status();
  if (!ex->first) return Status::Error(common::Sprintf("path [\"%s\"] doesn't exist", path), kErrNodeOp);
  // The version makes the delete conditional on the node being as it was when checked.
  return conn->Delete(path, ex->second.version);
}

}  // namespace basekit::zookeeper
