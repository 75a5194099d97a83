#include "agent/toolkits/sys/kernel_log.h"

namespace agent::sys {

void CollectKernelLog(const std::string& logdir) {
  (void)logdir;  // the follower and its position file in logdir come with the watcher itself
}

}  // namespace agent::sys
