#pragma once
// The heartbeat-alive task and the kernel-log keyword task.
namespace agent::cron {

// Task bodies, each started on a task of its own at start-up. Not part of
// this build yet: each logs that once and returns.
void UpdateHeartbeatAlive();
void UpdateKlogConf();

}  // namespace agent::cron
