#pragma once
// The log cleaner: keeps the log directory from growing without bound. A
// pass removes the agent's rotated log files that have not changed for
// `log.logretention` seconds (at least an hour), then, when more remain than
// `log.logtotalsize` / `log.logsize` allows, those whose rotation index lies
// too far below the highest one.
#include <chrono>

namespace agent::cron {

// Starts the cleaner on the shared scheduler and returns: one pass at once,
// then one 600 seconds after each pass, for the life of the process.
void CleanLog();

// One pass against the wall clock.
void cleanLog();
// One pass with the time given (tests inject the clock here).
void cleanLog(std::chrono::system_clock::time_point now);

}  // namespace agent::cron
