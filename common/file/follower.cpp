#include "common/file/follower.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace common::file {

using basekit::common::ErrnoText;
using basekit::common::Result;
using basekit::common::Status;

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// How much of a file's start is kept to tell that it was rewritten in place:
// a log's first lines carry their times, so a new content differs there.
constexpr size_t kPrefixBytes = 512;

// Links followed from the path at most: each adds a directory watched.
constexpr int kMaxLinks = 8;
// How long a job handed to the offload may take to start before the reader
// closes what it let go itself.
constexpr auto kOffloadWait = std::chrono::seconds(3);

void StripCR(std::string* line) {
  if (!line->empty() && line->back() == '\r') line->pop_back();
}

std::string DirOf(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string BaseOf(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string JoinDir(const std::string& dir, const std::string& name) {
  return (dir == "/" ? "" : dir) + "/" + name;
}

}  // namespace

// Descriptors let go, closed off the reading thread by a job of the offload.
// The last close of a file that was removed frees its blocks, which can wait
// on the file system's journal for a long while on a busy disk; meanwhile a
// new file could appear at the path and be renamed away unseen. At most one
// job is handed over at a time.
struct Follower::Pending {
  std::mutex mu;  // guards what follows
  std::vector<int> fds;
  bool posted = false;  // a job was handed over and has not run yet
  Clock::time_point postedAt{};

  // What is there, taken out to be closed; the job marks itself run.
  std::vector<int> Take(bool byJob) {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<int> now;
    now.swap(fds);
    if (byJob) posted = false;
    return now;
  }
  static void CloseAll(const std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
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
  f->Look();  // the file there now is the one read from its start
  return f;
}

Follower::Follower(std::string path, FollowOptions opts)
    : path_(std::move(path)),
      dir_(DirOf(path_)),
      base_(BaseOf(path_)),
      opts_(std::move(opts)),
      chunk_(new char[kReadChunk]) {}

Follower::~Follower() {
  // A job still to come finds nothing left.
  if (pending_) Pending::CloseAll(pending_->Take(false));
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

void Follower::Report(Kind kind, const std::string& text) {
  ReportState& st = reports_[static_cast<size_t>(kind)];
  uint64_t before = 0;
  if (!st.limit.Pass(Clock::now(), &before)) {
    st.lastText = text;
    return;
  }
  Emit(text + basekit::common::LeftOutNote(before));
}

void Follower::Emit(std::string out) {
  if (opts_.report) {
    opts_.report(out);
    return;
  }
  out = "[follower] " + out + "\n";
  ssize_t n = ::write(2, out.data(), out.size());
  (void)n;
}

void Follower::FlushReports() {
  // The last report left out of each kind, once its second is over, with
  // the count of those before it.
  const auto now = Clock::now();
  for (auto& st : reports_) {
    const auto n = st.limit.TakeDue(now);
    if (!n) continue;
    Emit(std::move(st.lastText) + basekit::common::LeftOutNote(*n - 1));
    st.lastText.clear();
  }
}

void Follower::ReportPathError(const std::string& text) {
  if (text != pathError_) Report(Kind::PathError, text);
  pathError_ = text;
}

bool Follower::Next(std::string* line) {
  std::chrono::milliseconds wait{0};
  for (;;) {
    switch (TryNext(line, &wait)) {
      case Step::Line:
        return true;
      case Step::Ended:
        return false;
      case Step::Wait: {
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {stopfd_, POLLIN, 0}};
        ::poll(fds, 2, static_cast<int>(wait.count()));
        break;
      }
    }
  }
}

Follower::Step Follower::TryNext(std::string* line, std::chrono::milliseconds* wait) {
  if (waiting_ && !stopped_.load()) {
    // The wait is over, for an event or for the time: the directories are
    // looked at again, as after any wait.
    waiting_ = false;
    DrainEvents();
    Look();
  }
  while (!stopped_.load()) {
    if (TakeAny(line)) return Step::Line;
    // A new file at the path is opened before anything else is read, so
    // that it is held even if it is renamed away soon after.
    if (DrainEvents()) Look();
    switch (ReadPass()) {
      case Pass::Progress:
        break;
      case Pass::Idle:
        *wait = PrepareWait();
        waiting_ = true;
        return Step::Wait;
    }
  }
  return Step::Ended;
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
    Report(Kind::Cut, path_ + ": a line longer than " + std::to_string(max) + " bytes was cut to its first " +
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

Follower::Pass Follower::ReadPass() {
  // A chunk of each file that has more, so that one file still growing does
  // not keep the others, due to be closed, from their end.
  bool progress = false;
  const auto now = Clock::now();
  for (auto it = old_.begin(); it != old_.end();) {
    Held& f = **it;
    // Its lines were taken: no whole line is left once TakeAny found none.
    if (f.finished) {
      Close(f);
      it = old_.erase(it);
      continue;
    }
    if (ReadChunk(f)) {
      progress = true;
      ++it;
      continue;
    }
    // At its end: closed once its grace is over or the bound wants it gone.
    if (f.closing || now - f.grewAt >= opts_.grace) {
      if (!f.discarding && f.buf.size() > f.head) {
        // Its unterminated rest is delivered as a line of its own first.
        f.buf += '\n';
        f.finished = true;
        progress = true;
        ++it;
        continue;
      }
      Close(f);
      it = old_.erase(it);
      continue;
    }
    ++it;
  }
  if (current_ && ReadChunk(*current_)) progress = true;
  return progress ? Pass::Progress : Pass::Idle;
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
      if (opts_.afterRead) opts_.afterRead();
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
    if (e != f.lastError) Report(Kind::ReadError, e);
    f.lastError = e;
    return false;
  }
}

void Follower::Rewind(Held& f) {
  Report(Kind::Rewound, path_ + (&f == current_.get() ? "" : " (a file rotated away)") +
                            " was truncated or rewritten; reading it again from its start");
  // What was read before is delivered first: its whole lines, and an
  // unterminated rest as a line of its own. A dropped tail of a cut line
  // ends here.
  if (f.discarding) {
    auto nl = f.buf.find('\n', f.head);
    if (nl == std::string::npos) {
      f.buf.clear();
      f.head = 0;
    } else {
      f.head = nl + 1;
    }
    f.discarding = false;
  }
  if (f.buf.size() > f.head && f.buf.back() != '\n') f.buf += '\n';
  f.offset = 0;
  f.prefix.clear();
}

void Follower::Look() {
  // Events taken during a look (to check a file found at a rotated name)
  // may show more to look at.
  for (int i = 0; i < 3; ++i) {
    lookAgain_ = false;
    LookOnce();
    if (!lookAgain_) return;
  }
}

void Follower::LookOnce() {
  Resolve();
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
  std::vector<uint64_t> landed;
  for (const auto& m : moves_)
    if (m.landed) landed.push_back(m.id);
  for (uint64_t id : landed) FindMoved(id);
  // Shrunk below what was read: truncated. (Refilled past it already: the
  // first bytes tell, at the next read.)
  auto shrunk = [&](Held& f) {
    struct stat now {};
    if (::fstat(f.fd, &now) == 0 && now.st_size < f.offset) Rewind(f);
  };
  if (current_) shrunk(*current_);
  for (auto& f : old_) shrunk(*f);
  size_t open = 0;
  for (auto& f : old_) open += f->closing || f->finished ? 0 : 1;
  while (open > opts_.maxOldFiles) {
    Held* least = nullptr;
    for (auto& f : old_)
      if (!f->closing && !f->finished && (!least || f->grewAt < least->grewAt)) least = f.get();
    least->closing = true;
    --open;
  }
  // Files marked are closed at their end, which comes soon: every old file
  // is read at each pass. Rotations faster than their contents can be read
  // would still pile them up; past twice the bound the one that grew least
  // recently goes before its end.
  const size_t most = std::max<size_t>(2 * opts_.maxOldFiles, 1);
  while (old_.size() > most) {
    auto it = std::min_element(old_.begin(), old_.end(),
                               [](const auto& a, const auto& b) { return a->grewAt < b->grewAt; });
    Report(Kind::ClosedEarly,
           path_ + ": more rotated files than can be read in time; one is closed before its end");
    Close(**it);
    old_.erase(it);
  }
  // A job of the offload that does not start: what it should close is closed here.
  if (pending_) {
    std::vector<int> late;
    {
      std::lock_guard<std::mutex> lk(pending_->mu);
      if (pending_->posted && Clock::now() - pending_->postedAt >= kOffloadWait) late.swap(pending_->fds);
    }
    Pending::CloseAll(late);
  }
}

void Follower::Resolve() {
  // The path's own directory, and the directory of each link's target on
  // the way to the file, so that the link's re-pointing and the rotation
  // where the file lives are both seen.
  std::vector<std::string> want{DirOf(path_)};
  std::string at = path_;
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    char to[4096];
    ssize_t n = ::readlink(at.c_str(), to, sizeof to);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof to) break;  // not a link (or gone)
    std::string next(to, static_cast<size_t>(n));
    at = next[0] == '/' ? next : JoinDir(DirOf(at), next);
    std::string d = DirOf(at);
    if (std::find(want.begin(), want.end(), d) == want.end()) want.push_back(d);
  }
  dir_ = DirOf(at);
  base_ = BaseOf(at);
  for (size_t i = dirs_.size(); i-- > 0;)
    if (std::find(want.begin(), want.end(), dirs_[i].dir) == want.end()) RemoveWatch(i);
  for (auto& d : want) {
    auto same = [&](const DirWatch& w) { return w.dir == d; };
    if (std::find_if(dirs_.begin(), dirs_.end(), same) == dirs_.end()) dirs_.push_back(DirWatch{d, -1});
  }
  AddWatches();
}

Follower::Move* Follower::MoveById(uint64_t id) {
  for (auto& m : moves_)
    if (m.id == id) return &m;
  return nullptr;
}

void Follower::FindMoved(uint64_t id) {
  Move* m = MoveById(id);
  if (!m || !m->landed) return;
  const std::string p = JoinDir(m->dir, m->name);
  auto forget = [&] { std::erase_if(moves_, [&](const Move& x) { return x.id == id; }); };
  auto held = [&](dev_t dev, ino_t ino) {
    if (current_ && current_->dev == dev && current_->ino == ino) return true;
    for (auto& f : old_)
      if (f->dev == dev && f->ino == ino) return true;
    return false;
  };
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || held(st.st_dev, st.st_ino)) {
    forget();  // the usual case: it was followed until it moved
    return;
  }
  int fd = OpenForReading(p);
  if (fd < 0) {
    forget();
    return;
  }
  struct stat got {};
  if (::fstat(fd, &got) != 0 || !S_ISREG(got.st_mode) || held(got.st_dev, got.st_ino)) {
    Dispose(fd);
    forget();
    return;
  }
  // What was opened is the moved file only if nothing took its name since
  // it landed there: another file renamed onto it, or made under it, is not
  // the path's continuation. The events up to the open tell.
  if (DrainEvents()) lookAgain_ = true;
  m = MoveById(id);
  if (!m || !m->landed || JoinDir(m->dir, m->name) != p) {
    Dispose(fd);  // replaced (forgotten), or moved on (looked for where it went)
    return;
  }
  forget();
  Report(Kind::Moved, path_ + " was renamed to " + p + " before it was read; reading it from its start");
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
    if (followed_) Report(Kind::NewFile, path_ + " names a new file; following it from its start");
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
  f->finished = false;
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
    // Without /proc the directories report the writes of the files in them
    // (those renamed within them, which rotations usually are). Watching a
    // directory again changes what its watch reports.
    dirModify_ = true;
    for (auto& d : dirs_) d.wd = -1;
    AddWatches();
  }
}

