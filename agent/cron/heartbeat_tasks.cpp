#include "agent/cron/heartbeat_tasks.h"

#include <exception>
#include <memory>
#include <utility>

#include "agent/config/config.h"
#include "agent/grpc/heartbeat.h"
#include "basekit/common/duration.h"
#include "basekit/log/log.h"

namespace agent::cron {

namespace blog = basekit::log;
namespace bc = basekit::common;

namespace {

// A call that threw is logged like a failed one, with the number of the
// signal or request it was: the scheduler's own report would not name it.
template <class Call>
auto Attempt(Call call) -> decltype(call()) {
  try {
    return call();
  } catch (const std::exception& e) {
    return bc::Status::Error(std::string("exception: ") + e.what());
  } catch (...) {
    return bc::Status::Error("exception of unknown type");
  }
}

// The alive task's state between its runs.
class AliveTurns {
 public:
  explicit AliveTurns(AliveJob job)
      : job_(std::move(job)), period_(bc::PeriodSeconds(config::Config()->heartbeat.alive_interval)) {
    if (!job_.call) job_.call = agent::rpc::MineHeartbeatAlive;
  }
  // Before the first pause; the pause.
  std::chrono::nanoseconds Begin() {
    ResetAfterAYear();
    return period_;
  }
  // One signal after a pause; the next pause.
  std::chrono::nanoseconds Turn() {
    const int64_t count = ++job_.count;
    auto r = Attempt([&] { return job_.call(count, config::Config()->ip); });
    if (r.ok()) {
      blog::INFOF(
          "[cron][UpdateHeartbeatAlive] Count %d alive signal got response, timestamp: %d, duration:%d\n",
          r->count(), r->timestamp(), static_cast<int64_t>(period_.count()));
    } else {
      blog::ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count %d: %s", count,
                   r.status().message());
    }
    ResetAfterAYear();
    return period_;
  }

 private:
  void ResetAfterAYear() {
    if (job_.count >= kAliveCountMax) {
      blog::INFO("[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
      job_.count = 0;
    }
  }
  AliveJob job_;
  const std::chrono::nanoseconds period_;
};

void KlogTurn(const KlogJob& job, int64_t request) {
  auto r = Attempt([&] { return job.call(config::Config()->ip); });
  if (!r.ok()) {
    blog::ERRORF("[cron][UpdataKlogConf] klog config update failed in count %d: %s", request,
                 r.status().message());
    return;
  }
  const int64_t n = job.holder->UpdateKlogConfCache(*r);
  if (n > 0) {
    blog::DEBUGF("[cron][UpdataKlogConf] %d klog config updated, count:%d\n", n, request);
    config::KlogConfInited.store(true);
  } else {
    blog::ERRORF("[cron][UpdataKlogConf] klog config answer held no rule in count %d, previous rules kept",
                 request);
  }
}

}  // namespace

bc::Scheduler::JobId UpdateHeartbeatAlive(AliveJob job) {
  bc::Scheduler& s = bc::SchedulerOrShared(job.scheduler);
  auto turns = std::make_shared<AliveTurns>(std::move(job));
  // Each pause is counted from the end of the previous call.
  return s.Repeat("[cron][UpdateHeartbeatAlive]", turns->Begin(),
                  [turns]() -> bc::Scheduler::Next { return turns->Turn(); });
}

bc::Scheduler::JobId UpdateKlogConf(KlogJob job) {
  config::KlogConfInited.store(false);
  bc::Scheduler& s = bc::SchedulerOrShared(job.scheduler);
  if (!job.call) job.call = agent::rpc::MineKernelLogKeywords;
  if (!job.holder) job.holder = config::KlogConfPointer;
  auto request = std::make_shared<int64_t>(0);
  // At once, then on every 300-second boundary from the start; a request
  // that outlasts a boundary is followed by one more at once.
  return s.Every("[cron][UpdataKlogConf]", kKlogConfPeriod, std::chrono::seconds(0),
                 [job = std::move(job), request] { KlogTurn(job, ++*request); });
}

}  // namespace agent::cron
