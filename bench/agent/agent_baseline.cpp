// The yardstick of the agent's memory and CPU figures: a program that links
// the agent's libraries and starts the same kinds of threads, doing no
// monitoring work of its own.
//
//   agent_baseline --zk <hosts> --transfer <ip:port> [--ns <dir>] [--threads N] [--period S]
//
// It holds one ZooKeeper session (the client's own threads) and lists the
// transfer directory once, keeps one gRPC channel to the transfer node and
// makes one small unary call every period, builds a metrics registry with a
// few labelled gauges, touches the HTTP library, and adds idle tasks that
// wake every second like the agent's timers until the process has N threads
// (default 40). SIGINT or SIGTERM end it.
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <httplib.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <signal.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::mutex mu;
std::condition_variable cv;
bool stopping = false;

bool ParseInt(std::string_view s, int* out) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return false;
  *out = v;
  return true;
}

void IdleTask() {
  std::unique_lock<std::mutex> lk(mu);
  while (!stopping) cv.wait_for(lk, std::chrono::seconds(1));
}

void ZkWatcher(zhandle_t*, int, int, const char*, void*) {}

void CallOnce(grpc::Channel* ch) {
  static const grpc::internal::RpcMethod method("/vigil3.Transfer/Update",
                                                grpc::internal::RpcMethod::NORMAL_RPC);
  // A batch without records from the host "baseline" (field 2, Ip).
  static const std::string kRequest(
      "\x12\x08"
      "baseline",
      10);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  grpc::Slice slice(kRequest);
  grpc::ByteBuffer req(&slice, 1), resp;
  grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(ch, method, &ctx, req, &resp);
}

void CallLoop(std::shared_ptr<grpc::Channel> ch, int period) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(mu);
      if (cv.wait_for(lk, std::chrono::seconds(period), [] { return stopping; })) return;
    }
    CallOnce(ch.get());
  }
}

int OwnThreads() {
  std::ifstream in("/proc/self/status");
  std::string key;
  int n = 0;
  while (in >> key) {
    if (key == "Threads:") {
      in >> n;
      break;
    }
  }
  return n;
}

int Usage(const char* prog) {
  std::fprintf(stderr,
               "usage: %s --zk <hosts> --transfer <ip:port> [--ns <dir>] [--threads N] [--period S]\n", prog);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string zk, transfer, ns = "/vigil/transfer";
  int want_threads = 40, period = 5;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return Usage(argv[0]);
    std::string_view v = argv[++i];
    if (a == "--zk") {
      zk = v;
    } else if (a == "--transfer") {
      transfer = v;
    } else if (a == "--ns") {
      ns = v;
    } else if (a == "--threads") {
      if (!ParseInt(v, &want_threads)) return Usage(argv[0]);
    } else if (a == "--period") {
      if (!ParseInt(v, &period) || period < 1) return Usage(argv[0]);
    } else {
      return Usage(argv[0]);
    }
  }
  if (zk.empty() || transfer.empty()) return Usage(argv[0]);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
  zhandle_t* zh = zookeeper_init(zk.c_str(), ZkWatcher, 4000, nullptr, nullptr, 0);
  if (zh == nullptr) {
    std::perror("zookeeper_init");
    return 1;
  }
  for (int i = 0; i < 100 && zoo_state(zh) != ZOO_CONNECTED_STATE; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  String_vector children{};
  if (zoo_get_children(zh, ns.c_str(), 0, &children) == ZOK) deallocate_String_vector(&children);

  auto registry = std::make_shared<prometheus::Registry>();
  auto& family = prometheus::BuildGauge().Name("baseline_gauge").Help("baseline gauge").Register(*registry);
  for (int i = 0; i < 10; ++i) family.Add({{"cpu", "cpu" + std::to_string(i)}}).Set(i);
  std::string text = prometheus::TextSerializer().Serialize(registry->Collect());

  { httplib::Client unused("127.0.0.1", 9); }

  // One call first, so the RPC library's own threads exist before counting.
  auto ch = grpc::CreateChannel(transfer, grpc::InsecureChannelCredentials());
  CallOnce(ch.get());
  std::vector<std::thread> threads;
  threads.emplace_back(CallLoop, ch, period);
  int idle = want_threads - OwnThreads() - 1;  // the call loop is one
  for (int i = 0; i < idle; ++i) threads.emplace_back(IdleTask);

  std::printf("baseline up: %d threads (%d idle tasks), %zu bytes of exposition\n", OwnThreads(),
              idle > 0 ? idle : 0, text.size());
  int sig = 0;
  sigwait(&set, &sig);
  {
    std::lock_guard<std::mutex> lk(mu);
    stopping = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  zookeeper_close(zh);
  std::fflush(stdout);
  _exit(0);  // no static destructors of the libraries behind live threads
}
