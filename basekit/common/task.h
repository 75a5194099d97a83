#pragma once
// Starting a long-running task: a detached thread whose body may not let an
// exception escape (it would end the process through std::terminate). An
// exception that reaches the top is written to the plain standard-error log
// with the task's name, and the task ends. The thread carries the task's
// name (its first 15 bytes, the kernel's limit), so that ps, top and
// /proc/<pid>/task/*/comm tell the agent's threads apart.
//
//   basekit::common::Go("LogTicker", LogTicker);
#include <functional>
#include <string>
#include <string_view>

namespace basekit::common {

void Go(std::string name, std::function<void()> body);

// Names the calling thread: name cut to at most 15 bytes, never inside a
// UTF-8 sequence. Returns false when the system refused the name.
bool NameThisThread(std::string_view name);

// The name NameThisThread gives for name (what the kernel will show).
std::string ThreadNameOf(std::string_view name);

}  // namespace basekit::common
