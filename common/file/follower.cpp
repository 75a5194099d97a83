#include "common/file/follower.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "basekit/common/task.h"

namespace common::file {

using basekit::common::ErrnoText;
using basekit::common::Result;
using basekit::common::Status;

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// How much of a file's start is kept to tell that it was rewritten in place:
// a log's first lines carry their times, so a new content differs there.
constexpr size_t kPrefixBytes = 512;

void StripCR(std::string* line) {
  if (!line->empty() && line->back() == '\r') line->pop_back();
}

}  // namespace

// Closes descriptors off the reading thread. The last close of a file that
// was removed frees its blocks, which can wait on the file system's journal
// for a long while on a busy disk; meanwhile a new file could appear at the
// path and be renamed away unseen.
struct Follower::Closer {
  std::mutex mu;  // guards fds and stop
  std::condition_variable cv;
  std::vector<int> fds;
  bool stop = false;
  std::thread th;

  Closer() {
    th = std::thread([this] {
      basekit::common::NameThisThread("file-closer");
      std::unique_lock<std::mutex> lk(mu);
      for (;;) {
        cv.wait(lk, [&] { return stop || !fds.empty(); });
        std::vector<int> now;
        now.swap(fds);
        lk.unlock();
        for (int fd : now) ::close(fd);
        lk.lock();
        if (stop && fds.empty()) return;
      }
    });
  }
  ~Closer() {
    {
      std::lock_guard<std::mutex> lk(mu);
      stop = true;
    }
    cv.notify_all();
    th.join();
  }
  void Add(int fd) {
    {
      std::lock_guard<std::mutex> lk(mu);
      fds.push_back(fd);
    }
    cv.notify_all();
  }
};

Result<std::unique_ptr<Follower>> Follower::Start(std::string path, FollowOptions opts) {
  if (path.empty()) return Status::Error("follow: empty path");
  if (opts.maxLineBytes == 0) opts.maxLineBytes = 1;
  if (opts.recheck.count() <= 0) opts.recheck = std::chrono::milliseconds(1000);
  if (opts.grace.count() < 0) opts.grace = std::chrono::milliseconds(0);
  std::unique_ptr<Follower> f(new Follower(std::move(path), std::move(opts)));
  f->inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (f->inotify_ < 0) return Status::Error("follow " + f->path_ + ": inotify_init1: " + ErrnoText(errno));
  f->stopfd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (f->stopfd_ < 0) return Status::Error("follow " + f->path_ + ": eventfd: " + ErrnoText(errno));
  f->AddWatches();
  f->Look();  // the file there now is the one read from its start
  return f;
}

