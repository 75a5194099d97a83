// The resend reader of one directory in a process of its own, for tests
// that stop it abruptly (SIGKILL) in the middle of a file. It sends to one
// transfer node on a sped-up clock and runs until it is killed.
//
//   resend_child <data dir> <transfer addr> <virtual start second> <scale>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "agent/cache/env.h"
#include "agent/cache/resend_store.h"
#include "agent/config/config.h"
#include "agent/grpc/pools.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: resend_child <data dir> <transfer addr> <virtual start second> <scale>\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int64_t start = atoll(argv[3]);
  const double scale = atof(argv[4]) > 0 ? atof(argv[4]) : 1;
  agent::config::GlobalConfig cfg;
  cfg.ip = "10.1.2.3";
  cfg.transfer.addr = argv[2];
  cfg.transfer.timeout = 5;
  cfg.resend.splittime = 60;
  cfg.resend.retentiontime = 86400;
  cfg.resend.datadir = dir;
  cfg.resend.datadirgray = dir + "gray";
  agent::config::SetConfig(cfg);
  agent::rpc::InitGrpcCaches();

  const auto began = std::chrono::steady_clock::now();
  agent::cache::Env env;
  env.nowUnix = [=] {
    double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return start + static_cast<int64_t>(real * scale);
  };
  env.sleepMillis = [=](int64_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(ms * 1000 / scale)));
  };
  agent::cache::SetEnv(env);
  for (;;) {
    agent::cache::FillPointPass(dir);
    env.sleepMillis(1000);
  }
}
