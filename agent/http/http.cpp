#include "agent/http/http.h"

#include "basekit/log/log.h"

namespace agent::http {

void StartHttp() {
  basekit::log::WARN("[http][StartHttp] the local HTTP API is not part of this build; nothing listens");
}

}  // namespace agent::http
