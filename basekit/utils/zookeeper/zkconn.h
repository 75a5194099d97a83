#pragma once
// Pooled ZooKeeper sessions with our own connection policy, and thin node
// operations.
//
//   auto zc = basekit::zookeeper::GetZkInstance("10.0.0.1:2181,zk2");
//   if (!zc.ok()) { if (zc.status().Is(basekit::zookeeper::kErrConnect)) ...; }
//   auto kids = zc->ListChildren("/services/transfer");
//
// Policy of one session: items without a port get 2181; the items and then
// all their resolved addresses are shuffled; every item must resolve or the
// whole string is refused before anything is dialled. Addresses form a ring;
// one pass dials each address once (1 s each) and, when none completes a
// session, waits 1 s and gives up. A lost connection walks on to the other
// addresses and never redials the lost one. A session that ends (given up,
// expired, closed) sends every registered watch one not-watching event.
//
// Errors are Status values; compare their kind with the constants below,
// never their texts.
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "basekit/common/status.h"

namespace basekit::zookeeper {

using basekit::common::Result;
using basekit::common::Status;

// Error kinds (Status::kind()).
enum ErrKind : int {
  kErrInvalidServers = 4101,  // "invalid connect string"
  kErrConnect,                // "can not connect remote servers"
  kErrConnectionClosed,       // "zk: connection closed"
  kErrNoNode,                 // "zk: node does not exist"
  kErrInvalidPath,            // "zk: invalid path"
  kErrClosing,                // "zk: zookeeper is closing"
  kErrSessionExpired,         // "zk: session has been expired by the server"
  kErrNoServer,               // "zk: could not connect to a server"
  kErrNodeExists,             // "zk: node already exists"
  kErrBadVersion,             // "zk: version conflict"
  kErrNotEmpty,               // "zk: node has children"
  kErrNoAuth,                 // "zk: not authenticated"
  kErrBadArguments,           // "zk: bad arguments"
  kErrUnknown,                // "zk: unknown error" and other codes of the client
  kErrPathEmpty,              // "Invalid Path": our own check of an empty path
  kErrNodeOp,                 // texts of CreateNode/SetNode/DeleteNode's own checks
};

// The error value of a kind, with its text.
Status ZkError(ErrKind kind);
extern const Status ErrInvalidServers;  // "invalid connect string"
extern const Status ErrConnect;         // "can not connect remote servers"

// True for errors that say the session or its connection failed (connection
// closed, closing, expired, could not connect), as opposed to answers about
// nodes.
bool IsConnectionError(const Status& st);

enum class EventType {
  kSession,
  kNodeCreated,
  kNodeDeleted,
  kNodeDataChanged,
  kNodeChildrenChanged,
  kNotWatching
};
enum class State { kUnknown, kDisconnected, kConnecting, kConnected, kHasSession, kExpired };
std::string ToString(EventType t);
std::string ToString(State s);

struct Event {
  EventType type = EventType::kSession;
  State state = State::kUnknown;
  std::string path;
  Status err;
  std::string server;
  std::string String() const;  // "type=... state=... path=... err=... server=..."
};

// A one-shot watch: carries exactly one event.
class EventQueue {
 public:
  virtual ~EventQueue() = default;
  // Blocks until the event has come.
  virtual Event Wait() = 0;
  // The event when it comes within the time, else nullopt.
  virtual std::optional<Event> WaitFor(std::chrono::milliseconds d) = 0;
  // Calls fn once with the event, on the thread that delivers it (at once
  // when it has come already), so that no thread has to wait for it. fn
  // must be quick; a later call replaces an fn not yet called.
  virtual void OnEvent(std::function<void(Event)> fn) = 0;
};

struct NodeStat {
  int64_t czxid = 0, mzxid = 0, ctime = 0, mtime = 0;
  int32_t version = 0, cversion = 0, aversion = 0;
  int64_t ephemeral_owner = 0;
  int32_t data_length = 0, num_children = 0;
  int64_t pzxid = 0;
};

struct ChildrenWatch {
  std::vector<std::string> children;
  NodeStat stat;
  std::shared_ptr<EventQueue> events;
};

struct DataWatch {
  std::string data;
  NodeStat stat;
  std::shared_ptr<EventQueue> events;
};

class Session;

// One pooled session.
struct ZkConn {
  std::string cstr;               // the connect string it was opened with
  std::shared_ptr<Session> conn;  // the session

  State state() const;
  int64_t SessionId() const;
  std::string Server() const;  // address of the current connection, "ip:port"
  // The session's password (tests use it to expire the session from outside).
  std::string SessionPasswordForTest() const;
  // The loopback port on which the session's relay takes the client's
  // connections (0 before it listens).
  int RelayPortForTest() const;

  Result<std::string> GetNode(const std::string& path) const;  // whole data, any size
  Result<std::vector<std::string>> ListChildren(const std::string& path) const;
  Result<ChildrenWatch> GetChildrenWatcher(const std::string& path) const;
  Result<DataWatch> GetZNodeWatcher(const std::string& path) const;
  Result<std::pair<bool, NodeStat>> NodeExists(const std::string& path) const;
  Result<std::string> CreateNode(const std::string& path, const std::string& data) const;
  Status SetNode(const std::string& path, const std::string& data) const;
  Status DeleteNode(const std::string& path) const;

  // Ends the session (waits at most about a second); watches get their
  // not-watching event.
  void Close() const;
};

// The established session for a connect string, reused or newly opened.
// Serialised by the pool's mutex, a connect included.
Result<ZkConn> GetZkInstance(const std::string& connstr);
// Opens a session and waits until it is established or the client gave up.
Result<ZkConn> initZkConn(const std::string& connstr);

// Splits, shuffles and resolves a connect string into dial addresses
// ("ip:port", IPv6 as "[ip]:port"). ErrInvalidServers when an item cannot be
// split or resolved.
Result<std::vector<std::string>> ResolveServers(const std::string& connstr);

// Timings of the policy; tests may shorten them. Defaults: 4-second session,
// 1-second dial, 1-second wait before giving up, 2-second handshake.
struct Timings {
  int session_timeout_ms = 4000;
  int dial_timeout_ms = 1000;
  int give_up_wait_ms = 1000;
  int handshake_timeout_ms = 2000;
};
Timings GetTimings();
void SetTimingsForTest(const Timings& t);

// Counts every dial of the policy (for tests: "refused without dialling").
int64_t DialCountForTest();

}  // namespace basekit::zookeeper
