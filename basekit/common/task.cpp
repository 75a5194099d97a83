#include "basekit/common/task.h"

#include <pthread.h>

#include <exception>
#include <thread>

#include "basekit/common/stdlog.h"

namespace basekit::common {

namespace {
// The kernel keeps 16 bytes of a thread's name, the terminating NUL included.
constexpr size_t kMaxThreadName = 15;
}  // namespace

std::string ThreadNameOf(std::string_view name) {
  if (name.size() <= kMaxThreadName) return std::string(name);
  size_t n = kMaxThreadName;
  // Back off to the start of a UTF-8 sequence: cut before a continuation byte.
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

bool NameThisThread(std::string_view name) {
  return pthread_setname_np(pthread_self(), ThreadNameOf(name).c_str()) == 0;
}

void Go(std::string name, std::function<void()> body) {
  std::thread([name = std::move(name), body = std::move(body)] {
    NameThisThread(name);
    try {
      body();
    } catch (const std::exception& e) {
      PLAIN_LOG("[task]", name, "ended by an exception:", e.what());
    } catch (...) {
      PLAIN_LOG("[task]", name, "ended by an exception of unknown type");
    }
  }).detach();
}

}  // namespace basekit::common
