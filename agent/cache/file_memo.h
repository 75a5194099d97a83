#pragma once
// What the reader remembers of a stored file while it stays the same file
// (same device and inode, and not shorter): the progress of its delivery
// from one reading to the next. Kept in memory only, so after a restart a
// file is read as new (a record delivered before may be delivered again;
// none is lost).
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/cache/split.h"

namespace agent::cache::parts {

// A batch whose split an attempt left unsettled: its lines and the parts
// the next attempt goes on from.
struct PendingBatch {
  int64_t first = 0, last = 0;
  std::vector<Part> parts;
  Answer refusal;
  // Acceptances when its split began (with parts left: when its last
  // attempt ended).
  uint64_t acceptedBefore = 0;
};

struct Progress {
  // By line: delivered, set aside, or (in a side file) refused again and to
  // be kept; such a line is not sent again.
  std::vector<bool> settled;
  // Lines refused and not yet in the side file (it could not be written),
  // true for those refused with everything else.
  std::map<int64_t, bool> toSetAside;
  std::vector<PendingBatch> pending;  // by line, disjoint
  // Delivered whole but it could not be removed: not to be read again.
  bool done = false;
  // Not to be read again before this Unix second (a full disk).
  int64_t restUntil = 0;

  bool isSettled(int64_t line) const {
    return line >= 0 && static_cast<size_t>(line) < settled.size() && settled[static_cast<size_t>(line)];
  }
  void settle(int64_t line) {
    if (line < 0) return;
    if (static_cast<size_t>(line) >= settled.size()) settled.resize(static_cast<size_t>(line) + 1);
    settled[static_cast<size_t>(line)] = true;
  }
  bool empty() const {
    return settled.empty() && toSetAside.empty() && pending.empty() && !done && restUntil == 0;
  }
};

// The progress remembered of path as the file st describes, if any.
std::optional<Progress> progressOf(const std::string& path, const struct stat& st);
// Remembers p for path as the file st describes (an empty one forgets).
void keepProgress(const std::string& path, const struct stat& st, Progress p);
// Not to be listed at `now`: delivered whole, or resting.
bool isResting(const std::string& path, const struct stat& st, int64_t now);
// The file is gone: what was remembered of it goes too.
void forgetFile(const std::string& path);
void resetFileMemoForTest();

}  // namespace agent::cache::parts
