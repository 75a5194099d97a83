#include "common/file/follower.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace common::file {

using basekit::common::ErrnoText;
using basekit::common::Result;
using basekit::common::Status;

namespace {

constexpr size_t kReadChunk = 64 * 1024;

void StripCR(std::string* line) {
  if (!line->empty() && line->back() == '\r') line->pop_back();
}

}  // namespace

Result<std::unique_ptr<Follower>> Follower::Start(std::string path, FollowOptions opts) {
  if (path.empty()) return Status::Error("follow: empty path");
  if (opts.maxLineBytes == 0) opts.maxLineBytes = 1;
  if (opts.recheck.count() <= 0) opts.recheck = std::chrono::milliseconds(1000);
  std::unique_ptr<Follower> f(new Follower(std::move(path), std::move(opts)));
  f->inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (f->inotify_ < 0) return Status::Error("follow " + f->path_ + ": inotify_init1: " + ErrnoText(errno));
  f->stopfd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (f->stopfd_ < 0) return Status::Error("follow " + f->path_ + ": eventfd: " + ErrnoText(errno));
  f->AddWatches();
  return f;
}

Follower::Follower(std::string path, FollowOptions opts) : path_(std::move(path)), opts_(std::move(opts)) {
  auto slash = path_.rfind('/');
  if (slash == std::string::npos)
    dir_ = ".";
  else if (slash == 0)
    dir_ = "/";
  else
    dir_ = path_.substr(0, slash);
}

Follower::~Follower() {
  CloseFile();
  if (inotify_ >= 0) ::close(inotify_);
  if (stopfd_ >= 0) ::close(stopfd_);
}

void Follower::Stop() {
  stopped_.store(true);
  if (stopfd_ >= 0) {
    uint64_t one = 1;
    ssize_t n = ::write(stopfd_, &one, sizeof one);
    (void)n;  // a full counter already wakes the reader
  }
}

void Follower::Report(const std::string& text) {
  if (opts_.report) {
    opts_.report(text);
    return;
  }
  std::string l = "[follower] " + text + "\n";
  ssize_t n = ::write(2, l.data(), l.size());
  (void)n;
}

bool Follower::Next(std::string* line) {
  while (!stopped_.load()) {
    if (TakeLine(line)) return true;
    if (fd_ < 0 && buf_.empty() && !discarding_) TryOpen();
    if (fd_ >= 0 && ReadSome()) continue;
    // At the end of what is there: has the file been replaced or cut?
    switch (CheckReplaced()) {
      case Check::Same:
        Wait();
        break;
      case Check::MoreOld:
        break;  // the old file grew meanwhile: take its lines first
      case Check::Switched:
        if (FlushPartial(line)) return true;
        break;
    }
  }
  return false;
}

bool Follower::TakeLine(std::string* line) {
  // Lines are taken from head_ on and the buffer is compacted only once no
  // whole line is left, so a chunk of many short lines costs one move, not
  // one per line.
  auto none = [&] {
    buf_.erase(0, head_);
    head_ = 0;
    return false;
  };
  if (discarding_) {
    auto nl = buf_.find('\n', head_);
    if (nl == std::string::npos) {
      buf_.clear();
      head_ = 0;
      return false;
    }
    head_ = nl + 1;
    discarding_ = false;
  }
  auto nl = buf_.find('\n', head_);
  size_t max = opts_.maxLineBytes;
  if (nl != std::string::npos) {
    if (nl - head_ > max) {
      if (!cutReported_)
        Report(path_ + ": a line longer than " + std::to_string(max) +
               " bytes was cut (further ones are cut silently)");
      cutReported_ = true;
      line->assign(buf_, head_, max);
    } else {
      line->assign(buf_, head_, nl - head_);
      StripCR(line);
    }
    head_ = nl + 1;
    return true;
  }
  if (buf_.size() - head_ > max) {
    if (!cutReported_)
      Report(path_ + ": a line longer than " + std::to_string(max) +
             " bytes was cut (further ones are cut silently)");
    cutReported_ = true;
    line->assign(buf_, head_, max);
    buf_.clear();
    head_ = 0;
    discarding_ = true;
    return true;
  }
  return none();
}

