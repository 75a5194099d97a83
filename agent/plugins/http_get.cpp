#include "agent/plugins/http_get.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace agent::plugins {
namespace {

using basekit::common::Result;
using basekit::common::Status;
using Clock = std::chrono::steady_clock;

struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  int port = 0;
  std::string path;  // from the first "/" on, query included
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Result<Url> ParseUrl(const std::string& text) {
  Url u;
  size_t sep = text.find("://");
  if (sep == std::string::npos) return Status::Error("unsupported protocol scheme \"\"");
  u.scheme = Lower(text.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https")
    return Status::Error("unsupported protocol scheme \"" + u.scheme + "\"");
  std::string rest = text.substr(sep + 3);
  size_t slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!u.path.empty() && u.path[0] != '/') u.path = "/" + u.path;
  if (size_t hash = u.path.find('#'); hash != std::string::npos) u.path.resize(hash);
  if (authority.find('@') != std::string::npos)
    return Status::Error("user information in the address is not supported");
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return Status::Error("missing ']' in host");
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return Status::Error("invalid port after host");
      port = authority.substr(close + 2);
    }
  } else {
    size_t colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return Status::Error("no Host in request URL");
  u.port = u.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    int p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535)
      return Status::Error("invalid port \":" + port + "\" after host");
    u.port = p;
  }
  return u;
}

std::string Env(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  if (!v || !*v) v = std::getenv(upper);
  return v ? v : "";
}

bool IsLoopback(const std::string& host) {
  if (Lower(host) == "localhost") return true;
  in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

bool NoProxyFor(const std::string& host) {
  if (IsLoopback(host)) return true;
  std::string list = Env("no_proxy", "NO_PROXY");
  std::string h = Lower(host);
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string::npos) j = list.size();
    std::string e = Lower(list.substr(i, j - i));
    i = j + 1;
    e.erase(0, e.find_first_not_of(" \t"));
    e.erase(e.find_last_not_of(" \t") + 1);
    if (e.empty()) continue;
    if (e == "*") return true;
    if (size_t c = e.rfind(':');
        c != std::string::npos && e.find(']') == std::string::npos && e.find(':') == c)
      e.resize(c);
    if (!e.empty() && e[0] == '.') e.erase(0, 1);
    if (h == e || (h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 &&
                   h[h.size() - e.size() - 1] == '.'))
      return true;
  }
  return false;
}

void ApplyProxy(httplib::Client& cli, const Url& u) {
  if (NoProxyFor(u.host)) return;
  std::string proxy =
      u.scheme == "https" ? Env("https_proxy", "HTTPS_PROXY") : Env("http_proxy", "HTTP_PROXY");
  if (proxy.empty()) return;
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto p = ParseUrl(proxy);
  if (!p.ok()) return;
  cli.set_proxy(p->host, p->port);
}

std::string HostPort(const Url& u) {
  std::string h = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return u.scheme + "://" + h + ":" + std::to_string(u.port);
}

// Ends a request that outlives its limit: shutting the client's socket down
// makes a blocked read or write fail at once.
class Watchdog {
 public:
  Watchdog(httplib::Client& cli, Clock::time_point deadline)
      : th_([this, &cli, deadline] {
          std::unique_lock<std::mutex> lk(mu_);
          while (!done_) {
            if (cv_.wait_until(lk, deadline, [&] { return done_; })) return;
            cli.stop();
            // A connect still in progress ignores the stop: try again shortly.
            cv_.wait_for(lk, std::chrono::milliseconds(50), [&] { return done_; });
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    th_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread th_;
};

}  // namespace

Result<HttpAnswer> HttpGet(const std::string& url, std::chrono::milliseconds limit) {
  const std::string prefix = "Get \"" + url + "\": ";
  auto u = ParseUrl(url);
  if (!u.ok()) return Status::Error(prefix + u.status().message());
  const Clock::time_point deadline = Clock::now() + limit;
  const std::string timeout_text = prefix + "context deadline exceeded (Client.Timeout exceeded)";

  httplib::Client cli(HostPort(*u));
  const time_t secs = std::max<time_t>(1, static_cast<time_t>((limit.count() + 999) / 1000));
  cli.set_connection_timeout(std::chrono::milliseconds(limit));
  cli.set_read_timeout(secs, 0);
  cli.set_write_timeout(secs, 0);
  cli.set_keep_alive(false);
  cli.set_follow_location(true);
  ApplyProxy(cli, *u);

  HttpAnswer ans;
  bool late = false;
  bool got = false;
  httplib::Error error = httplib::Error::Unknown;
  {
    Watchdog dog(cli, deadline);
    httplib::Result res = cli.Get(
        u->path, httplib::Headers{},
        [&](const httplib::Response& r) {
          ans.status = r.status;
          return true;
        },
        [&](const char* data, size_t len) {
          if (Clock::now() >= deadline) {
            late = true;
            return false;
          }
          ans.body.append(data, len);
          return true;
        });
    got = static_cast<bool>(res);
    error = res.error();
    if (got) ans.status = res->status;
  }
  if (late || Clock::now() >= deadline) return Status::Error(timeout_text);
  if (!got) return Status::Error(prefix + httplib::to_string(error));
  return ans;
}

}  // namespace agent::plugins
