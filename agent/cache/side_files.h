#pragma once
// Records the transfer nodes refuse go to the side file "<second>.refused"
// of their resend file, out of the way of the others, and the side file is
// sent again later. Records refused on their own wait a pause that doubles
// from 2 minutes up to 1 hour; records refused with everything else (the
// nodes took nothing for a while) are sent again soon after the nodes of
// their road accept uploads again, and their first reading splits them
// down to single records whatever the probes find. A record leaves the
// store only by delivery or by the retention rule.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/cache/split.h"
#include "agent/cache/store_files.h"

namespace agent::cache::parts {

inline constexpr int64_t kFirstSidePause = 120;
inline constexpr int64_t kMaxSidePause = 3600;
// A side file of records refused with everything else is read again once
// an upload of its road was accepted, this long after its last reading.
inline constexpr int64_t kWholeSideGap = 60;
// A reading that a newer file or a part left pending stopped is taken up
// again after this pause (the pause between batches), not the growing one.
inline constexpr int64_t kSideResume = kResendWait;

// The side file of one resend file while that file is read. It knows what
// the side file already holds, so that a file read again (after a batch was
// given up, or after a restart in the middle of it) neither sends those
// records again nor sets them aside twice.
class SideAppender {
 public:
  // direct: the road of the resend file ("gray" or "").
  SideAppender(std::string filePath, std::string direct);
  // True, once for each copy the side file holds, when rec is in it.
  bool Holds(const MetricValue& rec);
  // Appends records set aside from one batch (whole: refused with
  // everything else), with one ERROR line naming the file, the count and
  // the node's answer. False (logged) when they could not be written.
  bool Add(const std::vector<const Stored*>& recs, bool whole, const Status& answer, const std::string& node);

 private:
  const std::string filePath_;
  const std::string path_;
  const std::string direct_;
  std::unordered_map<size_t, int> held_;  // hashes of the side file's lines
};

// The new content of a side file being read, written beside it and put in
// its place only when the reading went through the whole file.
class SideRewrite {
 public:
  explicit SideRewrite(std::string path);
  ~SideRewrite();
  SideRewrite(const SideRewrite&) = delete;
  SideRewrite& operator=(const SideRewrite&) = delete;
  void Keep(const std::vector<const Stored*>& recs);
  size_t kept() const { return kept_; }
  // Puts the new content in place of the side file, or removes the side file
  // when nothing is left in it. False when neither could be done (err()).
  bool Commit();
  const std::string& err() const { return err_; }

 private:
  bool ok() const { return err_.empty(); }
  const std::string path_;
  const std::string temp_;
  const std::string tempName_;
  int fd_ = -1;
  std::string err_;
  size_t kept_ = 0;
  bool done_ = false;
};

// The side files of dataDir to read now, newest first: their resend file is
// gone and their pause has run out (or, for records refused with
// everything else, an upload of the road direct was accepted since).
std::vector<std::string> dueSideFiles(const std::string& dataDir, const std::string& direct);

// How a reading of a side file ended.
enum class SideEnd {
  Removed,   // everything delivered
  Resume,    // stopped (a newer file), or left parts pending and delivered nothing: taken up again soon
  Pending,   // went through, delivering some and leaving parts of a split pending: taken up
             // again at the next pass (the split's own pause was kept)
  NotNow,    // could not be sent now (no node could be reached): the first pause, which does not grow
  Kept,      // what is left was refused on its own, or could not be sent now
  KeptWhole  // some of what is left was refused with everything else
};
// What else a reading that went through its side file found.
struct SideReadNotes {
  // It split records refused with everything else down to single records
  // (their second chance).
  bool splitWhole = false;
  // False: some call reached no node's answer, so a node that may take
  // what the others refused was not heard; the pause of what is kept does
  // not grow then.
  bool heardAll = true;
  // It kept records refused with everything else while the road accepted
  // uploads: the nodes came back during the reading, after those were
  // refused, so they have not had their second chance yet.
  bool wholeWhileAccepted = false;
  // Unanswered when the reading began (kept while it goes on over passes).
  uint64_t unansweredAt = 0;
};
void afterSideRead(const std::string& path, const std::string& direct, SideEnd end, SideReadNotes notes = {});

// What the pauses know of a side file: it holds records refused with
// everything else, whether they had their split down to single records
// since, and Acceptances of its road when they were set aside or the file
// was last read.
struct SideKind {
  bool whole = false;
  bool split = false;
  uint64_t acceptedAt = 0;
  // Unanswered of the road when the reading under way began (it may take
  // several passes), if one is under way.
  std::optional<uint64_t> unansweredAt;
};
SideKind sideKindOf(const std::string& path);

std::string byNode(const std::string& node);
void resetSideFilesForTest();

}  // namespace agent::cache::parts
