#pragma once
// Large request bodies for memory tests and benches.
#include <cstddef>
#include <string>

namespace tests::support {

// head, then items joined by "," up to size bytes in all, then tail; built
// in place, so that no freed buffer of the body's size is left to the
// allocator (it would serve the decoding without any resident growth).
inline std::string RepeatBody(const std::string& head, const std::string& item, const std::string& tail,
                              size_t size) {
  std::string out;
  out.reserve(size);
  out += head;
  while (out.size() + item.size() + 1 + tail.size() <= size) {
    if (out.size() > head.size()) out += ',';
    out += item;
  }
  out += tail;
  return out;
}

}  // namespace tests::support
