/*
 * Turns the text of /proc/diskstats into one DiskStats per kept line, all stamped with the same
 * time. A line is skipped when its reads-completed field is "0", when CheckKernelRelease rejects
 * its field count or when it has fewer than 14 fields. The first number that fails to parse stops
 * the scan and fails the whole reading.
 */
#include "agent/toolkits/sys/diskstats.h"

#include <sys/stat.h>

#include <cerrno>

#include "agent/toolkits/sys/kernel_release.h"
#include "agent/toolkits/sys/number_text.h"
#include "agent/toolkits/sys/proc_text.h"
#include "basekit/common/fmt.h"

namespace agent::sys {

using basekit::common::Result;
using basekit::common::Sprintf;
using basekit::common::Status;

Result<std::vector<DiskStats>> ParseDiskStats(std::string_view text, std::string_view release,
                                              std::chrono::system_clock::time_point ts) {
  std::vector<DiskStats> out;
  Status failed;
  ForEachLine(text, [&](std::string_view line) {
    // Once failed is set, every later line returns at once, so the first error is the one kept.
    if (!failed.ok()) return;
    auto f = SplitFields(line);
    // A device on which no read ever completed has nothing to report.
    if (f.size() >= 4 && f[3] == "0") return;
    if (f.size() < 4 || !CheckKernelRelease(static_cast<int>(f.size()), release)) return;
    if (f.size() < 14) return;  // every layout has at least 14 fields; guards the indexing below
    DiskStats d;
    if (Status st = ParseDecimal(f[0], &d.Major); !st.ok()) return void(failed = st);
    if (Status st = ParseDecimal(f[1], &d.Minor); !st.ok()) return void(failed = st);
    d.Device = std::string(f[2]);
    // The eleven counters follow major, minor and device name in file order, fields 3 to 13: in "8
    // 0 sda 1234 ..." Major is 8, Device is "sda" and ReadRequests is 1234.
    uint64_t* counters[] = {&d.ReadRequests,  &d.ReadMerged,  &d.ReadSectors,      &d.MsecRead,
                            &d.WriteRequests, &d.WriteMerged, &d.WriteSectors,     &d.MsecWrite,
                            &d.IosInProgress, &d.MsecTotal,   &d.MsecWeightedTotal};
    for (size_t i = 0; i < std::size(counters); ++i)
      if (Status st = ParseDecimal(f[3 + i], counters[i]); !st.ok()) return void(failed = st);
    d.TS = ts;
    out.push_back(std::move(d));
  });
  if (!failed.ok()) return failed;
  return out;
}

Result<std::vector<DiskStats>> ListDiskStats(const std::string& root, std::string_view release) {
  // Taken before the read, so TS marks when the reading began.
  auto ts = std::chrono::system_clock::now();
  std::string path = UnderRoot(root, "/proc/diskstats");
  // The host's file is read every second: through a kept descriptor.
  auto text = root.empty() ? ReadKernelText(path) : ReadWholeText(path);
  if (!text.ok()) {
    struct stat st;
    // Only a file confirmed missing gets the "not exists" message; any other failure keeps the
    // reader's own status.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Status::Error(Sprintf("%s not exists", path));
    return text.status();
  }
  return ParseDiskStats(*text, release, ts);
}

}  // namespace agent::sys
