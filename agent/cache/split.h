#pragma once
// Splitting a stored batch that the transfer nodes refused, to find the
// records they refuse.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "agent/cache/store_files.h"
#include "agent/cache/upload_series.h"

namespace agent::cache::parts {

// A split stops once more than this many of its parts are refused at once:
// the refusal is then not about a few records.
inline constexpr size_t kMaxRefusedParts = 8;

struct SplitResult {
  std::vector<const Stored*> aside;    // refused: to the side file
  std::vector<const Stored*> kept;     // failed for another reason (when the caller keeps such parts)
  std::vector<const Stored*> pending;  // not settled: the split gave way (or was stopped)
  bool whole = false;                  // stopped at the bound: the rest went to aside
  Status answer;                       // the last refusal and its node
  std::string node;
};

// What a part that one call failed for another reason comes to after its own
// retries; avoid: the node that refused its parent.
using OtherFailure = std::function<Answer(StoredSpan part, const std::string& avoid)>;

// Splits a batch that a series saw refused (refusal: its last answer) in
// halves, level by level, one call per part, each to another node than the
// one that refused its parent; a part refused again is split again, down to
// single records. Parts that other() does not deliver are kept when
// keepFailed, otherwise the split gives up (they and the rest are pending).
// giveWay() is asked before each level.
SplitResult splitRefused(StoredSpan batch, const Answer& refusal, const std::string& direct,
                         const OtherFailure& other, bool keepFailed, const std::function<bool()>& giveWay);

}  // namespace agent::cache::parts
