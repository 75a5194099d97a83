#pragma once
// A real API server (the agent's own HTTP server) on a free loopback port,
// with the routes the caller registers, served on a thread of its own until
// the object goes away.
#include <httplib.h>

#include <functional>
#include <memory>
#include <string>

#include "agent/http/server.h"

namespace tests::push {

class LoopServer {
 public:
  explicit LoopServer(const std::function<void(agent::http::Router&)>& setup,
                      agent::http::ServerLimits limits = {})
      : srv_(limits) {
    auto r = std::make_shared<agent::http::Router>();
    setup(*r);
    auto port = srv_.Listen("127.0.0.1", 0, r);
    if (port.ok()) {
      port_ = *port;
      srv_.Start();
    }
  }
  ~LoopServer() { srv_.Stop(); }
  LoopServer(const LoopServer&) = delete;
  LoopServer& operator=(const LoopServer&) = delete;

  int port() const { return port_; }
  agent::http::HttpServer& server() { return srv_; }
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
  agent::http::HttpServer srv_;
  int port_ = -1;
};

}  // namespace tests::push
