#include "agent/ns/ns.h"

#include <chrono>
#include <thread>

#include "basekit/log/log.h"

namespace agent::ns {
namespace nsvc = basekit::nameservice;

namespace {

constexpr auto kRefreshInterval = std::chrono::seconds(300);

// Re-lists every name without watches, with the zk value of the moment; the
// table itself stays the one of start-up.
void refreshListNames(const nsvc::NameTable& table) {
  for (;;) {
    std::this_thread::sleep_for(kRefreshInterval);
    try {
      nsvc::InitListNameService(agent::config::Config()->zk, table);
    } catch (const std::exception& e) {
      basekit::log::ERRORF("[ns] refresh failed: %v", e.what());
    } catch (...) {
      basekit::log::ERROR("[ns] refresh failed");
    }
  }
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
  std::thread([table] { refreshListNames(table); }).detach();
}

}  // namespace agent::ns
