#include "agent/cron/log_cleaner.h"

#include "basekit/log/log.h"

namespace agent::cron {

void CleanLog() { basekit::log::WARN("[cron][CleanLog] the log cleaner is not part of this build"); }

}  // namespace agent::cron
