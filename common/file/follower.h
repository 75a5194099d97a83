#pragma once
// Follows a text file the way a log reader needs it: reads it from its start,
// then waits for appended lines (inotify on the directory and on every file
// it holds, so that writes are read as they come), and keeps following
// across rotation. Each file is held by its descriptor: a new file at the
// path is opened as soon as it appears (it may be renamed or removed
// afterwards without loss) and read from its beginning, while the file the
// path named before is read to its end and kept open for a grace period after
// it last grew, because a writer appends to it until it reopens the path.
// The path's symbolic links are followed as the kernel follows them, to the
// file or through a directory, and resolved again at every look; the
// directory that holds each link and the one the file is in are watched by
// what they are, not by their names, so a link re-pointed, a directory made
// again or a rotation where the file lives now is seen as for a plain file.
// The file a link named until it was re-pointed is read to its end too.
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
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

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
  // one read to its end goes, else the one that grew least recently, before
  // its end (reported). As many files rotated away before they could be
  // opened (the reader did not run meanwhile) are found where they went;
  // past that the oldest of them are not read (reported).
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
  int WaitFd() const;
  // Ends the stream: a blocked Next returns false. Safe from any thread.
  void Stop();
  // How many files it holds open now: the one the path names and those it
  // named before. Safe from any thread.
  size_t FilesHeld() const;

 private:
  struct Impl;
  explicit Follower(std::unique_ptr<Impl> impl);
  const std::unique_ptr<Impl> impl_;
};

}  // namespace common::file
