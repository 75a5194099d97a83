#pragma once
// Between the logger and the package functions: a mirror of the process-wide
// logger's level, so that a filtered-out package call costs two atomic loads.
#include <atomic>
#include <mutex>

namespace basekit::log {
class Logger;
namespace internal {

std::atomic<const Logger*>& CurrentRaw();
std::atomic<int>& CurrentLevel();
// Held while the mirror is changed, so that a level set on the logger being
// replaced cannot overwrite the level of the one that replaces it.
std::mutex& MirrorMu();

}  // namespace internal
}  // namespace basekit::log
