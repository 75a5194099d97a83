#pragma once
// A loopback HTTP server that serves plugin scripts by path and counts the
// requests it gets, and a temporary plugin directory.
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace tests::plugins {

class ScriptServer {
 public:
  ScriptServer() {
    srv_.Get(R"(/scripts/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      const std::string name = req.matches[1];
      ++hits_[name];
      auto it = files_.find(name);
      if (it == files_.end()) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      res.status = 200;
      res.set_content(it->second, "text/plain");
    });
    srv_.set_keep_alive_max_count(1);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~ScriptServer() {
    srv_.stop();
    th_.join();
  }
  // "http://127.0.0.1:<port>/scripts/", the plugin.wget of the tests.
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/scripts/"; }
  void Put(const std::string& name, const std::string& body) {
    std::lock_guard<std::mutex> lk(mu_);
    files_[name] = body;
  }
  int Hits(const std::string& name) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = hits_.find(name);
    return it == hits_.end() ? 0 : it->second;
  }
  int TotalHits() const {
    std::lock_guard<std::mutex> lk(mu_);
    int n = 0;
    for (const auto& [k, v] : hits_) n += v;
    return n;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> hits_;
};

// A fresh directory under the temporary directory, removed at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& name) {
    static std::atomic<int> n{0};
    path_ = std::filesystem::temp_directory_path() /
            (name + "_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  // The path with a trailing "/", as plugin.dir is configured.
  std::string Dir() const { return path_.string() + "/"; }

 private:
  std::filesystem::path path_;
};

}  // namespace tests::plugins
