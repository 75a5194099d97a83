#pragma once
// The one way the process ends: run the registered flush hooks (the levelled
// logger drains its queue, bounded in time), then _exit. Returning from main
// or calling exit() while detached tasks run would let static destructors of
// gRPC, protobuf and the logger race with live threads.
#include <functional>

namespace basekit::common {

// Hooks run in registration order; each must bound its own time.
void AddExitFlushHook(std::function<void()> hook);
[[noreturn]] void Exit(int status);

}  // namespace basekit::common
