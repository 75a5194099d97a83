#pragma once
// The set of running plugins, one scheduler task per plugin. The plugin-list
// sync brings the set in line with each assignment it receives:
//
//   agent::plugins::PluginMap next;                 // Id -> the reply's item
//   agent::plugins::DelNoUsePlugins(next);          // stops removed or changed plugins
//   agent::plugins::AddNewPlugins(next);            // starts new or changed ones
//
// A scheduler waits a random offset below its Frequency, then runs its plugin
// every Frequency seconds, as a job of the shared scheduler, until it is
// stopped; a stop is noticed between runs (a run in progress finishes first).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "agent/plugins/stats.h"

namespace agent::plugins {

// The record of the reply in which the plugin was last added; its scheduler
// and runs read that same record.
using PluginPtr = std::shared_ptr<PluginItem>;
using PluginMap = std::map<int64_t, PluginPtr>;
// One run of a plugin; PluginRun in the agent.
using PluginRunner = std::function<void(const PluginItem&)>;

class PluginScheduler {
 public:
  // unit: the length of one second of Frequency (tests shorten it).
  PluginScheduler(PluginPtr plugin, PluginRunner run,
                  std::chrono::nanoseconds unit = std::chrono::seconds(1));
  ~PluginScheduler();  // closes Quit: a forgotten scheduler never runs on
  PluginScheduler(const PluginScheduler&) = delete;
  PluginScheduler& operator=(const PluginScheduler&) = delete;

  // Draws the offset and starts the loop's job, then returns (once; later
  // calls do nothing).
  void Schedule();
  // Closes Quit: no run starts after it. Safe to call more than once.
  void Stop();

  const PluginPtr& Plugin() const { return plugin_; }
  // Waits until Quit is closed and no run is in progress; false when a run
  // still is (or Quit is still open) when the time is up.
  bool WaitStopped(std::chrono::nanoseconds timeout) const;

  struct State;

 private:
  PluginPtr plugin_;
  std::shared_ptr<State> st_;
};

// Plugins and PluginsWithScheduler with the three operations of the sync.
class PluginSet {
 public:
  explicit PluginSet(PluginRunner run = nullptr, std::chrono::nanoseconds unit = std::chrono::seconds(1));
  ~PluginSet();  // stops every scheduler
  PluginSet(const PluginSet&) = delete;
  PluginSet& operator=(const PluginSet&) = delete;

  // Stops and forgets every running plugin whose Id is missing from
  // newPlugins or whose ModifyTime there differs.
  void DelNoUsePlugins(const PluginMap& newPlugins);
  // Adds and starts every plugin of newPlugins whose Id is not running or
  // whose ModifyTime differs; a Frequency of 0 is written as 60 first.
  void AddNewPlugins(const PluginMap& newPlugins);
  // Stops and forgets every running plugin.
  void ClearAllPlugins();

  // Copies of the two maps.
  PluginMap Plugins() const;
  std::map<int64_t, std::shared_ptr<PluginScheduler>> PluginsWithScheduler() const;

 private:
  PluginRunner run_;
  std::chrono::nanoseconds unit_;
  mutable std::mutex mu_;  // guards both maps
  PluginMap plugins_;
  std::map<int64_t, std::shared_ptr<PluginScheduler>> schedulers_;
};

// The offset a scheduler waits before its ticker starts: a draw in
// [0, Frequency) whole units, Frequency taken at most as
// basekit::common::kMaxPeriodSeconds; 0 for a Frequency below 1.
int64_t ScheduleOffset(int64_t frequency);
// The period of a scheduler's ticker: Frequency units, at most
// basekit::common::kMaxPeriod; 60 seconds for a Frequency below 1.
std::chrono::nanoseconds SchedulePeriod(int64_t frequency, std::chrono::nanoseconds unit);

// The agent's own set, whose schedulers run PluginRun.
PluginSet& DefaultPluginSet();
void DelNoUsePlugins(const PluginMap& newPlugins);
void AddNewPlugins(const PluginMap& newPlugins);
void ClearAllPlugins();

}  // namespace agent::plugins
