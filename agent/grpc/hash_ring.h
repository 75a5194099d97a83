#pragma once
// Consistent-hash ring that picks a heartbeat node for a host. Built afresh
// for every call from the current node list; never stored.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "basekit/common/status.h"

namespace agent::rpc {

inline constexpr int kRingPointsPerNode = 20;

// CRC-32 with the IEEE polynomial (zlib's crc32).
uint32_t Crc32(std::string_view s);

class HashRing {
 public:
  // Adds kRingPointsPerNode points: point i is Crc32 of i in decimal followed
  // by the node text. A point equal to an earlier one replaces it.
  void Add(const std::string& node);
  // The node of the first point strictly greater than Crc32(key), wrapping to
  // the smallest point; "empty circle" when there are no points.
  basekit::common::Result<std::string> Get(std::string_view key) const;
  size_t Points() const { return points_.size(); }

 private:
  std::map<uint32_t, std::string> points_;  // ascending as unsigned 32-bit
};

}  // namespace agent::rpc
