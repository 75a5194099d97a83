#include "common/file/path_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/file/closer.h"
#include "common/file/held_file.h"

namespace common::file::follow {

using basekit::common::ErrnoText;
using basekit::common::Status;

namespace {

// Links followed from the path at most: each adds a directory watched.
constexpr int kMaxLinks = 8;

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

PathWatch::PathWatch(std::string path, std::function<void(int wd)> fileWatchGone)
    : path_(std::move(path)),
      fileWatchGone_(std::move(fileWatchGone)),
      dir_(DirOf(path_)),
      base_(BaseOf(path_)) {}

PathWatch::~PathWatch() {
  if (inotify_ >= 0) ::close(inotify_);
}

Status PathWatch::Start() {
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) return Status::Error("follow " + path_ + ": inotify_init1: " + ErrnoText(errno));
  return Status();
}

void PathWatch::Resolve() {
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

PathWatch::Move* PathWatch::MoveById(uint64_t id) {
  for (auto& m : moves_)
    if (m.id == id) return &m;
  return nullptr;
}

std::vector<uint64_t> PathWatch::Landed() const {
  std::vector<uint64_t> landed;
  for (const auto& m : moves_)
    if (m.landed) landed.push_back(m.id);
  return landed;
}

std::optional<PathWatch::Found> PathWatch::FindMoved(uint64_t id,
                                                     const std::function<bool(dev_t, ino_t)>& held,
                                                     Closer& closer, bool* tookEvents) {
  Move* m = MoveById(id);
  if (!m || !m->landed) return std::nullopt;
  const std::string p = JoinDir(m->dir, m->name);
  auto forget = [&] { std::erase_if(moves_, [&](const Move& x) { return x.id == id; }); };
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || held(st.st_dev, st.st_ino)) {
    forget();  // the usual case: it was followed until it moved
    return std::nullopt;
  }
  int fd = OpenForReading(p);
  if (fd < 0) {
    forget();
    return std::nullopt;
  }
  struct stat got {};
  if (::fstat(fd, &got) != 0 || !S_ISREG(got.st_mode) || held(got.st_dev, got.st_ino)) {
    closer.Dispose(fd);
    forget();
    return std::nullopt;
  }
  // What was opened is the moved file only if nothing took its name since
  // it landed there: another file renamed onto it, or made under it, is not
  // the path's continuation. The events up to the open tell.
  if (Drain()) *tookEvents = true;
  m = MoveById(id);
  if (!m || !m->landed || JoinDir(m->dir, m->name) != p) {
    closer.Dispose(fd);  // replaced (forgotten), or moved on (looked for where it went)
    return std::nullopt;
  }
  forget();
  return Found{fd, got, p};
}

int PathWatch::WatchFile(int fd) {
  // The watch goes on the very file held, through its descriptor: watching
  // the path would watch whatever it names by then.
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  int wd = ::inotify_add_watch(inotify_, self.c_str(), IN_MODIFY);
  if (wd < 0 && !dirModify_) {
    // Without /proc the directories report the writes of the files in them
    // (those renamed within them, which rotations usually are). Watching a
    // directory again changes what its watch reports.
    dirModify_ = true;
    for (auto& d : dirs_) d.wd = -1;
    AddWatches();
  }
  return wd;
}

void PathWatch::UnwatchFile(int wd) {
  if (wd >= 0 && inotify_ >= 0) ::inotify_rm_watch(inotify_, wd);
}

void PathWatch::AddWatches() {
  const uint32_t mask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                        (dirModify_ ? IN_MODIFY : 0);
  for (auto& d : dirs_)
    if (d.wd < 0) d.wd = ::inotify_add_watch(inotify_, d.dir.c_str(), mask);
}

void PathWatch::RemoveWatch(size_t i) {
  const int wd = dirs_[i].wd;
  dirs_.erase(dirs_.begin() + static_cast<std::ptrdiff_t>(i));
  // Two names of one directory share its watch.
  for (const auto& d : dirs_)
    if (d.wd == wd) return;
  if (wd >= 0) ::inotify_rm_watch(inotify_, wd);
}

bool PathWatch::Drain() {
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
        fileWatchGone_(ev->wd);
      }
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  return any;
}

void PathWatch::NoteEvent(int wd, uint32_t mask, uint32_t cookie, std::string_view name) {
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

}  // namespace common::file::follow
