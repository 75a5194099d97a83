#pragma once
// The heartbeat-alive task and the kernel-log keyword task: the agent's
// periodic exchanges with the heartbeat service.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "agent/config/klog_conf.h"
#include "basekit/common/status.h"
#include "vigil3.pb.h"

namespace agent::cron {

// Each starts its task on the shared scheduler at start-up and returns; the
// tasks run for the life of the process.
// The alive task sends a numbered alive signal every heartbeat.alive_interval
// seconds (60 when below 1), the first one period after it starts, each one
// period after the previous call ended.
void UpdateHeartbeatAlive();
// The keyword task fetches the kernel-log keyword rules at once and then every
// 300 seconds into KlogConfPointer, and raises KlogConfInited at the first
// answer that holds rules. KlogConfInited is cleared before this returns.
void UpdateKlogConf();

// The alive count runs from 1 to this and then starts at 1 again.
inline constexpr int64_t kAliveCountMax = 518400;
inline constexpr std::chrono::seconds kKlogConfPeriod{300};

// The loops of the two tasks with what they use from outside as members, for
// tests that replace the calls and the waits; the agent's tasks take the
// same turns on the scheduler. A wait that returns false ends its loop.
struct AliveLoop {
  std::function<basekit::common::Result<vigil3::HeartbeatAliveResponse>(int64_t count, const std::string& ip)>
      call;                                             // default: the heartbeat service's alive call
  std::function<bool(std::chrono::nanoseconds)> sleep;  // default: sleeps the thread
  int64_t count = 0;                                    // number of the last signal sent
};
// Reads heartbeat.alive_interval once, then loops; each call gets the
// configuration's current ip. An exception from a call is logged like a
// failed call and the loop goes on.
void RunHeartbeatAlive(AliveLoop loop);

struct KlogLoop {
  std::function<basekit::common::Result<vigil3::KernelLogConfResponse>(const std::string& ip)>
      call;                    // default: the heartbeat service's keyword call
  std::function<bool()> wait;  // next tick; default: a 300-second ticker started with the loop
  config::KlogConfCache* holder = config::KlogConfPointer;
};
// Clears KlogConfInited, then asks at once and after every tick.
void RunKlogConf(KlogLoop loop);

}  // namespace agent::cron
