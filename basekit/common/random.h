#pragma once
// The one process-wide pseudo-random generator. Every random draw of the
// agent (instance choice, back-off, server order, start offsets, waits) goes
// through it; several operations reseed it from the clock.
#include <cstdint>
#include <vector>
#include <algorithm>

namespace basekit::common {

// Reseeds the generator from the wall clock (nanoseconds).
void RandSeedNow();
void RandSeed(uint64_t seed);
// A uniform integer in [0, n); 0 when n <= 0.
int64_t RandIntn(int64_t n);
// A uniform double in [0, 1).
double RandFloat();
uint64_t RandUint64();

// Tests replace the source of draws; nullptr restores the real generator.
using RandSource = int64_t (*)(int64_t n);
void SetRandSourceForTest(RandSource src);

template <class T>
void RandShuffle(std::vector<T>& v) {
  for (int64_t i = static_cast<int64_t>(v.size()) - 1; i > 0; --i) {
    int64_t j = RandIntn(i + 1);
    std::swap(v[static_cast<size_t>(i)], v[static_cast<size_t>(j)]);
  }
}

}  // namespace basekit::common
