// Uploads from a process that has used up its descriptors: lowers its own
// limit, opens /dev/null until that fails, then makes three uploads to a
// stand-in node of its own, logging into the directory it is given.
//
//   descriptors_child <log dir>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "agent/config/config.h"
#include "agent/grpc/pools.h"
#include "agent/grpc/transfer.h"
#include "basekit/log/log.h"
#include "basekit/log/logger.h"
#include "tests/central/central_service.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open a pipe; with no descriptor left they
  // report errors that are not there.
  std::printf("skipped: sanitized\n");
  return 0;
#endif
  if (!basekit::log::InitLogger(argv[1], "agent", "log", 64, "DEBUG")) return 2;
  tests::central::CentralService central;
  if (!central.Start()) return 2;
  agent::config::GlobalConfig cfg;
  cfg.ip = "10.1.2.3";
  cfg.transfer.addr = central.Address();
  cfg.transfer.timeout = 3;
  agent::config::SetConfig(cfg);
  agent::rpc::InitGrpcCaches();
  agent::rpc::MetricValue m;
  m.set_metric("sys.host.a");
  const agent::rpc::MetricRefs refs{&m};
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 2;
  rl.rlim_cur = 256;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 2;
  // The service's threads may still close a descriptor of their start-up after
  // the first fill; one freed then would let a dial through to a server that
  // cannot accept it, so the fill is repeated before every upload.
  const auto fill = [] {
    while (open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
  };
  fill();
  usleep(200 * 1000);
  int failed = 0;
  for (int i = 0; i < 3; ++i) {
    fill();
    failed += !agent::rpc::Update(refs, 0).ok();
  }
  basekit::log::FlushAll(std::chrono::seconds(5));
  std::printf("failed %d\n", failed);
  std::fflush(stdout);
  _exit(0);
}
