#pragma once
// Records the transfer nodes refuse go to the side file "<second>.refused"
// of their resend file, out of the way of the others, and the side file is
// sent again later, after a pause that doubles from 2 minutes up to 1 hour.
// A record leaves the store only by delivery or by the retention rule.
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/cache/split.h"
#include "agent/cache/store_files.h"

namespace agent::cache::parts {

inline constexpr int64_t kFirstSidePause = 120;
inline constexpr int64_t kMaxSidePause = 3600;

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
// whole. Stops as soon as giveWay() (a newer resend file is eligible).
void sendSideFiles(const std::string& dataDir, const std::function<bool()>& giveWay);
void resetSideFilesForTest();

}  // namespace agent::cache::parts