Follower::Follower(std::string path, FollowOptions opts)
    : path_(std::move(path)), opts_(std::move(opts)), chunk_(new char[kReadChunk]) {
  auto slash = path_.rfind('/');
  if (slash == std::string::npos)
    dir_ = ".";
  else if (slash == 0)
    dir_ = "/";
  else
    dir_ = path_.substr(0, slash);
  base_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

Follower::~Follower() {
  closer_.reset();  // closes what it was given before it ends
  auto shut = [](Held& f) {
    if (f.fd >= 0) ::close(f.fd);
  };
  if (current_) shut(*current_);
  for (auto& f : old_) shut(*f);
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

void Follower::ReportPathError(const std::string& text) {
  if (text != pathError_) Report(text);
  pathError_ = text;
}

bool Follower::Next(std::string* line) {
  while (!stopped_.load()) {
    if (TakeAny(line)) return true;
    // A new file at the path is opened before anything else is read, so
    // that it is held even if it is renamed away soon after.
    if (DrainEvents()) Look();
    switch (ReadPass(line)) {
      case Pass::Line:
        return true;
      case Pass::Progress:
        break;
      case Pass::Idle:
        Wait();
        Look();
        break;
    }
  }
  return false;
}

bool Follower::TakeAny(std::string* line) {
  // Old files first: their lines were written before the writer moved on.
  for (auto& f : old_)
    if (TakeLine(*f, line)) return true;
  return current_ && TakeLine(*current_, line);
}

bool Follower::TakeLine(Held& f, std::string* line) {
  // Lines are taken from head on and the buffer is compacted only once no
  // whole line is left, so a chunk of many short lines costs one move, not
  // one per line.
  auto& buf = f.buf;
  if (f.discarding) {
    auto nl = buf.find('\n', f.head);
    if (nl == std::string::npos) {
      buf.clear();
      f.head = 0;
      return false;
    }
    f.head = nl + 1;
    f.discarding = false;
  }
  const size_t max = opts_.maxLineBytes;
  auto cut = [&] {
    Report(path_ + ": a line longer than " + std::to_string(max) + " bytes was cut to its first " +
           std::to_string(max) + " bytes");
    line->assign(buf, f.head, max);
  };
  auto nl = buf.find('\n', f.head);
  if (nl != std::string::npos) {
    if (nl - f.head > max) {
      cut();
    } else {
      line->assign(buf, f.head, nl - f.head);
      StripCR(line);
    }
    f.head = nl + 1;
    return true;
  }
  if (buf.size() - f.head > max) {
    cut();
    buf.clear();
    f.head = 0;
    f.discarding = true;
    return true;
  }
  buf.erase(0, f.head);
  f.head = 0;
  return false;
}

bool Follower::TakeRest(Held& f, std::string* line) {
  bool had = !f.discarding && f.buf.size() > f.head;
  if (had) {
    line->assign(f.buf, f.head);
    StripCR(line);
  }
  f.buf.clear();
  f.head = 0;
  f.discarding = false;
  return had;
}

Follower::Pass Follower::ReadPass(std::string* line) {
  const auto now = Clock::now();
  for (auto it = old_.begin(); it != old_.end();) {
    Held& f = **it;
    if (ReadChunk(f)) return Pass::Progress;
    // At its end: closed once its grace is over or the bound wants it gone.
    if (f.closing || now - f.grewAt >= opts_.grace) {
      bool had = TakeRest(f, line);
      Close(f);
      it = old_.erase(it);
      if (had) return Pass::Line;
      continue;
    }
    ++it;
  }
  if (current_ && ReadChunk(*current_)) return Pass::Progress;
  return Pass::Idle;
}

bool Follower::SamePrefix(Held& f) {
  if (f.prefix.empty()) return true;
  char now[kPrefixBytes];
  ssize_t n;
  do n = ::pread(f.fd, now, f.prefix.size(), 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return true;  // the read that follows reports it
  return static_cast<size_t>(n) == f.prefix.size() && std::memcmp(now, f.prefix.data(), f.prefix.size()) == 0;
}

bool Follower::SameBytesAt(Held& f, long long at, const char* bytes, size_t n) {
  std::string now(n, '\0');
  ssize_t got;
  do got = ::pread(f.fd, now.data(), n, static_cast<off_t>(at));
  while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(n) && std::memcmp(now.data(), bytes, n) == 0;
}

bool Follower::ReadChunk(Held& f) {
  // Checked before each read, so that a file truncated and refilled past
  // the offset since the last look is not read from the middle of its new
  // content.
  if (!SamePrefix(f)) {
    Rewind(f);
    return true;
  }
  for (;;) {
    ssize_t n = ::pread(f.fd, chunk_.get(), kReadChunk, static_cast<off_t>(f.offset));
    if (n > 0) {
      const size_t got = static_cast<size_t>(n);
      f.grewAt = Clock::now();
      f.lastError.clear();
      if (!SamePrefix(f)) {
        // Rewritten during the read. The chunk is of the new content when
        // the file holds the same bytes there now (dropped: that content is
        // read from its start), else of the old one (delivered first).
        if (!SameBytesAt(f, f.offset, chunk_.get(), got)) f.buf.append(chunk_.get(), got);
        Rewind(f);
        return true;
      }
      if (f.prefix.size() < kPrefixBytes)
        f.prefix.append(chunk_.get(), std::min(got, kPrefixBytes - f.prefix.size()));
      f.buf.append(chunk_.get(), got);
      f.offset += n;
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // Kept and tried again at the next look: closing it would make the file
    // at the path look new and be read again from its start.
    std::string e = "read " + path_ + ": " + ErrnoText(errno);
    if (e != f.lastError) Report(e);
    f.lastError = e;
    return false;
  }
}

void Follower::Rewind(Held& f) {
  Report(path_ + (&f == current_.get() ? "" : " (a file rotated away)") +
         " was truncated or rewritten; reading it again from its start");
  // The unterminated rest of what was read before is delivered first, as
  // a line of its own.
  if (f.discarding) {
    f.discarding = false;
    f.buf.clear();
    f.head = 0;
  } else if (f.buf.size() > f.head) {
    f.buf += '\n';
  }
  f.offset = 0;
  f.prefix.clear();
}

void Follower::Look() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      ReportPathError("open " + path_ + ": not a regular file");
      Demote();
    } else if (!current_ || current_->dev != st.st_dev || current_->ino != st.st_ino) {
      Adopt(st.st_dev, st.st_ino);
    }
  } else if (errno == ENOENT || errno == ENOTDIR) {
    Demote();  // moved away or removed: what it named is an old file now
  } else {
    ReportPathError("stat " + path_ + ": " + ErrnoText(errno));
  }
  // A file renamed away from the path before it was opened (the follower
  // did not run meanwhile) is read from its start where it went.
  for (const auto& name : movedTo_) FindMoved(name);
  movedTo_.clear();
  // Shrunk below what was read: truncated. (Refilled past it already: the
  // first bytes tell, at the next read.)
  auto shrunk = [&](Held& f) {
    struct stat now {};
    if (::fstat(f.fd, &now) == 0 && now.st_size < f.offset) Rewind(f);
  };
  if (current_) shrunk(*current_);
  for (auto& f : old_) shrunk(*f);
  size_t open = 0;
  for (auto& f : old_) open += f->closing ? 0 : 1;
  while (open > opts_.maxOldFiles) {
    Held* least = nullptr;
    for (auto& f : old_)
      if (!f->closing && (!least || f->grewAt < least->grewAt)) least = f.get();
    least->closing = true;
    --open;
  }
  // Files marked are closed at their end, which comes soon: old files are
  // read first. Rotations faster than their contents can be read would still
  // pile them up; past twice the bound the oldest goes before its end.
  while (old_.size() > 2 * opts_.maxOldFiles + 1) {
    auto it = std::find_if(old_.begin(), old_.end(), [](const auto& f) { return f->closing; });
    if (it == old_.end()) it = old_.begin();
    Report(path_ + ": more rotated files than can be read in time; one is closed before its end");
    Close(**it);
    old_.erase(it);
  }
}

void Follower::FindMoved(const std::string& name) {
  const std::string p = (dir_ == "/" ? "" : dir_) + "/" + name;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto held = [&](dev_t dev, ino_t ino) {
    if (current_ && current_->dev == dev && current_->ino == ino) return true;
    for (auto& f : old_)
      if (f->dev == dev && f->ino == ino) return true;
    return false;
  };
  if (held(st.st_dev, st.st_ino)) return;  // the usual case: it was followed until it moved
  int fd = OpenForReading(p);
  if (fd < 0) return;
  struct stat got {};
  if (::fstat(fd, &got) != 0 || !S_ISREG(got.st_mode) || held(got.st_dev, got.st_ino)) {
    ::close(fd);
    return;
  }
  Report(path_ + " was renamed to " + p + " before it was read; reading it from its start");
  old_.push_back(NewHeld(fd, got));
}

void Follower::Adopt(dev_t dev, ino_t ino) {
  // A path replaced again and again between the stat and the open is taken
  // at the next look.
  for (int tries = 0; tries < 3; ++tries) {
    // Named again after a move away: it is still held, nothing is read twice.
    for (auto it = old_.begin(); it != old_.end(); ++it) {
      if ((*it)->dev == dev && (*it)->ino == ino) {
        auto f = std::move(*it);
        old_.erase(it);
        Promote(std::move(f));
        return;
      }
    }
    int fd = OpenForReading(path_);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR)
        Demote();
      else
        ReportPathError("open " + path_ + ": " + ErrnoText(errno));
      return;
    }
    struct stat got {};
    if (::fstat(fd, &got) != 0 || !S_ISREG(got.st_mode)) {
      ReportPathError("open " + path_ + ": not a regular file");
      ::close(fd);
      Demote();
      return;
    }
    if (got.st_dev != dev || got.st_ino != ino) {
      // Replaced between the stat and the open: take what is there now.
      ::close(fd);
      dev = got.st_dev;
      ino = got.st_ino;
      if (current_ && current_->dev == dev && current_->ino == ino) return;
      continue;
    }
    if (followed_) Report(path_ + " names a new file; following it from its start");
    followed_ = true;
    Promote(NewHeld(fd, got));
    return;
  }
}

