#pragma once
// Per-script run statistics: latest and largest run time and failed runs,
// keyed by the plugin's whole ScriptName text (commas included). Entries are
// made on first use and kept for the life of the process. Read by the
// statistics route and the plugin gauge export through the copying getters.
#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>

#include "vigil3.pb.h"

namespace agent::plugins {

using PluginItem = ::vigil3::AgentPluginsResponse_Item;
using StatMap = std::map<std::string, int64_t>;

// Numeric values decoded from plugin output since start.
extern std::atomic<int64_t> PluginProcesNum;

// Copies, each made under its map's read lock.
StatMap GetCurrentLatencyMap();
StatMap GetMaxLantencyMap();
StatMap GetFailedNumMap();

// Records a run that began at start_ns (nanoseconds since the Unix epoch):
// latest and, when larger, largest duration in milliseconds.
void updateLatency(int64_t start_ns, const PluginItem& plugin);
// One more failed run of the plugin's script.
void updateFailedNum(const PluginItem& plugin);

}  // namespace agent::plugins
