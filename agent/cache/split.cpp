#include "agent/cache/split.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <numeric>
#include <unordered_map>

#include "agent/cache/env.h"

namespace agent::cache::parts {

namespace {

// Calls more for a record alone whose call went back to a node that had
// refused it, because the node chosen instead could not be reached.
constexpr int kDetours = 2;

// The batch of one attempt: which records are settled, and the calls.
class Attempt {
 public:
  Attempt(StoredSpan batch, const std::string& direct, const OtherFailure& other)
      : batch_(batch),
        direct_(direct),
        other_(other),
        state_(batch.size(), kOpen),
        partRefusedAt_(batch.size(), Acceptances(direct)) {}

  // Unsettled records on lines first..last, by index.
  std::vector<size_t> open(const Part& p) const {
    auto lo = std::lower_bound(batch_.begin(), batch_.end(), p.first,
                               [](const Stored& s, int64_t line) { return s.line < line; });
    std::vector<size_t> out;
    for (auto it = lo; it != batch_.end() && it->line <= p.last; ++it) {
      const size_t i = static_cast<size_t>(it - batch_.begin());
      if (state_[i] == kOpen) out.push_back(i);
    }
    return out;
  }

  // One call for these records, and the retries of a failure; Failed when
  // they gave way.
  Answer call(const std::vector<size_t>& idx, const Refusers& avoid) {
    agent::rpc::MetricRefs refs;
    refs.reserve(idx.size());
    for (size_t i : idx) refs.push_back(&batch_[i].mv);
    ++calls;
    // Not a first attempt: the series already logged these records.
    Answer a = callOnce(refs, direct_, 1, avoid);
    if (a.sent == Sent::Failed) a = other_(refs, avoid);
    if (a.sent == Sent::Delivered) {
      for (size_t i : idx) state_[i] = kDelivered;
      anyDelivered = true;
      if (!a.node.empty()) ++took_[a.node];
    } else if (a.sent == Sent::Refused && idx.size() > 1) {
      partRefused(idx);
    }
    return a;
  }
  // One record alone, refuser having refused a part that held it: asked
  // of the nodes one after the other until one takes it or each node that
  // can be reached has refused it alone (nodes may refuse different
  // records). At most one call more than there are nodes, and kDetours
  // more where the node chosen in place of a refuser could not be reached
  // and the call went back to a node that had refused.
  Answer callAlone(size_t i, const std::string& refuser) {
    Refusers alone;  // the nodes that refused it alone
    Refusers avoid;
    if (!refuser.empty()) avoid.push_back(refuser);
    int detours = 0;
    for (;;) {
      const uint64_t unanswered = Unanswered(direct_);
      Answer a = call({i}, avoid);
      if (a.sent != Sent::Refused || a.node.empty()) return a;
      // A node that refused it already answered again because the one
      // chosen instead could not be reached: no word yet from the others.
      const bool detour = Unanswered(direct_) != unanswered;
      const bool again = among(alone, a.node);
      if (!again) {
        alone.push_back(a.node);
        aloneBy_[i].push_back(a.node);
      }
      // Asked in spite of avoid: no node but those of avoid can be asked,
      // and each of them has now refused it alone.
      if (again || among(avoid, a.node)) {
        if (!detour || ++detours > kDetours) return a;
      }
      avoid = alone;
    }
  }
  void refuse(size_t i) { state_[i] = kRefused; }
  bool isRefused(size_t i) const { return state_[i] == kRefused; }
  // A part of these records was refused, or found to hold what was.
  void partRefused(const std::vector<size_t>& idx) {
    const uint64_t now = Acceptances(direct_);
    for (size_t i : idx) partRefusedAt_[i] = now;
  }
  // Too large for the node even alone, or refused on its own before and
  // found so still: refused on its own, whatever else.
  void refuseAlone(size_t i) { state_[i] = kRefusedAlone; }
  void reopen(size_t i) { state_[i] = kOpen; }

  // The part of lines idx[from..to).
  Part partOf(const std::vector<size_t>& idx, size_t from, size_t to, const std::string& refuser) const {
    return Part{batch_[idx[from]].line, batch_[idx[to - 1]].line, refuser};
  }

  // A refused record is of the "whole" kind when nothing of the road was
  // accepted since the last part that held it was refused: the nodes
  // refused everything from then on, whatever they had taken earlier in
  // the attempt. Its own call alone is not counted: the last record an
  // attempt asks about is followed by no other. wholeKind false: none is.
  // byNode: the road's uptake may come from one node while another
  // refuses everything; a record that such a node refused alone, a node
  // that took none of this attempt's calls while another took some, is of
  // the "whole" kind too: that node may take it once it accepts again.
  void finish(SplitResult* out, bool wholeKind, bool byNode) const {
    const uint64_t accepted = Acceptances(direct_);
    for (size_t i = 0; i < batch_.size(); ++i) {
      if (state_[i] == kDelivered) out->delivered.push_back(&batch_[i]);
      if (state_[i] == kRefused) {
        const bool whole =
            wholeKind && (accepted <= partRefusedAt_[i] || (byNode && refusedByOneTakingNothing(i)));
        (whole ? out->asideWhole : out->aside).push_back(&batch_[i]);
      }
      if (state_[i] == kRefusedAlone) out->aside.push_back(&batch_[i]);
    }
  }

