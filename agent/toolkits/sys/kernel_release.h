#pragma once
// The kernel release as major.minor, and the layout of /proc/diskstats that
// goes with it: the number of fields per line changed in 4.18 and 5.5.
#include <string>
#include <string_view>

#include "basekit/common/status.h"

namespace agent::sys {

struct KernelVersion {
  int Major = 0;
  int Minor = 0;
  // "%d.%d"
  std::string String() const;
  // True when size is the one field count of a /proc/diskstats line on this
  // release (14 before 4.18, 18 from 4.18 to 5.4, 20 from 5.5 on); any other
  // count is logged at ERROR and refused.
  bool Compare(int size) const;
};

// "3.10.0-1160.el7.x86_64" -> 3.10. Fails on a text without a "." (logged)
// or when either of the first two parts is not a decimal integer.
basekit::common::Result<KernelVersion> GeneKernelVersion(std::string_view v);

// Compare(size) on the version parsed from release; false when it does not parse.
bool CheckKernelRelease(int size, std::string_view release);

}  // namespace agent::sys
