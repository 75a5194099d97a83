#include "basekit/common/exit.h"

#include <unistd.h>
#include <cstdio>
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
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace basekit::common
