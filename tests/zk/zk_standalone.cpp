// A throw-away local ZooKeeper for demos:
//   zk_standalone [port] [/dir/node=ip:port ...]
// Starts the server on 127.0.0.1 (a free port when none is given or it is 0)
// with a temporary data directory, creates the given name nodes (each holds
// a name-node record for ip:port; missing parents are created), prints one
// line when it is ready, and stops the server (and removes the directory) on
// SIGINT or SIGTERM.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/zk/zk_fixture.h"

namespace {

bool ParsePort(const std::string& s, int min, int* out) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < min || v > 65535) return false;
  *out = v;
  return true;
}

struct NodeArg {
  std::string path, ip;
  int port = 0;
};

bool ParseNode(const std::string& s, NodeArg* n) {
  auto eq = s.find('=');
  auto colon = s.rfind(':');
  if (s.empty() || s[0] != '/' || eq == std::string::npos || colon == std::string::npos || colon < eq)
    return false;
  n->path = s.substr(0, eq);
  n->ip = s.substr(eq + 1, colon - eq - 1);
  return !n->ip.empty() && ParsePort(s.substr(colon + 1), 1, &n->port);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::vector<NodeArg> nodes;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    NodeArg n;
    if (i == 1 && a[0] != '/' && ParsePort(a, 0, &port)) continue;
    if (!ParseNode(a, &n)) {
      std::fprintf(stderr, "usage: %s [port] [/dir/node=ip:port ...]\n", argv[0]);
      return 2;
    }
    nodes.push_back(n);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto r = tests::zk::ZkServer::Start(port);
  if (!r.ok()) {
    std::fprintf(stderr, "zookeeper did not start: %s\n", r.status().message().c_str());
    return 1;
  }
  if (!nodes.empty()) {
    auto cli = tests::zk::ZkClient::Connect((*r)->ConnectString());
    if (!cli.ok()) {
      std::fprintf(stderr, "cannot connect to the new server: %s\n", cli.status().message().c_str());
      return 1;
    }
    for (const auto& n : nodes) {
      auto st = (*cli)->Create(n.path, tests::zk::NameNodeBytes(n.ip, static_cast<uint32_t>(n.port)));
      if (!st.ok()) {
        std::fprintf(stderr, "cannot create %s: %s\n", n.path.c_str(), st.message().c_str());
        return 1;
      }
      std::printf("created %s -> %s:%d\n", n.path.c_str(), n.ip.c_str(), n.port);
    }
  }
  std::printf("zookeeper ready on %s (data %s, pid %d)\n", (*r)->ConnectString().c_str(),
              (*r)->data_dir().c_str(), static_cast<int>((*r)->pid()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  std::printf("stopping zookeeper\n");
  return 0;  // the server object kills the server and removes its directory
}
