#pragma once
// The file-system collector over injectable parts (tests use fixture trees
// and made-up statfs figures; DfMetrics of collectors.h reads the host).
#include <functional>
#include <string>

#include "agent/config/config.h"
#include "agent/funcs/mappers.h"
#include "agent/toolkits/sys/mounts.h"
#include "basekit/common/status.h"

namespace agent::funcs {

// The mount admission of the configured lists: a mount passes when its device,
// else its mount point, else its type matches the matching white list, and is
// then refused when any of the three matches its black list. With all three
// white lists empty nothing passes. The lists are compiled once, here.
agent::sys::MountAdmit MountAdmitOf(const agent::config::FileSysConfig& lists);

using DeviceUsageFn = std::function<basekit::common::Result<agent::sys::DeviceUsage>(
    const std::string& device, const std::string& mountPoint, const std::string& readOnly)>;

// DfMetrics with the lists, the root of /proc/mounts and the usage source.
CollectorResult DfMetricsOf(const agent::config::FileSysConfig& lists, const std::string& root,
                            const DeviceUsageFn& usage);

}  // namespace agent::funcs
