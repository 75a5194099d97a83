// Writers that rotate the followed file the way log daemons and rotation
// tools do, against the real follower with its own settings: every line
// written is delivered, none twice, each file's lines in the order the file
// got them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "basekit/common/scheduler.h"
#include "tests/klog/follower_reader.h"
#include "tests/klog/klog_test_support.h"

namespace {

using klog_test::Reader;
using klog_test::TempDir;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Every line written, the file (or, for a file rewritten in place, the
// content) it went to, and when. Writes are made under one lock, so the
// journal's order is the order in which each file got its lines.
class Journal {
 public:
  // Writes the lines with one write(2), as a daemon flushing its buffer does.
  void Put(int fd, int file, const std::vector<std::string>& texts) {
    std::lock_guard<std::mutex> lk(mu_);
    std::string bytes;
    for (const auto& t : texts) bytes += t + "\n";
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0) << "write: " << errno;
      done += static_cast<size_t>(n);
    }
    const auto now = Clock::now();
    for (const auto& t : texts) {
      lines_.emplace_back(file, t);
      at_.push_back(now);
    }
  }
  void Put(int fd, int file, const std::string& text) { Put(fd, file, std::vector<std::string>{text}); }
  std::vector<std::pair<int, std::string>> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  // When each line of Lines() was written.
  std::vector<Clock::time_point> WrittenAt() {
    std::lock_guard<std::mutex> lk(mu_);
    return at_;
  }
  size_t Size() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> lines_;
  std::vector<Clock::time_point> at_;
};

// What was delivered against what was written.
struct Tally {
  size_t written = 0, delivered = 0;
  size_t lost = 0;        // written, never delivered
  std::string firstLost;  // the first of them
  size_t twice = 0;       // delivered more than once (each extra delivery counts)
  size_t foreign = 0;     // delivered, never written (a garbled or cut-up line)
  size_t outOfOrder = 0;  // files whose lines came in another order than the file got them
};

Tally Compare(const std::vector<std::pair<int, std::string>>& written, const std::vector<std::string>& got) {
  Tally t;
  t.written = written.size();
  t.delivered = got.size();
  std::map<std::string, int> fileOf;
  for (const auto& [file, text] : written) fileOf[text] = file;
  std::map<std::string, int> times;
  std::map<int, std::vector<std::string>> gotPerFile, wantPerFile;
  for (const auto& l : got) {
    auto it = fileOf.find(l);
    if (it == fileOf.end()) {
      ++t.foreign;
      continue;
    }
    if (times[l]++ > 0) {
      ++t.twice;
      continue;
    }
    gotPerFile[it->second].push_back(l);
  }
  for (const auto& [file, text] : written) {
    if (times[text] > 0)
      wantPerFile[file].push_back(text);
    else if (t.lost++ == 0)
      t.firstLost = text;
  }
  for (const auto& [file, lines] : wantPerFile)
    if (gotPerFile[file] != lines) ++t.outOfOrder;
  return t;
}

void ExpectAllOnceInOrder(const char* name, const Tally& t) {
  std::printf("[rotation] %s: written %zu, delivered %zu, lost %zu, twice %zu, foreign %zu\n", name,
              t.written, t.delivered, t.lost, t.twice, t.foreign);
  EXPECT_EQ(t.lost, 0u) << "the first lost: " << t.firstLost;
  EXPECT_EQ(t.twice, 0u);
  EXPECT_EQ(t.foreign, 0u);
  EXPECT_EQ(t.outOfOrder, 0u);
  EXPECT_EQ(t.delivered, t.written);
}

std::string Text(int writer, int file, int n) {
  char head[48];
  std::snprintf(head, sizeof head, "w%d f%d n%05d ", writer, file, n);
  return head + std::string(static_cast<size_t>(n % 61), 'x');  // lengths that straddle reads
}

