#include "agent/toolkits/sys/meminfo.h"

namespace agent::sys {

basekit::common::Result<Mem> MemInfo() {
  return basekit::common::Status::Error("memory reader is not part of this build",
                                        basekit::common::kErrNotBuilt);
}

}  // namespace agent::sys
