// The file follower against real temporary files: appends, late creation,
// rotation by rename and by removal, truncation, the line-length bound, stop.
#include "common/file/follower.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "tests/klog/follower_reader.h"
#include "tests/klog/klog_test_support.h"

namespace {

using common::file::Follower;
using common::file::FollowOptions;
using klog_test::AppendFile;
using klog_test::Quick;
using klog_test::Reader;
using klog_test::TempDir;
using klog_test::WaitUntil;
using klog_test::WriteFile;

using Lines = std::vector<std::string>;

TEST(Follower, ReadsFromTheStartThenFollowsAppendsAndJoinsPartialLines) {
  TempDir d;
  const std::string p = d / "messages";
  WriteFile(p, "one\r\ntwo\npar");
  Reader r(p, Quick());
  EXPECT_EQ(r.Lines(2), (Lines{"one", "two"}));
  AppendFile(p, "tial\n");
  AppendFile(p, "\nthree\n");
  EXPECT_EQ(r.Lines(5), (Lines{"one", "two", "partial", "", "three"}));
}

TEST(Follower, ManyLinesAcrossReadChunksArriveWholeAndInOrder) {
  TempDir d;
  const std::string p = d / "messages";
  // Odd line lengths so that lines straddle every chunk boundary.
  Lines want;
  std::string text;
  for (int i = 0; i < 20000; ++i) {
    want.push_back("line " + std::to_string(i) + std::string(static_cast<size_t>(i % 37), 'x'));
    text += want.back() + "\n";
  }
  WriteFile(p, text);
  Reader r(p, Quick());
  EXPECT_EQ(r.Lines(want.size()), want);
}

TEST(Follower, WaitsForAFileThatDoesNotExistYet) {
  TempDir d;
  const std::string p = d / "sub/messages";  // not even the directory exists
  Reader r(p, Quick());
  ASSERT_EQ(::mkdir((d / "sub").c_str(), 0755), 0);
  WriteFile(p, "born\n");
  EXPECT_EQ(r.Lines(1), (Lines{"born"}));
}

// The file moved away stays held for its grace: lines appended to it after
// the new file began are still read, and its unterminated last line is
// delivered whole once the writer has had time to end it.
TEST(Follower, RenamedAwayFileIsHeldForItsGraceThenItsUnendedRestIsDelivered) {
  TempDir d;
  const std::string p = d / "messages", moved = d / "messages.1";
  WriteFile(p, "old1\n");
  Reader r(p, Quick());
  ASSERT_EQ(r.Lines(1), (Lines{"old1"}));
  ASSERT_EQ(std::rename(p.c_str(), moved.c_str()), 0);
  WriteFile(p, "new1\n");
  ASSERT_EQ(r.Lines(2), (Lines{"old1", "new1"}));
  AppendFile(moved, "old2\nold-ta");
  ASSERT_EQ(r.Lines(3), (Lines{"old1", "new1", "old2"}));
  AppendFile(moved, "il");
  AppendFile(p, "new2\n");
  ASSERT_EQ(r.Lines(4), (Lines{"old1", "new1", "old2", "new2"}));
  // Its grace over, the old file is closed and the rest it ends with is a line.
  EXPECT_EQ(r.Lines(5), (Lines{"old1", "new1", "old2", "new2", "old-tail"}));
  bool reported = false;
  for (const auto& rep : r.Reports()) reported |= rep.find("names a new file") != std::string::npos;
  EXPECT_TRUE(reported);
}

// At a rotation the writer keeps appending to the old file until it reopens
// the path, and the new file may already be there, empty, all that time.
// Lines written to the old file then are not lost, whether the new file
// gets its first line at once or a while later.
TEST(Follower, OldFileIsDrainedWhileTheWriterStillAppendsAfterTheNewOneAppeared) {
  struct Case {
    const char* name;
    bool removeOld;   // the rotation removes the old file instead of moving it
    bool pauseAfter;  // the writer reopens a while after its last old line
  };
  for (Case c :
       {Case{"moved, reopened at once", false, false}, Case{"moved, reopened later", false, true},
        Case{"removed, reopened at once", true, false}, Case{"removed, reopened later", true, true}}) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string p = d / "messages";
    auto put = [](int fd, const std::string& text) {
      ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    int writer = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(writer, 0);
    put(writer, "old1\n");
    Reader r(p, Quick());
    ASSERT_EQ(r.Lines(1), (Lines{"old1"}));

    if (c.removeOld)
      ASSERT_EQ(::unlink(p.c_str()), 0);
    else
      ASSERT_EQ(std::rename(p.c_str(), (d / "messages.1").c_str()), 0);
    WriteFile(p, "");  // the new, empty file
    // The follower holds the new file beside the old one before the writer
    // appends to the old one again.
    ASSERT_TRUE(WaitUntil([&] { return r.follower().FilesHeld() == 2; }));
    put(writer, "old2\nold3\n");
    // Later: once the follower has delivered the old file's last lines.
    if (c.pauseAfter) {
      ASSERT_EQ(r.Lines(3), (Lines{"old1", "old2", "old3"}));
    }
    ::close(writer);
    writer = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    put(writer, "new1\n");
    EXPECT_EQ(r.Lines(4), (Lines{"old1", "old2", "old3", "new1"}));
    put(writer, "new2\n");
    EXPECT_EQ(r.Lines(5).back(), "new2");
    ::close(writer);
  }
}

// With no recheck to fall back on, the kernel's notifications alone bring
// every line: writes to the file at the path, to a new file there, and to
// the one moved away.
TEST(Follower, WritesWakeItWithoutTheRecheck) {
  TempDir d;
  const std::string p = d / "messages", moved = d / "messages.1";
  WriteFile(p, "");
  FollowOptions o;
  o.recheck = std::chrono::hours(1);
  o.grace = std::chrono::hours(1);
  Reader r(p, o);
  AppendFile(p, "first\n");
  ASSERT_EQ(r.Lines(1), (Lines{"first"}));
  ASSERT_EQ(std::rename(p.c_str(), moved.c_str()), 0);
  WriteFile(p, "");
  AppendFile(p, "new\n");
  ASSERT_EQ(r.Lines(2), (Lines{"first", "new"}));
  AppendFile(moved, "late\n");
  ASSERT_EQ(r.Lines(3), (Lines{"first", "new", "late"}));
  AppendFile(p, "more\n");
  EXPECT_EQ(r.Lines(4), (Lines{"first", "new", "late", "more"}));
}

TEST(Follower, AFileMovedBackOntoThePathIsNotReadAgain) {
  TempDir d;
  const std::string p = d / "messages", moved = d / "messages.1";
  WriteFile(p, "a1\n");
  Reader r(p, Quick());
  ASSERT_EQ(r.Lines(1), (Lines{"a1"}));
  ASSERT_EQ(std::rename(p.c_str(), moved.c_str()), 0);
  WriteFile(p, "b1\n");
  ASSERT_EQ(r.Lines(2), (Lines{"a1", "b1"}));
  ASSERT_EQ(std::rename(moved.c_str(), p.c_str()), 0);  // over the new one
  AppendFile(p, "a2\n");
  EXPECT_EQ(r.Lines(3), (Lines{"a1", "b1", "a2"}));
  AppendFile(p, "a3\n");
  EXPECT_EQ(r.Lines(4), (Lines{"a1", "b1", "a2", "a3"}));
}

// A follower that did not run while the path was rotated twice (a stalled
// or throttled process) finds the file it never opened where the rename
// took it.
TEST(Follower, AFileRenamedAwayBeforeItWasOpenedIsReadWhereItWent) {
  TempDir d;
  const std::string p = d / "messages", rotated = d / "messages.1";
  WriteFile(p, "a1\n");
  Reader r(p, Quick());
  ASSERT_EQ(r.Lines(1), (Lines{"a1"}));
  ASSERT_TRUE(r.ParkAfter(p, "a2\n"));
  ASSERT_EQ(std::rename(p.c_str(), rotated.c_str()), 0);
  WriteFile(p, "b1\nb2\n");
  ASSERT_EQ(std::rename(p.c_str(), rotated.c_str()), 0);  // over the first one
  WriteFile(p, "c1\n");
  r.Release();
  EXPECT_EQ(r.Lines(5), (Lines{"a1", "a2", "b1", "b2", "c1"}));
  bool reported = false;
  for (const auto& rep : r.Reports()) reported |= rep.find("was renamed to " + rotated) != std::string::npos;
  EXPECT_TRUE(reported);
}

// While the follower does not look, the followed file is renamed to a
// rotated name and something else takes that name: what is found there is
// not the moved file and is not read. A file never opened that moved on to
// the next rotated name is read where it went.
TEST(Follower, AFileAtARotatedNameIsReadOnlyWhenItIsTheMovedFile) {
  struct Case {
    const char* name;
    bool neverOpened;  // the file moved was made at the path after the follower last looked
    std::function<void(const std::string& dir)> after;  // once it is at messages.1
    Lines want;
  };
  const Case cases[] = {
      {"another rotated file renamed onto it",
       false,
       [](const std::string& dir) {
         WriteFile(dir + "/messages.2", "old rotation\n");
         ASSERT_EQ(std::rename((dir + "/messages.2").c_str(), (dir + "/messages.1").c_str()), 0);
       },
       {"a1", "a2", "c1"}},
      {"removed, and a copy made under its name",
       false,
       [](const std::string& dir) {
         ASSERT_EQ(::unlink((dir + "/messages.1").c_str()), 0);
         WriteFile(dir + "/messages.1", "a copy\n");
       },
       {"a1", "a2", "c1"}},
      {"never opened, moved on to the next rotated name, a copy at the first",
       true,
       [](const std::string& dir) {
         ASSERT_EQ(std::rename((dir + "/messages.1").c_str(), (dir + "/messages.2").c_str()), 0);
         WriteFile(dir + "/messages.1", "a copy\n");
       },
       {"a1", "a2", "b1", "c1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string p = d / "messages", rotated = d / "messages.1";
    WriteFile(p, "a1\n");
    Reader r(p, Quick());
    ASSERT_EQ(r.Lines(1), (Lines{"a1"}));
    ASSERT_TRUE(r.ParkAfter(p, "a2\n"));
    ASSERT_EQ(std::rename(p.c_str(), rotated.c_str()), 0);
    if (c.neverOpened) {
      ASSERT_EQ(::unlink(rotated.c_str()), 0);  // the one followed is held, whatever its name
      WriteFile(p, "b1\n");
      ASSERT_EQ(std::rename(p.c_str(), rotated.c_str()), 0);
    }
    c.after(d.path());
    WriteFile(p, "c1\n");
    r.Release();
    EXPECT_EQ(r.Lines(c.want.size()), c.want);
    AppendFile(p, "c2\n");
    auto want = c.want;
    want.push_back("c2");
    EXPECT_EQ(r.Lines(want.size()), want);
  }
}

// dir/var/messages -> ../l/1 -> 2 -> ... -> ../data/messages: links links
// in all, each but the first in l; the path followed.
std::string Chain(const std::string& dir, int links) {
  for (const char* sub : {"/var", "/l", "/data"}) EXPECT_EQ(::mkdir((dir + sub).c_str(), 0755), 0);
  for (int k = 1; k < links; ++k) {
    const std::string to = k + 1 < links ? std::to_string(k + 1) : "../data/messages";
    EXPECT_EQ(::symlink(to.c_str(), (dir + "/l/" + std::to_string(k)).c_str()), 0);
  }
  EXPECT_EQ(::symlink(links > 1 ? "../l/1" : "../data/messages", (dir + "/var/messages").c_str()), 0);
  return dir + "/var/messages";
}

// A new link to, put over at, in one rename (as ln -sfn does).
void Repoint(const std::string& to, const std::string& at) {
  ASSERT_EQ(::symlink(to.c_str(), (at + ".new").c_str()), 0);
  ASSERT_EQ(std::rename((at + ".new").c_str(), at.c_str()), 0);
}

// With no recheck to fall back on, a directory on the way that is made
// later, or removed and made again, is seen as soon as it is there: while
// part of the path is missing, the last directory that is there is watched.
// The follower is driven by hand: after each step its descriptor must become
// readable (a reader waiting on it is woken), and a look follows.
using Step = std::function<void(const std::string& dir)>;
struct WakeCase {
  const char* name;
  std::string path;         // under the test's directory
  Step before;              // before the follower starts
  std::vector<Step> steps;  // the last one makes the file the path names, holding "x"
};

void RunWake(const WakeCase& c) {
  TempDir d;
  c.before(d.path());
  FollowOptions o;
  o.recheck = std::chrono::hours(1);
  o.grace = std::chrono::hours(1);
  auto f = Follower::Start(d / c.path, o);
  ASSERT_TRUE(f.ok());
  std::string line;
  std::chrono::milliseconds wait{0};
  ASSERT_EQ((*f)->TryNext(&line, &wait), Follower::Step::Wait);
  for (size_t k = 0; k < c.steps.size(); ++k) {
    c.steps[k](d.path());
    pollfd p{(*f)->WaitFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "step " << k << ": not woken";
    const bool last = k + 1 == c.steps.size();
    ASSERT_EQ((*f)->TryNext(&line, &wait), last ? Follower::Step::Line : Follower::Step::Wait)
        << "step " << k;
  }
  EXPECT_EQ(line, "x");
}

TEST(Follower, ADirectoryOnTheWayMadeLaterWakesAReaderWaitingOnItsDescriptor) {
  auto mkdir = [](const char* sub) {
    return [sub](const std::string& dir) { ASSERT_EQ(::mkdir((dir + sub).c_str(), 0755), 0); };
  };
  auto write = [](const char* file) {
    return [file](const std::string& dir) { WriteFile(dir + file, "x\n"); };
  };
  const WakeCase cases[] = {
      {"the path's directory made later",
       "log/messages",
       [](const std::string&) {},
       {mkdir("/log"), write("/log/messages")}},
      {"the path's directory removed and made again, its file held meanwhile",
       "log/messages",
       [](const std::string& dir) {
         ASSERT_EQ(::mkdir((dir + "/log").c_str(), 0755), 0);
         WriteFile(dir + "/log/messages", "");
       },
       {[](const std::string& dir) {
          ASSERT_EQ(::unlink((dir + "/log/messages").c_str()), 0);
          ASSERT_EQ(::rmdir((dir + "/log").c_str()), 0);
          ASSERT_EQ(::mkdir((dir + "/log").c_str(), 0755), 0);
        },
        write("/log/messages")}},
      {"a link to a directory made later",
       "cur/messages",
       [](const std::string& dir) { ASSERT_EQ(::symlink("A", (dir + "/cur").c_str()), 0); },
       {mkdir("/A"), write("/A/messages")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunWake(c);
  }
}

// Where the path leads may change while it is followed, or lead through a
// long chain of links. Once the follower has read the file the path names
// now, that file is rotated twice while the follower is stalled: the file it
// never opened is found where the rotation took it, which it can only be
// when the directory that file is in now is the one watched.
TEST(Follower, AFileRotatedAwayWhileItWasStalledIsFoundWhereverThePathLeadsNow) {
  struct Case {
    const char* name;
    // Makes the layout under dir: the path followed and the file it names.
    std::function<std::pair<std::string, std::string>(const std::string& dir)> make;
    // Changes where the path leads: the file it names then.
    std::function<std::string(const std::string& dir)> change;
  };
  auto same = [](const std::string& dir) { return dir + "/data/messages"; };
  const Case cases[] = {
      {"a plain file",
       [](const std::string& dir) {
         return std::pair{dir + "/messages", dir + "/messages"};
       },
       [](const std::string& dir) { return dir + "/messages"; }},
      {"messages -> cur/messages, cur -> A re-pointed to B",
       [](const std::string& dir) {
         for (const char* sub : {"/var", "/var/A", "/var/B"})
           EXPECT_EQ(::mkdir((dir + sub).c_str(), 0755), 0);
         EXPECT_EQ(::symlink("A", (dir + "/var/cur").c_str()), 0);
         EXPECT_EQ(::symlink("cur/messages", (dir + "/var/messages").c_str()), 0);
         return std::pair{dir + "/var/messages", dir + "/var/A/messages"};
       },
       [](const std::string& dir) {
         WriteFile(dir + "/var/B/messages", "");
         Repoint("B", dir + "/var/cur");
         return dir + "/var/B/messages";
       }},
      {"the path's directory a link, re-pointed in its parent",
       [](const std::string& dir) {
         for (const char* sub : {"/var", "/srv", "/srv/A", "/srv/B"})
           EXPECT_EQ(::mkdir((dir + sub).c_str(), 0755), 0);
         EXPECT_EQ(::symlink("../srv/A", (dir + "/var/log").c_str()), 0);
         return std::pair{dir + "/var/log/messages", dir + "/srv/A/messages"};
       },
       [](const std::string& dir) {
         WriteFile(dir + "/srv/B/messages", "");
         Repoint("../srv/B", dir + "/var/log");
         return dir + "/srv/B/messages";
       }},
      {"the directory removed and made again",
       [](const std::string& dir) {
         EXPECT_EQ(::mkdir((dir + "/log").c_str(), 0755), 0);
         return std::pair{dir + "/log/messages", dir + "/log/messages"};
       },
       [](const std::string& dir) {
         EXPECT_EQ(::unlink((dir + "/log/messages").c_str()), 0);
         EXPECT_EQ(::rmdir((dir + "/log").c_str()), 0);
         EXPECT_EQ(::mkdir((dir + "/log").c_str(), 0755), 0);
         WriteFile(dir + "/log/messages", "");
         return dir + "/log/messages";
       }},
      {"a chain of 9 links",
       [](const std::string& dir) {
         return std::pair{Chain(dir, 9), dir + "/data/messages"};
       },
       same},
      {"a chain of 40 links, as many as the kernel follows",
       [](const std::string& dir) {
         return std::pair{Chain(dir, 40), dir + "/data/messages"};
       },
       same},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const auto [path, file] = c.make(d.path());
    WriteFile(file, "a1\n");
    Reader r(path, Quick());
    ASSERT_EQ(r.Lines(1), (Lines{"a1"}));
    const std::string now = c.change(d.path());
    AppendFile(now, "b1\n");
    ASSERT_EQ(r.Lines(2), (Lines{"a1", "b1"}));
    ASSERT_TRUE(r.ParkAfter(now, "b2\n"));
    ASSERT_EQ(std::rename(now.c_str(), (now + ".1").c_str()), 0);
    WriteFile(now, "c1\n");
    ASSERT_EQ(std::rename(now.c_str(), (now + ".1").c_str()), 0);  // over the first one
    WriteFile(now, "d1\n");
    r.Release();
    EXPECT_EQ(r.Lines(5), (Lines{"a1", "b1", "b2", "c1", "d1"}));
  }
}

// While the follower is stalled, the file the path names through a link is
// rotated in place and the link then re-pointed: the file made by that
// rotation, which the path named until the link moved on and which the
// follower never opened, is read where it stayed, before the one the path
// names now. (Re-pointed twice meanwhile, what the link named in between
// cannot be known.)
TEST(Follower, AFileThePathNamedOnlyWhileItWasStalledIsReadWhereItStayed) {
  struct Case {
    const char* name;
    std::string link;                      // re-pointed, under the test's directory
    std::function<std::string(int)> to;    // the link's k-th target
    std::function<std::string(int)> file;  // the file it names then, under the test's directory
  };
  const Case cases[] = {
      {"a link to a file", "var/messages", [](int k) { return "../data/messages." + std::to_string(k); },
       [](int k) { return "data/messages." + std::to_string(k); }},
      {"messages -> cur/messages, cur a link to a directory", "var/cur",
       [](int k) { return "day" + std::to_string(k); },
       [](int k) { return "var/day" + std::to_string(k) + "/messages"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    for (const char* sub : {"var", "data", "var/day0", "var/day1"})
      ASSERT_EQ(::mkdir((d / sub).c_str(), 0755), 0);
    if (c.link == "var/cur") {
      ASSERT_EQ(::symlink("cur/messages", (d / "var/messages").c_str()), 0);
    }
    ASSERT_EQ(::symlink(c.to(0).c_str(), (d / c.link).c_str()), 0);
    const std::string first = d / c.file(0), second = d / c.file(1);
    WriteFile(first, "a1\n");
    Reader r(d / "var/messages", Quick());
    ASSERT_EQ(r.Lines(1), (Lines{"a1"}));
    ASSERT_TRUE(r.ParkAfter(first, "a2\n"));
    ASSERT_EQ(std::rename(first.c_str(), (first + ".1").c_str()), 0);
    WriteFile(first, "b1\n");
    WriteFile(second, "c1\n");
    Repoint(c.to(1), d / c.link);
    r.Release();
    EXPECT_EQ(r.Lines(4), (Lines{"a1", "a2", "b1", "c1"}));
    AppendFile(second, "c2\n");
    EXPECT_EQ(r.Lines(5), (Lines{"a1", "a2", "b1", "c1", "c2"}));
  }
}

// A path through more links than the kernel follows cannot be opened: that
// is reported once however often it is looked at, and the file is followed
// from its start once the chain is short enough.
TEST(Follower, APathThroughMoreLinksThanTheKernelFollowsIsReportedOnceUntilItIsShortened) {
  TempDir d;
  const std::string p = Chain(d.path(), 41);
  WriteFile(d / "data/messages", "a1\n");
  std::vector<std::string> reports;
  FollowOptions o;
  o.report = [&](const std::string& r) { reports.push_back(r); };
  auto f = Follower::Start(p, o);
  ASSERT_TRUE(f.ok());
  std::string line;
  std::chrono::milliseconds wait{0};
  for (int look = 0; look < 10; ++look) {  // each call after a wait looks again
    ASSERT_EQ((*f)->TryNext(&line, &wait), Follower::Step::Wait);
    WriteFile(d / "l/wake", "");  // an event in a directory on the way
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("too many levels of symbolic links"), std::string::npos) << reports[0];
  Repoint("../l/2", p);  // 40 links
  ASSERT_EQ((*f)->TryNext(&line, &wait), Follower::Step::Line);
  EXPECT_EQ(line, "a1");
}

// While the follower cannot run (a stopped or throttled agent) the log is
// rotated again and again. Each file it never opened is found where the
// rotations took it, as many as it holds files (twice maxOldFiles, 16); past
// that the oldest are not read, which is reported, and the newer still are.
TEST(Follower, FilesRotatedAwayWhileItCannotRunAreReadUpToTheFilesItHolds) {
  struct Case {
    const char* name;
    int rotations;
    bool numbered;  // messages.1 moves up to messages.2 and so on, else each takes a name of its own
    int firstRead;  // the oldest file never opened that is read
  };
  for (const Case& c : {Case{"12 rotations to names of their own", 12, false, 1},
                        Case{"16 rotations, numbered names moved up each time", 16, true, 1},
                        Case{"24 rotations to names of their own", 24, false, 8},
                        Case{"24 rotations, numbered names moved up each time", 24, true, 8}}) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string p = d / "messages";
    WriteFile(p, "f0 a\n");
    Reader r(p, Quick());
    ASSERT_EQ(r.Lines(1), (Lines{"f0 a"}));
    ASSERT_TRUE(r.ParkAfter(p, "f0 b\n"));
    for (int k = 1; k <= c.rotations; ++k) {
      if (c.numbered) {
        for (int j = k - 1; j >= 1; --j)
          ASSERT_EQ(
              std::rename((p + "." + std::to_string(j)).c_str(), (p + "." + std::to_string(j + 1)).c_str()),
              0);
        ASSERT_EQ(std::rename(p.c_str(), (p + ".1").c_str()), 0);
      } else {
        ASSERT_EQ(std::rename(p.c_str(), (p + "-" + std::to_string(k)).c_str()), 0);
      }
      WriteFile(p, "f" + std::to_string(k) + "\n");
    }
    r.Release();
    Lines want{"f0 a", "f0 b"};
    for (int k = c.firstRead; k <= c.rotations; ++k) want.push_back("f" + std::to_string(k));
    EXPECT_EQ(r.Lines(want.size()), want);
    AppendFile(p, "more\n");
    want.push_back("more");
    EXPECT_EQ(r.Lines(want.size()), want);
    // Each file not read is told (those of one second in one line with
    // their count); none was closed before its end.
    const uint64_t unread = static_cast<uint64_t>(c.firstRead - 1);
    auto told = [&] {
      uint64_t n = 0;
      for (const auto& rep : r.Reports()) {
        EXPECT_EQ(rep.find("closed before its end"), std::string::npos) << rep;
        if (rep.find("is not read: more were rotated away than it holds") == std::string::npos) continue;
        auto at = rep.find(" (");
        n += 1 + (at == std::string::npos ? 0 : std::stoull(rep.substr(at + 2)));
      }
      return n;
    };
    EXPECT_TRUE(WaitUntil([&] { return told() >= unread; }));
    EXPECT_EQ(told(), unread);
  }
}

TEST(Follower, RemovedAndRecreatedFileIsFollowed) {
  TempDir d;
  const std::string p = d / "messages";
  WriteFile(p, "a\n");
  Reader r(p, Quick());
  ASSERT_EQ(r.Lines(1), (Lines{"a"}));
  ASSERT_EQ(::unlink(p.c_str()), 0);
  WriteFile(p, "b\n");
  EXPECT_EQ(r.Lines(2), (Lines{"a", "b"}));
}

TEST(Follower, TruncatedFileIsReadAgainFromOffsetZero) {
  TempDir d;
  const std::string p = d / "messages";
  WriteFile(p, "aaaaaaaa\nbbbbbbbb\n");
  Reader r(p, Quick());
  ASSERT_EQ(r.Lines(2).size(), 2u);
  WriteFile(p, "c\n");  // truncates in place, same inode
  EXPECT_EQ(r.Lines(3), (Lines{"aaaaaaaa", "bbbbbbbb", "c"}));
}

// The file is rewritten just after a read, before the follower checks its
// first bytes: what was read is delivered as it was written, then the new
// content from its start, and no line is made up in between.
TEST(Follower, ARewriteDuringAReadAddsNoLine) {
  struct Case {
    const char* name;
    std::string more;  // appended, then read by the read after which the file is rewritten
    Lines want;
  };
  const Case cases[] = {
      {"the chunk read ended in a whole line", "old2\n", {"old1", "old2", "new1", "new2"}},
      {"the chunk read ended inside a line", "old-pa", {"old1", "old-pa", "new1", "new2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string p = d / "messages";
    WriteFile(p, "old1\n");
    FollowOptions o = Quick();
    std::atomic<int> reads{0};
    o.afterRead = [&] {
      if (reads++ == 1) WriteFile(p, "new1\nnew2\n");  // same file, new bytes from its start
    };
    Reader r(p, o);
    ASSERT_EQ(r.Lines(1), (Lines{"old1"}));
    AppendFile(p, c.more);
    EXPECT_EQ(r.Lines(c.want.size()), c.want);
    AppendFile(p, "new3\n");
    auto want = c.want;
    want.push_back("new3");
    EXPECT_EQ(r.Lines(want.size()), want);
  }
}

TEST(Follower, OverlongLinesAreCutAndTheRestDropped) {
  TempDir d;
  const std::string p = d / "messages";
  // One long line with its end, one without its end yet.
  WriteFile(p, std::string(40, 'x') + "\nok\n" + std::string(100, 'y'));
  FollowOptions o = Quick();
  o.maxLineBytes = 16;
  Reader r(p, o);
  EXPECT_EQ(r.Lines(3), (Lines{std::string(16, 'x'), "ok", std::string(16, 'y')}));
  AppendFile(p, std::string(50, 'y') + "\nafter\n");
  EXPECT_EQ(r.Lines(4).back(), "after");
  EXPECT_EQ(r.Lines(4).size(), 4u);
  // Once per line cut, however many reads its dropped tail took; the second
  // cut came within the second of the first and is reported a second later
  // at most, as one left out.
  ASSERT_TRUE(WaitUntil([&] { return r.Reports().size() >= 2; }));
  auto reports = r.Reports();
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& rep : reports)
    EXPECT_NE(rep.find("was cut to its first 16 bytes"), std::string::npos) << rep;
}

// However often the file is rotated, each kind of report is made at most
// once a second, and the next one of its kind counts those left out.
TEST(Follower, ReportsOfAKindComeAtMostOnceASecondWithACount) {
  TempDir d;
  const std::string p = d / "messages";
  WriteFile(p, "0\n");
  Reader r(p, Quick());
  ASSERT_EQ(r.Lines(1), (Lines{"0"}));
  const auto start = std::chrono::steady_clock::now();
  Lines want{"0"};
  for (int k = 1; k <= 40; ++k) {
    ASSERT_EQ(std::rename(p.c_str(), (d / "messages.1").c_str()), 0);
    want.push_back(std::to_string(k));
    WriteFile(p, want.back() + "\n");
    ASSERT_EQ(r.Lines(want.size()), want);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // The reports made and the ones they say were left out.
  size_t lines = 0;
  uint64_t counted = 0;
  auto tally = [&] {
    lines = 0;
    counted = 0;
    for (const auto& rep : r.Reports()) {
      if (rep.find("names a new file") == std::string::npos) continue;
      ++lines;
      auto at = rep.find(" (");
      if (at != std::string::npos) counted += std::stoull(rep.substr(at + 2));
    }
    return lines + counted >= 40;
  };
  // The last one left out comes once its second is over.
  EXPECT_TRUE(WaitUntil(tally));
  EXPECT_EQ(lines + counted, 40u);
  // One at the first rotation, one a second for as long as they went on,
  // and the last one left out after them.
  EXPECT_LE(lines, 2 + static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(took).count()));
}

TEST(Follower, TheDefaultBoundKeepsTheFirst64KiBOfALine) {
  TempDir d;
  const std::string p = d / "messages";
  WriteFile(p, std::string(100 * 1024, 'z') + "\nnext\n");
  Reader r(p, Quick());
  auto got = r.Lines(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::string(64 * 1024, 'z'));
  EXPECT_EQ(got[1], "next");
}

TEST(Follower, StopEndsABlockedRead) {
  TempDir d;
  const std::string p = d / "messages";
  WriteFile(p, "");
  Reader r(p, Quick());
  r.follower().Stop();
  EXPECT_TRUE(WaitUntil([&] { return r.ended(); }));
}

TEST(Follower, APipeAtThePathIsNotFollowedAndDoesNotBlock) {
  TempDir d;
  const std::string p = d / "messages";
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  Reader r(p, Quick());
  EXPECT_TRUE(WaitUntil([&] { return !r.Reports().empty(); }));
  EXPECT_NE(r.Reports()[0].find("not a regular file"), std::string::npos);
  ASSERT_EQ(::unlink(p.c_str()), 0);
  WriteFile(p, "real\n");
  EXPECT_EQ(r.Lines(1), (Lines{"real"}));
}

TEST(Follower, EmptyPathIsRefused) {
  auto f = Follower::Start("");
  EXPECT_FALSE(f.ok());
}

}  // namespace
