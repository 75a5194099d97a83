// File helpers and path texts.
#include "common/file/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/file/path.h"
#include "tests/support/temp_files.h"

namespace cf = common::file;
namespace bc = basekit::common;

namespace {

class TempDir {
 public:
  TempDir() { path_ = tests::support::MakeTempDir("core_file"); }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& data) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }

 private:
  std::string path_;
};

// Every line ReadLine gives until the end, and the error that ended it.
std::vector<std::string> AllLines(const std::string& input, size_t bufsize, bool joined, bc::Status* last) {
  auto r = cf::BufReader::FromString(input, bufsize);
  std::vector<std::string> out;
  for (int guard = 0; guard < 1000; ++guard) {
    std::string line;
    bc::Status st = joined ? cf::ReadLineNew(r, &line) : cf::ReadLine(r, &line);
    if (!st.ok()) {
      EXPECT_EQ(line, "") << "the end gives an empty line";
      *last = st;
      return out;
    }
    out.push_back(line);
  }
  ADD_FAILURE() << "no end of input";
  return out;
}

struct LineCase {
  const char* name;
  std::string input;
  size_t bufsize;
  std::vector<std::string> want;
};

class ReadLineTable : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReadLineTable, BothFormsAgree) {
  const auto& tc = GetParam();
  for (bool joined : {false, true}) {
    bc::Status last;
    EXPECT_EQ(AllLines(tc.input, tc.bufsize, joined, &last), tc.want)
        << (joined ? "ReadLineNew" : "ReadLine");
    EXPECT_TRUE(last.Is(bc::kErrEOF)) << last.message();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadLineTable,
    ::testing::Values(
        LineCase{"empty", "", 16, {}}, LineCase{"crlf_and_last_without_end", "a\r\nb", 16, {"a", "b"}},
        LineCase{"empty_line_in_middle", "a\n\nb\n", 16, {"a", "", "b"}},
        LineCase{"long_line_whole", std::string(40, 'x') + "\nend\n", 16, {std::string(40, 'x'), "end"}},
        // "\r\n" split across two buffer fills is still one line end.
        LineCase{"crlf_straddles_buffer", std::string(15, 'y') + "\r\nz", 16, {std::string(15, 'y'), "z"}},
        LineCase{"exact_buffer_length", std::string(16, 'q') + "\n", 16, {std::string(16, 'q')}},
        LineCase{"lone_cr_kept", "a\rb\n", 16, {"a\rb"}},
        LineCase{"big_buffer_many_lines", "1\n2\n3", 4096, {"1", "2", "3"}},
        LineCase{"very_long_line", std::string(100001, 'L'), 16, {std::string(100001, 'L')}},
        // The last line fills the buffer exactly and has no line end: still a line, then the end.
        LineCase{"last_line_multiple_of_buffer", std::string(64, 'M'), 16, {std::string(64, 'M')}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadLine, ReadsADescriptorAndReportsReadErrors) {
  TempDir d;
  std::string p = d.Write("lines", "one\ntwo\n");
  int fd = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto r = cf::BufReader::FromFd(fd, 16);
  std::string line;
  EXPECT_TRUE(cf::ReadLine(r, &line).ok());
  EXPECT_EQ(line, "one");
  EXPECT_TRUE(cf::ReadLine(r, &line).ok());
  EXPECT_EQ(line, "two");
  EXPECT_TRUE(cf::ReadLine(r, &line).Is(bc::kErrEOF));
  ::close(fd);

  // A directory opens but cannot be read: the error is not the end of input.
  int dfd = ::open(d.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dfd, 0);
  auto rd = cf::BufReader::FromFd(dfd);
  bc::Status st = cf::ReadLine(rd, &line);
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(st.Is(bc::kErrEOF));
  ::close(dfd);
}

TEST(FileHelpers, ToStringAndTrim) {
  TempDir d;
  std::string p = d.Write("num", "42\n");
  auto s = cf::ToString(p);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "42\n");
  auto t = cf::ToTrimString(p);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, "42");
  EXPECT_EQ(*cf::ToTrimString(d.Write("ws", " \t\v\f\r\n x y \n\n")), "x y");
  // Unicode white space (NBSP, NEL, ideographic space) goes too; other bytes stay.
  EXPECT_EQ(*cf::ToTrimString(d.Write("uws", "\xC2\xA0\xE3\x80\x80 7 \xC2\x85\n")), "7");
  EXPECT_EQ(*cf::ToTrimString(d.Write("bytes", "\xC2 x \xA0")), "\xC2 x \xA0");
  EXPECT_EQ(std::string(cf::TrimSpace("\xE2\x80\x83\xC2\xA0")), "");

  auto missing = cf::ToString(d.path() + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "open " + d.path() + "/nope: no such file or directory");
  std::string out = "stale";
  EXPECT_FALSE(cf::ToString(d.path(), &out).ok());  // a directory: read fails
  EXPECT_EQ(out, "");
}

TEST(FileHelpers, EnsureDirAndIsExist) {
  TempDir d;
  std::string nested = d.path() + "/a/b/c";
  EXPECT_FALSE(cf::IsExist(nested));
  EXPECT_TRUE(cf::EnsureDir(nested).ok());
  EXPECT_TRUE(cf::IsExist(nested));
  EXPECT_TRUE(cf::EnsureDir(nested).ok()) << "an existing directory is success";
  EXPECT_TRUE(cf::EnsureDir(nested + "/").ok());

  std::string file = d.Write("f", "x");
  bc::Status st = cf::EnsureDir(file);
  EXPECT_EQ(st.message(), "mkdir " + file + ": not a directory");
  EXPECT_FALSE(cf::EnsureDir(file + "/sub").ok());
  EXPECT_FALSE(cf::EnsureDir("").ok());

  // A path that runs through a file cannot be examined.
  EXPECT_TRUE(cf::IsExist(file));
  EXPECT_FALSE(cf::IsExist(file + "/x"));
}

TEST(FileHelpers, IsExistBehindUnsearchableDirectory) {
  TempDir d;
  ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
  std::string locked = d.path() + "/locked";
  ASSERT_TRUE(cf::EnsureDir(locked).ok());
  d.Write("locked/f", "x");
  ASSERT_EQ(::chmod(locked.c_str(), 0600), 0);
  // Root searches every directory: ask as an unprivileged user, in a child
  // (this test binary runs no other thread).
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
    _exit(cf::IsExist(locked + "/f") ? 1 : cf::IsExist(locked) ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod(locked.c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: seen behind the locked directory; 2: the directory itself unseen; 3: no setuid";
}

TEST(Paths, CleanJoinDirBase) {
  struct Case {
    const char* in;
    const char* clean;
  };
  for (const auto& tc : std::vector<Case>{{"", "."},
                                          {"a/b/../c", "a/c"},
                                          {"./log", "log"},
                                          {"//a//b/", "/a/b"},
                                          {"/../x", "/x"},
                                          {"../../x", "../../x"},
                                          {"a/../..", ".."},
                                          {"/", "/"}}) {
    EXPECT_EQ(cf::Clean(tc.in), tc.clean) << tc.in;
  }
  EXPECT_EQ(cf::Join("", "fatal.log"), "fatal.log");
  EXPECT_EQ(cf::Join("./log/", "fatal.log"), "log/fatal.log");
  EXPECT_EQ(cf::Join("/var/log/agent", "fatal.log"), "/var/log/agent/fatal.log");
  EXPECT_EQ(cf::Join("", ""), "");
  EXPECT_EQ(cf::Dir("/opt/agent/bin/agent"), "/opt/agent/bin");
  EXPECT_EQ(cf::Dir("agent"), ".");
  EXPECT_EQ(cf::Dir("/agent"), "/");
  EXPECT_EQ(cf::Base("/opt/agent/"), "agent");
  EXPECT_EQ(cf::Base(""), ".");
  EXPECT_EQ(cf::Base("///"), "/");
  auto abs = cf::Abs("/a/./b");
  ASSERT_TRUE(abs.ok());
  EXPECT_EQ(*abs, "/a/b");
}

}  // namespace
