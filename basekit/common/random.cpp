/*
 * Keeps one Mersenne Twister generator, seeded from the wall clock on first use and guarded by one
 * mutex for every draw and reseed. Only RandIntn consults the test source, so RandFloat and
 * RandUint64 always draw from the generator.
 */
#include "basekit/common/random.h"

#include <chrono>
#include <mutex>
#include <random>
#include <atomic>

namespace basekit::common {
namespace {
std::mutex g_mu;
std::mt19937_64& Gen() {
  static std::mt19937_64 gen(static_cast<uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count()));
  return gen;
}
std::atomic<RandSource> g_source{nullptr};
}  // namespace

void RandSeed(uint64_t seed) {
  std::lock_guard<std::mutex> lk(g_mu);
  Gen().seed(seed);
}

void RandSeedNow() {
  RandSeed(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
}

int64_t RandIntn(int64_t n) {
  // An n of 0 or less returns 0 before the source or the lock is touched, so the range 0..n-1
  // below is never empty.
  if (n <= 0) return 0;
  if (auto src = g_source.load()) return src(n);
  std::lock_guard<std::mutex> lk(g_mu);
  std::uniform_int_distribution<int64_t> d(0, n - 1);
  return d(Gen());
}

double RandFloat() {
  std::lock_guard<std::mutex> lk(g_mu);
  std::uniform_real_distribution<double> d(0.0, 1.0);
  return d(Gen());
}

uint64_t RandUint64() {
  std::lock_guard<std::mutex> lk(g_mu);
  return Gen()();
}

void SetRandSourceForTest(RandSource src) { g_source.store(src); }

}  // namespace basekit::common