bool Follower::FlushPartial(std::string* line) {
  bool had = !buf_.empty() && !discarding_;
  if (had) {
    *line = std::move(buf_);
    StripCR(line);
  }
  buf_.clear();
  discarding_ = false;
  return had;
}

bool Follower::ReadSome() {
  char chunk[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      offset_ += n;
      lastError_.clear();
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    std::string e = "read " + path_ + ": " + ErrnoText(errno);
    if (e != lastError_) Report(e);
    lastError_ = e;
    CloseFile();
    return false;
  }
}

void Follower::TryOpen() {
  // Non-blocking so that a pipe at the path cannot stall the open; only
  // regular files are followed.
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) {
      std::string e = "open " + path_ + ": " + ErrnoText(errno);
      if (e != lastError_) Report(e);
      lastError_ = e;
    }
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::string e = "open " + path_ + ": not a regular file";
    if (e != lastError_) Report(e);
    lastError_ = e;
    ::close(fd);
    return;
  }
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  offset_ = 0;
  if (fileWatch_ >= 0) ::inotify_rm_watch(inotify_, fileWatch_);
  fileWatch_ = ::inotify_add_watch(inotify_, path_.c_str(),
                                   IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF);
}

void Follower::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (fileWatch_ >= 0 && inotify_ >= 0) ::inotify_rm_watch(inotify_, fileWatch_);
  fileWatch_ = -1;
}

Follower::Check Follower::CheckReplaced() {
  if (fd_ < 0) {
    // A file left behind earlier (replaced, or a read error) still owes its
    // unterminated rest before a new one is read.
    if (!buf_.empty() || discarding_) return Check::Switched;
    TryOpen();
    return fd_ >= 0 ? Check::Switched : Check::Same;
  }
  struct stat now {};
  // Moved away or removed: keep following the old file until a new one appears.
  if (::stat(path_.c_str(), &now) != 0) return Check::Same;
  if (now.st_dev != dev_ || now.st_ino != ino_) {
    // At a rotation the writer goes on appending to the old file until it
    // reopens the path, and only then writes to the new one. So the old file
    // is followed until the new one has data, and read to its end once more
    // before the switch: no line written in between is lost.
    if (!S_ISREG(now.st_mode) || now.st_size == 0) return Check::Same;
    if (ReadSome()) return Check::MoreOld;
    if (fd_ < 0) return Check::Switched;  // the last read failed (reported); its rest is flushed
    Report(path_ + " was replaced; following the new file from its start");
    CloseFile();
    TryOpen();
    return Check::Switched;
  }
  struct stat cur {};
  if (::fstat(fd_, &cur) == 0 && cur.st_size < offset_) {
    Report(path_ + " was truncated; reading it again from its start");
    ::lseek(fd_, 0, SEEK_SET);
    offset_ = 0;
    return Check::Switched;
  }
  return Check::Same;
}

void Follower::AddWatches() {
  if (dirWatch_ < 0)
    dirWatch_ = ::inotify_add_watch(
        inotify_, dir_.c_str(),
        IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF);
}

void Follower::Wait() {
  AddWatches();  // the directory may have appeared since
  pollfd fds[2] = {{inotify_, POLLIN, 0}, {stopfd_, POLLIN, 0}};
  int r = ::poll(fds, 2, static_cast<int>(opts_.recheck.count()));
  if (r <= 0) return;
  alignas(inotify_event) char evbuf[4096];
  for (;;) {
    ssize_t n = ::read(inotify_, evbuf, sizeof evbuf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      auto* ev = reinterpret_cast<inotify_event*>(evbuf + off);
      if (ev->mask & IN_IGNORED) {
        if (ev->wd == dirWatch_) dirWatch_ = -1;
        if (ev->wd == fileWatch_) fileWatch_ = -1;
      }
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

}  // namespace common::file