// Waits until the follower delivered the end mark and every line before it.
std::vector<std::string> Delivered(Reader& r, Journal& j, const std::string& path) {
  const std::string mark = "end of test";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, (mark + "\n").data(), mark.size() + 1), static_cast<ssize_t>(mark.size() + 1));
  ::close(fd);
  EXPECT_TRUE(r.WaitFor(mark, std::chrono::seconds(60)));
  auto got = r.Lines(j.Size() + 1, std::chrono::seconds(30));
  std::erase(got, mark);
  return got;
}

// ---------------------------------------------------------------------------

constexpr int kTotal = 2000;

// What the followed path is.
enum class Link {
  None,          // the file itself
  IntoOtherDir,  // a link to a file of another directory, where the rotation happens
  Repointed,     // a link that the rotation points at a new file of another directory
  // messages -> cur/messages, with cur a link to a directory (dated
  // directories and a "current" link): every third rotation points cur at
  // a new directory, as ln -sfn does, the others rename the file there.
  DirRepointed,
};

// How the follower closes the files it lets go.
enum class Closer {
  Inline,   // its own settings: by the reader
  Workers,  // jobs on a scheduler's workers, as in the agent
  Refused,  // an offload that cannot start anything (it throws, as a thread that cannot be made)
};

struct RotationCase {
  const char* id;               // the test's name
  const char* name;             // what it does
  int writers;                  // 1 or 2, each with its own descriptor
  int linesPerFile;             // lines the file at the path gets before it is rotated
  milliseconds reopenAfter[2];  // per writer: how long after a rotation it reopens the path
  bool remove;                  // the rotation removes the file instead of renaming it
  bool createAtOnce;  // the rotation creates the new, empty file (else the writer does at its reopen)
  Link link = Link::None;
  Closer closer = Closer::Inline;
  // A writer that has not reopened yet writes nothing until it does (else
  // it appends a late line every 50 ms to the file it still holds, whose
  // writes wake the follower).
  bool quietUntilReopen = false;
  // The rotation comes this long after the file's last line, as a rotation
  // tool's does (else the writer rotates right after it, while its last
  // write is waking the follower).
  milliseconds rotateAfter{0};
};

// The case's own words, in gtest's output.
void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

// Where the case's file lives: the path followed and written, and the name
// the rotation renames or removes (the link's target for a link).
struct Layout {
  std::string path, real;
};

Layout MakeLayout(const TempDir& d, Link link) {
  if (link == Link::None) return {d / "messages", d / "messages"};
  if (link == Link::DirRepointed) {
    for (const char* dir : {"var", "var/day0"}) EXPECT_EQ(::mkdir((d / dir).c_str(), 0755), 0);
    EXPECT_EQ(::symlink("day0", (d / "var/cur").c_str()), 0);
    EXPECT_EQ(::symlink("cur/messages", (d / "var/messages").c_str()), 0);
    return {d / "var/messages", d / "var/day0/messages"};
  }
  EXPECT_EQ(::mkdir((d / "var").c_str(), 0755), 0);
  EXPECT_EQ(::mkdir((d / "data").c_str(), 0755), 0);
  Layout l{d / "var/messages", d / "data/messages"};
  // Re-pointed links are relative, as package scripts make them.
  const std::string target = link == Link::Repointed ? "../data/messages" : l.real;
  EXPECT_EQ(::symlink(target.c_str(), l.path.c_str()), 0);
  return l;
}

