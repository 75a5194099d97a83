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
// Plain sockets, so that no library adds headers or limits of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/proc_counts.h"

namespace {

using Clock = std::chrono::steady_clock;
using tests::support::FdCount;
using tests::support::StatusKb;

int Connect(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

bool SendAll(int s, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(s, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads until the head of an answer and its Content-Length body are in, or
// the peer closes, or the time is up.
std::string ReadAnswer(int s, int timeout_ms) {
  std::string in;
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  while (Clock::now() < end) {
    pollfd p{s, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
    ssize_t r = ::recv(s, buf, sizeof buf, 0);
    if (r <= 0) break;
    in.append(buf, static_cast<size_t>(r));
    auto he = in.find("\r\n\r\n");
    if (he == std::string::npos) continue;
    auto cl = in.find("Content-Length: ");
    if (cl == std::string::npos || cl > he) break;
    size_t n = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
    if (in.size() >= he + 4 + n) break;
  }
  return in;
}

int Idle(int port, int n, int pid, int hold) {
  std::vector<int> conns;
  conns.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    int s = Connect(port);
    if (s < 0) {
      std::printf("idle: connection %d could not be opened: %s\n", i, std::strerror(errno));
      break;
    }
    conns.push_back(s);
  }
  std::printf("idle: %zu connections open\n", conns.size());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("idle: agent threads %lld, descriptors %zu\n", static_cast<long long>(StatusKb("Threads", pid)),
              FdCount(pid));
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    int s = Connect(port);
    std::string ans;
    if (s >= 0) {
      const char req[] = "GET /api/version HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
      if (SendAll(s, req, sizeof req - 1)) ans = ReadAnswer(s, 10000);
      ::close(s);
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("idle: GET /api/version %s in %.1f ms\n",
                ans.compare(0, 12, "HTTP/1.1 200") == 0 ? "answered 200" : "NOT answered", ms);
  }
  std::this_thread::sleep_for(std::chrono::seconds(hold));
  std::printf("idle: after %d s more: agent threads %lld, descriptors %zu\n", hold,
              static_cast<long long>(StatusKb("Threads", pid)), FdCount(pid));
  for (int s : conns) ::close(s);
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
  int s = Connect(port);
  if (s < 0) {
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
  bool ok = SendAll(s, head.data(), head.size());
  std::string block(1 << 20, ' ');
  std::string chunk_head = "100000\r\n";  // 1 MiB
  auto t0 = Clock::now();
  while (ok && sent < total) {
    if (chunked) ok = SendAll(s, chunk_head.data(), chunk_head.size());
    ok = ok && SendAll(s, block.data(), block.size());
    if (chunked) ok = ok && SendAll(s, "\r\n", 2);
    if (ok) sent += block.size();
    // An answer already in (a refusal) ends the sending.
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) break;
  }
  if (ok && chunked && sent >= total) ok = SendAll(s, "0\r\n\r\n", 5);
  std::string ans = ReadAnswer(s, 60000);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(s);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  done = true;
  sampler.join();
  auto eol = ans.find("\r\n");
  std::printf("big: %s %s %ld MiB %s: answer \"%s\" after %.2f s, %llu MiB sent; agent VmRSS %.1f MiB before, "
              "%.1f MiB at most (+%.1f MiB)\n",
              method.c_str(), path.c_str(), mib, chunked ? "chunked" : "declared",
              eol == std::string::npos ? ans.c_str() : ans.substr(0, eol).c_str(), secs, sent >> 20, base / 1024.0,
              peak / 1024.0, (peak - base) / 1024.0);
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
