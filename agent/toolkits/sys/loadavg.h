#pragma once
// Reader of /proc/loadavg: the three load averages.
#include <string>
#include <string_view>

#include "basekit/common/status.h"

namespace agent::sys {

struct Loadavg {
  double Avg1min = 0;
  double Avg5min = 0;
  double Avg15min = 0;
};

// The first three words of the text as doubles, in order; the first word that
// does not parse fails the reading with its error, and so does a text of
// fewer than three words.
basekit::common::Result<Loadavg> ParseLoadAvg(std::string_view text);

// Reads root + "/proc/loadavg" (the host's when root is empty).
basekit::common::Result<Loadavg> LoadAvg(const std::string& root = "");

}  // namespace agent::sys
