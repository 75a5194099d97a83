/*
 * Reads text a line at a time through a buffered reader over a byte source (an owned string or a
 * descriptor), and offers whole-file reading, recursive directory creation and white-space
 * trimming. BufReader keeps unread bytes between the read index r_ and the write index w_. Fill
 * moves them to the front and asks the source for more, keeping end or failure in err_, which
 * ReadLine reports only once the buffer is drained. ReadLine returns a line, or a part flagged as
 * a prefix when the line outgrows the buffer; the free ReadLine and ReadLineNew join those parts.
 */
#include "common/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

namespace common::file {

using basekit::common::kErrEOF;
using basekit::common::PathError;
using basekit::common::Result;

// The buffer has at least 16 bytes; asking for 4 gives 16.
BufReader::BufReader(Source src, size_t size) : src_(std::move(src)), buf_(size < 16 ? 16 : size) {}

// The text and position sit behind shared pointers so every copy of the source lambda shares one
// position; at the end the source returns 0, which Fill turns into EOF.
BufReader BufReader::FromString(std::string text, size_t size) {
  auto data = std::make_shared<std::string>(std::move(text));
  auto pos = std::make_shared<size_t>(0);
  return BufReader(
      [data, pos](char* buf, size_t len) -> long {
        size_t n = std::min(len, data->size() - *pos);
        std::memcpy(buf, data->data() + *pos, n);
        *pos += n;
        return static_cast<long>(n);
      },
      size);
}

BufReader BufReader::FromFd(int fd, size_t size) {
  return BufReader(
      [fd](char* buf, size_t len) -> long {
        for (;;) {
          ssize_t n = ::read(fd, buf, len);
          if (n < 0 && errno == EINTR) continue;
          return static_cast<long>(n);
        }
      },
      size);
}

// Compaction example: with r_=10 and w_=25, the 15 unread bytes move to the front and w_ becomes
// 15. ReadLine calls this only when the buffer is not full, so the source is never asked for zero
// bytes.
void BufReader::Fill() {
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  long n = src_(buf_.data() + w_, buf_.size() - w_);
  if (n > 0) {
    w_ += static_cast<size_t>(n);
  } else if (n == 0) {
    // err_ is never reset, so once set, later Fills keep reporting end or failure.
    err_ = Status::Error("EOF", kErrEOF);
  } else {
    err_ = Status::Error(std::string("read: ") + basekit::common::ErrnoText(errno));
  }
}

Status BufReader::ReadLine(std::string* part, bool* is_prefix) {
  part->clear();
  *is_prefix = false;
  // scanned stays valid after Fill because it counts bytes past r_, and compaction keeps their
  // order.
  size_t scanned = 0;  // bytes after r_ already searched for a line end
  for (;;) {
    const char* start = buf_.data() + r_;
    const void* nl = std::memchr(start + scanned, '\n', w_ - r_ - scanned);
    if (nl) {
      size_t len = static_cast<size_t>(static_cast<const char*>(nl) - start);
      r_ += len + 1;
      // "ab\r\n" yields "ab"; r_ has already moved past the newline.
      if (len > 0 && start[len - 1] == '\r') --len;
      part->assign(start, len);
      return Status();
    }
    if (w_ - r_ == buf_.size()) {
      // Buffer full without a line end: hand out a part. A "\r" at the very
      // end may be the first half of "\r\n", so it stays for the next call.
      size_t len = w_ - r_;
      // With a 16-byte buffer holding 15 bytes and then '\r', 15 bytes go out and the '\r' waits.
      if (buf_[w_ - 1] == '\r') --len;
      part->assign(start, len);
      r_ += len;
      *is_prefix = true;
      return Status();
    }
    // Buffered bytes are handed out before the stored end or error.
    if (!err_.ok()) {
      if (w_ == r_) return err_;
      part->assign(start, w_ - r_);  // last line without a line end
      r_ = w_;
      return Status();
    }
    scanned = w_ - r_;
    Fill();
  }
}

Status EnsureDir(const std::string& path) {
  if (path.empty()) return Status::Error("mkdir : no such file or directory");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status();
    return PathError("mkdir", path, ENOTDIR);
  }
  // Create every missing parent first, then the directory itself.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // Trailing slashes are skipped first: "/a/b/" gives end 4, slash 2, parent "/a". A slash at
  // index 0 means the parent is the root, which is not made.
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    Status parent = EnsureDir(path.substr(0, slash));
    if (!parent.ok()) return parent;
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    int e = errno;
    // Another process may have made it between the stat above and mkdir.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status();  // made meanwhile
    return PathError("mkdir", path, e);
  }
  return Status();
}

