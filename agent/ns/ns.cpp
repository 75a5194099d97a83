#include "agent/ns/ns.h"

#include <chrono>

#include "basekit/common/scheduler.h"
#include "basekit/log/log.h"

namespace agent::ns {
namespace nsvc = basekit::nameservice;

namespace {

constexpr auto kRefreshInterval = std::chrono::seconds(300);

// Re-lists every name without watches, with the zk value of the moment; the
// table itself stays the one of start-up. 300 seconds after the start and
// 300 seconds after each refresh ended.
void refreshListNames(const nsvc::NameTable& table) {
  basekit::common::SharedScheduler().Repeat("[ns] refreshListNames", kRefreshInterval,
                                            [table]() -> basekit::common::Scheduler::Next {
                                              nsvc::InitListNameService(agent::config::Config()->zk, table);
                                              return kRefreshInterval;
                                            });
}

}  // namespace

nsvc::NameTable BuildNameTable(const agent::config::GlobalConfig& cfg) {
  nsvc::NameTable t;
  t["heartbeatns"] = cfg.heartbeat.ns;
  t["transferns"] = cfg.transfer.ns;
  if (!cfg.transfer.gray.empty()) t["transfergray"] = cfg.transfer.gray;
  return t;
}

void InitNameService() {
  auto cfg = agent::config::Config();
  nsvc::NameTable table = BuildNameTable(*cfg);
  nsvc::InitNameService(cfg->zk, table);
  refreshListNames(table);
}

}  // namespace agent::ns
