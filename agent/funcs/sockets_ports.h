#pragma once
// TCP connection states and watched ports from the ss command. The *Of forms
// take the shell runner (tests drive them with fixed outputs) and, for the
// ports, the list; the collectors of collectors.h use the host and the
// current watched ports.
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/funcs/mappers.h"
#include "agent/funcs/watched.h"
#include "agent/toolkits/sys/timed_shell.h"

namespace agent::funcs {

// The TCP and UDP socket listing of a run; one listing serves every watched
// port of the run.
inline constexpr const char* kPortListingCmd = "ss -tlnua 2>/dev/null";

// The sockets of a listing whose local address (the line's second-last
// column) ends in ":<port>", counted as awk '$(NF-1)~/:<port>$/'|wc -l counts
// them: a one-column line is its own second-last column, and a blank line
// ends the count as it ends awk.
int64_t CountPortSockets(std::string_view listing, uint32_t port);

CollectorResult SocketStatSummaryMetricsOf(const agent::sys::ShellRunner& run);
CollectorResult PortMetricsOf(const PortList& ports, const agent::sys::ShellRunner& run);

}  // namespace agent::funcs
