#pragma once
// A real HTTP server on a free loopback port, set up by the caller, served on
// a thread of its own until the object goes away.
#include <httplib.h>

#include <functional>
#include <string>
#include <thread>

namespace tests::push {

class LoopServer {
 public:
  explicit LoopServer(const std::function<void(httplib::Server&)>& setup) {
    setup(srv_);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) th_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~LoopServer() {
    srv_.stop();
    if (th_.joinable()) th_.join();
  }
  LoopServer(const LoopServer&) = delete;
  LoopServer& operator=(const LoopServer&) = delete;

  int port() const { return port_; }
  // A client without keep-alive, with limits that a stuck route would hit.
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(30, 0);
    c.set_write_timeout(30, 0);
    return c;
  }
  httplib::Result Post(const std::string& path, const std::string& body,
                       const char* type = "application/json") const {
    auto c = Client();
    return c.Post(path.c_str(), body, type);
  }
  httplib::Result Get(const std::string& path) const {
    auto c = Client();
    return c.Get(path.c_str());
  }

 private:
  httplib::Server srv_;
  std::thread th_;
  int port_ = -1;
};

}  // namespace tests::push
