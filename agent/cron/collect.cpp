#include "agent/cron/collect.h"

#include <exception>
#include <thread>
#include <utility>

#include "agent/cache/receive_data.h"
#include "agent/config/config.h"
#include "agent/config/klog_conf.h"
#include "agent/funcs/collectors.h"
#include "agent/toolkits/sys/kernel_log.h"
#include "basekit/common/atomic_max.h"
#include "basekit/common/duration.h"
#include "basekit/common/random.h"
#include "basekit/common/scheduler.h"
#include "basekit/log/log.h"

namespace agent::cron {

namespace blog = basekit::log;
namespace bc = basekit::common;
using Clock = std::chrono::system_clock;

std::atomic<int64_t> BuiltInProcesNum{0};
std::atomic<int64_t> BuiltInCurrentLatency{0};
std::atomic<int64_t> BuiltInMaxLatency{0};
std::atomic<int64_t> LastUploadTime{0};

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int64_t UnixSeconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A refresher on the shared scheduler: a turn at once, then after each turn
// the pause it asked for.
void Refresher(const char* where, int64_t (*turn)()) {
  bc::SharedScheduler().Repeat(where, std::chrono::seconds(0),
                               [turn]() -> bc::Scheduler::Next { return RefreshPause(turn()); });
}

}  // namespace

std::chrono::seconds RefreshPause(int64_t secs) {
  return basekit::common::SecondsToDuration(secs < 1 ? 1 : secs);
}

std::chrono::seconds CollectPeriod(int64_t sec) { return basekit::common::PeriodSeconds(sec); }

void updateBuildInLatency(int64_t startTimeNs) {
  int64_t latency = (NowNs() - startTimeNs) / 1000000;
  BuiltInCurrentLatency.store(latency);
  basekit::common::RaiseMax(BuiltInMaxLatency, latency);
}

std::string GetFunctionName(const funcs::Collector& fn, std::string_view seps) {
  const std::string& name = fn.name;
  std::string last;
  size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && seps.find(name[i]) != std::string_view::npos) ++i;
    size_t j = i;
    while (j < name.size() && seps.find(name[j]) == std::string_view::npos) ++j;
    if (j > i) last = name.substr(i, j - i);
    i = j;
  }
  return last;
}

int64_t RunTick(const std::vector<funcs::Collector>& fns, int64_t sec, Clock::time_point tick,
                const Sink& sink) {
  funcs::MetricList gathered;
  for (const auto& fn : fns) {
    funcs::CollectorResult items;
    try {
      if (fn.fn) items = fn.fn();
    } catch (const std::exception& e) {
      // A collector that throws counts as one that failed and returned no list.
      blog::ERRORF("[cron][collect] func name: %s threw: %s\n", GetFunctionName(fn, ""), e.what());
      items.reset();
    } catch (...) {
      blog::ERRORF("[cron][collect] func name: %s threw an unknown exception\n", GetFunctionName(fn, ""));
      items.reset();
    }
    if (!items) {
      blog::ERRORF("[cron][collect] items is nil, func name: %s\n", GetFunctionName(fn, ""));
      continue;
    }
    if (items->empty()) {
      blog::INFOF("[cron][collect] items length is 0, func name: %s\n", GetFunctionName(fn, ""));
      continue;
    }
    for (auto& mv : *items) gathered.push_back(std::move(mv));
  }
  const int64_t n = static_cast<int64_t>(gathered.size());
  BuiltInProcesNum.fetch_add(n);
  updateBuildInLatency(std::chrono::duration_cast<std::chrono::nanoseconds>(tick.time_since_epoch()).count());
  if (n == 0) return 0;
  const std::string ip = agent::config::Config()->ip;
  const int64_t ts = UnixSeconds(tick);
  for (auto& mv : gathered) {
    mv.set_endpoint(ip);
    mv.set_timestamp(ts);
    mv.set_frequency(sec);
    sink(std::move(mv));
  }
  LastUploadTime.store(UnixSeconds(Clock::now()));
  return n;
}

