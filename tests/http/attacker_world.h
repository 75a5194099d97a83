#pragma once
// Where the generated attacker plays: the agent's listeners (the API on the
// host address and on loopback, the mini-host relay on the management
// address, all on one server with small bounds) in a process of their own,
// so that what it holds (memory, threads, descriptors, connections) is the
// server's alone; a stand-in central service that the listeners' upstream
// calls reach, and that holds every upload of a record whose endpoint is
// "stall" (a node stalled for those calls only); and, where a network
// namespace pair can be made, foreign callers on addresses of their own.
//
//   World& w = World::Get();
//   ServerChild server(w, /*log_stalled=*/false);   // the listeners, ready
//   int fd = w.Socket(From::kRemote, 3);           // a socket of foreign address 3
//   Figures f = server.Sample();                   // what the server holds now
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "agent/http/server.h"
#include "tests/central/central_service.h"
#include "tests/support/netns.h"
#include "tests/support/private_cgroup.h"
#include "tests/support/temp_files.h"

namespace attack {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The server's bounds while attacked: small, so that a few hundred
// connections reach every one of them.
agent::http::ServerLimits Limits();
// An upload the stalled node holds waits this long (the agent's call
// deadline, transfer.timeout, is 3 s).
inline constexpr milliseconds kStall{3500};

// Who calls: a process of the host over loopback, one over the host's own
// address (a local caller too), or a foreign address.
enum class From { kLoopback, kOwnAddress, kRemote };
// Which listener: the API on loopback, the API on the host address, the
// relay on the management address.
enum class Target { kApiLoopback = 0, kApiHost = 1, kRelay = 2 };
inline constexpr int kTargets = 3;
const char* Name(From f);
const char* Name(Target t);

// Foreign addresses: attackers use the first kAttackAddrs, the honest
// caller the next (kHonestAddr), probes the kProbeAddrs after it, so that
// neither shares an address with an attacker.
inline constexpr int kAttackAddrs = 48;
inline constexpr int kHonestAddr = kAttackAddrs;
inline constexpr int kFirstProbeAddr = kHonestAddr + 1;
inline constexpr int kProbeAddrs = 10;

class World {
 public:
  // Made on first use, for the whole binary.
  static World& Get();
  // Drops the namespaces and the stand-in (at the end of the binary).
  static void End();

  bool Foreign() const { return ns_ != nullptr; }
  // The address that callers of `t` connect to.
  std::string Addr(Target t) const;
  std::string HostIp() const { return ns_ ? tests::support::NetnsPair::kHostAddr : "127.0.0.1"; }
  std::string RelayIp() const { return ns_ ? tests::support::NetnsPair::kSecondAddr : "127.0.0.1"; }
  std::string NetnsPath() const { return ns_ ? ns_->Path(tests::support::NetnsPair::kHost) : ""; }
  // A non-blocking TCP socket of caller `from`, bound to foreign address
  // `addr` (0 <= addr < kFirstProbeAddr + kProbeAddrs) for kRemote; -1 when
  // none can be had.
  int Socket(From from, int addr);
  tests::central::CentralService& Central() { return central_; }
  const std::string& Dir() const { return dir_.path(); }

  // The stalled node holds uploads of "stall" records until Release (or
  // kStall); Hold makes it hold them again.
  void Hold();
  void Release();

 private:
  World();
  void Stall();
  std::unique_ptr<tests::support::NetnsPair> ns_;
  tests::central::CentralService central_;
  tests::support::TempDir dir_{"attacker"};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// What the server process holds, from /proc.
struct Figures {
  bool alive = true;
  int64_t rss_kb = 0, peak_rss_kb = 0;
  int threads = 0, fds = 0;
  int workers = 0;                      // threads of its worker pools
  int lane[4] = {};                     // of them: quick, slow, transfer, heartbeat
  int accepted[kTargets] = {};          // connections open on each listener
  int most_of_one_peer[kTargets] = {};  // the most of them from one foreign address
};

// The listeners in a child process of this binary (its test
// AttackerServerChild.Serve), killed by its pid when the object goes.
class ServerChild {
 public:
  // log_stalled: the log can be stalled later (StallTheLog).
  ServerChild(World& w, bool log_stalled);
  ~ServerChild();
  bool Ready() const { return ready_; }
  const std::string& Why() const { return why_; }
  int Port(Target t) const { return port_[static_cast<int>(t)]; }
  pid_t Pid() const { return child_.pid(); }
  Figures Sample();
  // Stalls its log file and fills the log queue behind it (a server made
  // with log_stalled only); false when that did not happen in time.
  bool StallTheLog();
  // A new peak of resident memory starts now.
  void ResetPeak();
  // How it ended (a signal, an exit status), with a sanitizer's summary
  // line or the last line it wrote to standard error.
  std::string HowItEnded() const;

 private:
  World& w_;
  tests::support::AgentChild child_;
  std::string dir_;
  int port_[kTargets] = {};
  bool ready_ = false;
  bool ended_ = false;
  int status_ = 0;
  std::string why_;
};

// The child's side: serves as configured by "attacker-server.conf" in the
// working directory and never returns; false when there is no such file.
bool ServeFromConf();

}  // namespace attack
