#pragma once
// One reading of /proc/net/dev with the link speeds of /sys/class/net.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basekit/common/status.h"

namespace agent::sys {

struct NetIf {
  std::string Iface;
  int64_t InBytes = 0, InPackages = 0, InErrors = 0, InDropped = 0;
  int64_t InFifoErrs = 0, InFrameErrs = 0, InCompressed = 0, InMulticast = 0;
  int64_t OutBytes = 0, OutPackages = 0, OutErrors = 0, OutDropped = 0;
  int64_t OutFifoErrs = 0, OutCollisions = 0, OutCarrierErrs = 0, OutCompressed = 0;
  int64_t TotalBytes = 0, TotalPackages = 0, TotalErrors = 0, TotalDropped = 0;
  // The byte counters since boot as a percent of one second of link capacity;
  // 0 when the link speed is unknown.
  double InPercent = 0, OutPercent = 0;
  std::chrono::system_clock::time_point TS;  // when this sample was completed
};

// The link speed of iface in Mbit/s, or nothing (no file, no number).
using SpeedReader = std::function<std::optional<int64_t>(const std::string& iface)>;

// Parses the text of /proc/net/dev. With a non-empty onlyPrefix only names
// that begin with one of the prefixes are kept; an interface that has neither
// received nor sent a packet is left out. A counter that does not parse is 0.
std::vector<NetIf> ParseNetDev(std::string_view text, const std::vector<std::string>& onlyPrefix,
                               const SpeedReader& speed);

// Reads root + "/proc/net/dev" and root + "/sys/class/net/<iface>/speed"
// (the host's when root is empty).
basekit::common::Result<std::vector<NetIf>> NetIfs(const std::vector<std::string>& onlyPrefix,
                                                   const std::string& root = "");

}  // namespace agent::sys
