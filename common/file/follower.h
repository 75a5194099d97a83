#pragma once
// Follows a text file the way a log reader needs it: reads it from its start,
// then waits for appended lines (inotify on the directory and on every file
// it holds, so that writes are read as they come), and keeps following
// across rotation. Each file is held by its descriptor: a new file at the
// path is opened as soon as it appears (it may be renamed or removed
// afterwards without loss) and read from its beginning, while the file the
// path named before is read to its end and kept open for a grace period after
// it last grew, because a writer appends to it until it reopens the path.
// A path that is a symbolic link is followed to the file it names: the
// directories of the link and of its target are both watched, and the link
// is resolved again at every look, so a link re-pointed or a rotation in the
// target's directory is seen as for a plain file.
// A file renamed away before it could be opened is read where it went (also
// after further renames among rotated names), but only when the file found
// there is the one that was moved. Each line is delivered once, in the order
// its file got it. A file that shrank below what was read, or whose first
// bytes changed, was truncated or rewritten in place and is read again from
// its start. The file need not exist when following starts.
//
//   auto f = common::file::Follower::Start("/var/log/messages");
//   if (!f.ok()) { ... f.status() ... }
//   std::string line;
//   while ((*f)->Next(&line)) { ... }   // false once Stop() was called
//
// A reader with no thread to block uses TryNext instead, and calls it again
// once WaitFd() is readable or the time it was given has passed.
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

#include "basekit/common/report_limit.h"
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
  // At most this many such files are kept open past their end; beyond that,
  // the one that grew least recently is closed as soon as it is read to its
  // end, its grace cut short. Twice this many are held at most: past that,
  // the one that grew least recently is closed before its end (reported).
  size_t maxOldFiles = 8;
  // The follower's own reports (new file, truncated, line cut, read errors);
  // standard error when empty. Each kind is reported at most once a second;
  // the next report of a kind says how many were left out before it.
  std::function<void(const std::string&)> report;
  // Runs a job off the reading thread, or returns false: the last close of a
  // file let go frees its blocks when it was removed, which can wait long on
  // a busy disk. Without it, or when it refuses or throws, or when a job it
  // took has not run within a few seconds, files are closed by the reader.
  std::function<bool(std::function<void()>)> offload;
  // Tests: runs after each read of a file and before the check that the
  // file was not rewritten meanwhile.
  std::function<void()> afterRead;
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
  enum class Step { Line, Wait, Ended };
  // Next without blocking: Line with the next line; Wait when there is none
  // now, with how long to wait at most for WaitFd() to become readable
  // before calling again (0: call again at once); Ended once Stop() was
  // called. What Next would deliver, in the same order, none twice.
  Step TryNext(std::string* line, std::chrono::milliseconds* wait);
  // Readable when there is something to look at; never closed before the
  // follower is destroyed. A Stop() does not make it readable.
  int WaitFd() const { return inotify_; }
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
    bool finished = false;    // read to its end and due: closed once its lines are taken
    Clock::time_point grewAt{};
    std::string lastError;  // the last read problem reported, so it is reported once
  };
  enum class Pass { Progress, Idle };
  // A watched directory: the path's own, and those its link leads through.
  struct DirWatch {
    std::string dir;
    int wd = -1;
  };
  // A file moved from the path before it was opened, tracked by the
  // directory events from name to name until it is looked at.
  struct Move {
    uint64_t id = 0;
    uint32_t cookie = 0;  // of the rename in flight, when !landed
    bool landed = false;  // at dir/name now
    int wd = -1;          // the watch of dir
    std::string dir, name;
  };
  enum class Kind { NewFile, Rewound, Cut, ReadError, PathError, Moved, ClosedEarly, Count };
  struct ReportState {
    basekit::common::ReportLimit limit{std::chrono::seconds(1)};  // reports of one kind at most this often
    std::string lastText;                                         // the last one left out
  };
  // Descriptors handed to the offload job and not closed yet; shared with it.
  struct Pending;

  Follower(std::string path, FollowOptions opts);
  bool TakeAny(std::string* line);
  bool TakeLine(Held& f, std::string* line);
  Pass ReadPass();
  bool ReadChunk(Held& f);  // true when the file moved on: bytes were read or it was rewound
  bool SamePrefix(Held& f);
  bool SameBytesAt(Held& f, long long at, const char* bytes, size_t n);
  void Rewind(Held& f);
  void Look();
  void LookOnce();
  void Resolve();  // the directories the path and its links lead through
  void FindMoved(uint64_t id);
  Move* MoveById(uint64_t id);
  int OpenForReading(const std::string& p);
  std::unique_ptr<Held> NewHeld(int fd, const struct stat& st);
  void Adopt(dev_t dev, ino_t ino);  // the path names this file, not the current one
  void Promote(std::unique_ptr<Held> f);
  void Demote();
  void WatchFile(Held& f);
  void Close(Held& f);
  void Dispose(int fd);  // closes it, off the reading thread when that can be had
  void AddWatches();
  void RemoveWatch(size_t i);
  bool DrainEvents();
  void NoteEvent(int wd, uint32_t mask, uint32_t cookie, std::string_view name);
  // Before a wait: the watches, the reports due, and how long it may last.
  std::chrono::milliseconds PrepareWait();
  void Report(Kind kind, const std::string& text);
  void Emit(std::string out);  // a report let through
  void FlushReports();
  void ReportPathError(const std::string& text);

  std::string path_;
  // Where the path leads: the directory and name of the file it names in
  // the end (the path's own for a plain file).
  std::string dir_, base_;
  FollowOptions opts_;
  int inotify_ = -1, stopfd_ = -1;
  std::vector<DirWatch> dirs_;
  bool dirModify_ = false;   // a file could not be watched by itself: the directories report writes
  std::vector<Move> moves_;  // the last few, oldest first
  uint64_t nextMove_ = 1;
  bool lookAgain_ = false;  // events were taken during a look
  bool waiting_ = false;    // TryNext returned Wait: the next call starts as after Wait
  ReportState reports_[static_cast<size_t>(Kind::Count)];
  std::unique_ptr<Held> current_;           // the file the path names, when it names one
  std::vector<std::unique_ptr<Held>> old_;  // files it named before, oldest first
  bool followed_ = false;                   // a file was opened before: the next one is reported
  std::unique_ptr<char[]> chunk_;
  std::string pathError_;  // the last open/stat problem reported, so it is reported once
  std::atomic<bool> stopped_{false};
  std::atomic<size_t> held_{0};
  std::shared_ptr<Pending> pending_;
};

}  // namespace common::file
