#pragma once
// TCP connection states and watched ports from the ss command. The *Of forms
// take the shell runner (tests drive them with fixed outputs) and, for the
// ports, the list; the collectors of collectors.h use the host and the
// current watched ports.
#include <cstdint>
#include <string>

#include "agent/funcs/mappers.h"
#include "agent/funcs/watched.h"
#include "agent/toolkits/sys/timed_shell.h"

namespace agent::funcs {

// The probe of one port: TCP and UDP sockets whose local address ends in ":<port>".
std::string PortProbeCmd(uint32_t port);

CollectorResult SocketStatSummaryMetricsOf(const agent::sys::ShellRunner& run);
CollectorResult PortMetricsOf(const PortList& ports, const agent::sys::ShellRunner& run);

}  // namespace agent::funcs
