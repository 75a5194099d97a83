#pragma once
// Closes the descriptors a file follower lets go, off its reading thread
// when the caller can run a job for it. The last close of a file that was
// removed frees its blocks, which can wait on the file system's journal for
// a long while on a busy disk; meanwhile a new file could appear at the path
// and be renamed away unseen. At most one job is handed over at a time; one
// that has not started within a few seconds is given up on, and the reader
// closes what it let go itself until that job runs.
#include <functional>
#include <memory>

namespace common::file::follow {

class Closer {
 public:
  // Runs a job off the reading thread, or returns false (it may throw as
  // well); empty: every descriptor is closed at once by the reader.
  using Offload = std::function<bool(std::function<void()>)>;

  explicit Closer(Offload offload);
  // Closes what no job has taken yet; a job still to come finds nothing.
  ~Closer();
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

  // Closes fd, off the reading thread when that can be had.
  void Dispose(int fd);
  // What a job that does not start should close is closed here, by the
  // reader.
  void CloseLate();

 private:
  struct Pending;
  Offload offload_;
  std::shared_ptr<Pending> pending_;
};

}  // namespace common::file::follow
