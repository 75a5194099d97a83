/*
 * Builds a Mem sample from /proc/meminfo text. Each line is split into words, FieldOf maps its key
 * through the WANT list to a Mem field, and the number is stored there. SwapUsed is derived only
 * after all lines are read.
 */
#include "agent/toolkits/sys/memory.h"

#include <charconv>
#include <cstdint>
#include <vector>

#include "agent/toolkits/sys/proc_text.h"

namespace agent::sys {

const std::array<std::string_view, 7> WANT = {
    "Buffers:", "Cached:", "MemTotal:", "MemFree:", "MemAvailable:", "SwapTotal:", "SwapFree:"};

namespace {

// Keys are compared with their colon, so a bare "MemTotal" matches nothing. SwapUsed has no entry
// here because it is computed afterwards.
uint64_t* FieldOf(Mem& m, std::string_view key) {
  if (key == WANT[0]) return &m.Buffers;
  if (key == WANT[1]) return &m.Cached;
  if (key == WANT[2]) return &m.MemTotal;
  if (key == WANT[3]) return &m.MemFree;
  if (key == WANT[4]) return &m.MemAvailable;
  if (key == WANT[5]) return &m.SwapTotal;
  if (key == WANT[6]) return &m.SwapFree;
  return nullptr;
}

}  // namespace

Mem ParseMemInfo(std::string_view text) {
  Mem m;
  ForEachLine(text, [&m](std::string_view line) {
    std::vector<std::string_view> f = SplitFields(line);
    if (f.size() != 3) return;
    uint64_t* dst = FieldOf(m, f[0]);
    if (!dst) return;
    uint64_t v = 0;
    // Base-10 parse of the whole word. Example: "MemTotal: 16318480 kB" stores 16318480, while a
    // number with trailing junk is skipped and its field keeps its earlier value, or 0.
    auto res = std::from_chars(f[1].data(), f[1].data() + f[1].size(), v, 10);
    if (res.ec != std::errc() || res.ptr != f[1].data() + f[1].size()) return;
    *dst = v;
  });
  // A kernel never reports more free swap than total; should a broken one,
  // 0 is nearer the truth than a wrapped-around count.
  m.SwapUsed = m.SwapTotal >= m.SwapFree ? m.SwapTotal - m.SwapFree : 0;
  return m;
}

basekit::common::Result<Mem> ReadMemInfo(const std::string& root) {
  auto text = ReadWholeText(UnderRoot(root, "/proc/meminfo"));
  if (!text.ok()) return text.status();
  return ParseMemInfo(*text);
}

}  // namespace agent::sys
