#pragma once
// The agent's own resident memory: what /proc/self/smaps says it is made of,
// and letting go of the parts start-up needed and steady running does not.
//
// Most of a fresh agent's resident set is pages of its program and shared
// libraries that start-up touched once (relocation tables, initialisation
// code, the kernel's read-around of both). They are clean copies of file
// pages, the kernel's to drop at any time, and it drops them only under
// memory pressure. Dropping them from this process's page tables once
// start-up is over leaves the pages in the page cache; what the agent still
// runs faults back in at the cost of a minor fault, and the rest no longer
// counts as the agent's.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "basekit/common/status.h"

namespace agent::sys {

// One mapping of /proc/<pid>/smaps, with the figures used here (kB).
struct Mapping {
  uintptr_t start = 0, end = 0;
  std::string perms;  // "r-xp"
  std::string path;   // empty for anonymous memory, "[heap]" and the like
  uint64_t rss = 0, privateDirty = 0, sharedDirty = 0, anonymous = 0, locked = 0;
  std::vector<std::string> vmFlags;
};

std::vector<Mapping> ParseSmaps(std::string_view text);

// A private mapping of a file that cannot be written and holds no page that
// this process changed (no dirty page, no anonymous copy), nor locked or
// special pages: each of its resident pages is a clean page-cache page.
bool HoldsOnlyCleanFilePages(const Mapping& m);

struct Released {
  size_t mappings = 0;  // mappings let go of
  uint64_t kb = 0;      // their resident size before
};

// Drops this process's hold on the resident pages of every mapping that
// HoldsOnlyCleanFilePages admits, as smaps (default: /proc/self/smaps) lists
// them. Nothing is lost: each page reads back the same from its file.
basekit::common::Result<Released> ReleaseCleanFilePages(const std::string& smapsPath = "/proc/self/smaps");

// Hands the allocator's free pages back to the system.
void ReleaseFreeHeap();

// Both of the above: at the end of start-up and now and then afterwards.
// Failures change nothing and are not reported: the agent runs the same
// either way.
void ReleaseUnusedMemory();

}  // namespace agent::sys
