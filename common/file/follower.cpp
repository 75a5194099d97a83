// The follower's turn: the lines there are, a read pass over the files held,
// and the look at what the path names now. One open file to lines is
// held_file.*, what the path leads to and what moved from it path_watch.*,
// closing the files let go closer.*.
#include "common/file/follower.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "basekit/common/report_limit.h"
#include "common/file/closer.h"
#include "common/file/held_file.h"
#include "common/file/path_watch.h"

namespace common::file {

using basekit::common::ErrnoText;
using basekit::common::Result;
using basekit::common::Status;
using follow::HeldFile;

namespace {

constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

struct Follower::Impl {
  using Clock = std::chrono::steady_clock;
  enum class Pass { Progress, Idle };
  enum class Kind { NewFile, Rewound, Cut, ReadError, PathError, Moved, ClosedEarly, NotRead, Count };
  struct ReportState {
    basekit::common::ReportLimit limit{std::chrono::seconds(1)};  // reports of one kind at most this often
    std::string lastText;                                         // the last one left out
  };

  Impl(std::string path, FollowOptions opts);
  ~Impl();

  Step TryNext(std::string* line, std::chrono::milliseconds* wait);
  bool TakeAny(std::string* line);
  bool TakeLine(HeldFile& f, std::string* line);
  Pass ReadPass();
  bool ReadChunk(HeldFile& f);  // true when the file moved on: bytes were read or it was rewound
  void Rewind(HeldFile& f);
  void ReportRewound(const HeldFile& f);
  void Look();
  void LookOnce();
  void FindMoved(uint64_t id);
  bool Held(dev_t dev, ino_t ino) const;
  // Let-go files held at most (twice those kept open past their end).
  size_t MostHeld() const { return std::max<size_t>(2 * opts_.maxOldFiles, 1); }
  void TakeLeft(const std::string& p);  // what the path named before it was re-pointed
  void Adopt(dev_t dev, ino_t ino);     // the path names this file, not the current one
  std::unique_ptr<HeldFile> NewHeld(int fd, const struct stat& st);
  void Promote(std::unique_ptr<HeldFile> f);
  void Demote();
  void Close(HeldFile& f);
  void FileWatchGone(int wd);
  // Before a wait: the watches, the reports due, and how long it may last.
  std::chrono::milliseconds PrepareWait();
  void Report(Kind kind, const std::string& text);
  void Emit(std::string out);  // a report let through
  void FlushReports();
  void ReportPathError(const std::string& text);

  std::string path_;
  FollowOptions opts_;
  int stopfd_ = -1;
  follow::Closer closer_;
  follow::PathWatch watch_;
  bool lookAgain_ = false;  // events were taken during a look
  bool waiting_ = false;    // TryNext returned Wait: the next call starts as after Wait
  ReportState reports_[static_cast<size_t>(Kind::Count)];
  std::unique_ptr<HeldFile> current_;           // the file the path names, when it names one
  std::vector<std::unique_ptr<HeldFile>> old_;  // files it named before, oldest first
  bool followed_ = false;                       // a file was opened before: the next one is reported
  std::unique_ptr<char[]> chunk_;
  std::string pathError_;  // the last open/stat problem reported, so it is reported once
  std::atomic<bool> stopped_{false};
  std::atomic<size_t> held_{0};
};

Result<std::unique_ptr<Follower>> Follower::Start(std::string path, FollowOptions opts) {
  if (path.empty()) return Status::Error("follow: empty path");
  if (opts.maxLineBytes == 0) opts.maxLineBytes = 1;
  if (opts.recheck.count() <= 0) opts.recheck = std::chrono::milliseconds(1000);
  if (opts.grace.count() < 0) opts.grace = std::chrono::milliseconds(0);
  auto impl = std::make_unique<Impl>(std::move(path), std::move(opts));
  if (Status s = impl->watch_.Start(); !s.ok()) return s;
  impl->stopfd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->stopfd_ < 0) return Status::Error("follow " + impl->path_ + ": eventfd: " + ErrnoText(errno));
  impl->Look();  // the file there now is the one read from its start
  return std::unique_ptr<Follower>(new Follower(std::move(impl)));
}

Follower::Follower(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Follower::~Follower() = default;

Follower::Impl::Impl(std::string path, FollowOptions opts)
    : path_(std::move(path)),
      opts_(std::move(opts)),
      closer_(opts_.offload),
      watch_(
          path_, 4 * MostHeld(),
          {[this](int wd) { FileWatchGone(wd); }, [this](dev_t dev, ino_t ino) { return Held(dev, ino); }}),
      chunk_(new char[kReadChunk]) {}

Follower::Impl::~Impl() {
  auto shut = [](HeldFile& f) {
    if (f.fd >= 0) ::close(f.fd);
  };
  if (current_) shut(*current_);
  for (auto& f : old_) shut(*f);
  if (stopfd_ >= 0) ::close(stopfd_);
}

int Follower::WaitFd() const { return impl_->watch_.Fd(); }

size_t Follower::FilesHeld() const { return impl_->held_.load(); }

void Follower::Stop() {
  impl_->stopped_.store(true);
  if (impl_->stopfd_ >= 0) {
    uint64_t one = 1;
    ssize_t n = ::write(impl_->stopfd_, &one, sizeof one);
    (void)n;  // a full counter already wakes the reader
  }
}

void Follower::Impl::Report(Kind kind, const std::string& text) {
  ReportState& st = reports_[static_cast<size_t>(kind)];
  uint64_t before = 0;
  if (!st.limit.Pass(Clock::now(), &before)) {
    st.lastText = text;
    return;
  }
  Emit(text + basekit::common::LeftOutNote(before));
}

void Follower::Impl::Emit(std::string out) {
  if (opts_.report) {
    opts_.report(out);
    return;
  }
  out = "[follower] " + out + "\n";
  ssize_t n = ::write(2, out.data(), out.size());
  (void)n;
}

void Follower::Impl::FlushReports() {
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

void Follower::Impl::ReportPathError(const std::string& text) {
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
        pollfd fds[2] = {{impl_->watch_.Fd(), POLLIN, 0}, {impl_->stopfd_, POLLIN, 0}};
        ::poll(fds, 2, static_cast<int>(wait.count()));
        break;
      }
    }
  }
}

