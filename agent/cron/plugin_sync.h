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
#include "basekit/common/status.h"
#include "vigil3.pb.h"

namespace agent::cron {

// Starts the tasks syncMinePlugins and pluginsToPrometheus and returns.
void SyncMinePlugins();
// Each starts its task on the shared scheduler and returns.
void syncMinePlugins();
void pluginsToPrometheus();

// The sync loop with what it uses from outside as members, for tests that
// replace the call, the waits, the standard-output lines and the plugin set;
// the agent's task takes the same turns on the scheduler.
struct SyncLoop {
  std::function<basekit::common::Result<vigil3::AgentPluginsResponse>(const std::string& ip)>
      call;                                             // default: the heartbeat service's plugin-list call
  std::function<bool(std::chrono::nanoseconds)> sleep;  // default: sleeps; false ends the loop
  std::function<void(const std::string&)> print;        // default: standard output
  plugins::PluginSet* set = nullptr;                    // default: the agent's own set
};
// Reads heartbeat.interval once (60 seconds when below 1), then: sleep one
// period, sync, for ever. Returns when plugin.dir cannot be listed (or a
// test's sleep says so).
void RunSyncMinePlugins(SyncLoop loop);

// One pass of the export: each statistics map into its gauge vector, under
// the label value "plugin=" + script name.
void ExportPluginStats();
struct ExportLoop {
  std::function<bool(std::chrono::nanoseconds)> sleep;  // default: sleeps; false ends the loop
};
// Exports at once, then after every heartbeat.interval seconds (60 when
// below 1, so that it never runs without pause).
void RunPluginsToPrometheus(ExportLoop loop);

}  // namespace agent::cron
