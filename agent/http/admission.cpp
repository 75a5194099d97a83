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

Clock::time_point ProtectedUntil(const Standing& s) {
  if (s.idle) return Clock::time_point::min();
  // The time the bytes so far take at a normal pace, in microseconds (an
  // hour at most: a request is over long before).
  const uint64_t us = std::min<uint64_t>(s.got, kNormalPace * 3600) * 1000000 / kNormalPace;
  return s.since + kGrace + std::chrono::microseconds(us);
}

namespace {

// Bytes a second over the time the window covers: the request's life while
// shorter (`least` at least), else its whole seconds and the current one's
// part.
uint64_t PaceOver(const Standing& s, Clock::time_point now, int64_t least) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.since).count();
  const int64_t part =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const int64_t window = int64_t{kWindowSeconds} * 1000 + part;
  const int64_t span = std::clamp<int64_t>(ms, std::min(least, window), window);
  return s.recent * 1000 / static_cast<uint64_t>(span);
}

}  // namespace

uint64_t Pace(const Standing& s, Clock::time_point now) {
  return s.waiting ? s.pace_before : PaceOver(s, now, 100);
}

uint64_t NeedPace(const Standing& s, Clock::time_point now) {
  if (s.waiting) return s.need_pace_before;
  // A whole request came over its life; its pace over that, a second at least.
  if (s.left == 0 && !s.idle) {
    const int64_t ms = std::max<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - s.since).count(), kNeedSpan.count());
    return s.got * 1000 / static_cast<uint64_t>(ms);
  }
  return PaceOver(s, now, kNeedSpan.count());
}

double HoldTime(const Standing& s, Clock::time_point now) {
  if (s.idle) return HUGE_VAL;
  const uint64_t left = s.waiting ? s.left - std::min(s.left, s.shown) : s.left;
  if (left == 0) return 0;
  const uint64_t pace = Pace(s, now);
  return pace == 0 ? HUGE_VAL : static_cast<double>(left) / static_cast<double>(pace);
}

namespace {

// Whether s may leave to give `need` its room at all.
bool MayLeave(const Standing& s, Clock::time_point now, const Need& need) {
  if (now < ProtectedUntil(s)) return false;
  if (WaitsOnlyForUs(s)) return false;
  if (!need.body) return true;
  return !s.idle && s.held > 0 && MayTakeFrom(need, HoldTime(s, now));
}

// Whether a leaves before b (of two that may).
bool Before(const Standing& a, double a_time, const Standing& b, double b_time) {
  if (a.idle != b.idle) return a.idle;
  if (a.idle) return a.since < b.since;
  if (a_time != b_time) return a_time > b_time;
  if (a.held != b.held) return a.held > b.held;
  return a.since < b.since;
}

}  // namespace

int PickLeaver(std::span<const Standing> s, Clock::time_point now, const Need& need) {
  int pick = -1;
  double pick_time = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!MayLeave(s[i], now, need)) continue;
    const double t = HoldTime(s[i], now);
    if (pick < 0 || Before(s[i], t, s[static_cast<size_t>(pick)], pick_time)) {
      pick = static_cast<int>(i);
      pick_time = t;
    }
  }
  return pick;
}

bool MayTakeFrom(const Need& need, double longest) {
  // One that would hold its room for ever takes no one's; one done within a
  // second is waited for.
  if (std::isinf(need.hold_time)) return false;
  const double least = std::chrono::duration<double>(kNeedSpan).count();
  return longest >= std::max(2 * need.hold_time, least);
}

Longest LongestHold(std::span<const Standing> s, Clock::time_point now) {
  Longest out;
  const Need any{true, 0};
  for (size_t i = 0; i < s.size(); ++i) {
    if (!MayLeave(s[i], now, any)) continue;
    const double t = HoldTime(s[i], now);
    if (t > out.time) {
      out.next = out.time;
      out.time = t;
      out.who = static_cast<int>(i);
    } else if (t > out.next) {
      out.next = t;
    }
  }
  return out;
}

Ledger::Ledger(int places, size_t budget) : places_(places < 1 ? 1 : places) {
  allowance_ = budget / static_cast<size_t>(places_) / kAllowanceOf;
  shared_ = budget - allowance_ * static_cast<size_t>(places_);
}

Room Ledger::ForConnection(std::string_view key) const {
  if (!key.empty()) {
    auto it = shares_.find(std::string(key));
    if (it != shares_.end() && it->second.conns >= PeerPlaces()) return Room::kShareFull;
  }
  if (open_ >= places_) return Room::kListenerFull;
  return Room::kFits;
}

Share* Ledger::Enter(const std::string& key) {
  ++open_;
  if (key.empty()) {
    ++local_;
    return nullptr;
  }
  auto [it, made] = shares_.try_emplace(key);
  if (made) it->second.key = key;
  ++it->second.conns;
  return &it->second;
}

void Ledger::Leave(Share* s) {
  --open_;
  if (!s) {
    --local_;
    return;
  }
  if (--s->conns == 0 && s->body == 0) shares_.erase(s->key);
}

Room Ledger::ForBody(const Share* s, size_t held, size_t n, bool own_share) const {
  const size_t more = Over(held + n) - Over(held);
  if (own_share && s && more > PeerShared() - std::min(PeerShared(), s->body)) return Room::kShareFull;
  if (more > shared_ - std::min(shared_, shared_held_)) return Room::kListenerFull;
  return Room::kFits;
}

bool Ledger::CanEverHold(const Share* s, size_t n, size_t cost) const {
  return Over(n) <= (s ? PeerShared() : shared_) && Over(n + cost) <= shared_;
}

size_t Ledger::Hold(Share* s, size_t held, size_t n, bool own_share) {
  const size_t more = Over(held + n) - Over(held);
  shared_held_ += more;
  if (!own_share || !s) return 0;
  s->body += more;
  return more;
}

void Ledger::Release(Share* s, size_t held, size_t of_share) {
  shared_held_ -= Over(held);
  if (s) s->body -= of_share;
}

}  // namespace agent::http::admission