Follower::Step Follower::TryNext(std::string* line, std::chrono::milliseconds* wait) {
  return impl_->TryNext(line, wait);
}

Follower::Step Follower::Impl::TryNext(std::string* line, std::chrono::milliseconds* wait) {
  if (waiting_ && !stopped_.load()) {
    // The wait is over, for an event or for the time: the directories are
    // looked at again, as after any wait.
    waiting_ = false;
    watch_.Drain();
    Look();
  }
  while (!stopped_.load()) {
    if (TakeAny(line)) return Step::Line;
    // A new file at the path is opened before anything else is read, so
    // that it is held even if it is renamed away soon after.
    if (watch_.Drain()) Look();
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

bool Follower::Impl::TakeAny(std::string* line) {
  // Old files first: their lines were written before the writer moved on.
  for (auto& f : old_)
    if (TakeLine(*f, line)) return true;
  return current_ && TakeLine(*current_, line);
}

bool Follower::Impl::TakeLine(HeldFile& f, std::string* line) {
  const size_t max = opts_.maxLineBytes;
  bool cut = false;
  if (!f.TakeLine(max, line, &cut)) return false;
  if (cut)
    Report(Kind::Cut, path_ + ": a line longer than " + std::to_string(max) + " bytes was cut to its first " +
                          std::to_string(max) + " bytes");
  return true;
}

Follower::Impl::Pass Follower::Impl::ReadPass() {
  // A chunk of each file that has more, so that one file still growing does
  // not keep the others, due to be closed, from their end.
  bool progress = false;
  const auto now = Clock::now();
  for (auto it = old_.begin(); it != old_.end();) {
    HeldFile& f = **it;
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
      if (f.EndRest()) {
        // Its unterminated rest is delivered as a line of its own first.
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

bool Follower::Impl::ReadChunk(HeldFile& f) {
  std::string error;
  switch (f.ReadChunk(chunk_.get(), kReadChunk, opts_.afterRead, &error)) {
    case HeldFile::Read::Bytes:
      return true;
    case HeldFile::Read::Rewound:
      ReportRewound(f);
      return true;
    case HeldFile::Read::End:
      break;
  }
  if (!error.empty()) Report(Kind::ReadError, "read " + path_ + ": " + error);
  return false;
}

void Follower::Impl::Rewind(HeldFile& f) {
  ReportRewound(f);
  f.Rewind();
}

void Follower::Impl::ReportRewound(const HeldFile& f) {
  Report(Kind::Rewound, path_ + (&f == current_.get() ? "" : " (a file rotated away)") +
                            " was truncated or rewritten; reading it again from its start");
}

void Follower::Impl::Look() {
  // Events taken during a look (to check a file found at a rotated name)
  // may show more to look at.
  for (int i = 0; i < 3; ++i) {
    lookAgain_ = false;
    LookOnce();
    if (!lookAgain_) return;
  }
}

void Follower::Impl::LookOnce() {
  watch_.Resolve();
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
  // did not run meanwhile) is read from its start where it went: as many
  // of them as there is room for among the files held, the newest, since
  // the oldest are the ones the rotation tools remove first. Old files read
  // to their end make room.
  const auto landed = watch_.Landed();
  size_t busy = 0;
  if (!landed.empty())
    for (auto& f : old_) busy += f->AllTaken() ? 0 : 1;
  const size_t room = MostHeld() > busy ? MostHeld() - busy : 0;
  size_t notRead = watch_.TakeDropped();
  for (size_t i = 0; i < landed.size(); ++i) {
    if (i + room < landed.size()) {
      if (watch_.GiveUp(landed[i])) ++notRead;
    } else {
      FindMoved(landed[i]);
    }
  }
  for (; notRead > 0; --notRead)
    Report(Kind::NotRead, path_ +
                              ": a file rotated away while the follower could not run is not read: more were "
                              "rotated away than it holds");
  // The file the path named until a link on the way was re-pointed, when
  // it was not opened meanwhile, is read from its start where it stayed.
  if (auto left = watch_.TakeLeft()) TakeLeft(*left);
  // Shrunk below what was read: truncated. (Refilled past it already: the
  // first bytes tell, at the next read.)
  if (current_ && current_->Shrunk()) Rewind(*current_);
  for (auto& f : old_)
    if (f->Shrunk()) Rewind(*f);
  size_t open = 0;
  for (auto& f : old_) open += f->closing || f->finished ? 0 : 1;
  while (open > opts_.maxOldFiles) {
    HeldFile* least = nullptr;
    for (auto& f : old_)
      if (!f->closing && !f->finished && (!least || f->grewAt < least->grewAt)) least = f.get();
    least->closing = true;
    --open;
  }
  // Files marked are closed at their end, which comes soon: every old file
  // is read at each pass. Rotations faster than their contents can be read
  // would still pile them up; past twice the bound one goes: one read to
  // its end whose lines were all taken (nothing is lost), else the one that
  // grew least recently, before its end.
  while (old_.size() > MostHeld()) {
    auto it = std::find_if(old_.begin(), old_.end(), [](const auto& f) { return f->AllTaken(); });
    if (it == old_.end()) {
      it = std::min_element(old_.begin(), old_.end(),
                            [](const auto& a, const auto& b) { return a->grewAt < b->grewAt; });
      Report(Kind::ClosedEarly,
             path_ + ": more rotated files than can be read in time; one is closed before its end");
    }
    Close(**it);
    old_.erase(it);
  }
  closer_.CloseLate();
}

void Follower::Impl::TakeLeft(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || Held(st.st_dev, st.st_ino)) return;
  int fd = follow::OpenForReading(p);
  if (fd < 0) return;
  struct stat got {};
  if (::fstat(fd, &got) != 0 || got.st_dev != st.st_dev || got.st_ino != st.st_ino) {
    closer_.Dispose(fd);
    return;
  }
  Report(Kind::Moved,
         path_ + " was re-pointed before " + p + ", which it named, was read; reading it from its start");
  old_.push_back(NewHeld(fd, got));
}

bool Follower::Impl::Held(dev_t dev, ino_t ino) const {
  if (current_ && current_->dev == dev && current_->ino == ino) return true;
  for (auto& f : old_)
    if (f->dev == dev && f->ino == ino) return true;
  return false;
}

void Follower::Impl::FindMoved(uint64_t id) {
  bool tookEvents = false;
  auto found = watch_.FindMoved(id, closer_, &tookEvents);
  if (tookEvents) lookAgain_ = true;
  if (!found) return;
  Report(Kind::Moved,
         path_ + " was renamed to " + found->path + " before it was read; reading it from its start");
  old_.push_back(NewHeld(found->fd, found->st));
}

void Follower::Impl::Adopt(dev_t dev, ino_t ino) {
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
    int fd = follow::OpenForReading(path_);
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

std::unique_ptr<HeldFile> Follower::Impl::NewHeld(int fd, const struct stat& st) {
  auto f = std::make_unique<HeldFile>(fd, st);
  f->watch = watch_.WatchFile(fd);
  held_.fetch_add(1);
  return f;
}

void Follower::Impl::Promote(std::unique_ptr<HeldFile> f) {
  Demote();
  f->closing = false;
  f->finished = false;
  current_ = std::move(f);
  pathError_.clear();
}

void Follower::Impl::Demote() {
  if (!current_) return;
  current_->grewAt = Clock::now();  // the grace starts now at the latest
  old_.push_back(std::move(current_));
}

void Follower::Impl::Close(HeldFile& f) {
  watch_.UnwatchFile(f.watch);
  f.watch = -1;
  if (f.fd < 0) return;
  closer_.Dispose(f.fd);
  f.fd = -1;
  held_.fetch_sub(1);
}

void Follower::Impl::FileWatchGone(int wd) {
  if (current_ && current_->watch == wd) current_->watch = -1;
  for (auto& f : old_)
    if (f->watch == wd) f->watch = -1;
}

std::chrono::milliseconds Follower::Impl::PrepareWait() {
  watch_.AddWatches();  // the directories may have appeared since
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
