#pragma once
// Process signals of a daemon with many threads.
//
// The stop signals (SIGINT, SIGTERM, SIGQUIT) are blocked before any thread
// starts and read from a signal descriptor. Until someone subscribes, a
// start-up thread reads them and ends the process as the default action
// would (a signal the process was started with ignored stays ignored), so a
// start-up that waits (for ZooKeeper, for the logger) can still be stopped;
// afterwards that thread ends and WaitStopSignal reads them in the caller.
//
//   BlockStopSignals();          // first thing in the process
//   StartSignalThread();
//   ...
//   SubscribeStopSignals();
//   int sig = WaitStopSignal();  // SignalText(sig) == "terminated"
#include <string>

namespace basekit::common {

// The signal's description in lower case: "interrupt", "terminated", "quit", "killed".
std::string SignalText(int sig);

// Blocks the stop signals in the calling thread; threads started later inherit the mask.
void BlockStopSignals();
// Starts the start-up signal thread once; later calls do nothing.
void StartSignalThread();
// From now on stop signals wait for WaitStopSignal (one of each kind at a
// time, as the kernel keeps them) instead of ending the process.
void SubscribeStopSignals();
// Waits for the next queued stop signal and returns its number.
int WaitStopSignal();

// SIGPIPE ignored: a peer that goes away is an error of the write, not the end of the process.
void IgnoreSigpipe();
// SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT and std::terminate write a report
// with a backtrace to descriptor 2, then the process dies of the signal.
void InstallCrashReporter();

}  // namespace basekit::common
