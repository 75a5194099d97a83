// The local surroundings of the demo and the agent benchmark: a throw-away
// ZooKeeper and the stand-in of the central service, registered as the one
// transfer and heartbeat node.
//
//   demo_env [--zk-port N] [--port N] [--transfer-ns DIR] [--heartbeat-ns DIR] [--full]
//
// Prints, line-buffered: "zookeeper: <connect string>", "zookeeper pid: <pid>",
// "central: 127.0.0.1:<port>", "ready", then one line per received batch
// (compact "metric{tags}=value" items, or the whole records with --full).
// SIGINT, SIGTERM or SIGHUP stop the stand-in and the ZooKeeper server and
// remove its data directory.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "message/proto3/vigil3/text_form.h"
#include "tests/central/central_service.h"
#include "tests/zk/zk_fixture.h"

namespace {

struct Options {
  int zk_port = 0;
  int port = 0;
  std::string transfer_ns = "/vigil/transfer";
  std::string heartbeat_ns = "/vigil/heartbeat";
  bool full = false;
};

bool ParsePort(std::string_view s, int* port) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v > 65535) return false;
  *port = v;
  return true;
}

bool ValidDir(const std::string& d) { return d.size() > 1 && d[0] == '/' && d.back() != '/'; }

int Usage(const char* prog) {
  std::fprintf(
      stderr, "usage: %s [--zk-port N] [--port N] [--transfer-ns DIR] [--heartbeat-ns DIR] [--full]\n", prog);
  return 2;
}

std::string FormatValue(double v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "?";
  return std::string(buf, p);
}

std::string CompactRecord(const vigil3::TransferRequest_MetricValue& v) {
  std::string s = v.metric();
  if (!v.tags().empty()) s += "{" + v.tags() + "}";
  s += "=" + FormatValue(v.value());
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&](std::string_view* val) {
      if (i + 1 >= argc) return false;
      *val = argv[++i];
      return true;
    };
    std::string_view val;
    if (a == "--full") {
      opt.full = true;
    } else if (a == "--zk-port") {
      if (!next(&val) || !ParsePort(val, &opt.zk_port)) return Usage(argv[0]);
    } else if (a == "--port") {
      if (!next(&val) || !ParsePort(val, &opt.port)) return Usage(argv[0]);
    } else if (a == "--transfer-ns") {
      if (!next(&val)) return Usage(argv[0]);
      opt.transfer_ns = val;
    } else if (a == "--heartbeat-ns") {
      if (!next(&val)) return Usage(argv[0]);
      opt.heartbeat_ns = val;
    } else {
      return Usage(argv[0]);
    }
  }
  if (!ValidDir(opt.transfer_ns) || !ValidDir(opt.heartbeat_ns)) {
    std::fprintf(stderr,
                 "the name-service directories must be absolute ZooKeeper paths without a trailing /\n");
    return 2;
  }

  // The stop signals are taken on this thread alone: block them before the
  // servers start their threads, which inherit the mask.
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGINT);
  sigaddset(&stop_set, SIGTERM);
  sigaddset(&stop_set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto zk = tests::zk::ZkServer::Start(opt.zk_port);
  if (!zk.ok()) {
    std::fprintf(stderr, "zookeeper did not start: %s\n", zk.status().message().c_str());
    return 1;
  }
  std::unique_ptr<tests::zk::ZkServer> server = std::move(*zk);

  tests::central::CentralService central;
  central.OnTransfer([full = opt.full](const vigil3::TransferRequest& r) {
    std::string line = "Update ip=" + r.ip() + " records=" + std::to_string(r.metricvalues_size());
    for (const auto& v : r.metricvalues()) {
      line += full ? " {" + message::textform::String(&v) + "}" : " " + CompactRecord(v);
    }
    std::printf("%s\n", line.c_str());
  });
  central.OnStringTransfer([](const vigil3::TransferStringRequest& r) {
    std::string line = "StringUpdate ip=" + r.ip() + " records=" + std::to_string(r.metricvalues_size());
    for (const auto& v : r.metricvalues()) line += " {" + message::textform::String(&v) + "}";
    std::printf("%s\n", line.c_str());
  });
  if (!central.Start(opt.port)) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", opt.port);
    return 1;
  }

  {
    auto cli = tests::zk::ZkClient::Connect(server->ConnectString());
    if (!cli.ok()) {
      std::fprintf(stderr, "cannot reach the new zookeeper: %s\n", cli.status().message().c_str());
      return 1;
    }
    std::string node = "/standin-" + std::to_string(central.Port());
    std::string data = tests::zk::NameNodeBytes("127.0.0.1", static_cast<uint32_t>(central.Port()));
    for (const std::string& dir : {opt.transfer_ns, opt.heartbeat_ns}) {
      if (auto st = (*cli)->Create(dir + node, data); !st.ok()) {
        std::fprintf(stderr, "cannot register %s%s: %s\n", dir.c_str(), node.c_str(), st.message().c_str());
        return 1;
      }
    }
    std::printf("registered: %s%s %s%s\n", opt.transfer_ns.c_str(), node.c_str(), opt.heartbeat_ns.c_str(),
                node.c_str());
  }

  std::printf("zookeeper: %s\n", server->ConnectString().c_str());
  std::printf("zookeeper pid: %d\n", static_cast<int>(server->pid()));
  std::printf("central: %s\n", central.Address().c_str());
  std::printf("ready\n");

  int sig = 0;
  sigwait(&stop_set, &sig);
  std::printf("stopping the stand-in and zookeeper\n");
  central.Stop();
  server.reset();  // kills the server by its pid and removes its data directory
  return 0;
}
