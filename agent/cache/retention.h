#pragma once
// The scan of a resend directory: entries past resend.retentiontime are
// removed unsent, and the files old enough to be read and not being written
// are listed.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace agent::cache {

// The newest eligible file number found at the start of the latest reader
// pass, of either directory.
extern std::atomic<int64_t> LatestFileName;

// Removes what is past retention and lists the eligible file numbers of
// dataDir, ascending.
std::vector<int64_t> getFileNameArr(int64_t nowTime, const std::string& dataDir);
// Whether the newest eligible number of resend.datadir differs from
// LatestFileName.
bool checkLatestFileChange();

}  // namespace agent::cache

namespace agent::cache::parts {

// The one test of "a newer file has become eligible": a file of dataDir
// newer than `than` can now be read (the scan runs, with its removals).
bool newerFileEligible(const std::string& dataDir, int64_t than);
void resetRetentionForTest();

}  // namespace agent::cache::parts
