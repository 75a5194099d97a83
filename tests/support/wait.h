#pragma once
// Waiting for a condition that another thread or process brings about. The
// limit is only a backstop against a hang: a loaded machine (the whole suite
// at once, or one processor) may take seconds for what takes milliseconds
// alone, so a test waits for what it needs, not for a time that usually
// suffices.
#include <chrono>
#include <functional>
#include <thread>

namespace tests::support {

// Polls cond until it holds (true) or limit has passed (false, after one
// last look).
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace tests::support
