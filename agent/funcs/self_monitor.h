#pragma once
// The agent's reports on itself: its own and its updater's CPU and memory,
// whether the plugin download address answers, the delivery retry counters
// and the size of the resend directory.
#include <chrono>
#include <string>

#include "agent/funcs/mappers.h"
#include "basekit/common/status.h"

namespace agent::funcs {

// The updater is the process whose command line contains this text.
inline constexpr const char* kUpdaterPattern = "agent-update/bin/agent-update";

// Refreshes the CPU shares of the agent and of its updater in GProcessCPUMap.
// Its look for the updater (one pgrep) also serves AgentMetrics while it is
// younger than one refresher period.
basekit::common::Status UpdateProcessStat();
// Trims of the agent's own memory on the shared scheduler, started once
// start-up is done.
void ScheduleMemoryTrims();
// How long the search for the updater may take before pgrep is killed.
inline constexpr std::chrono::seconds kUpdaterSearchLimit{3};
// The updater's pid as decimal text; "process not exist" without one,
// "multiple process" with several, "pgrep timed out, killed" when the search
// outlasted kUpdaterSearchLimit. Runs pgrep each time.
basekit::common::Result<std::string> getPid();
// Drops the refresher's look for the updater (tests).
void ForgetUpdaterLook();

// Whether an HTTP GET of url gets any answer (whatever its status) within
// timeout, connection and exchange together. The body is not read.
bool CheckAddr(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(5));

CollectorResult AgentMetrics();
CollectorResult AgentAddrResolution();
CollectorResult AgentRetry();
CollectorResult FilledDataMetrics();

// dir quoted for "sh -c", so that blanks or shell characters in a configured
// path stay part of the path.
std::string ShellQuote(const std::string& dir);

}  // namespace agent::funcs
