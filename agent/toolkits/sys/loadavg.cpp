/*
 * Reads the three load averages from /proc/loadavg. LoadAvg reads the file under the given root,
 * and ParseLoadAvg converts its first three words to doubles, stopping at the first failure.
 */
#include "agent/toolkits/sys/loadavg.h"

#include <charconv>
#include <vector>

#include "agent/toolkits/sys/proc_text.h"

namespace agent::sys {

using basekit::common::Result;
using basekit::common::Status;

namespace {

Status ParseDouble(std::string_view w, double* out) {
  // The whole word must be consumed: "0.5x" parses a prefix but fails the end-pointer check as
  // invalid syntax, while overflow gets its own message.
  auto res = std::from_chars(w.data(), w.data() + w.size(), *out, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range)
    return Status::Error("parsing \"" + std::string(w) + "\": value out of range");
  if (res.ec != std::errc() || res.ptr != w.data() + w.size())
    return Status::Error("parsing \"" + std::string(w) + "\": invalid syntax");
  return {};
}

}  // namespace

Result<Loadavg> ParseLoadAvg(std::string_view text) {
  std::vector<std::string_view> f = SplitFields(text);
  Loadavg la;
  double* dst[] = {&la.Avg1min, &la.Avg5min, &la.Avg15min};
  for (size_t i = 0; i < 3; ++i) {
    // Checked inside the loop, so words before a missing one are parsed first, and their parse
    // errors come ahead of the count error.
    if (i >= f.size())
      return Status::Error("loadavg: " + std::to_string(f.size()) + " fields, want at least 3");
    if (Status s = ParseDouble(f[i], dst[i]); !s.ok()) return s;
  }
  return la;
}

Result<Loadavg> LoadAvg(const std::string& root) {
  auto text = ReadWholeText(UnderRoot(root, "/proc/loadavg"));
  if (!text.ok()) return text.status();
  return ParseLoadAvg(*text);
}

}  // namespace agent::sys
