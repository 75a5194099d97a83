/*
 * Formats one plain log line (local time, the source file's base name, line number, message) and
 * writes it to descriptor 2, adding a newline when missing.
 */
#include "basekit/common/stdlog.h"

#include <unistd.h>
#include <cstring>
#include <ctime>

namespace basekit::common {

void PlainLogAt(const char* file, int line, std::string_view message) {
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  char head[64];
  strftime(head, sizeof head, "%Y/%m/%d %H:%M:%S ", &tmv);
  // The text after the last slash: "src/a/b.cpp" gives "b.cpp"; a path without a slash stays
  // whole.
  const char* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;
  std::string out = head;
  out += base;
  out += ':';
  out += std::to_string(line);
  out += ": ";
  out.append(message.data(), message.size());
  if (out.empty() || out.back() != '\n') out += '\n';
  // One write per line so that lines of several threads never interleave.
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(2, out.data() + off, out.size() - off);
    // A write that fails or writes nothing ends the loop, leaving the rest unwritten.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

}  // namespace basekit::common
