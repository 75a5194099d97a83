// What decoding one maximal push body costs: peak resident growth and time,
// for the record-at-a-time decoders of the push routes and, as the yardstick,
// the whole-tree decoding (a tree of the body, then the records). Each figure
// is taken in a child process of its own, so that memory one decoding leaves
// with the allocator cannot hide the next one's.
//
//   bench_push_decode [MiB]      (body size, default just under 8)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/http/push_io.h"
#include "message/proto3/vigil3/json_form.h"
#include "tests/support/proc_counts.h"
#include "tests/support/repeat_body.h"
#include "vigil3.pb.h"

namespace {

namespace jf = message::jsonform;

using tests::support::StatusKb;

using tests::support::RepeatBody;

// The decoding the routes did before: the whole tree, then the records.
void WholeTreeUpdate(const std::string& body) {
  google::protobuf::RepeatedPtrField<vigil3::TransferRequest_MetricValue> numeric;
  jf::TypeError first;
  size_t used = 0;
  if (!jf::JsonToList(body, &numeric, &first, true, &used).ok() &&
      first.IsStringIn("vigil3.TransferRequest.MetricValue", "Value")) {
    google::protobuf::RepeatedPtrField<vigil3::TransferStringRequest_MetricValue> text;
    jf::JsonToList(body, &text, nullptr, true, &used);
  }
}
void WholeTreeUpload(const std::string& body) {
  vigil3::TransferRequest request;
  jf::JsonToMessage(body, &request);
}

struct Body {
  const char* name;
  std::string head, item, tail;
  bool upload;
};

// Makes the body and runs `decode` on `copies` threads at once, in a child
// of its own; prints the figures.
void Measure(const Body& b, size_t size, const char* how, int copies,
             const std::function<void(const std::string&)>& decode) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    const std::string body = RepeatBody(b.head, b.item, b.tail, size);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
    const int64_t before = StatusKb("VmRSS");
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int i = 0; i < copies; ++i) workers.emplace_back([&] { decode(body); });
    for (auto& w : workers) w.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const int64_t peak = StatusKb("VmHWM");
    std::printf("%-26s %-12s x%d  resident before %6.1f MiB, peak growth %7.1f MiB  %6.3f s\n", b.name, how,
                copies, static_cast<double>(before) / 1024, static_cast<double>(peak - before) / 1024, secs);
    std::fflush(stdout);
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const double mib = argc > 1 ? std::atof(argv[1]) : 8.0;
  const size_t size = static_cast<size_t>(mib * (1u << 20)) - 1;
  const Body bodies[] = {
      {"update: empty records", "[", "{}", "]", false},
      {"update: smallest valid", "[", R"({"Metric":"a","Endpoint":"b"})", "]", false},
      {"update: typical records", "[",
       R"({"Metric":"sys.app.latency","Endpoint":"host-17","Tags":"svc=api","Value":12.5,"Timestamp":1700000000})",
       "]", false},
      {"update: one huge member", R"([{"Metric":"a.b.c","Endpoint":"h","x":[)", "{}", "]}]", false},
      {"upload: empty values", R"({"MetricValues":[)", "{}", "]}", true},
  };
  std::printf("body %.1f MiB\n", mib);
  for (const auto& b : bodies) {
    for (int copies : {1, 4}) {
      if (b.upload) {
        Measure(b, size, "whole tree", copies, WholeTreeUpload);
        Measure(b, size, "record-wise", copies,
                [](const std::string& t) { agent::http::DecodeUploadBody(t, true); });
      } else {
        Measure(b, size, "whole tree", copies, WholeTreeUpdate);
        Measure(b, size, "record-wise", copies,
                [](const std::string& t) { agent::http::DecodeUpdateBody(t); });
      }
    }
  }
  return 0;
}
