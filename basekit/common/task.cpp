#include "basekit/common/task.h"

#include <exception>
#include <thread>

#include "basekit/common/stdlog.h"

namespace basekit::common {

void Go(std::string name, std::function<void()> body) {
  std::thread([name = std::move(name), body = std::move(body)] {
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
