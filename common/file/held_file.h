#pragma once
// One file a follower holds open, by its descriptor: its bytes read into
// whole lines, each taken once, and the checks that tell it was truncated or
// rewritten in place (it shrank below what was read, or its first bytes
// changed), after which it is read again from its start.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace common::file::follow {

// Opens p to be held: non-blocking, so that a pipe put there meanwhile
// cannot stall the open, and without access times where allowed. -1 with
// errno on failure.
int OpenForReading(const std::string& p);

struct HeldFile {
  using Clock = std::chrono::steady_clock;

  HeldFile(int fd, const struct stat& st);

  // What one read did.
  enum class Read {
    End,      // nothing more to read now (or a read error, see ReadChunk)
    Bytes,    // bytes were read
    Rewound,  // it was truncated or rewritten: read again from its start
  };
  // Reads the next chunk into buf through chunk (of size bytes). afterRead,
  // when set, runs after the read and before the check that the file was not
  // rewritten meanwhile. A read error gives End and, the first time it is
  // met in a row, its text in *newError.
  Read ReadChunk(char* chunk, size_t size, const std::function<void()>& afterRead, std::string* newError);
  // The next whole line of what was read (without "\n" or "\r\n"), cut to
  // max bytes (*cut then, and the rest up to its line end dropped); false
  // when no whole line is there.
  bool TakeLine(size_t max, std::string* line, bool* cut);
  // Reads it again from its start; what was read before is delivered first:
  // its whole lines, and an unterminated rest as a line of its own.
  void Rewind();
  // Its size is below what was read: it was truncated.
  bool Shrunk() const;
  // Makes its unterminated rest a line of its own; false when there is none.
  bool EndRest();
  // Read to its end (as far as its size tells now) and every line taken:
  // closing it loses nothing.
  bool AllTaken() const;

  int fd = -1;
  int watch = -1;  // inotify watch on this very file, or -1
  dev_t dev = 0;
  ino_t ino = 0;
  long long offset = 0;     // bytes of the file read so far
  std::string prefix;       // its first bytes as read, to tell a rewrite
  std::string buf;          // bytes read and not yet delivered
  size_t head = 0;          // start of the first line not yet taken from buf
  bool discarding = false;  // inside the dropped tail of a cut line
  bool closing = false;     // over the bound of old files: closed at its end
  bool finished = false;    // read to its end and due: closed once its lines are taken
  Clock::time_point grewAt{};
  std::string lastError;  // the last read problem met, so it is reported once

 private:
  bool SamePrefix();
  bool SameBytesAt(long long at, const char* bytes, size_t n);
};

}  // namespace common::file::follow
