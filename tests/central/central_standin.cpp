// Local stand-in of the central monitoring service for the demo: accepts
// every upload and heartbeat and prints one line per received batch.
//   central_standin --port N     (0 or absent: a free port, printed first)
#include <signal.h>
#include <stdio.h>

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "basekit/common/exit.h"
#include "message/proto3/vigil3/text_form.h"
#include "tests/central/central_service.h"

namespace {

bool ParsePort(std::string_view s, int* port) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v > 65535) return false;
  *port = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::string_view val;
    if (a == "--port" && i + 1 < argc) {
      val = argv[++i];
    } else if (a.substr(0, 7) == "--port=") {
      val = a.substr(7);
    } else {
      fprintf(stderr, "usage: %s [--port N]\n", argv[0]);
      return 2;
    }
    if (!ParsePort(val, &port)) {
      fprintf(stderr, "invalid port %.*s\n", static_cast<int>(val.size()), val.data());
      return 2;
    }
  }

  // Stop on SIGINT/SIGTERM, taken synchronously on the main thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  tests::central::CentralService central;
  central.OnTransfer([](const vigil3::TransferRequest& r) {
    std::string line = "Update ip=" + r.ip() + " session=" + r.sessionid() +
                       " records=" + std::to_string(r.metricvalues_size());
    for (const auto& v : r.metricvalues()) line += " {" + message::textform::String(&v) + "}";
    printf("%s\n", line.c_str());
  });
  central.OnStringTransfer([](const vigil3::TransferStringRequest& r) {
    std::string line = "StringUpdate ip=" + r.ip() + " session=" + r.sessionid() +
                       " records=" + std::to_string(r.metricvalues_size());
    for (const auto& v : r.metricvalues()) line += " {" + message::textform::String(&v) + "}";
    printf("%s\n", line.c_str());
  });
  if (!central.Start(port)) {
    fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    basekit::common::Exit(1);
  }
  printf("listening on %s\n", central.Address().c_str());

  int sig = 0;
  sigwait(&set, &sig);
  central.Stop();
  // gRPC's own threads may outlive the server: leave without static destructors.
  basekit::common::Exit(0);
}
