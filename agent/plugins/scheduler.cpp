#include "agent/plugins/scheduler.h"

#include <condition_variable>
#include <exception>

#include "agent/plugins/plugin_run.h"
#include "basekit/common/duration.h"
#include "basekit/common/random.h"
#include "basekit/common/task.h"
#include "basekit/common/ticker.h"
#include "basekit/log/log.h"

namespace agent::plugins {

namespace blog = basekit::log;
using basekit::common::Ticker;

struct PluginScheduler::State {
  PluginPtr plugin;
  PluginRunner run;
  std::chrono::nanoseconds unit;
  std::mutex mu;
  std::condition_variable cv;
  bool quit = false;  // Quit closed
  bool started = false;
  bool stopped = false;      // the loop task has ended
  Ticker* ticker = nullptr;  // the loop's ticker while it waits on it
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

void Loop(const std::shared_ptr<PluginScheduler::State>& sp) {
  PluginScheduler::State& st = *sp;
  const int64_t freq = st.plugin->frequency();
  basekit::common::RandSeedNow();
  const int64_t offset = ScheduleOffset(freq);
  blog::INFOF("[plugins][Schedule] srcipt: %s , offset:%d second\n", st.plugin->scriptname(), offset);
  {
    std::unique_lock<std::mutex> lk(st.mu);
    if (st.cv.wait_for(lk, basekit::common::ScaledDuration(offset, st.unit), [&] { return st.quit; })) return;
  }
  Ticker ticker(SchedulePeriod(freq, st.unit));
  {
    std::lock_guard<std::mutex> lk(st.mu);
    if (st.quit) return;
    st.ticker = &ticker;
  }
  while (ticker.Wait()) {
    {
      std::lock_guard<std::mutex> lk(st.mu);
      if (st.quit) break;
    }
    RunOnce(st);
  }
  std::lock_guard<std::mutex> lk(st.mu);
  st.ticker = nullptr;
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
  auto st = st_;
  basekit::common::Go("plugin scheduler " + plugin_->scriptname(), [st] {
    Loop(st);
    {
      std::lock_guard<std::mutex> lk(st->mu);
      st->stopped = true;
    }
    st->cv.notify_all();
  });
}

void PluginScheduler::Stop() {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->quit = true;
  if (st_->ticker) st_->ticker->Stop();
  st_->cv.notify_all();
}

bool PluginScheduler::WaitStopped(std::chrono::nanoseconds timeout) const {
  std::unique_lock<std::mutex> lk(st_->mu);
  return st_->cv.wait_for(lk, timeout, [&] { return st_->stopped || !st_->started; });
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
