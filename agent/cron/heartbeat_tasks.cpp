#include "agent/cron/heartbeat_tasks.h"

#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "agent/config/config.h"
#include "agent/grpc/heartbeat.h"
#include "basekit/common/duration.h"
#include "basekit/common/scheduler.h"
#include "basekit/common/ticker.h"
#include "basekit/log/log.h"

namespace agent::cron {

namespace blog = basekit::log;
namespace bc = basekit::common;

namespace {

// What a call that threw is logged with, in place of an error's text.
std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return std::string("exception: ") + ex.what();
  } catch (...) {
    return "exception of unknown type";
  }
}

void AliveTurn(const AliveLoop& loop, int64_t count, std::chrono::nanoseconds period) {
  std::string err;
  try {
    auto r = loop.call(count, config::Config()->ip);
    if (r.ok()) {
      blog::INFOF(
          "[cron][UpdateHeartbeatAlive] Count %d alive signal got response, timestamp: %d, duration:%d\n",
          r->count(), r->timestamp(), static_cast<int64_t>(period.count()));
      return;
    }
    err = r.status().message();
  } catch (...) {
    err = ExceptionText(std::current_exception());
  }
  blog::ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count %d: %s", count, err);
}

void KlogTurn(const KlogLoop& loop, int64_t request) {
  std::string err;
  try {
    auto r = loop.call(config::Config()->ip);
    if (r.ok()) {
      const int64_t n = loop.holder->UpdateKlogConfCache(*r);
      if (n > 0) {
        blog::DEBUGF("[cron][UpdataKlogConf] %d klog config updated, count:%d\n", n, request);
        config::KlogConfInited.store(true);
      } else {
        blog::ERRORF(
            "[cron][UpdataKlogConf] klog config answer held no rule in count %d, previous rules kept",
            request);
      }
      return;
    }
    err = r.status().message();
  } catch (...) {
    err = ExceptionText(std::current_exception());
  }
  blog::ERRORF("[cron][UpdataKlogConf] klog config update failed in count %d: %s", request, err);
}

}  // namespace

namespace {

// The alive task between its pauses: the loop below and the scheduler job
// take the same turns.
class AliveTurns {
 public:
  explicit AliveTurns(AliveLoop loop) : loop_(std::move(loop)) {
    if (!loop_.call) loop_.call = agent::rpc::MineHeartbeatAlive;
    period_ = bc::PeriodSeconds(config::Config()->heartbeat.alive_interval);
  }
  // Before the first pause; the pause.
  std::chrono::nanoseconds Begin() {
    ResetAfterAYear();
    return period_;
  }
  // One signal after a pause; the next pause.
  std::chrono::nanoseconds Turn() {
    ++loop_.count;
    AliveTurn(loop_, loop_.count, period_);
    ResetAfterAYear();
    return period_;
  }
  AliveLoop& loop() { return loop_; }

 private:
  void ResetAfterAYear() {
    if (loop_.count >= kAliveCountMax) {
      blog::INFO("[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
      loop_.count = 0;
    }
  }
  AliveLoop loop_;
  std::chrono::nanoseconds period_{};
};

KlogLoop WithDefaults(KlogLoop loop) {
  if (!loop.call) loop.call = agent::rpc::MineKernelLogKeywords;
  if (!loop.holder) loop.holder = config::KlogConfPointer;
  return loop;
}

}  // namespace

void RunHeartbeatAlive(AliveLoop loop) {
  if (!loop.sleep) {
    loop.sleep = [](std::chrono::nanoseconds d) {
      std::this_thread::sleep_for(d);
      return true;
    };
  }
  AliveTurns turns(std::move(loop));
  for (auto pause = turns.Begin(); turns.loop().sleep(pause);) pause = turns.Turn();
}

void RunKlogConf(KlogLoop loop) {
  config::KlogConfInited.store(false);
  loop = WithDefaults(std::move(loop));
  std::unique_ptr<bc::Ticker> ticker;
  if (!loop.wait) {
    ticker = std::make_unique<bc::Ticker>(kKlogConfPeriod);
    loop.wait = [t = ticker.get()] { return t->Wait(); };
  }
  for (int64_t request = 1;; ++request) {
    KlogTurn(loop, request);
    if (!loop.wait()) return;
  }
}

void UpdateHeartbeatAlive() {
  auto turns = std::make_shared<AliveTurns>(AliveLoop{});
  // Each pause is counted from the end of the previous call.
  bc::SharedScheduler().Repeat("[cron][UpdateHeartbeatAlive]", turns->Begin(),
                               [turns]() -> bc::Scheduler::Next { return turns->Turn(); });
}

void UpdateKlogConf() {
  config::KlogConfInited.store(false);
  auto loop = std::make_shared<KlogLoop>(WithDefaults(KlogLoop{}));
  auto request = std::make_shared<int64_t>(0);
  // At once, then on every 300-second boundary from the start; a request
  // that outlasts a boundary is followed by one more at once.
  bc::SharedScheduler().Every("[cron][UpdataKlogConf]", kKlogConfPeriod, std::chrono::seconds(0),
                              [loop, request] { KlogTurn(*loop, ++*request); });
}

}  // namespace agent::cron
