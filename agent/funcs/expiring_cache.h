#pragma once
// A key-value cache whose items expire a fixed life after their last store.
// Expired items are invisible at once and are dropped by a sweep that runs,
// at most once per sweep period, inside the next call. Safe for concurrent use.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace agent::funcs {

template <class K, class V>
class ExpiringCache {
 public:
  // The clock gives seconds; any monotone origin will do.
  using Clock = std::function<int64_t()>;

  ExpiringCache(int64_t lifeSeconds, int64_t sweepSeconds, Clock clock)
      : life_(lifeSeconds), sweep_(sweepSeconds), clock_(std::move(clock)), lastSweep_(clock_()) {}

  // Stores (or replaces) the value and renews its life.
  void Set(const K& key, V value) {
    std::lock_guard lk(mu_);
    const int64_t now = clock_();
    sweepIfDue(now);
    items_[key] = Item{std::move(value), now + life_};
  }

  // The live value of key, if any.
  std::optional<V> Get(const K& key) {
    std::lock_guard lk(mu_);
    const int64_t now = clock_();
    sweepIfDue(now);
    auto it = items_.find(key);
    if (it == items_.end() || it->second.expires <= now) return std::nullopt;
    return it->second.value;
  }

  bool Contains(const K& key) { return Get(key).has_value(); }

  // Live items.
  size_t Size() {
    std::lock_guard lk(mu_);
    const int64_t now = clock_();
    size_t n = 0;
    for (auto& [k, item] : items_)
      if (item.expires > now) ++n;
    return n;
  }

  // Items held, expired ones not yet swept included (tests).
  size_t Held() {
    std::lock_guard lk(mu_);
    return items_.size();
  }

  void Clear() {
    std::lock_guard lk(mu_);
    items_.clear();
    lastSweep_ = clock_();
  }

 private:
  struct Item {
    V value;
    int64_t expires;
  };
  void sweepIfDue(int64_t now) {  // mu_ held
    if (now - lastSweep_ < sweep_) return;
    lastSweep_ = now;
    for (auto it = items_.begin(); it != items_.end();) {
      if (it->second.expires <= now)
        it = items_.erase(it);
      else
        ++it;
    }
  }

  const int64_t life_;
  const int64_t sweep_;
  Clock clock_;
  std::mutex mu_;  // guards items_, lastSweep_
  std::map<K, Item> items_;
  int64_t lastSweep_;
};

}  // namespace agent::funcs
