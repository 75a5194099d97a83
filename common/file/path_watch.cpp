#include "common/file/path_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "common/file/closer.h"
#include "common/file/held_file.h"
#include "common/file/path.h"

namespace common::file::follow {

using basekit::common::ErrnoText;
using basekit::common::Status;

namespace {

// Links followed on the way at most, as many as the kernel follows in one
// path: a longer chain cannot be opened at all (the open fails and says so).
constexpr int kMaxLinks = 40;

}  // namespace

PathWatch::PathWatch(std::string path, size_t keepMoves, Hooks hooks)
    : path_(std::move(path)), keepMoves_(std::max<size_t>(keepMoves, 1)), hooks_(std::move(hooks)) {}

PathWatch::~PathWatch() {
  if (inotify_ >= 0) ::close(inotify_);
}

Status PathWatch::Start() {
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) return Status::Error("follow " + path_ + ": inotify_init1: " + ErrnoText(errno));
  return Status();
}

PathWatch::Way PathWatch::Walk() const {
  Way way;
  auto dirAt = [](const std::string& name, Dir* d) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    *d = Dir{name, st.st_dev, st.st_ino};
    return true;
  };
  auto watch = [&](const std::string& name) {
    Dir d;
    if (!dirAt(name, &d)) return;
    for (const auto& w : way.dirs)
      if (w.Is(d)) return;
    way.dirs.push_back(std::move(d));
  };
  // The elements still to walk, the next one last; a link's target takes
  // its place.
  std::vector<std::string> todo;
  auto push = [&](std::string_view p) {
    const size_t mark = todo.size();
    for (size_t i = 0; i < p.size();) {
      size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      if (j > i) todo.emplace_back(p.substr(i, j - i));
      i = j + 1;
    }
    std::reverse(todo.begin() + static_cast<std::ptrdiff_t>(mark), todo.end());
  };
  push(path_);
  // Where the walk is: a directory named without links.
  std::string at = path_[0] == '/' ? "/" : ".";
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      at = Join(at, "..");
      continue;
    }
    const std::string next = Join(at, name);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      // Missing: the directory it would be in is watched for it.
      if (todo.empty()) way.base = name;
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      char to[PATH_MAX];
      ssize_t n = ::readlink(next.c_str(), to, sizeof to);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof to || ++links > kMaxLinks) break;
      watch(at);  // the link's directory: its re-pointing is seen there
      if (to[0] == '/') at = "/";
      push(std::string_view(to, static_cast<size_t>(n)));
      continue;
    }
    if (todo.empty()) {
      way.base = name;
      break;
    }
    if (!S_ISDIR(st.st_mode)) break;
    at = next;
  }
  if (dirAt(at, &way.end)) watch(at);
  return way;
}

