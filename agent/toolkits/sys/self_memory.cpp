#include "agent/toolkits/sys/self_memory.h"

#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "agent/toolkits/sys/proc_text.h"

namespace agent::sys {

namespace {

bool ParseHex(std::string_view s, uintptr_t* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 16);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// "Rss:   123 kB" -> 123
uint64_t KbOf(std::string_view rest) {
  auto f = SplitFields(rest);
  uint64_t v = 0;
  if (f.empty()) return 0;
  std::from_chars(f[0].data(), f[0].data() + f[0].size(), v);
  return v;
}

// A mapping's header line: "start-end perms offset dev inode [path]".
bool ParseHeader(std::string_view line, Mapping* m) {
  auto f = SplitFields(line);
  if (f.size() < 5) return false;
  size_t dash = f[0].find('-');
  if (dash == std::string_view::npos) return false;
  if (!ParseHex(f[0].substr(0, dash), &m->start) || !ParseHex(f[0].substr(dash + 1), &m->end)) return false;
  if (f[1].size() != 4) return false;
  m->perms = std::string(f[1]);
  // The path is the rest of the line after the inode (it may hold blanks).
  if (f.size() > 5) {
    size_t at = static_cast<size_t>(f[5].data() - line.data());
    m->path = std::string(line.substr(at));
  }
  return true;
}

bool HasFlag(const Mapping& m, std::string_view flag) {
  return std::find(m.vmFlags.begin(), m.vmFlags.end(), flag) != m.vmFlags.end();
}

}  // namespace

namespace {

// Builds mappings from smaps lines, handing each on once its lines are over.
template <class Fn>
class SmapsLines {
 public:
  explicit SmapsLines(Fn fn) : fn_(std::move(fn)) {}
  void Line(std::string_view line) {
    size_t colon = line.find(':');
    // Field lines are "Name: value"; a header starts with the hex range.
    bool field = colon != std::string_view::npos && colon > 0 &&
                 line.substr(0, colon).find_first_of(" -") == std::string_view::npos;
    if (!field) {
      Mapping m;
      if (!ParseHeader(line, &m)) return;
      End();
      cur_ = std::move(m);
      has_ = true;
      return;
    }
    if (!has_) return;
    std::string_view name = line.substr(0, colon), rest = line.substr(colon + 1);
    if (name == "Rss")
      cur_.rss = KbOf(rest);
    else if (name == "Private_Dirty")
      cur_.privateDirty = KbOf(rest);
    else if (name == "Shared_Dirty")
      cur_.sharedDirty = KbOf(rest);
    else if (name == "Anonymous")
      cur_.anonymous = KbOf(rest);
    else if (name == "Locked")
      cur_.locked = KbOf(rest);
    else if (name == "VmFlags")
      for (auto f : SplitFields(rest)) cur_.vmFlags.emplace_back(f);
  }
  void End() {
    if (has_) fn_(std::move(cur_));
    has_ = false;
  }

 private:
  Fn fn_;
  Mapping cur_;
  bool has_ = false;
};

}  // namespace

std::vector<Mapping> ParseSmaps(std::string_view text) {
  std::vector<Mapping> out;
  SmapsLines lines([&](Mapping&& m) { out.push_back(std::move(m)); });
  ForEachLine(text, [&](std::string_view line) { lines.Line(line); });
  lines.End();
  return out;
}

bool HoldsOnlyCleanFilePages(const Mapping& m) {
  if (m.path.empty() || m.path[0] != '/') return false;  // anonymous, [heap], [vdso], ...
  if (m.perms.size() != 4 || m.perms[1] == 'w' || m.perms[3] != 'p') return false;
  if (m.privateDirty != 0 || m.sharedDirty != 0 || m.anonymous != 0 || m.locked != 0) return false;
  // Flags that pages are wired, device or huge-page memory: the kernel
  // refuses those, and they are not page-cache copies anyway.
  for (const char* f : {"wr", "lo", "io", "pf", "ht", "dd"})
    if (HasFlag(m, f)) return false;
  return m.rss != 0 && m.end > m.start;
}

basekit::common::Result<Released> ReleaseCleanFilePages(const std::string& smapsPath) {
  // Read a line at a time: the whole text of a process with many threads
  // runs to hundreds of kilobytes, which would stay with the allocator.
  struct Range {
    uintptr_t start, end;
    uint64_t kb;
  };
  std::vector<Range> ranges;
  std::FILE* f = std::fopen(smapsPath.c_str(), "re");
  if (!f) return basekit::common::PathError("open", smapsPath, errno);
  {
    SmapsLines lines([&](Mapping&& m) {
      if (HoldsOnlyCleanFilePages(m)) ranges.push_back({m.start, m.end, m.rss});
    });
    char buf[512];
    std::string line;
    while (std::fgets(buf, sizeof buf, f)) {
      line += buf;
      if (line.back() != '\n' && !std::feof(f)) continue;  // a longer line goes on
      if (line.back() == '\n') line.pop_back();
      lines.Line(line);
      line.clear();
    }
    lines.End();
  }
  const bool failed = std::ferror(f);
  std::fclose(f);
  if (failed) return basekit::common::PathError("read", smapsPath, EIO);
  Released r;
  for (const Range& m : ranges) {
    // A mapping replaced since smaps was read would be another one; the
    // agent maps and unmaps no program or library while it runs, and a
    // range that is gone now fails harmlessly.
    if (::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) != 0) {
      if (errno == ENOMEM || errno == EINVAL) continue;
      return basekit::common::Status::Error(std::string("madvise: ") + std::strerror(errno));
    }
    r.mappings++;
    r.kb += m.kb;
  }
  return r;
}

void ReleaseFreeHeap() {
  // tcmalloc when it was preloaded for heap sampling, else the system's.
  using Release = void (*)();
  if (auto release = reinterpret_cast<Release>(::dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseFreeMemory")))
    release();
  else
    ::malloc_trim(0);
}

void ReleaseUnusedMemory() {
  (void)ReleaseCleanFilePages();
  ReleaseFreeHeap();
}

}  // namespace agent::sys
