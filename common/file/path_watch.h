#pragma once
// What a followed path leads to, and what moved from it: the symbolic links
// on the way are resolved, the directories they lead through are watched
// with inotify (beside the files held, each watched by itself), and a file
// renamed away from the path before it could be opened is tracked by the
// directory events from name to name until it is looked at.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basekit/common/status.h"

namespace common::file::follow {

class Closer;

class PathWatch {
 public:
  // fileWatchGone is told of each watch of a file that the kernel removed.
  PathWatch(std::string path, std::function<void(int wd)> fileWatchGone);
  ~PathWatch();
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  // Sets up the notifications; fails only when inotify cannot be had.
  basekit::common::Status Start();
  // Readable when there are events; never closed before the watch is destroyed.
  int Fd() const { return inotify_; }

  // Follows the path's links again and watches the directories they lead
  // through.
  void Resolve();
  // Watches the directories that could not be watched before (they may
  // have appeared since).
  void AddWatches();
  // Watches the very file held by fd for writes; the watch, or -1.
  int WatchFile(int fd);
  void UnwatchFile(int wd);
  // Takes the events there are; true when there were any.
  bool Drain();

  // The files moved from the path that landed somewhere watched, oldest first.
  std::vector<uint64_t> Landed() const;
  // A file moved from the path and not held yet, opened where it went.
  struct Found {
    int fd = -1;
    struct stat st {};
    std::string path;
  };
  // Looks for the moved file id where it landed: opened when it is there,
  // is not held, and nothing took its name since it landed; forgotten
  // unless it moved on meanwhile. Events taken while checking set
  // *tookEvents. Descriptors opened and not kept go to closer.
  std::optional<Found> FindMoved(uint64_t id, const std::function<bool(dev_t, ino_t)>& held, Closer& closer,
                                 bool* tookEvents);

 private:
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

  Move* MoveById(uint64_t id);
  void RemoveWatch(size_t i);
  void NoteEvent(int wd, uint32_t mask, uint32_t cookie, std::string_view name);

  std::string path_;
  std::function<void(int)> fileWatchGone_;
  // Where the path leads: the directory and name of the file it names in
  // the end (the path's own for a plain file).
  std::string dir_, base_;
  int inotify_ = -1;
  std::vector<DirWatch> dirs_;
  bool dirModify_ = false;   // a file could not be watched by itself: the directories report writes
  std::vector<Move> moves_;  // the last few, oldest first
  uint64_t nextMove_ = 1;
};

}  // namespace common::file::follow