  size_t calls = 0;
  bool anyDelivered = false;
  bool probeFailed = false;

 private:
  // Some node refused record i alone and took none of this attempt's calls,
  // while another node took some.
  bool refusedByOneTakingNothing(size_t i) const {
    auto it = aloneBy_.find(i);
    if (it == aloneBy_.end() || took_.empty()) return false;
    for (const auto& node : it->second)
      if (!took_.count(node)) return true;
    return false;
  }

  enum State : char { kOpen, kDelivered, kRefused, kRefusedAlone };
  StoredSpan batch_;
  const std::string& direct_;
  const OtherFailure& other_;
  std::vector<State> state_;
  // Acceptances of the road when a part holding each record was last
  // refused (at first: when the attempt began, just after the batch's).
  std::vector<uint64_t> partRefusedAt_;
  std::map<std::string, size_t> took_;            // calls each node took in this attempt
  std::unordered_map<size_t, Refusers> aloneBy_;  // the nodes that refused a record alone
};

Refusers refusersOf(const std::string& node) { return node.empty() ? Refusers{} : Refusers{node}; }

// n records in pieces small enough for a node that found them `ratio`
// times too large (halves when it did not say).
size_t piecesFor(size_t n, double ratio) {
  size_t k = ratio > 1 ? static_cast<size_t>(std::ceil(ratio * 1.1)) : 2;
  return std::clamp<size_t>(k, 2, n);
}

// Parts of idx in k pieces, in order, at the front of the queue.
void pushPieces(std::deque<Part>& queue, const Attempt& at, const std::vector<size_t>& idx, size_t k,
                const std::string& refuser) {
  std::vector<Part> pieces;
  for (size_t j = 0; j < k; ++j) {
    const size_t from = idx.size() * j / k, to = idx.size() * (j + 1) / k;
    if (from < to) pieces.push_back(at.partOf(idx, from, to, refuser));
  }
  queue.insert(queue.begin(), pieces.begin(), pieces.end());
}

// The halves of a refused part at the back of the queue, one after the
// other: every part of a level comes before the next level.
void pushHalves(std::deque<Part>& queue, const Attempt& at, const std::vector<size_t>& idx,
                const std::string& refuser) {
  const size_t mid = idx.size() / 2;
  Part first = at.partOf(idx, 0, mid, refuser);
  first.firstHalf = true;
  queue.push_back(std::move(first));
  queue.push_back(at.partOf(idx, mid, idx.size(), refuser));
}

// A few single records of a batch just refused whole, drawn at random so
// that another attempt draws others: is the refusal about some records, or
// about everything? False when it was interrupted (what the probes found
// refused is open again) or a probe failed otherwise (probeFailed).
bool probe(Attempt& at, const std::vector<size_t>& all, const Answer& refusal, SplitResult* out,
           const std::function<bool()>& giveWay) {
  std::vector<size_t> order(all.size());
  std::iota(order.begin(), order.end(), 0);
  auto env = GetEnv();
  const size_t probes = std::min(kProbes, all.size());
  for (size_t j = 0; j < probes; ++j) {
    const size_t pick = j + static_cast<size_t>(env->randInt(static_cast<int64_t>(order.size() - j)));
    std::swap(order[j], order[pick]);
  }
  std::vector<size_t> refused;
  for (size_t j = 0; j < probes; ++j) {
    if (stopRequested() || giveWay()) {
      for (size_t i : refused) at.reopen(i);
      return false;
    }
    const size_t i = all[order[j]];
    Answer a = at.callAlone(i, refusal.node);
    if (a.sent == Sent::Failed) {
      for (size_t k : refused) at.reopen(k);
      at.probeFailed = true;
      return false;
    }
    if (a.sent == Sent::Refused) {
      if (a.tooLarge)
        at.refuseAlone(i);
      else
        at.refuse(i);
      refused.push_back(i);
      out->answer = a.status;
      if (!a.node.empty()) out->node = a.node;
    }
  }
  return true;
}

}  // namespace

Part wholeOf(StoredSpan batch, const std::string& refuser) {
  return batch.empty() ? Part{0, -1, refuser} : Part{batch.front().line, batch.back().line, refuser};
}

SplitResult splitRefused(StoredSpan batch, std::vector<Part> parts, const Answer& refusal,
                         const std::string& direct, uint64_t acceptedBefore, SplitRules rules,
                         const OtherFailure& other, const std::function<bool()>& giveWay) {
  SplitResult out;
  out.answer = refusal.status;
  out.node = refusal.node;
  Attempt at(batch, direct, other);
  std::deque<Part> queue(parts.begin(), parts.end());
  // Nothing of this road accepted since the batch's refusal began (for a
  // split under way: since its last attempt).
  auto nothingAccepted = [&] { return !at.anyDelivered && Acceptances(direct) <= acceptedBefore; };
  auto done = [&](bool failed) {
    out.failed = failed;
    out.pending.assign(queue.begin(), queue.end());
    out.calls = at.calls;
    // Read again from a side file, records that the nodes refuse alone
    // while they take none of their file's others would look refused with
    // everything else at every reading: there only an upload taken in this
    // attempt, or none since acceptedBefore, lets a record be judged so;
    // and not by a node that takes nothing, which may be one that refuses
    // everything for good.
    at.finish(&out, !rules.sideFile || at.anyDelivered || nothingAccepted(), !rules.sideFile);
    return out;
  };

  if (parts.size() > 1 && !refusal.tooLarge && !stopRequested() && !giveWay()) {
    // Going on from an earlier attempt's parts: the refusal may have passed
    // meanwhile (a node that refused everything for a while), and then one
    // call takes what is left.
    const std::vector<size_t> rest = at.open(wholeOf(batch, refusal.node));
    if (rest.size() > 1) {
      Answer a = at.call(rest, refusersOf(refusal.node));
      if (a.sent == Sent::Failed) return done(true);
      if (a.sent == Sent::Delivered) queue.clear();
    }
  }
  if (parts.empty()) {
    const Part whole = wholeOf(batch, refusal.node);
    const std::vector<size_t> all = at.open(whole);
    if (refusal.tooLarge) {
      if (all.size() == 1)
        at.refuseAlone(all[0]);
      else
        pushPieces(queue, at, all, piecesFor(all.size(), refusal.ratio), refusal.node);
    } else if (!probe(at, all, refusal, &out, giveWay)) {
      // Interrupted, or a probe failed otherwise: the next attempt probes again.
      out.probesLeft = true;
      return done(at.probeFailed);
    } else if (!at.anyDelivered &&
               (rules.asideWhole == SplitRules::AsideWhole::Always ||
                (rules.asideWhole == SplitRules::AsideWhole::WhenNothingAccepted && nothingAccepted()))) {
      // None taken (and, as the rules say, nothing else): everything is refused, and waits
      // aside as a whole. Records refused on their own before, that the
      // probes find refused still, keep that kind whatever else the road
      // takes or refuses now.
      const bool ownStill = rules.asideWhole == SplitRules::AsideWhole::Always;
      for (size_t i : at.open(whole)) at.refuse(i);
      if (ownStill)
        for (size_t i = 0; i < batch.size(); ++i)
          if (at.isRefused(i)) at.refuseAlone(i);
      return done(false);
    } else {
      const std::vector<size_t> rest = at.open(whole);
      if (rest.size() == 1)
        queue.push_back(whole);  // not refused alone yet: its call comes next
      else if (!rest.empty())
        pushHalves(queue, at, rest, refusal.node);  // the whole was refused: halves at once
    }
  }

  while (!queue.empty()) {
    if (stopRequested() || giveWay() || at.calls >= kCallsPerAttempt) return done(false);
    const Part p = queue.front();
    const std::vector<size_t> idx = at.open(p);
    if (idx.empty()) {
      queue.pop_front();
      continue;
    }
    if (p.refused && idx.size() > 1) {
      at.partRefused(idx);
      queue.pop_front();
      pushHalves(queue, at, idx, p.refuser);
      continue;
    }
    Answer a = idx.size() == 1 ? at.callAlone(idx[0], p.refuser) : at.call(idx, refusersOf(p.refuser));
    if (a.sent == Sent::Failed) return done(true);  // p stays first in the queue
    queue.pop_front();
    if (a.sent == Sent::Delivered) {
      // Their parent was refused: what made it so is in the other half.
      if (p.firstHalf && !queue.empty()) queue.front().refused = true;
      continue;
    }
    out.answer = a.status;
    if (!a.node.empty()) out.node = a.node;
    const std::string refuser = a.node.empty() ? p.refuser : a.node;
    if (idx.size() == 1) {
      if (a.tooLarge)
        at.refuseAlone(idx[0]);
      else
        at.refuse(idx[0]);
    } else if (a.tooLarge) {
      pushPieces(queue, at, idx, piecesFor(idx.size(), a.ratio), refuser);
    } else {
      pushHalves(queue, at, idx, refuser);
    }
  }
  return done(false);
}

}  // namespace agent::cache::parts
