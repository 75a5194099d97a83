#pragma once
// Small file helpers. Each returns its error to the caller and logs nothing.
//
//   auto r = common::file::BufReader::FromString(text);
//   std::string line;
//   while (common::file::ReadLine(r, &line).ok()) { ... }   // stops at kErrEOF
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "basekit/common/status.h"

namespace common::file {

using basekit::common::Status;

// A buffered reader with a fixed buffer (4096 bytes by default). ReadLine
// hands out a line without its "\n" or "\r\n"; a line longer than the buffer
// comes in parts, each but the last marked as a prefix.
class BufReader {
 public:
  // Fills buf with up to len bytes: > 0 bytes read, 0 at the end, < 0 an error (errno set).
  using Source = std::function<long(char* buf, size_t len)>;

  explicit BufReader(Source src, size_t size = 4096);
  static BufReader FromString(std::string text, size_t size = 4096);
  // Reads the descriptor; the caller keeps it open while the reader is used.
  static BufReader FromFd(int fd, size_t size = 4096);

  // (part, is_prefix, error); error is kErrEOF at the end of the input.
  Status ReadLine(std::string* part, bool* is_prefix);

 private:
  void Fill();

  Source src_;
  std::vector<char> buf_;
  size_t r_ = 0, w_ = 0;
  Status err_;  // sticky error of the source, reported once the buffer is empty
};

// Creates the directory and every missing parent (mode 0777 before the umask).
// An existing directory is success.
Status EnsureDir(const std::string& path);
// True when the path's status can be read.
bool IsExist(const std::string& path);
// The whole file; on a read error an empty text and the error.
Status ToString(const std::string& path, std::string* out);
basekit::common::Result<std::string> ToString(const std::string& path);
// ToString with white space (see TrimSpace) removed at both ends.
basekit::common::Result<std::string> ToTrimString(const std::string& path);

// The next whole line, however long; at the end an empty line and kErrEOF.
// A last line without a line end comes without error, the next call gives kErrEOF.
Status ReadLine(BufReader& r, std::string* line);
// The same result, built by joining the parts as texts.
Status ReadLineNew(BufReader& r, std::string* line);

// White space removed at both ends: the ASCII white-space characters and the
// Unicode ones (U+0085, U+00A0, U+2000 to U+200A, U+3000, ...) in UTF-8.
std::string_view TrimSpace(std::string_view s);

}  // namespace common::file
