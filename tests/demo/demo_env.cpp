// The local surroundings of the demo and the agent benchmark: a throw-away
// ZooKeeper and the stand-in of the central service, registered as the one
// transfer and heartbeat node.
//
//   demo_env [--zk-port N] [--port N] [--transfer-ns DIR] [--heartbeat-ns DIR]
//            [--full | --summary] [--records FILE]
//            [--watch-process TEXT]... [--watch-port N|central]... [--klog-rule SHORT=PATTERN]...
//
// Prints, line-buffered: "zookeeper: <connect string>", "zookeeper pid: <pid>",
// "central: 127.0.0.1:<port>", "ready", then one line per received batch:
// compact "metric{tags}=value" items, the whole records with --full, or with
// --summary the records per collector group and a few headline values.
// --records appends every received record to FILE as one JSON line.
// The watch and rule options make the heartbeat stand-in hand out watched
// process names, watched ports ("central": its own) and kernel-log keyword
// rules, so that the collectors that need them report too.
// SIGINT, SIGTERM or SIGHUP stop the stand-in and the ZooKeeper server and
// remove its data directory.
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "message/proto3/vigil3/json_form.h"
#include "message/proto3/vigil3/text_form.h"
#include "tests/central/central_service.h"
#include "tests/demo/batch_summary.h"
#include "tests/zk/zk_fixture.h"

namespace {

struct Options {
  int zk_port = 0;
  int port = 0;
  std::string transfer_ns = "/vigil/transfer";
  std::string heartbeat_ns = "/vigil/heartbeat";
  bool full = false;
  bool summary = false;
  std::string records;  // file of JSON lines; empty: none
  std::vector<std::string> watch_processes;
  std::vector<int> watch_ports;                                 // -1: the stand-in's own port
  std::vector<std::pair<std::string, std::string>> klog_rules;  // short name, pattern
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
      stderr,
      "usage: %s [--zk-port N] [--port N] [--transfer-ns DIR] [--heartbeat-ns DIR] [--full | --summary]\n"
      "          [--records FILE] [--watch-process TEXT]... [--watch-port N|central]...\n"
      "          [--klog-rule SHORT=PATTERN]...\n",
      prog);
  return 2;
}

std::string FormatValue(double v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "?";
  return std::string(buf, p);
}

// The local wall-clock time, "15:04:05".
std::string ClockText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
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
    } else if (a == "--summary") {
      opt.summary = true;
    } else if (a == "--records") {
      if (!next(&val) || val.empty()) return Usage(argv[0]);
      opt.records = val;
    } else if (a == "--watch-process") {
      if (!next(&val) || val.empty()) return Usage(argv[0]);
      opt.watch_processes.emplace_back(val);
    } else if (a == "--watch-port") {
      int port = 0;
      if (!next(&val)) return Usage(argv[0]);
      if (val == "central") {
        port = -1;
      } else if (!ParsePort(val, &port)) {
        return Usage(argv[0]);
      }
      opt.watch_ports.push_back(port);
    } else if (a == "--klog-rule") {
      if (!next(&val)) return Usage(argv[0]);
      size_t eq = val.find('=');
      if (eq == 0 || eq == std::string_view::npos || eq + 1 == val.size()) return Usage(argv[0]);
      opt.klog_rules.emplace_back(std::string(val.substr(0, eq)), std::string(val.substr(eq + 1)));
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
  if (opt.full && opt.summary) return Usage(argv[0]);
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

  // Every received record as a JSON line, for a look at the whole batches.
  std::FILE* records = nullptr;
  if (!opt.records.empty()) {
    records = std::fopen(opt.records.c_str(), "ae");
    if (records == nullptr) {
      std::fprintf(stderr, "cannot open %s: %s\n", opt.records.c_str(), std::strerror(errno));
      return 1;
    }
  }
  std::mutex records_mu;

  tests::central::CentralService central;
  central.OnTransfer([&opt, records, &records_mu](const vigil3::TransferRequest& r) {
    if (records != nullptr) {
      std::string lines;
      for (const auto& v : r.metricvalues()) {
        std::string json;
        if (message::jsonform::MessageToJson(v, &json).ok()) lines += json + "\n";
      }
      std::lock_guard<std::mutex> lk(records_mu);
      std::fwrite(lines.data(), 1, lines.size(), records);
      std::fflush(records);
    }
    std::string line;
    if (opt.summary) {
      line = ClockText() + " " + tests::demo::SummaryLine(r);
    } else {
      line = "Update ip=" + r.ip() + " records=" + std::to_string(r.metricvalues_size());
      for (const auto& v : r.metricvalues()) {
        line += opt.full ? " {" + message::textform::String(&v) + "}" : " " + CompactRecord(v);
      }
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
  if (!opt.watch_processes.empty() || !opt.watch_ports.empty()) {
    vigil3::AgentPluginsResponse plugins;
    for (const auto& p : opt.watch_processes) plugins.add_processes(p);
    for (int p : opt.watch_ports) plugins.add_ports(static_cast<uint32_t>(p < 0 ? central.Port() : p));
    central.SetPluginsReply(plugins);
  }
  if (!opt.klog_rules.empty()) {
    vigil3::KernelLogConfResponse klog;
    int64_t id = 0;
    for (const auto& [short_name, pattern] : opt.klog_rules) {
      auto* rule = klog.add_klogconfs();
      rule->set_id(++id);
      rule->set_name(pattern);
      rule->set_shortname(short_name);
    }
    central.SetKernelLogConfReply(klog);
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
  if (records != nullptr) std::fclose(records);
  server.reset();  // kills the server by its pid and removes its data directory
  return 0;
}
