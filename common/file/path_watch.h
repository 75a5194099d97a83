#pragma once
// What a followed path leads to, and what moved from it. The path is
// resolved one element at a time, its symbolic links followed as the kernel
// follows them, and the directories that matter are watched with inotify
// (beside the files held, each watched by itself): the one that holds each
// link on the way, so that a link re-pointed is seen, and the one the path
// ends in (or, while part of it is missing, the last one that is there, so
// that its making is seen). Directories are known by what they are, their
// device and inode, not by their names: a name re-pointed to another
// directory, or a directory removed and made again, is another directory,
// watched as soon as the path leads to it. A file renamed away from the path
// before it could be opened is tracked by the directory events from name to
// name until it is looked at.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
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
  struct Hooks {
    // Told of each watch of a file that the kernel removed.
    std::function<void(int wd)> fileWatchGone;
    // Whether the follower holds this file already.
    std::function<bool(dev_t, ino_t)> held;
  };
  // At most keepMoves files moved from the path are tracked at once.
  PathWatch(std::string path, size_t keepMoves, Hooks hooks);
  ~PathWatch();
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  // Sets up the notifications; fails only when inotify cannot be had.
  basekit::common::Status Start();
  // Readable when there are events; never closed before the watch is destroyed.
  int Fd() const { return inotify_; }

  // Follows the path again and watches the directories it leads through.
  void Resolve();
  // When the path was re-pointed since the look before (a link on the way
  // names another file or directory now): where the file it named until
  // then is, if that directory is still there under the name it had.
  std::optional<std::string> TakeLeft();
  // How many moves that had landed were given up for lack of room to track
  // them since the last call (their files are not read).
  size_t TakeDropped();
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
  // Forgets the moved file id unopened; true when a file is where it
  // landed that is not held (it is not read).
  bool GiveUp(uint64_t id);
  // Looks for the moved file id where it landed: opened when it is there,
  // is not held, and nothing took its name since it landed; forgotten
  // unless it moved on meanwhile. Events taken while checking set
  // *tookEvents. Descriptors opened and not kept go to closer.
  std::optional<Found> FindMoved(uint64_t id, Closer& closer, bool* tookEvents);

 private:
  // A directory and a name that leads to it without links.
  struct Dir {
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
    bool Is(const Dir& o) const { return dev == o.dev && ino == o.ino; }
  };
  // A watched directory.
  struct DirWatch {
    Dir dir;
    int wd = -1;
  };
  // A file moved from the path before it was opened, tracked by the
  // directory events from name to name until it is looked at.
  struct Move {
    uint64_t id = 0;
    uint32_t cookie = 0;  // of the rename in flight, when !landed
    bool landed = false;  // at dir/name now
    int wd = -1;          // the watch of dir
    Dir dir;
    std::string name;
  };

  // What the path leads through now: the directories to watch, and the
  // directory the path ends in with the name of its last element there
  // (empty when a directory on the way is missing).
  struct Way {
    std::vector<Dir> dirs;
    Dir end;
    std::string base;
  };
  Way Walk() const;
  const DirWatch* WatchOf(int wd) const;
  Move* MoveById(uint64_t id);
  void NoteEvent(int wd, uint32_t mask, uint32_t cookie, std::string_view name);

  std::string path_;
  size_t keepMoves_;
  Hooks hooks_;
  Dir end_;           // the directory the path ends in
  std::string base_;  // the name of the file there, or empty
  int inotify_ = -1;
  std::vector<DirWatch> dirs_;
  bool dirModify_ = false;   // a file could not be watched by itself: the directories report writes
  std::vector<Move> moves_;  // oldest first
  uint64_t nextMove_ = 1;
  size_t dropped_ = 0;               // moves given up unopened, not told yet
  std::optional<std::string> left_;  // what the path named before it was re-pointed, not taken yet
};

}  // namespace common::file::follow
