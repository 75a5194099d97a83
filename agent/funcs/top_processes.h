#pragma once
// The busiest-processes collector over a shell runner (tests drive it with
// fixed outputs; Top of collectors.h uses the host).
#include "agent/funcs/mappers.h"
#include "agent/toolkits/sys/timed_shell.h"

namespace agent::funcs {

CollectorResult TopOf(const agent::sys::ShellRunner& run);

}  // namespace agent::funcs
