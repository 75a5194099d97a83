#pragma once
// The agent's name-service set-up: the short names it needs and the
// 300-second refresh.
#include "agent/config/config.h"
#include "basekit/utils/nameservice/nameservice.h"

namespace agent::ns {

// Fetches "heartbeatns", "transferns" and, when transfer.gray is set,
// "transfergray" from the current configuration's zk (waits while the
// servers resolve but none answers), then starts the refresh task.
void InitNameService();

// The short-name table of a configuration.
basekit::nameservice::NameTable BuildNameTable(const agent::config::GlobalConfig& cfg);

}  // namespace agent::ns
