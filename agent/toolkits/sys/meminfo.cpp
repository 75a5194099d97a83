/*
 * Gives the host's memory sample by handing off to ReadMemInfo with its default root.
 */
#include "agent/toolkits/sys/meminfo.h"

#include "agent/toolkits/sys/memory.h"

namespace agent::sys {

basekit::common::Result<Mem> MemInfo() { return ReadMemInfo(); }

}  // namespace agent::sys