void Follower::Close(Held& f) {
  if (f.watch >= 0 && inotify_ >= 0) ::inotify_rm_watch(inotify_, f.watch);
  f.watch = -1;
  if (f.fd < 0) return;
  Dispose(f.fd);
  f.fd = -1;
  held_.fetch_sub(1);
}

void Follower::Dispose(int fd) {
  if (!opts_.offload) {
    ::close(fd);
    return;
  }
  if (!pending_) pending_ = std::make_shared<Pending>();
  bool post = false;
  {
    std::lock_guard<std::mutex> lk(pending_->mu);
    // The job handed over last has not started for long: the reader closes
    // its files itself until it does.
    if (pending_->posted && Clock::now() - pending_->postedAt >= kOffloadWait) {
      post = false;
    } else {
      pending_->fds.push_back(fd);
      fd = -1;
      if (!pending_->posted) {
        pending_->posted = true;
        pending_->postedAt = Clock::now();
        post = true;
      }
    }
  }
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (!post) return;
  bool taken = false;
  try {
    taken = opts_.offload([p = pending_] { Pending::CloseAll(p->Take(true)); });
  } catch (...) {
    taken = false;  // no thread to be had, for instance: closed here instead
  }
  if (!taken) Pending::CloseAll(pending_->Take(true));
}

