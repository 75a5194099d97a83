#include "agent/plugins/scheduler.h"

#include <condition_variable>
#include <exception>

#include "agent/plugins/plugin_run.h"
#include "basekit/common/duration.h"
#include "basekit/common/random.h"
#include "basekit/common/scheduler.h"
#include "basekit/log/log.h"

namespace agent::plugins {

namespace blog = basekit::log;
namespace bc = basekit::common;

struct PluginScheduler::State {
  PluginPtr plugin;
  PluginRunner run;
  std::chrono::nanoseconds unit;
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool quit = false;  // Quit closed
  bool started = false;
  bool running = false;  // a run in progress
  bc::Scheduler::JobId job = 0;
};

namespace {

void RunOnce(PluginScheduler::State& st) {
  try {
    st.run(*st.plugin);
  } catch (const std::exception& e) {
    blog::ERRORF("[plugins][Schedule] run of script %s ended by an exception: %s", st.plugin->scriptname(),
                 e.what());
  } catch (...) {
    blog::ERRORF("[plugins][Schedule] run of script %s ended by an exception", st.plugin->scriptname());
  }
}

// One tick of the loop: a run unless Quit was closed meanwhile.
void Tick(PluginScheduler::State& st) {
  {
    std::lock_guard<std::mutex> lk(st.mu);
    if (st.quit) return;
    st.running = true;
  }
  RunOnce(st);
  std::lock_guard<std::mutex> lk(st.mu);
  st.running = false;
  st.cv.notify_all();
}

}  // namespace

int64_t ScheduleOffset(int64_t frequency) {
  return basekit::common::RandIntn(basekit::common::ClampSeconds(frequency));
}

std::chrono::nanoseconds SchedulePeriod(int64_t frequency, std::chrono::nanoseconds unit) {
  // The Frequency comes from the central service: a huge one means "very
  // long", never a product that wraps into a short period.
  if (frequency < 1) return std::chrono::seconds(60);
  return basekit::common::ScaledDuration(frequency, unit);
}

PluginScheduler::PluginScheduler(PluginPtr plugin, PluginRunner run, std::chrono::nanoseconds unit)
    : plugin_(std::move(plugin)), st_(std::make_shared<State>()) {
  st_->plugin = plugin_;
  st_->run = run ? std::move(run) : PluginRunner(PluginRun);
  st_->unit = unit;
}

PluginScheduler::~PluginScheduler() { Stop(); }

void PluginScheduler::Schedule() {
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    if (st_->started) return;
    st_->started = true;
  }
  const int64_t freq = plugin_->frequency();
  bc::RandSeedNow();
  const int64_t offset = ScheduleOffset(freq);
  blog::INFOF("[plugins][Schedule] srcipt: %s , offset:%d second\n", plugin_->scriptname(), offset);
  // The ticker starts after the offset: the first run one period later, then
  // one each period, at most one pending while a run lasts longer.
  const auto period = SchedulePeriod(freq, st_->unit);
  auto st = st_;
  const bc::Scheduler::JobId id =
      bc::SharedScheduler().Every("plugin scheduler " + plugin_->scriptname(), period,
                                  bc::ScaledDuration(offset, st_->unit) + period, [st] { Tick(*st); });
  bool quit = false;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->job = id;
    quit = st_->quit;
  }
  if (quit) bc::SharedScheduler().Cancel(id);  // stopped while being scheduled
}

void PluginScheduler::Stop() {
  bc::Scheduler::JobId id = 0;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->quit = true;
    id = st_->job;
    st_->cv.notify_all();
  }
  // A run in progress finishes; no other starts.
  if (id != 0) bc::SharedScheduler().Cancel(id);
}

bool PluginScheduler::WaitStopped(std::chrono::nanoseconds timeout) const {
  std::unique_lock<std::mutex> lk(st_->mu);
  return st_->cv.wait_for(lk, timeout, [&] { return !st_->started || (st_->quit && !st_->running); });
}

PluginSet::PluginSet(PluginRunner run, std::chrono::nanoseconds unit)
    : run_(run ? std::move(run) : PluginRunner(PluginRun)), unit_(unit) {}

PluginSet::~PluginSet() { ClearAllPlugins(); }

void PluginSet::DelNoUsePlugins(const PluginMap& newPlugins) {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto it = plugins_.begin(); it != plugins_.end();) {
    auto found = newPlugins.find(it->first);
    if (found != newPlugins.end() && found->second &&
        found->second->modifytime() == it->second->modifytime()) {
      ++it;
      continue;
    }
    if (auto s = schedulers_.find(it->first); s != schedulers_.end()) {
      s->second->Stop();
      schedulers_.erase(s);
    }
    it = plugins_.erase(it);
  }
}

void PluginSet::AddNewPlugins(const PluginMap& newPlugins) {
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& [id, item] : newPlugins) {
    if (!item) continue;
    auto running = plugins_.find(id);
    if (running != plugins_.end() && running->second->modifytime() == item->modifytime()) continue;
    // A plugin still running under an older record is stopped first, so
    // that one Id never has two schedulers.
    if (auto s = schedulers_.find(id); s != schedulers_.end()) {
      s->second->Stop();
      schedulers_.erase(s);
    }
    plugins_[id] = item;
    if (item->frequency() == 0) item->set_frequency(60);
    auto sched = std::make_shared<PluginScheduler>(item, run_, unit_);
    schedulers_[id] = sched;
    sched->Schedule();
  }
}

void PluginSet::ClearAllPlugins() {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& [id, s] : schedulers_) s->Stop();
  schedulers_.clear();
  plugins_.clear();
}

PluginMap PluginSet::Plugins() const {
  std::lock_guard<std::mutex> lk(mu_);
  return plugins_;
}

std::map<int64_t, std::shared_ptr<PluginScheduler>> PluginSet::PluginsWithScheduler() const {
  std::lock_guard<std::mutex> lk(mu_);
  return schedulers_;
}

PluginSet& DefaultPluginSet() {
  // Never destroyed: its schedulers may outlive static destruction.
  static PluginSet* set = new PluginSet(PluginRun);
  return *set;
}

void DelNoUsePlugins(const PluginMap& newPlugins) { DefaultPluginSet().DelNoUsePlugins(newPlugins); }
void AddNewPlugins(const PluginMap& newPlugins) { DefaultPluginSet().AddNewPlugins(newPlugins); }
void ClearAllPlugins() { DefaultPluginSet().ClearAllPlugins(); }

}  // namespace agent::plugins
