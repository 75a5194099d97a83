// The route table of the main API listeners.
#include <map>
#include <mutex>
#include <string>

#include "agent/config/config.h"
#include "agent/define/metric.h"
#include "agent/funcs/cpustat.h"
#include "agent/funcs/diskstats.h"
#include "agent/funcs/gauges.h"
#include "agent/grpc/pools.h"
#include "agent/http/http.h"
#include "agent/http/push_routes.h"
#include "agent/http/stats.h"
#include "basekit/log/log.h"
#include "common/json/json.h"

#ifndef AGENT_COMMIT_NO
#define AGENT_COMMIT_NO "0000000000000000000000000000000000000000"
#endif

namespace agent::http {

namespace {

namespace blog = basekit::log;
namespace cj = common::json;

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

void AnswerJson(httplib::Response& res, std::string json) { res.set_content(std::move(json), kJsonType); }

std::string JsonString(const std::string& s) {
  std::string out;
  cj::AppendString(out, s);
  return out;
}

std::string ApiIndex() {
  // Built per request: nothing of one answer is shared with another.
  const std::map<std::string, std::string> index = {
      {"/api/config", "查看配置文件"},
      {"/api/collect", "查看所有的监控项"},
      {"/api/metrics", "获取监控数据"},
      {"/api/update", "上传监控数据"},
      {"/api/upload", "上传监控数据(新)"},
      {"/api/stats", "查看统计信息"},
      {"/api/version", "查看版本信息"},
      {"/api/reload", "重新加载配置"},
      {"/api/cache", "缓存查询"},
      {"/debug/pprof", "pprof性能检测"},
      {"/debug/transfer", "用于配置动态修改调试"},
      {"/debug/zk", "用于配置动态修改zk地址"},
  };
  std::string out;
  cj::Writer w(out);
  w.BeginObject();
  for (const auto& [k, v] : index) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
  return out;
}

std::string VersionJson() {
  std::string out;
  cj::Writer w(out);
  w.BeginObject();
  w.Key("commitNo");
  w.String(CommitNo());
  w.Key("status");
  w.String("running");
  w.Key("version");
  w.String(kVersion);
  w.EndObject();
  return out;
}

// Reloads run one at a time, so the logger always matches the record that
// was loaded last.
std::mutex reloadMu;

void Reload(httplib::Response& res) {
  std::lock_guard lk(reloadMu);
  // A file that cannot be loaded leaves the running record and logger as
  // they are; the agent goes on and the caller is told why.
  auto st = agent::config::ReloadConfig();
  if (!st.ok()) {
    blog::ERROR("[http][router] reload config failed:", st.message());
    res.status = 500;
    res.set_content("reload config failed: " + st.message(), kTextType);
    return;
  }
  auto cfg = agent::config::Config();
  blog::INFO("[http][router] reload config,set the loglevel to", cfg->log.loglevel);
  if (!blog::InitLogger(cfg->log.logdir, cfg->log.logprefix, cfg->log.logsuffix, cfg->log.logsize,
                        cfg->log.loglevel)) {
    // InitLogger keeps the previous logger when it cannot make the new one.
    blog::ERROR("[http][router] reload config: the logger could not be re-created, the previous one is kept");
    res.status = 500;
    res.set_content("reload config: the logger could not be re-created, the previous one is kept", kTextType);
    return;
  }
  res.set_content("ok", kTextType);
}

}  // namespace

const char* CommitNo() { return AGENT_COMMIT_NO; }

// Routes that change the agent's state are for the host's own callers only
// (LocalOnly).
void router(Router& r) {
  r.Get("/api", [](const httplib::Request&, httplib::Response& res) { AnswerJson(res, ApiIndex()); });

  r.Get(
      "/debug/transfer",
      [](const httplib::Request& req, httplib::Response& res) {
        std::string addr = req.get_param_value("addr");
        agent::config::UpdateConfig([&](agent::config::GlobalConfig& c) { c.transfer.ns = addr; });
        AnswerJson(res, JsonString(addr));
      },
      LocalOnly());

  r.Get(
      "/debug/zk",
      [](const httplib::Request& req, httplib::Response& res) {
        std::string addr = req.get_param_value("addr");
        agent::config::UpdateConfig([&](agent::config::GlobalConfig& c) { c.zk = addr; });
        AnswerJson(res, JsonString(addr));
      },
      LocalOnly());

  r.Get("/api/config", [](const httplib::Request&, httplib::Response& res) {
    AnswerJson(res, agent::config::ConfigToJson(*agent::config::Config()));
  });

  r.Get("/api/collect", [](const httplib::Request&, httplib::Response& res) {
    AnswerJson(res, agent::define::MetricOverviewJson());
  });

  r.Get("/api/version", [](const httplib::Request&, httplib::Response& res) { AnswerJson(res, VersionJson()); });

  r.Get("/api/stats", [](const httplib::Request&, httplib::Response& res) { AnswerJson(res, setStatsuntime()); });

  // Reading the file and re-creating the logger may wait on the disk.
  r.Get("/api/reload", [](const httplib::Request&, httplib::Response& res) { Reload(res); }, LocalOnly(true));

  r.Get("/api/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(agent::funcs::ExposedText({agent::rpc::ConnGaugeRegistry()}), kExpositionType);
  });

  r.Get("/api/cache", [](const httplib::Request& req, httplib::Response& res) {
    std::string type = req.get_param_value("type");
    if (type == "disk") {
      AnswerJson(res, agent::funcs::DiskStatsJson(agent::funcs::GetDiskStats()));
    } else if (type == "proc") {
      AnswerJson(res, agent::funcs::ProcStatsJson(agent::funcs::GetProcStats()));
    } else {
      AnswerJson(res, JsonString("No this Map"));
    }
  });

  RegisterPushRoutes(r);
}

}  // namespace agent::http
