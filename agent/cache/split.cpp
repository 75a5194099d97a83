#include "agent/cache/split.h"

namespace agent::cache::parts {

SplitResult splitRefused(StoredSpan batch, const Answer& refusal, const std::string& direct,
                         const OtherFailure& other, bool keepFailed, const std::function<bool()>& giveWay) {
  SplitResult out;
  out.answer = refusal.status;
  out.node = refusal.node;
  struct Part {
    StoredSpan recs;
    std::string refuser;
  };
  std::vector<Part> level{{batch, refusal.node}};
  while (!level.empty()) {
    if (stopRequested() || giveWay()) {
      for (const auto& p : level) addAll(out.pending, p.recs);
      return out;
    }
    std::vector<Part> next;
    size_t refused = 0;
    // Everything of this level from part i, half h on, and of the next one.
    auto rest = [&](std::vector<const Stored*>& to, size_t i, int h, const StoredSpan(&halves)[2]) {
      for (const auto& q : next) addAll(to, q.recs);
      for (int k = h; k < 2; ++k) addAll(to, halves[k]);
      for (size_t j = i + 1; j < level.size(); ++j) addAll(to, level[j].recs);
    };
    for (size_t i = 0; i < level.size(); ++i) {
      const Part& p = level[i];
      if (p.recs.size() == 1) {
        addAll(out.aside, p.recs);
        continue;
      }
      const size_t mid = p.recs.size() / 2;
      const StoredSpan halves[2] = {p.recs.first(mid), p.recs.subspan(mid)};
      for (int h = 0; h < 2; ++h) {
        if (stopRequested()) {
          rest(out.pending, i, h, halves);
          return out;
        }
        // Not a first attempt: the series already logged these records.
        Answer a = callOnce(refsOf(halves[h]), direct, 1, p.refuser);
        if (a.sent == Sent::Failed) a = other(halves[h], p.refuser);
        if (a.sent == Sent::Delivered) continue;
        if (a.sent == Sent::Refused) {
          out.answer = a.status;
          out.node = a.node;
          next.push_back({halves[h], a.node.empty() ? p.refuser : a.node});
          if (++refused > kMaxRefusedParts) {
            out.whole = true;
            rest(out.aside, i, h + 1, halves);
            return out;
          }
          continue;
        }
        if (keepFailed) {
          addAll(out.kept, halves[h]);
          continue;
        }
        rest(out.pending, i, h, halves);  // given up: this half, the rest of its level and the next
        return out;
      }
    }
    level = std::move(next);
  }
  return out;
}

}  // namespace agent::cache::parts
