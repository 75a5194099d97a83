/*
 * Serves one scripted HTTP reply on a loopback port that the kernel picks. The constructor binds
 * and listens, then starts a thread that runs Serve. Serve accepts one client, reads up to the
 * blank line that ends the headers, stores that request under mu_, and then writes the reply that
 * mode_ selects. The destructor and the thread share stop_: the destructor sets it and shuts down
 * the listening socket so that every waiting loop in Serve ends, then joins the thread before
 * closing fd_. Received returns an empty string until Serve has stored the request.
 */
#pragma once
// A one-connection loopback TCP server with a scripted answer, for the
// download client's failure paths: it records what it received and then
// answers whole, cuts the body short, trickles it, or says nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace tests::plugins {

class RawServer {
 public:
  enum class Mode { kWhole, kCut, kTrickle, kSilent };

  explicit RawServer(Mode mode, std::string body = "#!/bin/sh\necho hi\n")
      : mode_(mode), body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialising leaves sin_port at 0, so bind takes any free port, and getsockname below
    // reads back which one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread starts last, so fd_ and port_ are already set when Serve first reads them.
    th_ = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    // stop_ is set before the shutdown so that any loop in Serve sees it within one 20 ms poll or
    // sleep step.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    th_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string Received() const {
    std::lock_guard<std::mutex> lk(mu_);
    return received_;
  }

 private:
  // Waits for readability in small steps so that the destructor can end it.
  bool WaitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // A timeout (r == 0) loops again to recheck stop_, and a poll error gives up.
      int r = ::poll(&p, 1, 20);
      if (r > 0) return true;
      if (r < 0) return false;
    }
    return false;
  }
  void Serve() {
    if (!WaitReadable(fd_)) return;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string req;
    char buf[4096];
    // Only the request head is read; it ends at the first "\r\n\r\n", at end of stream, or on a
    // recv error.
    while (req.find("\r\n\r\n") == std::string::npos && WaitReadable(c)) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      received_ = req;
    }
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: ";
    switch (mode_) {
      case Mode::kWhole:
        Send(c, head + std::to_string(body_.size()) + "\r\n\r\n" + body_);
        break;
      case Mode::kCut:
        // The header promises 1000 bytes more than are sent before the close; the default 18-byte
        // body is advertised as 1018.
        Send(c, head + std::to_string(body_.size() + 1000) + "\r\n\r\n" + body_);
        break;
      case Mode::kTrickle:
        // It promises 100000 bytes, then sends one "x" every 50 ms until the destructor stops it
        // or a send fails because the client left.
        Send(c, head + "100000\r\n\r\n");
        while (!stop_ && Send(c, "x")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        break;
      case Mode::kSilent:
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        break;
    }
    ::close(c);
  }
  static bool Send(int c, const std::string& s) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE;
    // only a complete write counts as success.
    return ::send(c, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }

  Mode mode_;
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
  mutable std::mutex mu_;
  std::string received_;
};

}  // namespace tests::plugins
