#pragma once
// Between the logger and the package functions: a mirror of the process-wide
// logger's level, so that a filtered-out package call costs two atomic loads.
#include <atomic>

namespace basekit::log {
class Logger;
namespace internal {

std::atomic<const Logger*>& CurrentRaw();
std::atomic<int>& CurrentLevel();

}  // namespace internal
}  // namespace basekit::log