void Follower::AddWatches() {
  const uint32_t mask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                        (dirModify_ ? IN_MODIFY : 0);
  for (auto& d : dirs_)
    if (d.wd < 0) d.wd = ::inotify_add_watch(inotify_, d.dir.c_str(), mask);
}

void Follower::RemoveWatch(size_t i) {
  const int wd = dirs_[i].wd;
  dirs_.erase(dirs_.begin() + static_cast<std::ptrdiff_t>(i));
  // Two names of one directory share its watch.
  for (const auto& d : dirs_)
    if (d.wd == wd) return;
  if (wd >= 0) ::inotify_rm_watch(inotify_, wd);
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
      const DirWatch* dir = nullptr;
      for (const auto& d : dirs_)
        if (d.wd >= 0 && d.wd == ev->wd) dir = &d;
      if (dir && ev->len > 0)
        NoteEvent(ev->wd, ev->mask, ev->cookie, {ev->name, ::strnlen(ev->name, ev->len)});
      if (dir && (ev->mask & (IN_IGNORED | IN_MOVE_SELF))) {
        // Gone or moved: watched again by its name at the next wait.
        if (!(ev->mask & IN_IGNORED)) ::inotify_rm_watch(inotify_, ev->wd);
        const int wd = ev->wd;
        for (auto& d : dirs_)
          if (d.wd == wd) d.wd = -1;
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

void Follower::NoteEvent(int wd, uint32_t mask, uint32_t cookie, std::string_view name) {
  // A file moved from the path is followed by its name: a move comes as a
  // pair of events with one cookie, and what later takes the name it went
  // to (a rename onto it, a new file, a removal) means the file found there
  // is not the one moved. Only the last few are kept: a move whose other
  // half never comes (out of the directories watched) must not be
  // remembered for ever.
  constexpr size_t kKept = 8;
  auto at = [&](const Move& m) { return m.landed && m.wd == wd && m.name == name; };
  if (mask & IN_MOVED_FROM) {
    auto it = std::find_if(moves_.begin(), moves_.end(), at);
    if (it != moves_.end()) {  // moved on: looked for where it goes next
      it->landed = false;
      it->cookie = cookie;
      return;
    }
    bool fromPath = name == base_;
    if (fromPath) {
      fromPath = false;
      for (const auto& d : dirs_)
        if (d.wd == wd && d.dir == dir_) fromPath = true;
    }
    if (!fromPath) return;
    Move m;
    m.id = nextMove_++;
    m.cookie = cookie;
    moves_.push_back(std::move(m));
    if (moves_.size() > kKept) moves_.erase(moves_.begin());
  } else if (mask & IN_MOVED_TO) {
    std::erase_if(moves_, at);
    for (auto& m : moves_) {
      if (!m.landed && m.cookie == cookie) {
        m.landed = true;
        m.wd = wd;
        for (const auto& d : dirs_)
          if (d.wd == wd) m.dir = d.dir;
        m.name = std::string(name);
        return;
      }
    }
  } else if (mask & (IN_CREATE | IN_DELETE)) {
    std::erase_if(moves_, at);
  }
}

std::chrono::milliseconds Follower::PrepareWait() {
  AddWatches();  // the directories may have appeared since
  FlushReports();
  auto timeout = lookAgain_ ? std::chrono::milliseconds(0) : opts_.recheck;
  // Wake for the end of the nearest grace as well, and for a report left out.
  const auto now = Clock::now();
  auto until = [&](Clock::time_point t) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - now) + std::chrono::milliseconds(1);
    timeout = std::clamp(left, std::chrono::milliseconds(0), timeout);
  };
  for (auto& f : old_) until(f->grewAt + opts_.grace);
  for (auto& st : reports_)
    if (st.limit.LeftOut() > 0) until(std::max(st.limit.NextAt(), now));
  return timeout;
}

}  // namespace common::file
