#pragma once
// Follows a text file the way a log reader needs it: reads it from its start,
// then waits for appended lines (inotify on the directory and on every file
// it holds, so that writes are read as they come), and keeps following
// across rotation. Each file is held by its descriptor: a new file at the
// path is opened as soon as it appears (it may be renamed or removed
// afterwards without loss) and read from its beginning, while the file the
// path named before is read to its end and kept open for a grace period after
// it last grew, because a writer appends to it until it reopens the path.
// A file renamed away within the directory before it could be opened is read
// where it went. Each line is delivered once, in the order its file got it.
// A file that shrank below what was read, or whose first bytes changed, was
// truncated or rewritten in place and is read again from its start. The file
// need not exist when following starts.
//
//   auto f = common::file::Follower::Start("/var/log/messages");
//   if (!f.ok()) { ... f.status() ... }
//   std::string line;
//   while ((*f)->Next(&line)) { ... }   // false once Stop() was called
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "basekit/common/status.h"

namespace common::file {

struct FollowOptions {
  // A longer line is cut to this many bytes and the rest, up to its line
  // end, is dropped: one runaway line must not take unbounded memory. Each
  // cut is reported once.
  size_t maxLineBytes = 64 * 1024;
  // Safety net beside the kernel's notifications: the path and the files
  // held are looked at again after this long without any event (a directory
  // that does not exist yet cannot be watched, for instance).
  std::chrono::milliseconds recheck{1000};
  // A file the path no longer names is read for this long after it last grew
  // (or after the path stopped naming it), then closed: a writer that has not
  // reopened the path yet still appends to it.
  std::chrono::milliseconds grace{5000};
  // At most this many such files are kept open past their end at once; beyond
  // that, the one that grew least recently is read to its end and closed.
  size_t maxOldFiles = 8;
  // The follower's own reports (new file, truncated, line cut, read errors);
  // standard error when empty.
  std::function<void(const std::string&)> report;
};

class Follower {
 public:
  // Fails only when the notification machinery cannot be set up.
  static basekit::common::Result<std::unique_ptr<Follower>> Start(std::string path, FollowOptions opts = {});
  ~Follower();
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Blocks until the next whole line (without its "\n" or "\r\n") and
  // returns true; returns false once Stop() was called. One reader at a time.
  bool Next(std::string* line);
  // Ends the stream: a blocked Next returns false. Safe from any thread.
  void Stop();
  // How many files it holds open now: the one the path names and those it
  // named before. Safe from any thread.
  size_t FilesHeld() const { return held_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  // One file held open: the one the path names, or one it named before.
  struct Held {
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
    Clock::time_point grewAt{};
    std::string lastError;  // the last read problem reported, so it is reported once
  };
  enum class Pass { Line, Progress, Idle };

  Follower(std::string path, FollowOptions opts);
  bool TakeAny(std::string* line);
  bool TakeLine(Held& f, std::string* line);
  bool TakeRest(Held& f, std::string* line);  // the unterminated rest of a file that is closed
  Pass ReadPass(std::string* line);
  bool ReadChunk(Held& f);  // true when the file moved on: bytes were read or it was rewound
  bool SamePrefix(Held& f);
  bool SameBytesAt(Held& f, long long at, const char* bytes, size_t n);
  void Rewind(Held& f);
  void Look();
  void FindMoved(const std::string& name);
  int OpenForReading(const std::string& p);
  std::unique_ptr<Held> NewHeld(int fd, const struct stat& st);
  void Adopt(dev_t dev, ino_t ino);  // the path names this file, not the current one
  void Promote(std::unique_ptr<Held> f);
  void Demote();
  void WatchFile(Held& f);
  void Close(Held& f);
  void AddWatches();
  bool DrainEvents();
  void NoteMove(uint32_t mask, uint32_t cookie, std::string_view name);
  void Wait();
  void Report(const std::string& text);
  void ReportPathError(const std::string& text);

  std::string path_, dir_, base_;
  FollowOptions opts_;
  int inotify_ = -1, stopfd_ = -1;
  int dirWatch_ = -1;
  bool dirModify_ = false;  // a file could not be watched by itself: the directory reports writes
  // Renames of the path within the directory: the cookies of the last few
  // moves from it, and the names moved to, looked at by the next look.
  std::vector<uint32_t> movedFrom_;
  std::vector<std::string> movedTo_;
  std::unique_ptr<Held> current_;           // the file the path names, when it names one
  std::vector<std::unique_ptr<Held>> old_;  // files it named before, oldest first
  bool followed_ = false;                   // a file was opened before: the next one is reported
  std::unique_ptr<char[]> chunk_;
  std::string pathError_;  // the last open/stat problem reported, so it is reported once
  std::atomic<bool> stopped_{false};
  std::atomic<size_t> held_{0};
  struct Closer;
  std::unique_ptr<Closer> closer_;  // started at the first file let go
};

}  // namespace common::file