int Follower::OpenForReading(const std::string& p) {
  // Non-blocking so that a pipe put there meanwhile cannot stall the open
  // (only regular files are followed); without access times where allowed,
  // since updating one after each write is a journal write on some file
  // systems and can wait as long as a last close.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  return fd;
}

std::unique_ptr<Follower::Held> Follower::NewHeld(int fd, const struct stat& st) {
  auto f = std::make_unique<Held>();
  f->fd = fd;
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  f->grewAt = Clock::now();
  WatchFile(*f);
  held_.fetch_add(1);
  return f;
}

void Follower::Promote(std::unique_ptr<Held> f) {
  Demote();
  f->closing = false;
  current_ = std::move(f);
  pathError_.clear();
}

void Follower::Demote() {
  if (!current_) return;
  current_->grewAt = Clock::now();  // the grace starts now at the latest
  old_.push_back(std::move(current_));
}

void Follower::WatchFile(Held& f) {
  // The watch goes on the very file held, through its descriptor: watching
  // the path would watch whatever it names by then.
  std::string self = "/proc/self/fd/" + std::to_string(f.fd);
  f.watch = ::inotify_add_watch(inotify_, self.c_str(), IN_MODIFY);
  if (f.watch < 0 && !dirModify_) {
    // Without /proc the directory reports the writes of the files in it
    // (those renamed within it, which rotations usually are).
    dirModify_ = true;
    if (dirWatch_ >= 0) ::inotify_rm_watch(inotify_, dirWatch_);
    dirWatch_ = -1;
    AddWatches();
  }
}

