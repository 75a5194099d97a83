#include "basekit/common/signals.h"

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <typeinfo>

namespace basekit::common {
namespace {

std::mutex g_mu;
std::condition_variable g_cv;
bool g_subscribed = false;
int g_pending = 0;  // the queue of capacity 1; 0 when empty
bool g_thread_started = false;
sigset_t g_inherited_ignored;  // stop signals the process was started with ignored

sigset_t StopSet() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGQUIT);
  return s;
}

// Ends the process as the signal's default action does.
[[noreturn]] void DieOf(int sig) {
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  raise(sig);  // pending on this thread until unblocked below
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  _exit(128 + sig);  // not reached for a terminating signal
}

void SignalLoop() {
  sigset_t set = StopSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::unique_lock<std::mutex> lk(g_mu);
    if (!g_subscribed) {
      // The default action of a signal the parent set to be ignored (a
      // shell's background job ignores SIGINT and SIGQUIT) is to ignore it.
      if (sigismember(&g_inherited_ignored, sig) == 1) continue;
      lk.unlock();
      DieOf(sig);
    }
    if (g_pending == 0) {
      g_pending = sig;
      g_cv.notify_all();
    }
  }
}

void WriteStr(const char* s) {
  size_t n = std::strlen(s);
  while (n > 0) {
    ssize_t w = ::write(2, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void WriteBacktrace() {
  void* frames[128];
  int n = backtrace(frames, 128);
  WriteStr("backtrace (most recent call first):\n");
  backtrace_symbols_fd(frames, n, 2);
}

void CrashHandler(int sig) {
  // Only async-signal-safe calls here (backtrace was loaded at install).
  WriteStr("\n[crash] fatal signal: ");
  const char* d = sigdescr_np(sig);
  WriteStr(d ? d : "unknown");
  WriteStr("\n");
  WriteBacktrace();
  signal(sig, SIG_DFL);
  raise(sig);
}

void TerminateHandler() {
  WriteStr("\n[crash] terminate called");
  if (auto ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      WriteStr(" after an uncaught exception: ");
      WriteStr(e.what());
    } catch (...) {
      WriteStr(" after an uncaught exception of unknown type");
    }
  }
  WriteStr("\n");
  WriteBacktrace();
  signal(SIGABRT, SIG_DFL);  // the report is written; abort must not write a second one
  std::abort();
}

}  // namespace

std::string SignalText(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    default:
      return "signal " + std::to_string(sig);
  }
}

void BlockStopSignals() {
  sigset_t s = StopSet();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

void StartSignalThread() {
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_thread_started) return;
  g_thread_started = true;
  sigemptyset(&g_inherited_ignored);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) sigaddset(&g_inherited_ignored, sig);
  }
  BlockStopSignals();  // the signal thread must not take them asynchronously either
  std::thread(SignalLoop).detach();
}

void SubscribeStopSignals() {
  std::lock_guard<std::mutex> lk(g_mu);
  g_subscribed = true;
}

int WaitStopSignal() {
  std::unique_lock<std::mutex> lk(g_mu);
  g_cv.wait(lk, [] { return g_pending != 0; });
  int sig = g_pending;
  g_pending = 0;
  return sig;
}

void IgnoreSigpipe() { signal(SIGPIPE, SIG_IGN); }

void InstallCrashReporter() {
  void* warm[4];
  backtrace(warm, 4);  // loads the unwinder now, not inside a signal handler
  static char* alt = static_cast<char*>(std::malloc(1 << 16));
  if (alt) {
    stack_t ss{};
    ss.ss_sp = alt;
    ss.ss_size = 1 << 16;
    sigaltstack(&ss, nullptr);  // a stack overflow of the main thread can still report
  }
  struct sigaction sa {};
  sa.sa_handler = CrashHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
  std::set_terminate(TerminateHandler);
}

}  // namespace basekit::common
