#include "agent/http/admission.h"

#include <algorithm>

namespace agent::http::admission {

int64_t RecentBytes::Second(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void RecentBytes::Add(uint64_t n, Clock::time_point now) {
  const int64_t sec = Second(now);
  constexpr int64_t kSlots = kWindowSeconds + 1;
  if (sec > newest_) {
    // Slots of the seconds that passed since the newest are emptied.
    for (int64_t s = std::max(newest_ + 1, sec - kSlots + 1); s <= sec; ++s) slots_[s % kSlots] = 0;
    newest_ = sec;
  }
  if (sec > newest_ - kSlots) slots_[sec % kSlots] += n;
}

uint64_t RecentBytes::Sum(Clock::time_point now) const {
  const int64_t sec = Second(now);
  constexpr int64_t kSlots = kWindowSeconds + 1;
  uint64_t sum = 0;
  for (int64_t s = std::max(sec - kSlots + 1, newest_ - kSlots + 1); s <= std::min(sec, newest_); ++s)
    sum += slots_[s % kSlots];
  return sum;
}

int PickVictim(std::span<const Candidate> c, Clock::time_point now, bool need_body, int min_caller_places) {
  int pick = -1;
  for (size_t i = 0; i < c.size(); ++i) {
    if (now - c[i].since < kYoung) continue;
    if (need_body && c[i].held == 0) continue;
    if (c[i].caller_places < min_caller_places) continue;
    if (pick < 0) {
      pick = static_cast<int>(i);
      continue;
    }
    const Candidate& p = c[static_cast<size_t>(pick)];
    if (c[i].recent < p.recent || (c[i].recent == p.recent && c[i].since < p.since))
      pick = static_cast<int>(i);
  }
  return pick;
}

Share* Ledger::Join(const std::string& key) {
  if (key.empty()) return nullptr;
  auto [it, made] = shares_.try_emplace(key);
  if (made) it->second.key = key;
  return &it->second;
}

Room Ledger::ForConnection(const Share* s) const {
  if (s && s->conns >= PeerPlaces()) return Room::kShareFull;
  if (open_ >= places_) return Room::kListenerFull;
  return Room::kFits;
}

Room Ledger::ForBody(const Share* s, size_t n) const {
  if (s && n > PeerBudget() - std::min(PeerBudget(), s->body)) return Room::kShareFull;
  if (n > budget_ - std::min(budget_, held_)) return Room::kListenerFull;
  return Room::kFits;
}

void Ledger::Forget(Share* s) {
  if (s && s->conns == 0 && s->body == 0) shares_.erase(s->key);
}

void Ledger::Enter(Share* s) {
  ++open_;
  if (s)
    ++s->conns;
  else
    ++local_;
}

void Ledger::Leave(Share* s) {
  --open_;
  if (!s) {
    --local_;
    return;
  }
  if (--s->conns == 0 && s->body == 0) shares_.erase(s->key);
}

void Ledger::Hold(Share* s, size_t n) {
  held_ += n;
  if (s) s->body += n;
}

void Ledger::Release(Share* s, size_t n) {
  held_ -= n;
  if (s) s->body -= n;
}

}  // namespace agent::http::admission
