/*
 * Reads per-interface traffic counters from /proc/net/dev and, where an interface's speed file
 * gives a rate, turns its byte counts into percentages of that rate. NetIfs reads the file under
 * root and supplies a SpeedReader over /sys/class/net. ParseNetDev turns each interface line into
 * a NetIf, filters by name prefix, skips interfaces with no packets either way, and stamps each
 * with the current time.
 */
#include "agent/toolkits/sys/netdev.h"

#include <charconv>

#include "agent/toolkits/sys/proc_text.h"

namespace agent::sys {

using basekit::common::Result;

namespace {

std::optional<int64_t> ParseI64(std::string_view s) {
  int64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Empty text, trailing characters and out-of-range values all give nullopt.
  if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimAsciiSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// An empty string among the prefixes matches every name.
bool HasPrefix(std::string_view name, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes)
    if (name.substr(0, p.size()) == p) return true;
  return false;
}

}  // namespace

std::vector<NetIf> ParseNetDev(std::string_view text, const std::vector<std::string>& onlyPrefix,
                               const SpeedReader& speed) {
  std::vector<NetIf> out;
  ForEachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;  // the two header lines
    // The name may be padded before the colon, so it is trimmed. Splitting only the text after the
    // colon keeps a counter that touches the colon apart from the name.
    std::string_view name = TrimAsciiSpace(line.substr(0, colon));
    if (!onlyPrefix.empty() && !HasPrefix(name, onlyPrefix)) return;
    auto f = SplitFields(line.substr(colon + 1));
    // Sixteen counters are required: eight received, then eight sent, in the order of the counters
    // array below. Any other count skips the line.
    if (f.size() != 16) return;
    // f[1] and f[9] are the received and sent packet counts.
    if (f[1] == "0" && f[9] == "0") return;  // never received nor sent a packet

    NetIf n;
    n.Iface = std::string(name);
    int64_t* counters[] = {&n.InBytes,     &n.InPackages,    &n.InErrors,       &n.InDropped,
                           &n.InFifoErrs,  &n.InFrameErrs,   &n.InCompressed,   &n.InMulticast,
                           &n.OutBytes,    &n.OutPackages,   &n.OutErrors,      &n.OutDropped,
                           &n.OutFifoErrs, &n.OutCollisions, &n.OutCarrierErrs, &n.OutCompressed};
    // A counter that does not parse is stored as 0 rather than dropping the interface.
    for (size_t i = 0; i < 16; ++i) *counters[i] = ParseI64(f[i]).value_or(0);
    // Added as unsigned so that absurd counters wrap instead of overflowing.
    auto add = [](int64_t a, int64_t b) {
      return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
    };
    n.TotalBytes = add(n.InBytes, n.OutBytes);
    n.TotalPackages = add(n.InPackages, n.OutPackages);
    n.TotalErrors = add(n.InErrors, n.OutErrors);
    n.TotalDropped = add(n.InDropped, n.OutDropped);

    // Any non-zero speed is taken as the capacity, the kernel's -1
    // ("unknown") included, which makes the percents negative.
    std::optional<int64_t> mbit = speed ? speed(n.Iface) : std::nullopt;
    if (mbit && *mbit != 0) {
      // Speed is in Mbit/s. Example: 1000 gives a capacity of 1e9 bits, and 125000000 received
      // bytes are 1e9 bits, so InPercent is 100.
      const double capacity = static_cast<double>(*mbit) * 1000000.0;
      // Bytes times 8, wrapped through unsigned like the totals above.
      const auto bits = [](int64_t bytes) { return static_cast<int64_t>(static_cast<uint64_t>(bytes) * 8u); };
      n.InPercent = static_cast<double>(bits(n.InBytes)) * 100.0 / capacity;
      n.OutPercent = static_cast<double>(bits(n.OutBytes)) * 100.0 / capacity;
    }
    n.TS = std::chrono::system_clock::now();
    out.push_back(std::move(n));
  });
  return out;
}

Result<std::vector<NetIf>> NetIfs(const std::vector<std::string>& onlyPrefix, const std::string& root) {
  auto text = ReadWholeText(UnderRoot(root, "/proc/net/dev"));
  if (!text.ok()) return text.status();
  // A missing or unparsable speed file gives nullopt, which leaves both percents at 0. The reader
  // captures root by reference and is used only during the ParseNetDev call below.
  SpeedReader speed = [&root](const std::string& iface) -> std::optional<int64_t> {
    auto s = ReadWholeText(UnderRoot(root, "/sys/class/net/" + iface + "/speed"));
    if (!s.ok()) return std::nullopt;
    return ParseI64(TrimAsciiSpace(*s));
  };
  return ParseNetDev(*text, onlyPrefix, speed);
}

}  // namespace agent::sys
