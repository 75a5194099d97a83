#include "basekit/common/signals.h"

#include <execinfo.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <typeinfo>

namespace basekit::common {
namespace {

std::mutex g_mu;
bool g_subscribed = false;
bool g_thread_started = false;
int g_sigfd = -1;              // the stop signals, read instead of delivered
int g_handoff = -1;            // eventfd: the subscriber takes over, the start-up thread ends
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

// The next pending stop signal, or 0 when none is (the descriptor never blocks).
int ReadSignal() {
  signalfd_siginfo si{};
  for (;;) {
    ssize_t n = ::read(g_sigfd, &si, sizeof si);
    if (n == static_cast<ssize_t>(sizeof si)) return static_cast<int>(si.ssi_signo);
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

// Until someone subscribes: a stop signal ends the process as its default
// action would. Then the thread ends, and the subscriber reads the signals
// itself: waiting for them costs no thread of its own.
void StartUpSignalLoop() {
  for (;;) {
    pollfd fds[2] = {{g_sigfd, POLLIN, 0}, {g_handoff, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    std::unique_lock<std::mutex> lk(g_mu);
    if (g_subscribed) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int sig = ReadSignal();
    if (sig == 0) continue;
    // The default action of a signal the parent set to be ignored (a
    // shell's background job ignores SIGINT and SIGQUIT) is to ignore it.
    if (sigismember(&g_inherited_ignored, sig) == 1) continue;
    lk.unlock();
    DieOf(sig);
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
  BlockStopSignals();  // no thread may take them asynchronously either
  sigset_t set = StopSet();
  g_sigfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  g_handoff = ::eventfd(0, EFD_CLOEXEC);
  if (g_sigfd < 0 || g_handoff < 0) {
    // Without them the signals stay blocked: say so rather than run unstoppable.
    std::perror("signals: signalfd/eventfd");
    std::abort();
  }
  std::thread(StartUpSignalLoop).detach();
}

void SubscribeStopSignals() {
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_subscribed) return;
  g_subscribed = true;
  if (g_handoff >= 0) {
    const uint64_t one = 1;
    ssize_t ignored = ::write(g_handoff, &one, sizeof one);
    (void)ignored;
  }
}

int WaitStopSignal() {
  for (;;) {
    pollfd fd{g_sigfd, POLLIN, 0};
    if (::poll(&fd, 1, -1) < 0) continue;
    // A signal sent again while one is pending is the same one (the
    // kernel keeps one of each): at most one waits here.
    if (int sig = ReadSignal(); sig != 0) return sig;
  }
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
