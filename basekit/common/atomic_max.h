#pragma once
// Statistics maxima never go down: raise by compare-and-store.
#include <atomic>
#include <cstdint>

namespace basekit::common {

inline void RaiseMax(std::atomic<int64_t>& max, int64_t v) {
  int64_t cur = max.load();
  while (v > cur && !max.compare_exchange_weak(cur, v)) {
  }
}

}  // namespace basekit::common