void Follower::Close(Held& f) {
  if (f.watch >= 0 && inotify_ >= 0) ::inotify_rm_watch(inotify_, f.watch);
  f.watch = -1;
  if (f.fd < 0) return;
  if (!closer_) closer_ = std::make_unique<Closer>();
  closer_->Add(f.fd);
  f.fd = -1;
  held_.fetch_sub(1);
}

void Follower::AddWatches() {
  if (dirWatch_ < 0)
    dirWatch_ = ::inotify_add_watch(inotify_, dir_.c_str(),
                                    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF |
                                        IN_MOVE_SELF | (dirModify_ ? IN_MODIFY : 0));
}

bool Follower::DrainEvents() {
  alignas(inotify_event) char evbuf[4096];
  bool any = false;
  for (;;) {
    ssize_t n = ::read(inotify_, evbuf, sizeof evbuf);
    if (n <= 0) break;
    any = true;
    for (ssize_t off = 0; off < n;) {
      auto* ev = reinterpret_cast<inotify_event*>(evbuf + off);
      if (ev->wd == dirWatch_ && ev->len > 0)
        NoteMove(ev->mask, ev->cookie, {ev->name, ::strnlen(ev->name, ev->len)});
      if (ev->wd == dirWatch_ && (ev->mask & (IN_IGNORED | IN_MOVE_SELF))) {
        // Gone or moved: watched again by its name at the next wait.
        if (!(ev->mask & IN_IGNORED)) ::inotify_rm_watch(inotify_, dirWatch_);
        dirWatch_ = -1;
      } else if (ev->mask & IN_IGNORED) {
        if (current_ && current_->watch == ev->wd) current_->watch = -1;
        for (auto& f : old_)
          if (f->watch == ev->wd) f->watch = -1;
      }
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  return any;
}

void Follower::NoteMove(uint32_t mask, uint32_t cookie, std::string_view name) {
  // A move within the directory comes as a pair of events with one cookie.
  // Only the last few are kept: a move whose other half never comes (out of
  // the directory) must not be remembered for ever.
  constexpr size_t kKept = 8;
  if ((mask & IN_MOVED_FROM) && name == base_) {
    movedFrom_.push_back(cookie);
    if (movedFrom_.size() > kKept) movedFrom_.erase(movedFrom_.begin());
  } else if (mask & IN_MOVED_TO) {
    auto it = std::find(movedFrom_.begin(), movedFrom_.end(), cookie);
    if (it == movedFrom_.end()) return;
    movedFrom_.erase(it);
    movedTo_.emplace_back(name);
    if (movedTo_.size() > kKept) movedTo_.erase(movedTo_.begin());
  }
}

void Follower::Wait() {
  AddWatches();  // the directory may have appeared since
  auto timeout = opts_.recheck;
  // Wake for the end of the nearest grace as well.
  const auto now = Clock::now();
  for (auto& f : old_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(f->grewAt + opts_.grace - now) +
                std::chrono::milliseconds(1);
    timeout = std::clamp(left, std::chrono::milliseconds(0), timeout);
  }
  pollfd fds[2] = {{inotify_, POLLIN, 0}, {stopfd_, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(timeout.count())) > 0) DrainEvents();
}

}  // namespace common::file
