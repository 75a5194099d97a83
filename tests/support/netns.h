#pragma once
// Two network namespaces of the test's own joined by a veth pair: "host"
// plays the machine the agent runs on (its own address, a second address of
// its own, its loopback), "peers" holds as many foreign addresses as asked
// for. Nothing of this machine's own network is touched, and nothing sent
// there can leave the pair. Needs root (ip netns); Make returns nullptr
// elsewhere, and the caller skips what needs foreign peers.
//
//   auto ns = tests::support::NetnsPair::Make(40);   // peers 10.200.0.10 .. 10.200.0.49
//   int fd = ns->Socket(NetnsPair::kPeers, AF_INET, SOCK_STREAM);
//   ns->In(NetnsPair::kHost, [&] { server.Listen(ns->HostAddr(), 0, r); });
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

namespace tests::support {

class NetnsPair {
 public:
  enum Side { kHost = 0, kPeers = 1 };

  // The pair, or nullptr when it cannot be made here (not root, no ip).
  static std::unique_ptr<NetnsPair> Make(int peers) {
    static int made = 0;
    std::unique_ptr<NetnsPair> p(new NetnsPair);
    const std::string id = std::to_string(::getpid()) + "-" + std::to_string(made++);
    p->name_[kHost] = "atk-h-" + id;
    p->name_[kPeers] = "atk-p-" + id;
    p->peers_ = peers;
    const std::string& h = p->name_[kHost];
    const std::string& q = p->name_[kPeers];
    const std::string script = "set -e; ip netns add " + h + "; ip netns add " + q + "; ip -n " + h +
                               " link add vh type veth peer name vp netns " + q + "; ip -n " + h +
                               " addr add " + kHostAddr + "/24 dev vh; ip -n " + h + " addr add " +
                               kSecondAddr + "/32 dev vh; ip -n " + h + " link set vh up; ip -n " + h +
                               " link set lo up; i=0; while [ $i -lt " + std::to_string(peers) +
                               " ]; do echo \"addr add 10.200.0.$((" + std::to_string(kFirstPeer) +
                               " + i))/24 dev vp\"; i=$((i + 1)); done | ip -n " + q + " -batch -; ip -n " +
                               q + " link set vp up; ip -n " + q + " link set lo up; ip -n " + q +
                               " route add " + kSecondAddr + "/32 dev vp";
    p->named_ = true;
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) return nullptr;
    p->self_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    for (int s : {kHost, kPeers})
      p->fd_[s] = ::open(p->Path(static_cast<Side>(s)).c_str(), O_RDONLY | O_CLOEXEC);
    if (p->self_ < 0 || p->fd_[kHost] < 0 || p->fd_[kPeers] < 0) return nullptr;
    return p;
  }
  ~NetnsPair() {
    for (int fd : {self_, fd_[kHost], fd_[kPeers]})
      if (fd >= 0) ::close(fd);
    if (named_)
      std::system(("ip netns del " + name_[kHost] + " >/dev/null 2>&1; ip netns del " + name_[kPeers] +
                   " >/dev/null 2>&1")
                      .c_str());
  }
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  // The host side's own addresses (10.200.0.1 on the link, 10.254.254.254
  // beside it, which the peers reach through the link too).
  static constexpr const char* kHostAddr = "10.200.0.1";
  static constexpr const char* kSecondAddr = "10.254.254.254";
  static constexpr int kFirstPeer = 10;
  // The i-th foreign address (0 <= i < peers).
  std::string Peer(int i) const { return "10.200.0." + std::to_string(kFirstPeer + i); }
  int Peers() const { return peers_; }

  // What setns takes, for a child that enters a side itself.
  std::string Path(Side s) const { return "/run/netns/" + name_[s]; }

  // Runs f with the calling thread in side s, then puts it back.
  template <class F>
  auto In(Side s, F&& f) -> decltype(f()) {
    struct Back {
      int self;
      ~Back() { ::setns(self, CLONE_NEWNET); }
    };
    if (::setns(fd_[s], CLONE_NEWNET) != 0) std::abort();
    Back back{self_};
    return f();
  }
  // A socket of side s (connect and bind then work from any thread).
  int Socket(Side s, int family, int type) {
    return In(s, [&] { return ::socket(family, type | SOCK_CLOEXEC, 0); });
  }

 private:
  NetnsPair() = default;
  std::string name_[2];
  int fd_[2] = {-1, -1};
  int self_ = -1;
  int peers_ = 0;
  bool named_ = false;
};

}  // namespace tests::support
