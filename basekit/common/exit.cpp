#include "basekit/common/exit.h"

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <thread>
#include <mutex>
#include <vector>

namespace basekit::common {
namespace {
std::mutex& Mu() { static std::mutex m; return m; }
std::vector<std::function<void()>>& Hooks() {
  static auto* v = new std::vector<std::function<void()>>();  // never destroyed
  return *v;
}
}  // namespace

void AddExitFlushHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lk(Mu());
  Hooks().push_back(std::move(hook));
}

void Exit(int status) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lk(Mu());
    hooks = Hooks();
  }
  for (auto& h : hooks) {
    try { h(); } catch (...) {}
  }
  // A task blocked writing to a standard output nobody reads holds the
  // stream's lock: give up on the flush after a short wait rather than never exit.
  for (FILE* f : {stdout, stderr}) {
    for (int i = 0; i < 200; ++i) {
      if (ftrylockfile(f) == 0) {
        fflush_unlocked(f);
        funlockfile(f);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  _exit(status);
}

}  // namespace basekit::common
