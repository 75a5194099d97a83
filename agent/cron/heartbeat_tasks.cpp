#include "agent/cron/heartbeat_tasks.h"

#include "basekit/log/log.h"

namespace agent::cron {

void UpdateHeartbeatAlive() {
  basekit::log::WARN("[cron][UpdateHeartbeatAlive] the heartbeat-alive task is not part of this build");
}

void UpdateKlogConf() {
  basekit::log::WARN("[cron][UpdateKlogConf] the kernel-log keyword task is not part of this build");
}

}  // namespace agent::cron
