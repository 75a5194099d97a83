#pragma once
// Follows a text file the way a log reader needs it: reads it from its start,
// then waits for appended lines (inotify), and keeps following across
// rotation: when the path names a new file, the old one is still followed
// until the new one holds data (the writer appends to the old file until it
// reopens the path), read to its end, and then the new file is read from its
// beginning; a truncated file is read again from offset 0. The file need not
// exist when following starts.
//
//   auto f = common::file::Follower::Start("/var/log/messages");
//   if (!f.ok()) { ... f.status() ... }
//   std::string line;
//   while ((*f)->Next(&line)) { ... }   // false once Stop() was called
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "basekit/common/status.h"

namespace common::file {

struct FollowOptions {
  // A longer line is cut to this many bytes and the rest, up to its line
  // end, is dropped: one runaway line must not take unbounded memory.
  size_t maxLineBytes = 64 * 1024;
  // Safety net beside the kernel's notifications: the file is looked at
  // again after this long without any event (a directory that does not exist
  // yet cannot be watched, for instance).
  std::chrono::milliseconds recheck{1000};
  // The follower's own reports (reopened, truncated, read errors); standard
  // error when empty.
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

 private:
  Follower(std::string path, FollowOptions opts);
  bool TakeLine(std::string* line);      // a whole line from buf_, or the cut form of a long one
  bool FlushPartial(std::string* line);  // the unterminated rest of a file that was left
  bool ReadSome();                       // true when bytes were added to buf_
  void TryOpen();
  void CloseFile();
  // What the end of the open file means: nothing new (Same), the old file
  // of a rotation grew again (MoreOld), or the follower moved on to a new
  // file or rewound a truncated one (Switched: the unterminated rest of
  // what was read before is delivered first).
  enum class Check { Same, MoreOld, Switched };
  Check CheckReplaced();
  void AddWatches();
  void Wait();
  void Report(const std::string& text);

  std::string path_, dir_;
  FollowOptions opts_;
  int inotify_ = -1, stopfd_ = -1;
  int dirWatch_ = -1, fileWatch_ = -1;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  long long offset_ = 0;
  std::string buf_;
  size_t head_ = 0;  // start of the first line not yet taken from buf_
  bool discarding_ = false;  // inside the dropped tail of a cut line
  std::string lastError_;    // the last read/open problem reported, so it is reported once
  bool cutReported_ = false;
  std::atomic<bool> stopped_{false};
};

}  // namespace common::file
