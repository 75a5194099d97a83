#pragma once
// The plugin-list sync and the plugin statistics export.
//
// Every heartbeat.interval seconds the sync asks the heartbeat service for
// this host's assignment, hands the watched processes and ports to the
// collectors, deletes files of plugin.dir that no assigned plugin names, and
// brings the running plugins in line with the assignment. It ends for good
// when plugin.dir cannot be listed. The export copies the per-script
// statistics into the plugin gauge vectors at once and then every
// heartbeat.interval seconds.
#include <chrono>
#include <functional>
#include <string>

#include "agent/plugins/scheduler.h"
#include "basekit/common/scheduler.h"
#include "basekit/common/status.h"
#include "vigil3.pb.h"

namespace agent::cron {

// Starts the tasks syncMinePlugins and pluginsToPrometheus and returns.
void SyncMinePlugins();

// What the sync job uses from outside; an empty member takes the agent's own.
struct SyncJob {
  std::function<basekit::common::Result<vigil3::AgentPluginsResponse>(const std::string& ip)>
      call;                                         // the heartbeat service's plugin-list call
  std::function<void(const std::string&)> print;    // standard output
  plugins::PluginSet* set = nullptr;                // the agent's own set
  basekit::common::Scheduler* scheduler = nullptr;  // the shared one
};
// Starts the sync as a job and returns: it reads heartbeat.interval once (60
// seconds when below 1), syncs one period after the start and then one
// period after each sync ended, and ends when plugin.dir cannot be listed.
basekit::common::Scheduler::JobId syncMinePlugins(SyncJob job = {});

// Starts the export as a job (on the shared scheduler when nullptr) and
// returns: each statistics map into its gauge vector, under the label value
// "plugin=" + script name, at once and then every heartbeat.interval seconds
// (60 when below 1, so that it never runs without pause).
basekit::common::Scheduler::JobId pluginsToPrometheus(basekit::common::Scheduler* scheduler = nullptr);

}  // namespace agent::cron
