#pragma once
// Small text helpers shared by the kernel-statistics readers of this module.
#include <string>
#include <string_view>
#include <vector>

#include "basekit/common/status.h"

namespace agent::sys {

// root followed by rel ("/proc/meminfo"); an empty root reads the host.
std::string UnderRoot(const std::string& root, std::string_view rel);

// The whole file. Kernel files report no size, so the buffer grows as needed.
// Errors read "open <path>: <reason>" or "read <path>: <reason>".
basekit::common::Result<std::string> ReadWholeText(const std::string& path);

// The same for a file the kernel writes afresh at each read from its start
// (/proc/stat, /proc/diskstats, ...), read every second or so: the file is
// opened once and kept, and each call reads it again from offset 0, which
// spares the path walk and the open of each read. After an error the
// descriptor is dropped and the next call opens the file again. Only for
// files that are never replaced: a kept descriptor would go on reading a
// replaced file's old copy.
basekit::common::Result<std::string> ReadKernelText(const std::string& path);

// The words of a line, split at runs of ASCII white space.
std::vector<std::string_view> SplitFields(std::string_view line);

// Calls fn with every line of text, without its "\n" (a last line without a
// line end included).
template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    fn(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

}  // namespace agent::sys
