#pragma once
// One ZooKeeper session over the C client, driven by our own supervisor
// thread. The client is only ever given one loopback address, a relay owned
// by the supervisor; each time the client connects to it, the supervisor
// walks the ring of server addresses itself (1-second dials, never the
// address just lost) and relays the connection to the first that answers.
// So the client's endless retrying never decides where or how long we try,
// while the client still resumes the session and sets its watches again.
// The relay takes connections only from sockets of this process, and a
// server connection found by a long walk waits, unused, for the client's
// next connection when the client has meanwhile tired of its own.
// Internal to this module.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "basekit/utils/zookeeper/zkconn.h"

typedef struct _zhandle zhandle_t;

namespace basekit::zookeeper {

// One registered watch: the library's watcher context. Lives as long as the
// session (the library may call it until the handle is closed).
class WatchSlot : public EventQueue {
 public:
  explicit WatchSlot(std::string path) : path_(std::move(path)) {}
  Event Wait() override;
  std::optional<Event> WaitFor(std::chrono::milliseconds d) override;
  void OnEvent(std::function<void(Event)> fn) override;
  // First delivery wins; later ones are dropped.
  void Deliver(Event ev);
  const std::string& path() const { return path_; }
  bool delivered();

 private:
  std::string path_;
  std::mutex mu_;  // hand-over only
  std::condition_variable cv_;
  bool has_ = false;
  Event ev_;
  std::function<void(Event)> fn_;  // called once on delivery
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::vector<std::string> addrs, Timings t);
  ~Session();

  // Starts the supervisor and waits until the session is established (true)
  // or the first pass gave up (false).
  bool Start();
  State state();
  bool ended();
  int64_t session_id();
  std::string session_passwd();
  int relay_port() const { return relay_port_.load(); }
  std::string server();
  // Ends the session from an ordinary thread; returns once it has ended.
  void Close();

  // Requests. Each returns the client's code mapped to our errors.
  Status Get(const std::string& path, bool watch, std::string* data, NodeStat* st,
             std::shared_ptr<WatchSlot>* slot);
  Status Children(const std::string& path, bool watch, std::vector<std::string>* out, NodeStat* st,
                  std::shared_ptr<WatchSlot>* slot);
  Status Exists(const std::string& path, bool* exists, NodeStat* st);
  Status Create(const std::string& path, const std::string& data, bool ephemeral, std::string* created);
  Status Set(const std::string& path, const std::string& data, int version);
  Status Delete(const std::string& path, int version);

  // Library callback: hand over only (never takes mu_ nor calls the client).
  void OnSessionEvent(int state);

 private:
  void Supervise();
  void Relay();  // the supervisor's loop
  // Walks the ring to an answering server and keeps that connection in up_;
  // false when the walk came round to the mark (the pass gave up) or a close
  // was asked.
  bool Connect();
  int Dial(const std::string& addr, std::string* err);  // connected fd or -1
  void Pair(int down);
  void CloseDown();
  void CloseUp();
  void ClosePair();
  // Moves what is waiting on `from` to `to`; false when the connection ended.
  bool Pump(int from, int to, bool* moved);
  void EndSession(Status why, State final_state);
  void Wake();
  Status MapRc(int rc);
  std::shared_ptr<WatchSlot> NewSlot(const std::string& path);
  // A read that may leave a watch on path (Get, Children).
  template <class Issue, class Take>
  Status WatchedRead(const std::string& path, bool watch, Issue issue, Take take, NodeStat* st,
                     std::shared_ptr<WatchSlot>* slot);

  const std::vector<std::string> addrs_;  // display form
  const Timings t_;

  std::mutex events_mu_;        // hand-over from the client's callback only
  std::deque<int> lib_states_;  // session states handed over by the client

  std::mutex mu_;  // guards the fields below; never held across a client call
  std::condition_variable cv_;
  State state_ = State::kConnecting;
  bool ended_ = false;
  bool giving_up_ = false;  // the pass failed; the session ends after the wait
  bool finished_ = false;   // watches told, handle closed
  bool close_asked_ = false;
  bool started_ = false;
  bool first_step_ = true;  // the very first dial of the session's life
  size_t cursor_ = 0;       // last address dialled
  Status end_err_;
  size_t mark_ = 0;
  size_t pos_ = 0;
  std::string server_;
  int64_t session_id_ = 0;
  std::string session_passwd_;

  // Relay state, used by the supervisor thread only.
  int listen_fd_ = -1;
  std::atomic<int> relay_port_{0};
  int wake_[2] = {-1, -1};
  int down_ = -1;         // the client's connection to the relay
  int up_ = -1;           // our connection to the server
  bool up_used_ = false;  // something was relayed over up_ (else it can serve
                          // the client's next connection)
  bool in_handshake_ = false;
  std::chrono::steady_clock::time_point handshake_deadline_;

  std::shared_mutex handle_mu_;  // shared by requests, exclusive to open/close
  zhandle_t* zh_ = nullptr;

  std::mutex slots_mu_;
  std::vector<std::shared_ptr<WatchSlot>> slots_;
};

}  // namespace basekit::zookeeper
