#pragma once
// Starting a long-running task: a detached thread whose body may not let an
// exception escape (it would end the process through std::terminate). An
// exception that reaches the top is written to the plain standard-error log
// with the task's name, and the task ends.
//
//   basekit::common::Go("LogTicker", LogTicker);
#include <functional>
#include <string>

namespace basekit::common {

void Go(std::string name, std::function<void()> body);

}  // namespace basekit::common