bc::Scheduler::JobId collect(int64_t sec, std::vector<funcs::Collector> fns, Sink sink,
                             bc::Scheduler* scheduler) {
  if (sec < 1) {
    // The table never holds such a group; a task cannot tick at it anyway.
    blog::WARNF("[cron][collect] interval %d is below 1, use 60\n", sec);
    sec = 60;
  }
  if (!sink) sink = [](funcs::MetricValue mv) { agent::cache::AddData(std::move(mv)); };
  // The records still carry the configured interval; only the waits are
  // bounded, so that a huge one means "very long" instead of wrapping.
  const std::chrono::seconds period = CollectPeriod(sec);
  bc::RandSeedNow();
  const std::chrono::seconds offset(bc::RandIntn(period.count()));
  // The first tick one whole period after the offset, as a ticker started
  // then would give it; a slow tick is followed by one tick at most.
  return bc::SchedulerOrShared(scheduler).Every(
      "[cron][collect] " + std::to_string(sec) + " s", period, offset + period,
      [sec, fns = std::move(fns), sink = std::move(sink)] { RunTick(fns, sec, Clock::now(), sink); });
}

void Collect() {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (!agent::config::Config()->transfer.enabled) {
    blog::WARN("[cron][Collect] transfer is disable");
    return;
  }
  for (const auto& group : funcs::Mappers) collect(group.Interval, group.Fs);
}

// Each write-back tests the key again under the write lock, so a reload
// that came in between keeps the value it brought.
int64_t ifaceRefreshTurn() {
  funcs::UpdateIfStats();
  if (agent::config::Config()->interval.net < 1)
    agent::config::UpdateConfig([](agent::config::GlobalConfig& c) {
      if (c.interval.net < 1) c.interval.net = 60;
    });
  return agent::config::Config()->interval.net;
}

int64_t agentRefreshTurn() {
  funcs::UpdateProcessStat();
  if (agent::config::Config()->interval.agent < 1)
    agent::config::UpdateConfig([](agent::config::GlobalConfig& c) {
      if (c.interval.agent < 1) c.interval.agent = 10;
    });
  return agent::config::Config()->interval.agent;
}

int64_t watchedRefreshTurn() {
  funcs::UpdateCommonProcessStat();
  if (agent::config::Config()->transfer.interval < 1)
    agent::config::UpdateConfig([](agent::config::GlobalConfig& c) {
      if (c.transfer.interval < 1) c.transfer.interval = 60;
    });
  // Half the interval in whole seconds; an interval of 1 would give 0, and
  // the refresher must not run without pause.
  int64_t half = agent::config::Config()->transfer.interval / 2;
  return half < 1 ? 1 : half;
}

void InitDataHistory() {
  const std::string logdir = agent::config::Config()->log.logdir;
  Refresher("[cron][InitDataHistory] iface refresher", ifaceRefreshTurn);
  Refresher("[cron][InitDataHistory] agent refresher", agentRefreshTurn);
  Refresher("[cron][InitDataHistory] process refresher", watchedRefreshTurn);
  // The kernel-log watcher waits for the first keyword list, looking every
  // 3 seconds; once there is one it follows the system log as a job of the
  // same scheduler, run when the follower's descriptor is readable: it has
  // no thread of its own.
  bc::SharedScheduler().Repeat("[cron][InitDataHistory] kernel log", std::chrono::seconds(0),
                               [logdir]() -> bc::Scheduler::Next {
                                 if (!agent::config::KlogConfInited.load()) return std::chrono::seconds(3);
                                 // Not started (its error printed): nothing more is read.
                                 agent::sys::CollectKernelLog(logdir);
                                 return std::nullopt;
                               });
  Refresher("[cron][InitDataHistory]", [] {
    funcs::UpdateCpuStat();
    funcs::UpdateDiskStats();
    return int64_t{1};
  });
}

}  // namespace agent::cron
