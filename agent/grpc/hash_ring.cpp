/*
 * Places each node on a CRC-32 ring at several points and maps a key to the node that follows the
 * key's hash.
 */
#include "agent/grpc/hash_ring.h"

#include <zlib.h>

namespace agent::rpc {

uint32_t Crc32(std::string_view s) {
  uLong c = crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt; feed long texts in pieces.
  while (!s.empty()) {
    // Each piece is chained into c, so a text longer than one piece gives the same CRC as a single
    // call would.
    uInt n = s.size() > 0x40000000u ? 0x40000000u : static_cast<uInt>(s.size());
    c = crc32(c, reinterpret_cast<const Bytef*>(s.data()), n);
    s.remove_prefix(n);
  }
  return static_cast<uint32_t>(c);
}

void HashRing::Add(const std::string& node) {
  for (int i = 0; i < kRingPointsPerNode; ++i) {
    points_[Crc32(std::to_string(i) + node)] = node;
  }
}

basekit::common::Result<std::string> HashRing::Get(std::string_view key) const {
  if (points_.empty()) return basekit::common::Status::Error("empty circle");
  auto it = points_.upper_bound(Crc32(key));
  if (it == points_.end()) it = points_.begin();
  return it->second;
}

}  // namespace agent::rpc
