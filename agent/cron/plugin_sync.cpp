#include "agent/cron/plugin_sync.h"

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "agent/config/config.h"
#include "agent/funcs/gauges.h"
#include "agent/funcs/watched.h"
#include "agent/grpc/heartbeat.h"
#include "agent/plugins/stats.h"
#include "basekit/common/duration.h"
#include "basekit/common/fmt.h"
#include "basekit/common/scheduler.h"
#include "basekit/log/log.h"

namespace agent::cron {
namespace {

namespace blog = basekit::log;
using basekit::common::Sprintf;
using basekit::common::Status;

bool SleepFor(std::chrono::nanoseconds d) {
  std::this_thread::sleep_for(d);
  return true;
}

void PrintStdout(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// The names in plugin.dir, "." and ".." left out.
Status ListDir(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return basekit::common::PathError("open", dir, errno);
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names->push_back(std::move(n));
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return basekit::common::PathError("readdirent", dir, e);
  return Status();
}

// One sync after a successful answer; false when plugin.dir cannot be listed.
bool ApplyAnswer(const vigil3::AgentPluginsResponse& reply, SyncLoop& loop) {
  funcs::SetProcessTask(
      std::make_shared<const funcs::ProcessNameList>(reply.processes().begin(), reply.processes().end()));
  funcs::SetPorts(std::make_shared<const funcs::PortList>(reply.ports().begin(), reply.ports().end()));

  const std::string dir = config::Config()->plugin.dir;
  std::vector<std::string> entries;
  if (!ListDir(dir, &entries).ok()) {
    loop.print(Sprintf("[cron][syncMinePlugins] Read dir error: %s\n", dir));
    return false;
  }
  for (const std::string& name : entries) {
    bool named = false;
    for (const auto& item : reply.items()) {
      if (item.scriptname().find(name) != std::string::npos) {
        named = true;
        break;
      }
    }
    if (named) continue;
    // The entry comes from the listing, so it is a plain name inside dir.
    const std::string path = dir + "/" + name;
    if (std::remove(path.c_str()) == 0)
      loop.print(Sprintf("[cron][syncMinePlugins] Succeed to delete file: %s\n", name));
    else
      loop.print(Sprintf("[cron][syncMinePlugins] Fail to delete file: %s\n", name));
  }

  if (reply.items_size() > 0) {
    plugins::PluginMap next;
    for (const auto& item : reply.items()) next[item.id()] = std::make_shared<plugins::PluginItem>(item);
    loop.set->DelNoUsePlugins(next);
    loop.set->AddNewPlugins(next);
  } else {
    blog::INFO("[cron][syncMinePlugins] mine plugins is null,clear all plugins");
    loop.set->ClearAllPlugins();
  }
  return true;
}

}  // namespace

namespace {

SyncLoop WithDefaults(SyncLoop loop) {
  if (!loop.call) loop.call = [](const std::string& ip) { return rpc::MinePlugins(ip); };
  if (!loop.sleep) loop.sleep = SleepFor;
  if (!loop.print) loop.print = PrintStdout;
  if (!loop.set) loop.set = &plugins::DefaultPluginSet();
  return loop;
}

std::chrono::seconds SyncPeriod() {
  return basekit::common::PeriodSeconds(config::Config()->heartbeat.interval);
}

// One sync after a pause; false when the task ends for good.
bool SyncTurn(SyncLoop& loop) {
  try {
    auto reply = loop.call(config::Config()->ip);
    if (!reply.ok()) return true;  // logged by the call
    return ApplyAnswer(*reply, loop);
  } catch (const std::exception& e) {
    blog::ERROR("[cron][syncMinePlugins] sync failed:", e);
  } catch (...) {
    blog::ERROR("[cron][syncMinePlugins] sync failed: unknown exception");
  }
  return true;
}

void ExportTurn() {
  try {
    ExportPluginStats();
  } catch (const std::exception& e) {
    blog::ERROR("[cron][pluginsToPrometheus] export failed:", e);
  } catch (...) {
    blog::ERROR("[cron][pluginsToPrometheus] export failed: unknown exception");
  }
}

}  // namespace

void RunSyncMinePlugins(SyncLoop loop) {
  loop = WithDefaults(std::move(loop));
  const std::chrono::seconds period = SyncPeriod();
  for (;;) {
    if (!loop.sleep(period)) return;
    if (!SyncTurn(loop)) return;
  }
}

void ExportPluginStats() {
  auto put = [](funcs::GaugeVec& vec, const plugins::StatMap& m) {
    for (const auto& [name, v] : m) vec.WithLabelValues({"plugin=" + name}).Set(static_cast<double>(v));
  };
  put(funcs::ProPluginCurrentLatency, plugins::GetCurrentLatencyMap());
  put(funcs::ProPluginMaxLatency, plugins::GetMaxLantencyMap());
  put(funcs::ProPluginFailNum, plugins::GetFailedNumMap());
}

void RunPluginsToPrometheus(ExportLoop loop) {
  if (!loop.sleep) loop.sleep = SleepFor;
  const std::chrono::seconds period = SyncPeriod();
  for (;;) {
    ExportTurn();
    if (!loop.sleep(period)) return;
  }
}

void syncMinePlugins() {
  auto loop = std::make_shared<SyncLoop>(WithDefaults(SyncLoop{}));
  const std::chrono::seconds period = SyncPeriod();
  // The first sync one period after the start, each next one a period after
  // the previous one ended.
  basekit::common::SharedScheduler().Repeat("[cron][syncMinePlugins]", period,
                                            [loop, period]() -> basekit::common::Scheduler::Next {
                                              if (!SyncTurn(*loop)) return std::nullopt;
                                              return period;
                                            });
}

void pluginsToPrometheus() {
  const std::chrono::seconds period = SyncPeriod();
  basekit::common::SharedScheduler().Repeat("[cron][pluginsToPrometheus]", std::chrono::seconds(0),
                                            [period]() -> basekit::common::Scheduler::Next {
                                              ExportTurn();
                                              return period;
                                            });
}

void SyncMinePlugins() {
  syncMinePlugins();
  pluginsToPrometheus();
}

}  // namespace agent::cron
