#pragma once
// One run of a script plugin: make sure its scripts are present with their
// MD5 sums, run the first one under a time limit in a process group of its
// own, upload what it printed (or only log the run, by ReportType) in a
// single attempt, and record the run's duration and failure.
#include <cstdint>

#include "agent/plugins/stats.h"
#include "vigil3.pb.h"

namespace agent::plugins {

using MetricValue = ::vigil3::TransferRequest_MetricValue;

void PluginRun(const PluginItem& plugin);

// The "sys.host.plugin.timeout" point of a plugin: Value 1 after a run whose
// output was accepted, 0 after a run killed at its limit.
MetricValue generatePluginTimeoutPoint(double pluginTimeoutCheck, const PluginItem& plugin,
                                       int64_t timeStamp);
// Uploads the point with Value 0 and the current second, alone, to the
// transfer nodes.
void sendTimeoutPoint(const PluginItem& plugin);

}  // namespace agent::plugins