common::file::FollowOptions ClosingBy(Closer c, basekit::common::Scheduler& workers) {
  common::file::FollowOptions o;
  if (c == Closer::Workers)
    o.offload = [&workers](std::function<void()> job) {
      workers.After("close", std::chrono::seconds(0), std::move(job));
      return true;
    };
  else if (c == Closer::Refused)
    o.offload = [](std::function<void()>) -> bool {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
  return o;
}

// Rotates the path after every linesPerFile lines (a rename to path.1, which
// drops the file rotated before) while the writers go on: one that has not
// reopened yet appends a late line every 50 ms to the file it still holds,
// the others write in short bursts.
//
// A file is rotated only once the follower has delivered one of its lines,
// i.e. once it holds it. A follower that cannot run is given no file that
// comes and goes meanwhile: a loaded machine stalls it for most of a second
// (seen: 500 to 860 ms), longer than a file here is within reach (made,
// filled and removed in 50 ms; named only between two re-pointings, or at
// the path and then at path.1 until the next rotation drops it, for 300 to
// 600 ms), and no follower reads a file it never had the chance to open.
// Files rotated away before the follower opened them are the follower
// tests' part, with the follower parked.
class Rotation {
 public:
  Rotation(const Layout& l, RotationCase c, Reader& r) : path_(l.path), real_(l.real), c_(c), reader_(r) {}

  void Run() {
    namedAt_.assign(1, Clock::now());
    std::vector<std::thread> ws;
    for (int w = 0; w < c_.writers; ++w) ws.emplace_back([this, w] { Writer(w); });
    for (auto& t : ws) t.join();
  }
  Journal& journal() { return journal_; }
  // When each file became the one the path names, by its number.
  std::vector<Clock::time_point> NamedAt() {
    std::lock_guard<std::mutex> lk(mu_);
    return namedAt_;
  }

 private:
  void Writer(int w) {
    int fd = -1, fdFile = -1, burst = 0;
    for (;;) {
      bool late, quiet, rotate = false;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (written_ >= kTotal) break;
        // A writer opens the path when it starts, whatever came first.
        if (fd < 0 || (fdFile != file_ && Clock::now() - rotatedAt_ >= c_.reopenAfter[w])) {
          if (fd >= 0) ::close(fd);
          fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
          ASSERT_GE(fd, 0);
          fdFile = file_;
        }
        late = fdFile != file_;
        quiet = late && c_.quietUntilReopen;
        if (!quiet) {
          const std::string text = Text(w, fdFile, written_++);
          journal_.Put(fd, fdFile, text);
          if (fdFile == file_ && inFile_++ == 0) firstInFile_ = text;
          if (fdFile == file_ && inFile_ == c_.linesPerFile) {
            if (c_.rotateAfter.count() == 0)
              Rotate();
            else
              rotate = true;
          }
          late = fdFile != file_;
        }
      }
      if (rotate) {
        std::this_thread::sleep_for(c_.rotateAfter);
        std::lock_guard<std::mutex> lk(mu_);
        Rotate();
        continue;
      }
      if (quiet)
        std::this_thread::sleep_for(milliseconds(5));
      else if (late)
        std::this_thread::sleep_for(milliseconds(50));
      else if (++burst % 10 == 0)
        std::this_thread::sleep_for(milliseconds(1));
    }
    if (fd >= 0) ::close(fd);
  }

  void Rotate() {
    ASSERT_TRUE(reader_.WaitFor(firstInFile_, std::chrono::seconds(60)))
        << "the follower never delivered the first line of file " << file_ << ": " << firstInFile_;
    ++file_;
    inFile_ = 0;
    rotatedAt_ = Clock::now();
    namedAt_.push_back(rotatedAt_);
    if (c_.link == Link::DirRepointed && file_ % 3 == 1) {
      // A new directory with the new file, then cur swapped onto it the way
      // ln -sfn does it: a new link beside, renamed over the old one.
      const std::string var = DirOf(path_), day = "day" + std::to_string(file_);
      ASSERT_EQ(::mkdir((var + "/" + day).c_str(), 0755), 0);
      real_ = var + "/" + day + "/messages";
      int fd = ::open(real_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
      ASSERT_EQ(::symlink(day.c_str(), (var + "/cur.new").c_str()), 0);
      ASSERT_EQ(std::rename((var + "/cur.new").c_str(), (var + "/cur").c_str()), 0);
      return;
    }
    if (c_.link == Link::Repointed) {
      // A new file, then the link swapped onto it in one rename.
      const std::string name = "messages." + std::to_string(file_);
      int fd = ::open((DirOf(real_) + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
      const std::string tmp = path_ + ".new";
      ASSERT_EQ(::symlink(("../data/" + name).c_str(), tmp.c_str()), 0);
      ASSERT_EQ(std::rename(tmp.c_str(), path_.c_str()), 0);
      return;
    }
    if (c_.remove) {
      ASSERT_EQ(::unlink(real_.c_str()), 0);
    } else {
      ASSERT_EQ(std::rename(real_.c_str(), (real_ + ".1").c_str()), 0);
    }
    if (c_.createAtOnce) {
      int fd = ::open(real_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }

  static std::string DirOf(const std::string& p) { return p.substr(0, p.rfind('/')); }

  const std::string path_;
  std::string real_;  // the file the rotation renames or removes
  const RotationCase c_;
  Reader& reader_;
  Journal journal_;
  std::mutex mu_;  // guards what follows; held across each write and rotation
  int file_ = 0, inFile_ = 0, written_ = 0;
  std::string firstInFile_;  // the first line file_ got at the path
  Clock::time_point rotatedAt_{};
  std::vector<Clock::time_point> namedAt_;
};

const milliseconds kLate{300}, kAtOnce{0};
const RotationCase kRotationCases[] = {
    {"RenameEvery50", "rename every 50 lines, reopened 300 ms late", 1, 50, {kLate, kLate}, false, true},
    {"RenameEvery300", "rename every 300 lines, reopened 300 ms late", 1, 300, {kLate, kLate}, false, true},
    {"RenameEvery500", "rename every 500 lines, reopened 300 ms late", 1, 500, {kLate, kLate}, false, true},
    {"TwoWriters",
     "two writers, one reopens at once, one 300 ms late",
     2,
     300,
     {kAtOnce, kLate},
     false,
     true},
    {"RemovalEvery300",
     "removal every 300 lines, recreated by the writer 300 ms late",
     1,
     300,
     {kLate, kLate},
     true,
     false},
    {"LinkIntoOtherDirRename",
     "link into another directory, rename there every 300 lines, reopened 300 ms late",
     1,
     300,
     {kLate, kLate},
     false,
     true,
     Link::IntoOtherDir},
    {"LinkIntoOtherDirTwoWriters",
     "link into another directory, rename there every 300 lines, two writers",
     2,
     300,
     {kAtOnce, kLate},
     false,
     true,
     Link::IntoOtherDir},
    {"LinkIntoOtherDirRemoval",
     "link into another directory, removal there every 300 lines, recreated by the writer 300 ms late",
     1,
     300,
     {kLate, kLate},
     true,
     false,
     Link::IntoOtherDir},
    {"LinkRepointedEvery300",
     "link re-pointed to a new file every 300 lines, reopened 300 ms late",
     1,
     300,
     {kLate, kLate},
     false,
     true,
     Link::Repointed},
    {"LinkRepointedEvery50ClosedByWorkers",
     "link re-pointed every 50 lines, closed by workers",
     1,
     50,
     {kLate, kLate},
     false,
     true,
     Link::Repointed,
     Closer::Workers},
    {"DirLinkRepointedQuietUntilReopened",
     "directory link re-pointed every third rotation, rename there every 300 lines 20 ms after the last, "
     "quiet until reopened 300 ms late",
     1,
     300,
     {kLate, kLate},
     false,
     true,
     Link::DirRepointed,
     Closer::Inline,
     true,
     milliseconds(20)},
    {"DirLinkRepointedTwoWriters",
     "directory link re-pointed every third rotation, rename there every 100 lines, two writers",
     2,
     100,
     {kAtOnce, kLate},
     false,
     true,
     Link::DirRepointed},
    {"RenameEvery50NoCloserThread",
     "rename every 50 lines, no thread to close rotated files",
     1,
     50,
     {kLate, kLate},
     false,
     true,
     Link::None,
     Closer::Refused},
};

// Why lines were lost, for the log: when the files that lost lines were
// written and named by the path, and how long the follower kept delivered
// lines waiting. A follower that could not run while a file was in reach
// could not have read it.
void ExplainLoss(Journal& j, Reader& r, const std::vector<Clock::time_point>& named) {
  const auto written = j.Lines();
  const auto writtenAt = j.WrittenAt();
  const auto got = r.Lines();
  const auto gotAt = r.DeliveredAt();
  if (writtenAt.empty()) return;
  std::map<std::string, Clock::time_point> deliveredAt;
  for (size_t i = 0; i < got.size() && i < gotAt.size(); ++i) deliveredAt.emplace(got[i], gotAt[i]);
  const auto t0 = writtenAt.front();
  auto ms = [&](Clock::time_point t) {
    return static_cast<long long>(std::chrono::duration_cast<milliseconds>(t - t0).count());
  };
  struct PerFile {
    size_t lines = 0, lost = 0;
    Clock::time_point first, last;
  };
  std::map<int, PerFile> files;
  milliseconds longest{0};
  Clock::time_point longestAt = t0;
  for (size_t i = 0; i < written.size(); ++i) {
    PerFile& f = files[written[i].first];
    if (f.lines++ == 0) f.first = writtenAt[i];
    f.last = writtenAt[i];
    auto it = deliveredAt.find(written[i].second);
    if (it == deliveredAt.end()) {
      ++f.lost;
      continue;
    }
    const auto wait = std::chrono::duration_cast<milliseconds>(it->second - writtenAt[i]);
    if (wait > longest) {
      longest = wait;
      longestAt = writtenAt[i];
    }
  }
  for (const auto& [id, f] : files) {
    if (f.lost == 0) continue;
    const size_t k = static_cast<size_t>(id);
    std::printf(
        "[rotation] file %d: %zu of its %zu lines lost, written at +%lld..+%lld ms, named by the path "
        "from +%lld ms to +%lld ms\n",
        id, f.lost, f.lines, ms(f.first), ms(f.last), k < named.size() ? ms(named[k]) : -1LL,
        k + 1 < named.size() ? ms(named[k + 1]) : -1LL);
  }
  std::printf("[rotation] the longest a delivered line waited: %lld ms, for one written at +%lld ms\n",
              static_cast<long long>(longest.count()), ms(longestAt));
  for (const auto& rep : r.Reports()) std::printf("[rotation] report: %s\n", rep.c_str());
}

class WritersThatRotate : public ::testing::TestWithParam<RotationCase> {};

TEST_P(WritersThatRotate, LoseAndRepeatNothing) {
  const RotationCase& c = GetParam();
  TempDir d;
  const Layout l = MakeLayout(d, c.link);
  basekit::common::Scheduler workers;
  Reader r(l.path, ClosingBy(c.closer, workers));  // else the follower's own settings
  Rotation rot(l, c, r);
  rot.Run();
  auto got = Delivered(r, rot.journal(), l.path);
  const Tally t = Compare(rot.journal().Lines(), got);
  ExpectAllOnceInOrder(c.name, t);
  if (t.lost > 0) ExplainLoss(rot.journal(), r, rot.NamedAt());
}

INSTANTIATE_TEST_SUITE_P(FollowerRotation, WritersThatRotate, ::testing::ValuesIn(kRotationCases),
                         [](const ::testing::TestParamInfo<RotationCase>& i) {
                           return std::string(i.param.id);
                         });

// Copy-and-truncate rotation: the file stays where it is and is emptied, and
// the writer refills it past the offset read before. When that happens
// before the follower looks again, the size alone never shows the cut; the
// first bytes do.
struct RewriteCase {
  const char* name;
  bool truncate;  // else the new content is written over the old from offset 0, never shorter
  bool parked;    // the follower is kept from looking until the refill is done
};

void RunRewrite(const RewriteCase& c) {
  TempDir d;
  const std::string p = d / "messages";
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  Reader r(p);
  Journal j;
  int content = 0, n = 0;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 99; ++i) j.Put(fd, content, Text(0, content, n++));
    // Lines written after the last read and before the cut are only in the
    // copy: the cut comes once the follower has read them.
    ASSERT_EQ(r.Lines(j.Size(), std::chrono::seconds(30)).size(), j.Size());
    if (c.parked) r.Hold();
    j.Put(fd, content, Text(0, content, n++));
    if (c.parked) {
      ASSERT_TRUE(r.WaitParked(std::chrono::seconds(30)));
    }
    ASSERT_EQ(r.Lines(j.Size(), std::chrono::seconds(30)).size(), j.Size());
    std::string before = klog_test::ReadFile(p);
    klog_test::WriteFile(d / "messages.1", before);
    ++content;
    std::vector<std::string> refill;
    size_t bytes = 0;
    while (bytes <= before.size() + 100) {
      refill.push_back(Text(0, content, n++));
      bytes += refill.back().size() + 1;
    }
    if (c.truncate) {
      ASSERT_EQ(::ftruncate(fd, 0), 0);
      j.Put(fd, content, refill);
    } else {
      int over = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);  // writes from offset 0
      ASSERT_GE(over, 0);
      j.Put(over, content, refill);
      ::close(over);
    }
    if (c.parked) r.Release();
  }
  ::close(fd);
  auto got = Delivered(r, j, p);
  ExpectAllOnceInOrder(c.name, Compare(j.Lines(), got));
}

TEST(FollowerRotation, TruncatedOrRewrittenFileIsReadAgainFromItsStart) {
  for (const RewriteCase& c :
       {RewriteCase{"copy, truncate, refill past the old offset before the next look", true, true},
        RewriteCase{"copy, truncate, refill past the old offset while the follower runs", true, false},
        RewriteCase{"new content written over the old, past its end", false, false}}) {
    SCOPED_TRACE(c.name);
    RunRewrite(c);
  }
}

// Descriptors held by this process on files in dir.
size_t OpenIn(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind(dir + "/", 0) == 0) ++n;
  }
  return n;
}

