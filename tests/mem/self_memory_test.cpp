// The agent's hold on clean file pages: which mappings qualify, and that
// letting go of them frees resident memory and never loses a changed page.
#include "agent/toolkits/sys/self_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/toolkits/sys/proc_text.h"

namespace {

using agent::sys::HoldsOnlyCleanFilePages;
using agent::sys::Mapping;
using agent::sys::ParseSmaps;

const char kSmaps[] =
    "55d0c0a00000-55d0c0c00000 r-xp 00001000 08:01 131 /usr/lib/x86_64-linux-gnu/lib grpc.so\n"
    "Size:               2048 kB\n"
    "Rss:                1500 kB\n"
    "Shared_Dirty:          0 kB\n"
    "Private_Dirty:         0 kB\n"
    "Anonymous:             0 kB\n"
    "Locked:                0 kB\n"
    "VmFlags: rd ex mr mw me sd\n"
    "55d0c0c00000-55d0c0c10000 r--p 00201000 08:01 131 /usr/lib/libx.so\n"
    "Rss:                  64 kB\n"
    "Private_Dirty:        64 kB\n"
    "Anonymous:            64 kB\n"
    "VmFlags: rd mr mw me ac sd\n"
    "7ffd1000-7ffd3000 rw-p 00000000 00:00 0 [stack]\n"
    "Rss:                   8 kB\n"
    "VmFlags: rd wr mr mw me gd ac\n";

TEST(ParseSmaps, MappingsWithTheirFigures) {
  auto maps = ParseSmaps(kSmaps);
  ASSERT_EQ(maps.size(), 3u);
  EXPECT_EQ(maps[0].start, 0x55d0c0a00000u);
  EXPECT_EQ(maps[0].end, 0x55d0c0c00000u);
  EXPECT_EQ(maps[0].perms, "r-xp");
  EXPECT_EQ(maps[0].path, "/usr/lib/x86_64-linux-gnu/lib grpc.so");  // blanks kept
  EXPECT_EQ(maps[0].rss, 1500u);
  EXPECT_EQ(maps[0].vmFlags.size(), 6u);
  EXPECT_EQ(maps[1].privateDirty, 64u);
  EXPECT_EQ(maps[2].path, "[stack]");
}

TEST(HoldsOnlyCleanFilePages, OnlyUnchangedReadOnlyFileMappings) {
  Mapping clean;
  clean.start = 0x1000;
  clean.end = 0x3000;
  clean.perms = "r-xp";
  clean.path = "/usr/lib/libc.so.6";
  clean.rss = 8;
  clean.vmFlags = {"rd", "ex", "mr", "mw", "me"};
  struct Case {
    const char* what;
    void (*change)(Mapping&);
    bool want;
  } cases[] = {
      {"clean code of a library", [](Mapping&) {}, true},
      {"read-only data", [](Mapping& m) { m.perms = "r--p"; }, true},
      {"relocated read-only data (changed, then sealed)",
       [](Mapping& m) {
         m.perms = "r--p";
         m.privateDirty = 4;
       },
       false},
      {"a copy-on-write page", [](Mapping& m) { m.anonymous = 4; }, false},
      {"writable data",
       [](Mapping& m) {
         m.perms = "rw-p";
         m.vmFlags.push_back("wr");
       },
       false},
      {"shared mapping", [](Mapping& m) { m.perms = "r--s"; }, false},
      {"anonymous memory", [](Mapping& m) { m.path.clear(); }, false},
      {"the heap", [](Mapping& m) { m.path = "[heap]"; }, false},
      {"the vdso", [](Mapping& m) { m.path = "[vdso]"; }, false},
      {"locked pages",
       [](Mapping& m) {
         m.locked = 8;
         m.vmFlags.push_back("lo");
       },
       false},
      {"device memory", [](Mapping& m) { m.vmFlags.push_back("io"); }, false},
      {"nothing resident", [](Mapping& m) { m.rss = 0; }, false},
  };
  for (const Case& c : cases) {
    Mapping m = clean;
    c.change(m);
    EXPECT_EQ(HoldsOnlyCleanFilePages(m), c.want) << c.what;
  }
}

// A temporary file of n pages in dir, each filled with its own letter.
struct PagesFile {
  std::string path;
  size_t size;
  PagesFile(const std::string& dir, size_t pages)
      : size(pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE))) {
    std::string name = dir + "/self_memory_XXXXXX";
    int fd = ::mkstemp(name.data());
    EXPECT_GE(fd, 0) << name;
    path = name;
    std::string data(size, 0);
    const size_t page = size / pages;
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i / page) % 26);
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // Written back, as a program's and libraries' pages are: a page still
    // dirty in the page cache counts as changed and is kept.
    EXPECT_EQ(::fsync(fd), 0);
    ::close(fd);
  }
  ~PagesFile() { std::remove(path.c_str()); }
};