bool IsExist(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// out is cleared first and filled only on success, so it is empty on any error.
Status ToString(const std::string& path, std::string* out) {
  out->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return PathError("read", path, e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  *out = std::move(data);
  return Status();
}

Result<std::string> ToString(const std::string& path) {
  std::string out;
  Status st = ToString(path, &out);
  if (!st.ok()) return st;
  return out;
}

namespace {

bool AsciiSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool UnicodeSpace(uint32_t r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

// Length of the well-formed UTF-8 sequence of a white-space code point above
// U+007F that starts at s[i]; 0 when there is none.
size_t SpaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // Only 2- and 3-byte sequences are read, since every listed code point lies below U+10000; 0xC0
  // and 0xC1 are overlong leads. For example, C2 A0 gives r = (0x02<<6)|0x20 = 0xA0.
  size_t n = c >= 0xE0 && c < 0xF0 ? 3 : (c >= 0xC2 && c < 0xE0 ? 2 : 0);
  if (n == 0 || i + n > s.size()) return 0;
  uint32_t r = n == 2 ? (c & 0x1Fu) : (c & 0x0Fu);
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3Fu);
  }
  return UnicodeSpace(r) ? n : 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    if (AsciiSpace(static_cast<unsigned char>(s.front()))) {
      s.remove_prefix(1);
    } else if (size_t n = SpaceAt(s, 0)) {
      s.remove_prefix(n);
    } else {
      break;
    }
  }
  for (;;) {
    if (s.empty()) return s;
    if (AsciiSpace(static_cast<unsigned char>(s.back()))) {
      s.remove_suffix(1);
      continue;
    }
    size_t n = 0;
    // Both lengths are tried and 3 wins: text ending E3 80 80 (U+3000) fails at length 2, whose
    // first byte is 0x80, and matches at length 3.
    for (size_t len : {size_t{2}, size_t{3}}) {
      if (s.size() >= len && SpaceAt(s, s.size() - len) == len) n = len;
    }
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

Result<std::string> ToTrimString(const std::string& path) {
  std::string out;
  Status st = ToString(path, &out);
  if (!st.ok()) return st;
  return std::string(TrimSpace(out));
}

// Parts flagged as prefixes are appended until a whole line ends or the reader stops.
Status ReadLine(BufReader& r, std::string* line) {
  line->clear();
  std::string part;
  bool prefix = false;
  Status st = r.ReadLine(&part, &prefix);
  line->append(part);
  while (prefix && st.ok()) {
    st = r.ReadLine(&part, &prefix);
    line->append(part);
  }
  // A last line whose length is a multiple of the buffer meets the end right
  // after its last part: it is still a line; the next call gives the end.
  if (st.Is(kErrEOF) && !line->empty()) return Status();
  return st;
}

Status ReadLineNew(BufReader& r, std::string* line) {
  std::string part;
  bool prefix = false;
  Status st = r.ReadLine(&part, &prefix);
  std::string joined = part;
  while (prefix && st.ok()) {
    st = r.ReadLine(&part, &prefix);
    joined = joined + part;
  }
  *line = std::move(joined);
  // As in ReadLine, text met before the end counts as a line.
  if (st.Is(kErrEOF) && !line->empty()) return Status();
  return st;
}

}  // namespace common::file
