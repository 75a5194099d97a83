// The file follower against real temporary files: appends, late creation,
// rotation by rename and by removal, truncation, the line-length bound, stop.
#include "common/file/follower.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/klog/klog_test_support.h"

namespace {

using common::file::Follower;
using common::file::FollowOptions;
using klog_test::AppendFile;
using klog_test::TempDir;
using klog_test::WaitUntil;
using klog_test::WriteFile;

// Runs a follower on its own thread and gathers what it delivers.
class Reader {
 public:
  explicit Reader(const std::string& path, FollowOptions opts = {}) {
    opts.recheck = std::chrono::milliseconds(100);
    opts.report = [this](const std::string& r) {
      std::lock_guard<std::mutex> lk(mu_);
      reports_.push_back(r);
    };
    auto f = Follower::Start(path, opts);
    EXPECT_TRUE(f.ok()) << f.status().message();
    if (!f.ok()) return;
    f_ = std::move(*f);
    th_ = std::thread([this] {
      std::string line;
      while (f_->Next(&line)) {
        std::lock_guard<std::mutex> lk(mu_);
        lines_.push_back(line);
      }
      ended_ = true;
    });
  }
  ~Reader() {
    if (f_) f_->Stop();
    if (th_.joinable()) th_.join();
  }
  // Waits until n lines arrived and returns them all.
  std::vector<std::string> Lines(size_t n) {
    WaitUntil([&] {
      std::lock_guard<std::mutex> lk(mu_);
      return lines_.size() >= n;
    });
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> lk(mu_);
    return reports_;
  }
  Follower& follower() { return *f_; }
  bool ended() const { return ended_.load(); }

 private:
  std::unique_ptr<Follower> f_;
  std::thread th_;
  std::mutex mu_;
  std::vector<std::string> lines_, reports_;
  std::atomic<bool> ended_{false};
};

using Lines = std::vector<std::string>;

TEST(Follower, ReadsFromTheStartThenFollowsAppendsAndJoinsPartialLines) {
  TempDir d;
  const std::string p = d / "messages";
  WriteFile(p, "one\r\ntwo\npar");
  Reader r(p);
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
  Reader r(p);
  EXPECT_EQ(r.Lines(want.size()), want);
}

TEST(Follower, WaitsForAFileThatDoesNotExistYet) {
  TempDir d;
  const std::string p = d / "sub/messages";  // not even the directory exists
  Reader r(p);
  ASSERT_EQ(::mkdir((d / "sub").c_str(), 0755), 0);
  WriteFile(p, "born\n");
  EXPECT_EQ(r.Lines(1), (Lines{"born"}));
}

TEST(Follower, RenamedAwayFileIsDrainedThenTheNewOneReadFromItsStart) {
  TempDir d;
  const std::string p = d / "messages";
  WriteFile(p, "old1\n");
  Reader r(p);
  ASSERT_EQ(r.Lines(1), (Lines{"old1"}));
  ASSERT_EQ(std::rename(p.c_str(), (d / "messages.1").c_str()), 0);
  // The writer still appends to the moved file before it reopens; the last
  // line has no end yet.
  AppendFile(d / "messages.1", "old2\nold-tail");
  WriteFile(p, "new1\nnew2\n");
  EXPECT_EQ(r.Lines(5), (Lines{"old1", "old2", "old-tail", "new1", "new2"}));
  AppendFile(p, "new3\n");
  EXPECT_EQ(r.Lines(6).back(), "new3");
  bool reported = false;
  for (const auto& rep : r.Reports()) reported |= rep.find("replaced") != std::string::npos;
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
    Reader r(p);
    ASSERT_EQ(r.Lines(1), (Lines{"old1"}));

    if (c.removeOld)
      ASSERT_EQ(::unlink(p.c_str()), 0);
    else
      ASSERT_EQ(std::rename(p.c_str(), (d / "messages.1").c_str()), 0);
    WriteFile(p, "");  // the new, empty file
    // Several rechecks of the follower: it has seen the new file by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    put(writer, "old2\nold3\n");
    if (c.pauseAfter) std::this_thread::sleep_for(std::chrono::milliseconds(400));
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

TEST(Follower, RemovedAndRecreatedFileIsFollowed) {
  TempDir d;
  const std::string p = d / "messages";
  WriteFile(p, "a\n");
  Reader r(p);
  ASSERT_EQ(r.Lines(1), (Lines{"a"}));
  ASSERT_EQ(::unlink(p.c_str()), 0);
  WriteFile(p, "b\n");
  EXPECT_EQ(r.Lines(2), (Lines{"a", "b"}));
}

TEST(Follower, TruncatedFileIsReadAgainFromOffsetZero) {
  TempDir d;
  const std::string p = d / "messages";
  WriteFile(p, "aaaaaaaa\nbbbbbbbb\n");
  Reader r(p);
  ASSERT_EQ(r.Lines(2).size(), 2u);
  WriteFile(p, "c\n");  // truncates in place, same inode
  EXPECT_EQ(r.Lines(3), (Lines{"aaaaaaaa", "bbbbbbbb", "c"}));
}

TEST(Follower, OverlongLinesAreCutAndTheRestDropped) {
  TempDir d;
  const std::string p = d / "messages";
  // One long line with its end, one without its end yet.
  WriteFile(p, std::string(40, 'x') + "\nok\n" + std::string(100, 'y'));
  FollowOptions o;
  o.maxLineBytes = 16;
  Reader r(p, o);
  EXPECT_EQ(r.Lines(3), (Lines{std::string(16, 'x'), "ok", std::string(16, 'y')}));
  AppendFile(p, std::string(50, 'y') + "\nafter\n");
  EXPECT_EQ(r.Lines(4).back(), "after");
  EXPECT_EQ(r.Lines(4).size(), 4u);
  EXPECT_EQ(r.Reports().size(), 1u);  // reported once, not per line
}

TEST(Follower, StopEndsABlockedRead) {
  TempDir d;
  const std::string p = d / "messages";
  WriteFile(p, "");
  Reader r(p);
  r.follower().Stop();
  EXPECT_TRUE(WaitUntil([&] { return r.ended(); }));
}

TEST(Follower, APipeAtThePathIsNotFollowedAndDoesNotBlock) {
  TempDir d;
  const std::string p = d / "messages";
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  Reader r(p);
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
