/*
 * Runs two scheduler jobs: one syncs this host's plugin assignment from the heartbeat service, and
 * one copies per-script plugin statistics into gauge vectors. syncMinePlugins fills each empty
 * SyncJob member with the agent's own, reads the period once, and on each run calls the service
 * with the configured ip. ApplyAnswer then publishes the watched process names and ports, deletes
 * plugin.dir entries that no assigned script name contains, and brings job.set in line with the
 * reply. A failed call keeps the job running; a directory that cannot be listed ends it.
 */
#include "agent/cron/plugin_sync.h"

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <memory>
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

// Flushed after every line so that each message shows up at once, even when stdout is a pipe or a
// file and would otherwise be buffered.
void PrintStdout(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// The names in plugin.dir, "." and ".." left out.
Status ListDir(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return basekit::common::PathError("open", dir, errno);
  // readdir returns null both at the end and on error, so errno is cleared before each call; a
  // nonzero value after the loop can only mean a read error.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names->push_back(std::move(n));
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  int e = errno;
  ::closedir(d);
  if (e != 0) return basekit::common::PathError("readdirent", dir, e);
  return Status();
}

// One sync after a successful answer; false when plugin.dir cannot be listed.
bool ApplyAnswer(const vigil3::AgentPluginsResponse& reply, const SyncJob& job) {
  // The process and port lists are published before the directory is listed, so they take effect
  // even when the sync then stops on a listing error.
  funcs::SetProcessTask(
      std::make_shared<const funcs::ProcessNameList>(reply.processes().begin(), reply.processes().end()));
  funcs::SetPorts(std::make_shared<const funcs::PortList>(reply.ports().begin(), reply.ports().end()));

  const std::string dir = config::Config()->plugin.dir;
  std::vector<std::string> entries;
  if (!ListDir(dir, &entries).ok()) {
    job.print(Sprintf("[cron][syncMinePlugins] Read dir error: %s\n", dir));
    return false;
  }
  // An entry is kept when any assigned script name contains it anywhere: "a" survives next to a
  // script "cat.sh". With no items at all, every entry is deleted.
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
    // std::remove also takes empty directories; a failure is reported and the loop goes on.
    if (std::remove(path.c_str()) == 0)
      job.print(Sprintf("[cron][syncMinePlugins] Succeed to delete file: %s\n", name));
    else
      job.print(Sprintf("[cron][syncMinePlugins] Fail to delete file: %s\n", name));
  }

  // Items are keyed by id, so when two items share an id the later one wins. Unused plugins are
  // dropped before new ones are added.
  if (reply.items_size() > 0) {
    plugins::PluginMap next;
    for (const auto& item : reply.items()) next[item.id()] = std::make_shared<plugins::PluginItem>(item);
    job.set->DelNoUsePlugins(next);
    job.set->AddNewPlugins(next);
  } else {
    blog::INFO("[cron][syncMinePlugins] mine plugins is null,clear all plugins");
    job.set->ClearAllPlugins();
  }
  return true;
}

std::chrono::seconds SyncPeriod() {
  return basekit::common::PeriodSeconds(config::Config()->heartbeat.interval);
}

void ExportPluginStats() {
  auto put = [](funcs::GaugeVec& vec, const plugins::StatMap& m) {
    for (const auto& [name, v] : m) vec.WithLabelValues({"plugin=" + name}).Set(static_cast<double>(v));
  };
  put(funcs::ProPluginCurrentLatency, plugins::GetCurrentLatencyMap());
  put(funcs::ProPluginMaxLatency, plugins::GetMaxLantencyMap());
  put(funcs::ProPluginFailNum, plugins::GetFailedNumMap());
}

}  // namespace

basekit::common::Scheduler::JobId syncMinePlugins(SyncJob job) {
  basekit::common::Scheduler& s = basekit::common::SchedulerOrShared(job.scheduler);
  if (!job.call) job.call = [](const std::string& ip) { return rpc::MinePlugins(ip); };
  if (!job.print) job.print = PrintStdout;
  if (!job.set) job.set = &plugins::DefaultPluginSet();
  const std::chrono::seconds period = SyncPeriod();
  // The first sync one period after the start, each next one a period after
  // the previous one ended.
  return s.Repeat("[cron][syncMinePlugins]", period,
                  [job = std::move(job), period]() -> basekit::common::Scheduler::Next {
                    // The ip is read on every run, so a configuration reload reaches the next
                    // sync, while the period stays as read at the start.
                    auto reply = job.call(config::Config()->ip);
                    if (!reply.ok()) return period;  // logged by the call
                    // Returning no next time ends the job for good; a failed call only waits one
                    // more period.
                    if (!ApplyAnswer(*reply, job)) return std::nullopt;
                    return period;
                  });
}

// Starts with no delay, unlike the sync, and keeps the period read here.
basekit::common::Scheduler::JobId pluginsToPrometheus(basekit::common::Scheduler* scheduler) {
  const std::chrono::seconds period = SyncPeriod();
  return basekit::common::SchedulerOrShared(scheduler).Repeat(
      "[cron][pluginsToPrometheus]", std::chrono::seconds(0), [period]() -> basekit::common::Scheduler::Next {
        ExportPluginStats();
        return period;
      });
}

void SyncMinePlugins() {
  syncMinePlugins();
  pluginsToPrometheus();
}

}  // namespace agent::cron
