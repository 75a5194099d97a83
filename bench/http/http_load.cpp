// Load shapes that wrk cannot make, against a running agent's local API:
//
//   http_load idle <port> <connections> <agent pid> [hold seconds]
//       opens that many idle connections to 127.0.0.1:<port>, then prints the
//       agent's thread and descriptor counts and the latency of a fresh GET
//       /api/version (five tries), while the idle connections stay open.
//   http_load big <port> <method> <path> <MiB> declared|chunked <agent pid>
//       sends a request with a body of that size (a declared Content-Length,
//       or chunks without one) as fast as the agent takes it, samples the
//       agent's resident memory every 20 ms, and prints the status line of
//       the answer, the bytes sent and the resident memory before and at its
//       highest.
//
// Plain sockets (the tests' raw client), so that no library adds headers or
// limits of its own.
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/proc_counts.h"
#include "tests/support/raw_http.h"

namespace {

using Clock = std::chrono::steady_clock;
using tests::support::FdCount;
using tests::support::RawAnswer;
using tests::support::RawConn;
using tests::support::StatusKb;

int Idle(int port, int n, int pid, int hold) {
  std::vector<std::unique_ptr<RawConn>> conns;
  conns.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto c = RawConn::Connect("127.0.0.1", port);
    if (!c) {
      std::printf("idle: connection %d could not be opened: %s\n", i, std::strerror(errno));
      break;
    }
    conns.push_back(std::move(c));
  }
  std::printf("idle: %zu connections open\n", conns.size());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("idle: agent threads %lld, descriptors %zu\n", static_cast<long long>(StatusKb("Threads", pid)),
              FdCount(pid));
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    std::optional<RawAnswer> ans;
    if (auto c = RawConn::Connect("127.0.0.1", port);
        c && c->Send("GET /api/version HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"))
      ans = c->Read(std::chrono::seconds(10));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("idle: GET /api/version %s in %.1f ms\n", ans && ans->status == 200 ? "answered 200" : "NOT answered",
                ms);
  }
  std::this_thread::sleep_for(std::chrono::seconds(hold));
  std::printf("idle: after %d s more: agent threads %lld, descriptors %zu\n", hold,
              static_cast<long long>(StatusKb("Threads", pid)), FdCount(pid));
  return 0;
}

int Big(int port, const std::string& method, const std::string& path, long mib, bool chunked, int pid) {
  const long base = StatusKb("VmRSS", pid);
  std::atomic<bool> done{false};
  std::atomic<long> peak{base};
  std::thread sampler([&] {
    while (!done) {
      long r = StatusKb("VmRSS", pid);
      if (r > peak) peak = r;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto c = RawConn::Connect("127.0.0.1", port);
  if (!c) {
    done = true;
    sampler.join();
    std::printf("big: cannot connect\n");
    return 1;
  }
  const unsigned long long total = static_cast<unsigned long long>(mib) << 20;
  std::string head = method + " " + path + " HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n";
  head += chunked ? std::string("Transfer-Encoding: chunked\r\n") : "Content-Length: " + std::to_string(total) + "\r\n";
  head += "\r\n";
  unsigned long long sent = 0;
  bool ok = c->Send(head);
  std::string block(1 << 20, ' ');
  std::string chunk_head = "100000\r\n";  // 1 MiB
  auto t0 = Clock::now();
  while (ok && sent < total) {
    if (chunked) ok = c->Send(chunk_head);
    ok = ok && c->Send(block);
    if (chunked) ok = ok && c->Send("\r\n");
    if (ok) sent += block.size();
    // An answer already in (a refusal) ends the sending.
    pollfd p{c->fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) break;
  }
  if (ok && chunked && sent >= total) ok = c->Send("0\r\n\r\n");
  auto ans = c->Read(std::chrono::seconds(60));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  c.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  done = true;
  sampler.join();
  const std::string status = ans ? ans->head.substr(0, ans->head.find("\r\n")) : "none whole";
  std::printf("big: %s %s %ld MiB %s: answer \"%s\" after %.2f s, %llu MiB sent; agent VmRSS %.1f MiB before, "
              "%.1f MiB at most (+%.1f MiB)\n",
              method.c_str(), path.c_str(), mib, chunked ? "chunked" : "declared", status.c_str(), secs, sent >> 20,
              base / 1024.0, peak / 1024.0, (peak - base) / 1024.0);
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: http_load idle <port> <connections> <agent pid> [hold seconds]\n"
               "       http_load big <port> <method> <path> <MiB> declared|chunked <agent pid>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() >= 4 && a[0] == "idle")
    return Idle(std::atoi(a[1].c_str()), std::atoi(a[2].c_str()), std::atoi(a[3].c_str()),
                a.size() > 4 ? std::atoi(a[4].c_str()) : 5);
  if (a.size() == 7 && a[0] == "big" && (a[5] == "declared" || a[5] == "chunked"))
    return Big(std::atoi(a[1].c_str()), a[2], a[3], std::atol(a[4].c_str()), a[5] == "chunked",
               std::atoi(a[6].c_str()));
  return Usage();
}
