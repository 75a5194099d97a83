#pragma once
// Host-wide limits: open file handles against the effective limit, threads
// against pid_max. The *From forms read under a root directory (tests use
// fixture trees); the collectors of collectors.h read the host.
#include <string>
#include <vector>

#include "agent/funcs/mappers.h"
#include "basekit/common/status.h"

namespace agent::funcs {

// The error getSysOpenFileStat answers when limits.conf sets no hard
// open-file limit for all users; tell it by IsLimitUnable, not by its text.
const basekit::common::Status& LimitUnable();
bool IsLimitUnable(const basekit::common::Status& st);

// mode 0: the first line of the file split on white space (an empty file is
// the error "bad mode"); mode 1: the fields of the first line that is exactly
// "* hard nofile <n>", or LimitUnable(); any other mode: "bad mode".
basekit::common::Result<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode);

CollectorResult OpenFileNumFrom(const std::string& root);
CollectorResult ProcessPercentFrom(const std::string& root);

}  // namespace agent::funcs
