#include "agent/config/local_ip.h"

#include <mutex>

#include "basekit/log/log.h"

namespace agent::config {

void InitLocalIp(bool /*startup*/) {
  static std::once_flag once;
  std::call_once(once, [] {
    basekit::log::WARN(
        "[config][InitLocalIp] host address resolution is not part of this build; ip stays as configured");
  });
}

}  // namespace agent::config
