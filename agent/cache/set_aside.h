#pragma once
// Records the transfer nodes refuse. A batch whose every attempt was refused
// is split to find the refused records; those go to the side file
// "<second>.refused" of their resend file, out of the way of the others, and
// the side file is sent again later, after a pause that doubles from 2
// minutes up to 1 hour. A record leaves the store only by delivery or by the
// retention rule. Internal to the resend store.
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/cache/resend_parts.h"

namespace agent::cache::parts {

// A split stops once more than this many of its parts are refused at once:
// the refusal is then not about a few records.
inline constexpr size_t kMaxRefusedParts = 8;
inline constexpr int64_t kFirstSidePause = 120;
inline constexpr int64_t kMaxSidePause = 3600;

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

// The side file of one resend file while that file is read. It knows what
// the side file already holds, so that a file read again (after a batch was
// given up, or after a restart in the middle of it) neither sends those
// records again nor sets them aside twice.
class SideAppender {
 public:
  explicit SideAppender(std::string filePath);
  // True, once for each copy the side file holds, when rec is in it.
  bool Holds(const MetricValue& rec);
  // Appends the set-aside records of one batch, with one ERROR line naming
  // the file, the count and the node's answer.
  void Add(const SplitResult& r);
  // Some refused records could not be written: they stay in the resend file.
  bool lost() const { return lost_; }

 private:
  const std::string filePath_;
  const std::string path_;
  std::unordered_map<size_t, int> held_;  // hashes of the side file's lines
  bool lost_ = false;
};

// After a pass has been through every eligible resend file of dataDir: the
// side files whose pause has run out and whose resend file is gone, newest
// first, each read like a resend file: what is accepted is delivered, what
// is still refused (or cannot be sent now) stays, the file replaced as a
// whole. Stops as soon as a resend file newer than passNewest is eligible.
void sendSideFiles(const std::string& dataDir, int64_t passNewest);
// The side file is gone (retention): its pause is forgotten.
void forgetSideFile(const std::string& path);
void resetSideFilesForTest();

}  // namespace agent::cache::parts
