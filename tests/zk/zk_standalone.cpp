// A throw-away local ZooKeeper for demos: zk_standalone [port]
// Starts the server on 127.0.0.1 (a free port when none is given) with a
// temporary data directory, prints one line when it answers, and stops it
// (and removes the directory) on SIGINT or SIGTERM.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/zk/zk_fixture.h"

int main(int argc, char** argv) {
  int port = 0;
  if (argc > 1) {
    const char* s = argv[1];
    auto [p, ec] = std::from_chars(s, s + std::strlen(s), port);
    if (ec != std::errc() || *p != '\0' || port < 1 || port > 65535) {
      std::fprintf(stderr, "usage: %s [port]\n", argv[0]);
      return 2;
    }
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
  std::printf("zookeeper ready on %s (data %s, pid %d)\n", (*r)->ConnectString().c_str(), (*r)->data_dir().c_str(),
              static_cast<int>((*r)->pid()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  std::printf("stopping zookeeper\n");
  return 0;  // the server object kills the server and removes its directory
}