void ClosesEveryOldFile(const common::file::FollowOptions& o) {
  TempDir d;
  const std::string p = d / "messages";
  Reader r(p, o);
  std::vector<std::string> want;
  size_t most = 0;
  for (int k = 0; k < 30; ++k) {
    want.push_back("file " + std::to_string(k));
    klog_test::WriteFile(p, want.back() + "\n");
    ASSERT_EQ(r.Lines(want.size()), want);
    most = std::max(most, r.follower().FilesHeld());
    ASSERT_EQ(std::rename(p.c_str(), (d / ("messages." + std::to_string(k))).c_str()), 0);
  }
  EXPECT_LE(most, 1 + o.maxOldFiles);
  // Once their grace is over none is held, and their descriptors are gone.
  EXPECT_TRUE(klog_test::WaitUntil([&] { return r.follower().FilesHeld() == 0 && OpenIn(d.path()) == 0; },
                                   std::chrono::seconds(30)));
  // The path is still followed.
  klog_test::WriteFile(p, "again\n");
  EXPECT_EQ(r.Lines(want.size() + 1).back(), "again");
  EXPECT_EQ(r.follower().FilesHeld(), 1u);
  EXPECT_EQ(OpenIn(d.path()), 1u);
}

// A path rotated many times in a row: old files are closed after their grace
// and never more of them are held than the bound, however they are closed:
// by the reader, by jobs on workers, or by the reader again when the
// offload cannot start anything or takes a job it never runs.
TEST(FollowerRotation, OldFilesAreClosedAfterTheirGraceAndNeverPileUp) {
  enum class Way { Inline, Workers, Refused, Declined, NeverRun };
  for (Way way : {Way::Inline, Way::Workers, Way::Refused, Way::Declined, Way::NeverRun}) {
    SCOPED_TRACE(static_cast<int>(way));
    basekit::common::Scheduler workers;
    common::file::FollowOptions o = ClosingBy(way == Way::Workers   ? Closer::Workers
                                              : way == Way::Refused ? Closer::Refused
                                                                    : Closer::Inline,
                                              workers);
    std::vector<std::function<void()>> dropped;  // taken and never run
    if (way == Way::Declined) o.offload = [](std::function<void()>) { return false; };
    if (way == Way::NeverRun)
      o.offload = [&dropped](std::function<void()> job) {
        dropped.push_back(std::move(job));
        return true;
      };
    o.grace = milliseconds(2000);
    ClosesEveryOldFile(o);
  }
}

}  // namespace