void PathWatch::Resolve() {
  Way way = Walk();
  if (!base_.empty() && (!way.end.Is(end_) || way.base != base_)) {
    struct stat st {};
    if (::stat(end_.name.c_str(), &st) == 0 && st.st_dev == end_.dev && st.st_ino == end_.ino)
      left_ = Join(end_.name, base_);
  }
  end_ = way.end;
  base_ = std::move(way.base);
  // A directory the path no longer leads through is no longer watched, even
  // when a name it had before leads to another one now.
  for (size_t i = dirs_.size(); i-- > 0;) {
    const Dir& d = dirs_[i].dir;
    if (std::any_of(way.dirs.begin(), way.dirs.end(), [&](const Dir& w) { return w.Is(d); })) continue;
    if (dirs_[i].wd >= 0) ::inotify_rm_watch(inotify_, dirs_[i].wd);
    dirs_.erase(dirs_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  for (auto& w : way.dirs) {
    auto it = std::find_if(dirs_.begin(), dirs_.end(), [&](const DirWatch& d) { return d.dir.Is(w); });
    if (it != dirs_.end())
      it->dir.name = std::move(w.name);  // the name that leads to it now
    else
      dirs_.push_back(DirWatch{std::move(w), -1});
  }
  AddWatches();
}

size_t PathWatch::TakeDropped() { return std::exchange(dropped_, 0); }

std::optional<std::string> PathWatch::TakeLeft() { return std::exchange(left_, std::nullopt); }

const PathWatch::DirWatch* PathWatch::WatchOf(int wd) const {
  for (const auto& d : dirs_)
    if (d.wd >= 0 && d.wd == wd) return &d;
  return nullptr;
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

bool PathWatch::GiveUp(uint64_t id) {
  Move* m = MoveById(id);
  if (!m) return false;
  struct stat dir {};
  struct stat st {};
  const bool lost = m->landed && ::stat(m->dir.name.c_str(), &dir) == 0 && dir.st_dev == m->dir.dev &&
                    dir.st_ino == m->dir.ino && ::stat(Join(m->dir.name, m->name).c_str(), &st) == 0 &&
                    S_ISREG(st.st_mode) && !hooks_.held(st.st_dev, st.st_ino);
  std::erase_if(moves_, [&](const Move& x) { return x.id == id; });
  return lost;
}

std::optional<PathWatch::Found> PathWatch::FindMoved(uint64_t id, Closer& closer, bool* tookEvents) {
  Move* m = MoveById(id);
  if (!m || !m->landed) return std::nullopt;
  const std::string p = Join(m->dir.name, m->name);
  auto forget = [&] { std::erase_if(moves_, [&](const Move& x) { return x.id == id; }); };
  // The directory it landed in is still where its name leads: a directory
  // moved or made again under that name is another one.
  struct stat dir {};
  struct stat st {};
  if (::stat(m->dir.name.c_str(), &dir) != 0 || dir.st_dev != m->dir.dev || dir.st_ino != m->dir.ino ||
      ::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || hooks_.held(st.st_dev, st.st_ino)) {
    forget();  // the usual case: it was followed until it moved
    return std::nullopt;
  }
  int fd = OpenForReading(p);
  if (fd < 0) {
    forget();
    return std::nullopt;
  }
  struct stat got {};
  if (::fstat(fd, &got) != 0 || !S_ISREG(got.st_mode) || hooks_.held(got.st_dev, got.st_ino)) {
    closer.Dispose(fd);
    forget();
    return std::nullopt;
  }
  // What was opened is the moved file only if nothing took its name since
  // it landed there: another file renamed onto it, or made under it, is not
  // the path's continuation. The events up to the open tell.
  if (Drain()) *tookEvents = true;
  m = MoveById(id);
  if (!m || !m->landed || Join(m->dir.name, m->name) != p) {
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
  // By a name without links (one swapped in meanwhile is not followed);
  // the next walk tells whether it is still the directory meant.
  const uint32_t mask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                        IN_ONLYDIR | IN_DONT_FOLLOW | (dirModify_ ? IN_MODIFY : 0);
  for (auto& d : dirs_)
    if (d.wd < 0) d.wd = ::inotify_add_watch(inotify_, d.dir.name.c_str(), mask);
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
      const bool dir = WatchOf(ev->wd) != nullptr;
      if (dir && ev->len > 0)
        NoteEvent(ev->wd, ev->mask, ev->cookie, {ev->name, ::strnlen(ev->name, ev->len)});
      if (dir && (ev->mask & IN_IGNORED)) {
        // Its watch is gone with it; the next walk watches what the path
        // leads through then.
        std::erase_if(dirs_, [&](const DirWatch& d) { return d.wd == ev->wd; });
      } else if (ev->mask & IN_IGNORED) {
        hooks_.fileWatchGone(ev->wd);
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
  // is not the one moved.
  auto at = [&](const Move& m) { return m.landed && m.wd == wd && m.name == name; };
  if (mask & IN_MOVED_FROM) {
    auto it = std::find_if(moves_.begin(), moves_.end(), at);
    if (it != moves_.end()) {  // moved on: looked for where it goes next
      it->landed = false;
      it->cookie = cookie;
      return;
    }
    const DirWatch* from = WatchOf(wd);
    if (base_.empty() || name != base_ || !from || !from->dir.Is(end_)) return;
    Move m;
    m.id = nextMove_++;
    m.cookie = cookie;
    moves_.push_back(std::move(m));
    // A bounded number: past it the oldest goes (a move whose other half
    // never comes, out of the directories watched, is not remembered for
    // ever; one that landed is a file not read).
    while (moves_.size() > keepMoves_) {
      if (moves_.front().landed) ++dropped_;
      moves_.erase(moves_.begin());
    }
  } else if (mask & IN_MOVED_TO) {
    std::erase_if(moves_, at);
    for (auto& m : moves_) {
      if (!m.landed && m.cookie == cookie) {
        m.landed = true;
        m.wd = wd;
        if (const DirWatch* to = WatchOf(wd)) m.dir = to->dir;
        m.name = std::string(name);
        return;
      }
    }
  } else if (mask & (IN_CREATE | IN_DELETE)) {
    std::erase_if(moves_, at);
  }
}

}  // namespace common::file::follow
