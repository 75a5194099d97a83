#pragma once
// Splitting a stored batch that the transfer nodes refused, to deliver what
// they take and find the records they refuse. One attempt makes a bounded
// number of calls; what it leaves unsettled waits, in the parts it had come
// to, for the next attempt, so a bound on the cost limits the pace of the
// split and never its outcome.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/cache/store_files.h"
#include "agent/cache/upload_series.h"

namespace agent::cache::parts {

// Calls of one attempt at most, after the series that found the refusal.
inline constexpr size_t kCallsPerAttempt = 32;
// The pause after an attempt that made calls, in seconds: at least
// kSplitPauseMin, and up to kSplitPauseSpread more.
inline constexpr int64_t kSplitPauseMin = 2;
inline constexpr int64_t kSplitPauseSpread = 4;
// Single records of a refused batch tried first: when the nodes take none of
// them, the refusal is not about some records but about everything.
inline constexpr size_t kProbes = 5;

// A part of a batch not settled yet: the records of the batch on the lines
// first..last that are neither delivered nor set aside.
struct Part {
  int64_t first = 0, last = 0;
  std::string refuser;  // the node whose answer made this part ("" when unknown)
  // The first half of a refused part: the part after it is the other half.
  bool firstHalf = false;
  // The second half of a refused part whose first half was delivered: it
  // holds what was refused, and is halved without a call of its own.
  bool refused = false;
};

struct SplitResult {
  std::vector<const Stored*> delivered;
  // Refused while the nodes took other records: sent again after a pause
  // that grows.
  std::vector<const Stored*> aside;
  // Refused with everything else: sent again soon after the nodes accept
  // again.
  std::vector<const Stored*> asideWhole;
  std::vector<Part> pending;  // not settled: the next attempt goes on from these
  bool probesLeft = false;    // the probes were interrupted: the next attempt begins with them
  bool failed = false;        // a part failed otherwise and its retries gave way
  size_t calls = 0;
  Status answer;  // the last refusal and its node
  std::string node;
};

// How the records a split refuses may be set aside.
struct SplitRules {
  // When none of the probes is taken, the batch is set aside whole at once
  // (else it is split on):
  enum class AsideWhole {
    // ... when nothing else was accepted by the road's nodes either since
    // acceptedBefore (records new to the split, or set aside whole before
    // and split once since);
    WhenNothingAccepted,
    // ... in any case (records each refused on its own before: the probes
    // tell whether that has changed; set aside so, they keep that kind);
    Always,
    // ... never (records set aside whole before, at their second chance: a
    // split down to the records refused).
    Never,
  };
  AsideWhole asideWhole = AsideWhole::WhenNothingAccepted;
  // The batch is read from a side file (records refused before).
  bool sideFile = false;
};

// What a part that one call failed for another reason comes to after its own
// retries; avoid: the node that refused its parent.
using OtherFailure = std::function<Answer(const agent::rpc::MetricRefs& part, const Refusers& avoid)>;

// One attempt at a batch (its records in the order of their lines). With no
// parts, the batch was just refused whole by a series (refusal): a refusal
// that the call was too large is answered by smaller calls sized from the
// node's figures (halves without them); any other refusal first tries
// kProbes single records, sets the whole batch aside when none is taken
// and no upload of this road was accepted since acceptedBefore
// (Acceptances; as rules.asideWhole says), and otherwise halves the batch, part
// after part, one call each to another node than the refuser, down to the
// single records that are refused. With parts (what an earlier attempt
// left), it first sends what is left in one call, in case the refusal has
// passed, then goes on from them; with none and probesLeft, it begins again
// with the probes. It stops after kCallsPerAttempt calls, when giveWay(),
// or when a part fails otherwise and other() does not deliver it; what is
// left is pending. The records it sets aside are "whole" when no upload of
// this road was accepted since the last refusal of a part that held them,
// or when a node that refused them alone took none of the attempt's calls
// while another took some.
SplitResult splitRefused(StoredSpan batch, std::vector<Part> parts, const Answer& refusal,
                         const std::string& direct, uint64_t acceptedBefore, SplitRules rules,
                         const OtherFailure& other, const std::function<bool()>& giveWay);

// The part that is the whole batch.
Part wholeOf(StoredSpan batch, const std::string& refuser);

}  // namespace agent::cache::parts
