#pragma once
// The heartbeat-alive task and the kernel-log keyword task: the agent's
// periodic exchanges with the heartbeat service.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "agent/config/klog_conf.h"
#include "basekit/common/scheduler.h"
#include "basekit/common/status.h"
#include "vigil3.pb.h"

namespace agent::cron {

// What the alive job uses from outside; an empty member takes the agent's own.
struct AliveJob {
  std::function<basekit::common::Result<vigil3::HeartbeatAliveResponse>(int64_t count, const std::string& ip)>
      call;                                         // the heartbeat service's alive call
  int64_t count = 0;                                // number of the last signal sent
  basekit::common::Scheduler* scheduler = nullptr;  // the shared one
};
// Starts the alive task as a job and returns: it reads heartbeat.alive_interval
// once and sends a numbered alive signal every that many seconds (60 when
// below 1), the first one period after it starts, each one period after the
// previous call ended, with the configuration's current ip; for the life of
// the process.
basekit::common::Scheduler::JobId UpdateHeartbeatAlive(AliveJob job = {});

// What the keyword job uses from outside; an empty member takes the agent's own.
struct KlogJob {
  std::function<basekit::common::Result<vigil3::KernelLogConfResponse>(const std::string& ip)>
      call;                                         // the heartbeat service's keyword call
  config::KlogConfCache* holder = nullptr;          // KlogConfPointer
  basekit::common::Scheduler* scheduler = nullptr;  // the shared one
};
// Clears KlogConfInited, starts the keyword task as a job and returns: it
// fetches the kernel-log keyword rules at once and then every 300 seconds
// into the holder, and raises KlogConfInited at the first answer that holds
// rules; for the life of the process.
basekit::common::Scheduler::JobId UpdateKlogConf(KlogJob job = {});

// The alive count runs from 1 to this and then starts at 1 again.
inline constexpr int64_t kAliveCountMax = 518400;
inline constexpr std::chrono::seconds kKlogConfPeriod{300};

}  // namespace agent::cron