std::optional<Mapping> MappingAt(uintptr_t start) {
  auto text = agent::sys::ReadWholeText("/proc/self/smaps");
  if (!text.ok()) return std::nullopt;
  for (const Mapping& m : ParseSmaps(*text))
    if (m.start == start) return m;
  return std::nullopt;
}

uint64_t RssOf(uintptr_t start) {
  auto m = MappingAt(start);
  return m ? m->rss : ~0ull;
}

// Whether a file's pages read through a private mapping are clean: true
// where the file system writes pages back to a disk, false on a tmpfs,
// whose pages stay dirty in memory for good.
bool PagesReadClean(const std::string& dir) {
  PagesFile f(dir, 1);
  int fd = ::open(f.path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  void* p = ::mmap(nullptr, f.size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return false;
  volatile char c = static_cast<const char*>(p)[0];
  (void)c;
  auto m = MappingAt(reinterpret_cast<uintptr_t>(p));
  ::munmap(p, f.size);
  return m && m->rss > 0 && m->privateDirty == 0 && m->sharedDirty == 0;
}

// The temporary directory, or the test binary's own where the temporary one
// keeps its pages dirty (a tmpfs); nothing when neither writes pages back.
std::optional<std::string> WrittenBackDir() {
  const std::string tmp = std::filesystem::temp_directory_path().string();
  if (PagesReadClean(tmp)) return tmp;
  const std::string own = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  if (PagesReadClean(own)) return own;
  return std::nullopt;
}

// Clean read-only pages leave the resident set and read back the same; a
// private page this process changed, writable or sealed read-only
// afterwards as the loader seals relocations, keeps its change. Where no
// file system at hand writes pages back, the file's pages are dirty: they
// count as changed and stay, which is checked instead.
TEST(ReleaseCleanFilePages, CleanPagesGoChangedPagesStay) {
  const std::optional<std::string> dir = WrittenBackDir();
  PagesFile f(dir.value_or(std::filesystem::temp_directory_path().string()), 16);
  int fd = ::open(f.path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int rw = ::open(f.path.c_str(), O_RDONLY);
  void* ro = ::mmap(nullptr, f.size, PROT_READ, MAP_PRIVATE, fd, 0);
  void* changed = ::mmap(nullptr, f.size, PROT_READ | PROT_WRITE, MAP_PRIVATE, rw, 0);
  void* sealed = ::mmap(nullptr, f.size, PROT_READ | PROT_WRITE, MAP_PRIVATE, rw, 0);
  ::close(fd);
  ::close(rw);
  ASSERT_NE(ro, MAP_FAILED);
  ASSERT_NE(changed, MAP_FAILED);
  ASSERT_NE(sealed, MAP_FAILED);
  const char* r = static_cast<const char*>(ro);
  long sum = 0;
  for (size_t i = 0; i < f.size; i += 512) sum += r[i];
  static_cast<char*>(changed)[0] = 'Z';
  static_cast<char*>(sealed)[0] = 'Y';
  ASSERT_EQ(::mprotect(sealed, f.size, PROT_READ), 0);
  const uintptr_t roStart = reinterpret_cast<uintptr_t>(ro);
  const uint64_t resident = RssOf(roStart);
  ASSERT_GT(resident, 0u);

  auto rel = agent::sys::ReleaseCleanFilePages();
  ASSERT_TRUE(rel.ok()) << rel.status().message();
  EXPECT_GE(rel->mappings, 1u);
  if (dir) {
    EXPECT_EQ(RssOf(roStart), 0u);
  } else {
    EXPECT_EQ(RssOf(roStart), resident) << "dirty pages of a tmpfs file are kept";
  }

  long again = 0;
  for (size_t i = 0; i < f.size; i += 512) again += r[i];
  EXPECT_EQ(again, sum);
  EXPECT_EQ(r[f.size - 1], 'a' + 15);
  EXPECT_EQ(static_cast<const char*>(changed)[0], 'Z');
  EXPECT_EQ(static_cast<const char*>(sealed)[0], 'Y');
  // The program itself keeps running from its own dropped pages: code and
  // read-only data of this binary, read back from the file, still give the
  // same answer.
  EXPECT_EQ(ParseSmaps(kSmaps).size(), 3u);
  ::munmap(ro, f.size);
  ::munmap(changed, f.size);
  ::munmap(sealed, f.size);
  if (!dir) GTEST_SKIP() << "no file system at hand writes pages back: that clean pages go is not checked";
}

}  // namespace
