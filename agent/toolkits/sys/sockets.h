#pragma once
// TCP connections of the host by state, as the ss command counts them.
#include <map>
#include <string>
#include <string_view>

#include "agent/toolkits/sys/timed_shell.h"
#include "basekit/common/status.h"

namespace agent::sys {

// State name to count; always holds "ESTAB", "TIME-WAIT" and "CLOSE-WAIT".
using SocketSummary = std::map<std::string, double>;

inline constexpr const char* kSocketSummaryCmd =
    "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'";

// The three states read from "STATE COUNT" lines; other states are ignored,
// a count that does not parse (or is missing) reads 0.
SocketSummary ParseSocketSummary(std::string_view out);

// Runs kSocketSummaryCmd (3-second limit). A time-out is logged and the
// output gathered before the kill is used; a failed command is the error.
basekit::common::Result<SocketSummary> SocketStatSummary(const ShellRunner& run = HostShell());

}  // namespace agent::sys
