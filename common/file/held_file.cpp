#include "common/file/held_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "basekit/common/status.h"

namespace common::file::follow {

using basekit::common::ErrnoText;

namespace {

// How much of a file's start is kept to tell that it was rewritten in place:
// a log's first lines carry their times, so a new content differs there.
constexpr size_t kPrefixBytes = 512;

void StripCR(std::string* line) {
  if (!line->empty() && line->back() == '\r') line->pop_back();
}

}  // namespace

int OpenForReading(const std::string& p) {
  // Without access times where allowed, since updating one after each write
  // is a journal write on some file systems and can wait as long as a last
  // close.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  return fd;
}

HeldFile::HeldFile(int openFd, const struct stat& st) : fd(openFd), dev(st.st_dev), ino(st.st_ino) {
  grewAt = Clock::now();
}

bool HeldFile::TakeLine(size_t max, std::string* line, bool* cut) {
  // Lines are taken from head on and the buffer is compacted only once no
  // whole line is left, so a chunk of many short lines costs one move, not
  // one per line.
  *cut = false;
  if (discarding) {
    auto nl = buf.find('\n', head);
    if (nl == std::string::npos) {
      buf.clear();
      head = 0;
      return false;
    }
    head = nl + 1;
    discarding = false;
  }
  auto nl = buf.find('\n', head);
  if (nl != std::string::npos) {
    if (nl - head > max) {
      *cut = true;
      line->assign(buf, head, max);
    } else {
      line->assign(buf, head, nl - head);
      StripCR(line);
    }
    head = nl + 1;
    return true;
  }
  if (buf.size() - head > max) {
    *cut = true;
    line->assign(buf, head, max);
    buf.clear();
    head = 0;
    discarding = true;
    return true;
  }
  buf.erase(0, head);
  head = 0;
  return false;
}

bool HeldFile::SamePrefix() {
  if (prefix.empty()) return true;
  char now[kPrefixBytes];
  ssize_t n;
  do n = ::pread(fd, now, prefix.size(), 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return true;  // the read that follows reports it
  return static_cast<size_t>(n) == prefix.size() && std::memcmp(now, prefix.data(), prefix.size()) == 0;
}

bool HeldFile::SameBytesAt(long long at, const char* bytes, size_t n) {
  std::string now(n, '\0');
  ssize_t got;
  do got = ::pread(fd, now.data(), n, static_cast<off_t>(at));
  while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(n) && std::memcmp(now.data(), bytes, n) == 0;
}

HeldFile::Read HeldFile::ReadChunk(char* chunk, size_t size, const std::function<void()>& afterRead,
                                   std::string* newError) {
  // Checked before each read, so that a file truncated and refilled past
  // the offset since the last look is not read from the middle of its new
  // content.
  if (!SamePrefix()) {
    Rewind();
    return Read::Rewound;
  }
  for (;;) {
    ssize_t n = ::pread(fd, chunk, size, static_cast<off_t>(offset));
    if (n > 0) {
      const size_t got = static_cast<size_t>(n);
      if (afterRead) afterRead();
      grewAt = Clock::now();
      lastError.clear();
      if (!SamePrefix()) {
        // Rewritten during the read. The chunk is of the new content when
        // the file holds the same bytes there now (dropped: that content is
        // read from its start), else of the old one (delivered first).
        if (!SameBytesAt(offset, chunk, got)) buf.append(chunk, got);
        Rewind();
        return Read::Rewound;
      }
      if (prefix.size() < kPrefixBytes) prefix.append(chunk, std::min(got, kPrefixBytes - prefix.size()));
      buf.append(chunk, got);
      offset += n;
      return Read::Bytes;
    }
    if (n == 0) return Read::End;
    if (errno == EINTR) continue;
    // Kept and tried again at the next look: closing it would make the file
    // at the path look new and be read again from its start.
    std::string e = ErrnoText(errno);
    if (e != lastError) *newError = e;
    lastError = e;
    return Read::End;
  }
}

void HeldFile::Rewind() {
  // A dropped tail of a cut line ends here.
  if (discarding) {
    auto nl = buf.find('\n', head);
    if (nl == std::string::npos) {
      buf.clear();
      head = 0;
    } else {
      head = nl + 1;
    }
    discarding = false;
  }
  if (buf.size() > head && buf.back() != '\n') buf += '\n';
  offset = 0;
  prefix.clear();
}

bool HeldFile::Shrunk() const {
  struct stat now {};
  return ::fstat(fd, &now) == 0 && now.st_size < offset;
}

bool HeldFile::AllTaken() const {
  struct stat now {};
  return buf.size() <= head && ::fstat(fd, &now) == 0 && now.st_size == offset;
}

bool HeldFile::EndRest() {
  if (discarding || buf.size() <= head) return false;
  buf += '\n';
  return true;
}

}  // namespace common::file::follow
