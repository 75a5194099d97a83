#include "agent/cron/heartbeat_tasks.h"

#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "agent/config/config.h"
#include "agent/grpc/heartbeat.h"
#include "basekit/common/duration.h"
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

void RunHeartbeatAlive(AliveLoop loop) {
  if (!loop.call) loop.call = agent::rpc::MineHeartbeatAlive;
  if (!loop.sleep) {
    loop.sleep = [](std::chrono::nanoseconds d) {
      std::this_thread::sleep_for(d);
      return true;
    };
  }
  const std::chrono::nanoseconds period = bc::PeriodSeconds(config::Config()->heartbeat.alive_interval);
  for (;;) {
    if (loop.count >= kAliveCountMax) {
      blog::INFO("[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
      loop.count = 0;
    }
    if (!loop.sleep(period)) return;
    ++loop.count;
    AliveTurn(loop, loop.count, period);
  }
}

void RunKlogConf(KlogLoop loop) {
  config::KlogConfInited.store(false);
  if (!loop.call) loop.call = agent::rpc::MineKernelLogKeywords;
  if (!loop.holder) loop.holder = config::KlogConfPointer;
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

void UpdateHeartbeatAlive() { RunHeartbeatAlive(AliveLoop{}); }

void UpdateKlogConf() { RunKlogConf(KlogLoop{}); }

}  // namespace agent::cron
