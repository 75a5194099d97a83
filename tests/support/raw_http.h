#pragma once
// A plain-socket HTTP/1.1 client for tests of the API's listeners: it sends
// exactly the bytes it is given (no library adds headers, lengths or
// retries) and reads answers framed by Content-Length.
//
//   auto c = tests::support::RawConn::Connect("127.0.0.1", port);
//   c->Send("GET /api/version HTTP/1.1\r\nHost: t\r\n\r\n");
//   auto a = c->Read(5s);   // a->status, a->Header("Connection"), a->body
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tests::support {

struct RawAnswer {
  int status = 0;
  std::string head;  // status line and header lines
  std::string body;

  // The first header of that name (any letter case), or "".
  std::string Header(std::string_view name) const {
    size_t pos = head.find('\n');
    while (pos != std::string::npos && pos + 1 < head.size()) {
      size_t next = head.find('\n', pos + 1);
      std::string_view line(head.data() + pos + 1, (next == std::string::npos ? head.size() : next) - pos - 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      size_t colon = line.find(':');
      if (colon == name.size()) {
        bool same = true;
        for (size_t i = 0; i < colon && same; ++i)
          same = std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (same) {
          std::string_view v = line.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
          return std::string(v);
        }
      }
      pos = next;
    }
    return "";
  }
};

class RawConn {
 public:
  // Connects to host:port (IPv4 or IPv6 text), from `source` when given.
  static std::unique_ptr<RawConn> Connect(const std::string& host, int port, const std::string& source = "") {
    sockaddr_storage to{}, from{};
    socklen_t to_len = 0, from_len = 0;
    if (!Fill(host, port, &to, &to_len)) return nullptr;
    if (!source.empty() && !Fill(source, 0, &from, &from_len)) return nullptr;
    int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (!source.empty() && ::bind(fd, reinterpret_cast<sockaddr*>(&from), from_len) != 0) {
      ::close(fd);
      return nullptr;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), to_len) != 0) {
      ::close(fd);
      return nullptr;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::unique_ptr<RawConn>(new RawConn(fd));
  }
  ~RawConn() { ::close(fd_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  int fd() const { return fd_; }

  // False when the peer no longer takes bytes.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t w = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (w <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }

  // One answer, waiting at most `limit`; nothing when none came whole.
  // head_only: the answer to a HEAD request (a length but no body).
  std::optional<RawAnswer> Read(std::chrono::milliseconds limit, bool head_only = false) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto a = Take(head_only)) return a;
      if (eof_ || !Fill(end)) return std::nullopt;
    }
  }

  // Whether the server closes the connection within `limit` (bytes that
  // arrive before the close are kept for Read).
  bool WaitClosed(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!eof_) {
      if (!Fill(end)) return eof_;
    }
    return true;
  }

 private:
  explicit RawConn(int fd) : fd_(fd) {}

  static bool Fill(const std::string& host, int port, sockaddr_storage* ss, socklen_t* len) {
    auto* a4 = reinterpret_cast<sockaddr_in*>(ss);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(ss);
    if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
      a4->sin_family = AF_INET;
      a4->sin_port = htons(static_cast<uint16_t>(port));
      *len = sizeof *a4;
      return true;
    }
    if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(static_cast<uint16_t>(port));
      *len = sizeof *a6;
      return true;
    }
    return false;
  }

  // Reads what is there before `end`; false when the time is up.
  bool Fill(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) {
      eof_ = true;  // closed or reset
      return true;
    }
    in_.append(buf, static_cast<size_t>(r));
    return true;
  }

  std::optional<RawAnswer> Take(bool head_only) {
    size_t he = in_.find("\r\n\r\n");
    if (he == std::string::npos) return std::nullopt;
    RawAnswer a;
    a.head = in_.substr(0, he);
    if (a.head.size() < 12 || a.head.compare(0, 5, "HTTP/") != 0) return std::nullopt;
    a.status = std::atoi(a.head.c_str() + 9);
    std::string cl = a.Header("Content-Length");
    size_t n = cl.empty() ? 0 : std::strtoul(cl.c_str(), nullptr, 10);
    if ((a.status < 200 && a.status >= 100) || head_only) n = 0;
    if (in_.size() < he + 4 + n) return std::nullopt;
    a.body = in_.substr(he + 4, n);
    in_.erase(0, he + 4 + n);
    return a;
  }

  int fd_;
  std::string in_;
  bool eof_ = false;
};

}  // namespace tests::support
