#include "agent/cron/plugin_sync.h"

#include "basekit/log/log.h"

namespace agent::cron {

void SyncMinePlugins() {
  basekit::log::WARN("[cron][SyncMinePlugins] plugin sync is not part of this build; no plugin runs");
}

}  // namespace agent::cron
