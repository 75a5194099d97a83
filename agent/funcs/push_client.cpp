#include "agent/funcs/push_client.h"

#include <cstdio>

#include "basekit/common/exit.h"

namespace agent::funcs {

void Update(const std::string& /*payload*/) {
  std::printf("error: push mode is not part of this build\n");
  basekit::common::Exit(1);
}

}  // namespace agent::funcs
