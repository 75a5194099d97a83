#pragma once
// A real ZooKeeper server for tests, a plain client to set nodes up, and a
// loopback fault proxy.
//
//   auto& zk = tests::zk::SharedServer();          // one server per test binary
//   std::string root = tests::zk::UniqueRoot("ns"); // "/ns_<pid>_<n>"
//   auto cli = tests::zk::ZkClient::Connect(zk.ConnectString());
//   cli->Create(root + "/transfer/n1", tests::zk::NameNodeBytes("127.0.0.1", 8433));
//
//   tests::zk::FaultProxy proxy(zk.port());        // 127.0.0.1:proxy.port() -> server
//   proxy.SetMode(tests::zk::FaultProxy::Mode::kBlackHole);
//
// The server is Debian's ZooKeeperServerMain run with java on 127.0.0.1, a
// free port, a temporary data directory and a tick of 500 ms (so a 4-second
// session is not negotiated down). It is killed by its pid when the object
// goes away; SharedServer() is stopped at process exit. The server is also
// killed when the thread that started it ends (so a crashed test leaves
// nothing behind): start it from the main thread or one that outlives it.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basekit/common/status.h"

namespace tests::zk {

class ZkServer {
 public:
  // port 0 picks a free loopback port. Fails when java or the jar is missing
  // or the server does not answer "imok" within start_timeout_ms.
  static basekit::common::Result<std::unique_ptr<ZkServer>> Start(int port = 0, int start_timeout_ms = 30000);
  ~ZkServer();
  ZkServer(const ZkServer&) = delete;
  ZkServer& operator=(const ZkServer&) = delete;

  int port() const { return port_; }
  std::string ConnectString() const;  // "127.0.0.1:<port>"
  const std::string& data_dir() const { return dir_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // SIGKILL by pid and reap; the data directory is kept so a restart keeps
  // nodes and sessions.
  void Kill();
  // Starts again on the same port and data directory (after Kill()).
  basekit::common::Status Restart(int start_timeout_ms = 30000);
  // Sends a four-letter word and returns the answer ("" on failure).
  static std::string FourLetter(int port, const std::string& word, int timeout_ms = 1000);

 private:
  ZkServer() = default;
  basekit::common::Status Spawn(int start_timeout_ms);
  int port_ = 0;
  pid_t pid_ = -1;
  std::string dir_;
  std::string cfg_;
  std::string log_;
};

// The server of this test binary, started on first use (aborts the test
// binary with a message when it cannot start).
ZkServer& SharedServer();
// A root node path unique in this process: "/<prefix>_<pid>_<counter>".
std::string UniqueRoot(const std::string& prefix = "t");
// The wire form of a name-node record: field 1 ip, field 10 port.
std::string NameNodeBytes(const std::string& ip, uint32_t port);
// Ends another client's session at the server (joins it with its id and
// password, then closes it): that client's next handshake hears "expired".
basekit::common::Status ExpireSession(const std::string& hosts, int64_t session_id,
                                      const std::string& passwd);

// A plain ZooKeeper session (the C client) for setting up and changing nodes.
class ZkClient {
 public:
  static basekit::common::Result<std::unique_ptr<ZkClient>> Connect(const std::string& hosts,
                                                                    int timeout_ms = 10000);
  ~ZkClient();
  ZkClient(const ZkClient&) = delete;
  ZkClient& operator=(const ZkClient&) = delete;

  // Creates the node and any missing parents (persistent unless ephemeral;
  // parents are always persistent). An existing node gets its data set.
  basekit::common::Status Create(const std::string& path, const std::string& data = "",
                                 bool ephemeral = false);
  basekit::common::Status Set(const std::string& path, const std::string& data);
  basekit::common::Status Delete(const std::string& path);           // one node
  basekit::common::Status DeleteRecursive(const std::string& path);  // node and subtree; missing is fine
  // Node and subtree in one transaction (watchers see no state in between).
  basekit::common::Status DeleteTreeAtomic(const std::string& path);
  basekit::common::Result<std::string> Get(const std::string& path);
  basekit::common::Result<std::vector<std::string>> Children(const std::string& path);
  bool Exists(const std::string& path);

 private:
  ZkClient() = default;
  void* zh_ = nullptr;  // zhandle_t*
};

// Loopback TCP relay 127.0.0.1:port() -> 127.0.0.1:target_port with faults.
//   kPass:      connections are accepted and relayed.
//   kRefuse:    the listening socket is closed (dials get "connection
//               refused") and open connections are reset.
//   kBlackHole: dials succeed but nothing is relayed either way and open
//               connections go silent (for lost connections and expiry).
// Switching back to kPass reopens the same port; connections held in the
// black hole are relayed again.
class FaultProxy {
 public:
  enum class Mode { kPass, kRefuse, kBlackHole };
  explicit FaultProxy(int target_port, int listen_port = 0);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  std::string Address() const;  // "127.0.0.1:<port>"
  void SetMode(Mode m);
  Mode mode() const { return mode_.load(); }
  // Resets every open connection (a lost connection while the server lives).
  void CutAll();
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  struct Pair;
  void Loop();
  bool OpenListener();
  void Wake();
  int target_port_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<Mode> mode_{Mode::kPass};
  std::atomic<int> accepted_{0};
  std::atomic<bool> cut_{false};
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards listen_fd_ changes against Loop
  std::thread thread_;
};

}  // namespace tests::zk
