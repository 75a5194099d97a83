// Host address resolution: the address rules, the sshd scan, and the dial of
// the ZooKeeper servers against loopback listeners and a real server.
#include "agent/config/local_ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "basekit/log/log.h"
#include "basekit/log/logger.h"
#include "tests/support/temp_files.h"
#include "tests/support/wait.h"
#include "tests/zk/zk_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace cfg = agent::config;

namespace {

// Each instance owns a fresh directory made by MakeTempDir and removes it with everything in it on
// destruction; the error_code overload of remove_all keeps a failed removal from throwing out of
// the destructor.
struct TempDir {
  std::string path;
  TempDir() { path = tests::support::MakeTempDir("core2_ip"); }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // text is on disk before the returned path is handed to the code under test; opening the file
    // truncates it, so reusing a name replaces the earlier contents.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A loopback TCP listener; `backlog_full` leaves its one queue slot taken so
// that further dials hang until their time limit.
class Listener {
 public:
  // Binding to port 0 of the zeroed address lets the kernel choose a free port, which getsockname
  // then reads back into the same storage; ok_ is true only if bind, listen and getsockname all
  // succeed, and the && chain stops at the first failure.
  explicit Listener(int family = AF_INET, bool backlog_full = false) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
          ::listen(fd_, backlog_full ? 0 : 16) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    // If bind or listen failed, getsockname never ran and the port field is still the 0 of the
    // zeroed storage, so a failed listener reports port 0.
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    if (ok_ && backlog_full) {
      // Fill the accept queue (a backlog of 0 holds one connection).
      for (int i = 0; i < 2; ++i) {
        // Non-blocking sockets, so connect returns at once instead of waiting on a queue that may
        // already be full; whether the queue has filled is left to the wait below.
        int c = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&ss), len);
        fillers_.push_back(c);
      }
      // Until the kernel holds the queue full: a listening socket's TCP_INFO
      // gives the connections queued and the queue's bound.
      ok_ = tests::support::WaitUntil([&] {
        // With a backlog of 0 the bound read back in tcpi_sacked is 0, so the first queued
        // connection makes 1 > 0 and the wait ends; ok_ becomes false if that never happens within
        // WaitUntil's limit.
        tcp_info ti{};
        socklen_t n = sizeof ti;
        return ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &ti, &n) == 0 && ti.tcpi_unacked > ti.tcpi_sacked;
      });
    }
  }
  ~Listener() {
    for (int c : fillers_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::vector<int> fillers_;
};

// A loopback port with nothing listening on it.
int RefusedPort() {
  // Every dial to the returned port is refused, because the listener has closed by the time the
  // caller uses the port.
  Listener l;
  return l.port();  // closed again when l goes away
}

// Captures what is written to descriptor 2 while it lives.
class StderrCapture {
 public:
  // stderr is flushed before fd 2 is redirected so that earlier buffered output still reaches the
  // real stream; file_ is already open at this point because default member initializers run
  // before the constructor body.
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() { Restore(); }
  // Restore ends the capture and flushes pending stderr output into the file before it is read
  // from the start; a second call finds saved_ at -1, skips the restore and reads the same file
  // again.
  std::string Text() {
    Restore();
    std::rewind(file_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  // Idempotent: saved_ is set to -1 once the original descriptor is back, so the destructor after
  // an earlier Text() does nothing; the flush comes before dup2 so that buffered text lands in the
  // capture file rather than on the terminal.
  void Restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
  }
  FILE* file_ = std::tmpfile();
  int saved_ = -1;
};

// Splits on '\n' only: a last line without a line end is still returned, no empty trailing entry
// is added, and a '\r' stays in the line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string l;
  while (std::getline(ss, l)) out.push_back(l);
  return out;
}

// The levelled log of this test binary, in a temporary directory removed at
// the end. A death-test child (which ends through _exit) sets none up.
class LogEnv : public ::testing::Environment {
 public:
  // gtest re-runs the binary for a threadsafe death test and sets internal_run_death_test only in
  // that child, so this early return keeps the child from creating a log directory.
  void SetUp() override {
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return;
    dir_ = std::make_unique<TempDir>();
    ASSERT_TRUE(basekit::log::InitLogger(dir_->path, "trace", ".log", 50, "DEBUG"));
  }
  // Flushing first lets buffered log lines reach their files before the directory is removed; the
  // flush waits at most 2000 ms.
  void TearDown() override {
    basekit::log::FlushAll(2000ms);
    dir_.reset();
  }
  // Concatenates every file in the log directory, in directory_iterator order, after a flush, so
  // lines logged just before the call are included; in a death-test child dir_ is null and the
  // result is empty.
  static std::string Text() {
    basekit::log::FlushAll(2000ms);
    std::string all;
    if (!dir_) return all;
    for (auto& e : fs::directory_iterator(dir_->path)) all += ReadAll(e.path());
    return all;
  }

 private:
  static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> LogEnv::dir_;
// gtest takes ownership of the environment and runs its SetUp before the first test; kLogEnv only
// holds the return value so that registration happens during static initialisation.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new LogEnv);

// No pauses: the test counts them instead.
cfg::LocalIpOptions Quick(const std::string& sshd, std::vector<std::chrono::milliseconds>* pauses = nullptr) {
  cfg::LocalIpOptions o;
  o.sshd_config = sshd;
  o.dial_timeout = 2000ms;
  // Records each requested pause instead of sleeping, so ten retries that would take 60 s finish
  // at once; with a null pointer the pauses are dropped. The vector must outlive every call of the
  // option.
  o.sleep = [pauses](std::chrono::milliseconds d) {
    if (pauses) pauses->push_back(d);
  };
  return o;
}

// Only the private IPv4 ranges 10/8, 172.16/12 and 192.168/16 pass, including the IPv4-mapped IPv6
// form; a port, leading whitespace, a short or zero-padded form, loopback, link-local and any IPv6
// address all fail.
TEST(CheckAddr, PrivateIPv4Only) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.15.0.1", false},
      {"172.32.0.1", false},
      {"192.168.1.20", true},
      {"192.169.0.1", false},
      {"8.8.8.8", false},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"224.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"", false},
      {"::1", false},
      {"fe80::1", false},
      {"fd00::1", false},
      {"::ffff:10.1.2.3", true},
      {"10.1.2.3:22", false},
      {" 10.1.2.3", false},
      {"10.1.2", false},
      {"host-1", false},
      {"010.1.2.3", false},
  };
  // The quotes in the message make the empty and space-led inputs visible when a case fails.
  for (const auto& [text, want] : cases) EXPECT_EQ(cfg::checkAddr(text), want) << "'" << text << "'";
}

// The expected results show that only the exact token ListenAddress followed by one space counts,
// that an address rejected by checkAddr is skipped in favour of a later line, and that leading and
// trailing whitespace and CRLF line ends are accepted.
TEST(GetSSHAddr, TakesTheFirstUsableListenAddress) {
  TempDir tmp;
  // A 10000-byte line placed before the address, which must not stop the scan from reaching the
  // next line.
  const std::string long_line(10000, 'x');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ListenAddress 192.168.1.20\nListenAddress 10.0.0.1\n", "192.168.1.20"},
      {"ListenAddress 0.0.0.0\n", ""},
      {"ListenAddress 0.0.0.0\nListenAddress 10.0.0.1\n", "10.0.0.1"},
      {"#ListenAddress 10.1.2.3\n", ""},
      {"ListenAddress\t10.1.2.3\n", ""},
      {"ListenAddress  10.1.2.3\n", ""},
      {"ListenAddress 10.1.2.3:22\n", ""},
      {"ListenAddress 8.8.8.8\n", ""},
      {"ListenAddress 127.0.0.1\n", ""},
      {"ListenAddress 10.1.2.3 extra\n", ""},
      {"listenaddress 10.1.2.3\n", ""},
      {"   ListenAddress 10.1.2.3   \n", "10.1.2.3"},
      {"Port 22\r\nListenAddress 10.1.2.3\r\n", "10.1.2.3"},
      {"Port 22\nListenAddress 172.20.0.9", "172.20.0.9"},  // last line without a line end
      {long_line + "\nListenAddress 10.4.4.4\n", "10.4.4.4"},
      {"", ""},
  };
  // Every case rewrites the same sshd_config path, which Write truncates, so no case sees text
  // left over from an earlier one.
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    auto got = cfg::getSSHAddr(tmp.Write("sshd_config", text));
    // value_or maps "not found" to "", so the table cannot tell an empty result apart from none.
    EXPECT_EQ(got.value_or(""), want);
  }
}

// A missing file and a directory both give no address; only the missing file's error line is
// checked in the log.
TEST(GetSSHAddr, UnreadableFileIsNotFound) {
  TempDir tmp;
  EXPECT_FALSE(cfg::getSSHAddr(tmp.path + "/missing").has_value());
  EXPECT_FALSE(cfg::getSSHAddr(tmp.path).has_value());  // a directory
  EXPECT_NE(LogEnv::Text().find("[ERROR][config][getSSHAddr] read " + tmp.path + "/missing failed:open " +
                                tmp.path + "/missing: no such file or directory"),
            std::string::npos)
      << LogEnv::Text();
}

TEST(DialLocalAddr, LocalAddressOfTheConnection) {
  Listener l;
  ASSERT_TRUE(l.ok());
  auto got = cfg::DialLocalAddr("127.0.0.1:" + std::to_string(l.port()), 2000ms);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, "127.0.0.1");

  auto by_name = cfg::DialLocalAddr("localhost:" + std::to_string(l.port()), 2000ms);
  // localhost may name ::1 first; the IPv4 listener answers on 127.0.0.1.
  ASSERT_TRUE(by_name.ok()) << by_name.status().message();
  EXPECT_EQ(*by_name, "127.0.0.1");

  Listener l6(AF_INET6);
  if (l6.ok()) {
    auto v6 = cfg::DialLocalAddr("[::1]:" + std::to_string(l6.port()), 2000ms);
    ASSERT_TRUE(v6.ok()) << v6.status().message();
    EXPECT_EQ(*v6, "::1");  // the whole address, not a piece cut at its first colon
  }
}

// Each failing case only has to contain the given fragment in its message.
TEST(DialLocalAddr, Failures) {
  const int refused = RefusedPort();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:" + std::to_string(refused), "connection refused"},
      {"127.0.0.1", "missing port in address"},
      {"", "missing port in address"},
      {"::1:2181", "too many colons in address"},
      {"nonexistent.invalid:2181", "lookup nonexistent.invalid"},
  };
  for (const auto& [server, want] : cases) {
    auto got = cfg::DialLocalAddr(server, 2000ms);
    ASSERT_FALSE(got.ok()) << server;
    EXPECT_NE(got.status().message().find(want), std::string::npos)
        << server << ": " << got.status().message();
  }
}

// A 300 ms limit against a listener whose queue is full: the handshake is not completed, so the
// dial ends with an i/o timeout.
TEST(DialLocalAddr, TimeLimit) {
  Listener full(AF_INET, true);
  ASSERT_TRUE(full.ok());
  auto got = cfg::DialLocalAddr("127.0.0.1:" + std::to_string(full.port()), 300ms);
  if (got.ok()) GTEST_SKIP() << "this kernel accepted past a full backlog";
  EXPECT_NE(got.status().message().find("i/o timeout"), std::string::npos) << got.status().message();
}

// The refused server is tried ten times, and each failure is followed by a recorded pause of 6000
// ms (10 × 6 s = the "60s" of the give-up line); the next server then answers on its first dial
// and no further pause is taken.
TEST(ResolveLocalIp, TriesEachServerTenTimesThenTheNext) {
  Listener good;
  ASSERT_TRUE(good.ok());
  const std::string bad = "127.0.0.1:" + std::to_string(RefusedPort());
  std::vector<std::chrono::milliseconds> pauses;
  StderrCapture cap;
  auto got = cfg::ResolveLocalIp(bad + ",127.0.0.1:" + std::to_string(good.port()), true, Quick("", &pauses));
  std::string err = cap.Text();
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, "127.0.0.1");
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(10, 6000ms));

  auto lines = Lines(err);
  // Twelve lines: ten dial errors counted 0 to 9, one give-up line for the bad server, and one
  // success line, all on stderr because the second argument is true.
  ASSERT_EQ(lines.size(), 12u) << err;
  for (int i = 0; i < 10; ++i) {
    EXPECT_NE(lines[i].find("[ERROR][config][InitLocalIp] get local addr failed dial tcp " + bad +
                            ": connect: connection refused dial count: " + std::to_string(i)),
              std::string::npos)
        << lines[i];
  }
  EXPECT_NE(lines[10].find("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk= " + bad),
            std::string::npos)
      << lines[10];
  EXPECT_NE(lines[11].find("[INFO][config][InitLocalIp] get local ip success: 127.0.0.1"), std::string::npos)
      << lines[11];
}

// With false the success line appears in the levelled log and nothing is written to stderr.
TEST(ResolveLocalIp, AfterStartupTheSuccessLineGoesToTheLevelledLog) {
  Listener good;
  StderrCapture cap;
  auto got = cfg::ResolveLocalIp("127.0.0.1:" + std::to_string(good.port()), false, Quick(""));
  std::string err = cap.Text();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(err, "");
  std::string all = LogEnv::Text();
  EXPECT_NE(all.find("[INFO][INFO][config][InitLocalIp] get local ip success: 127.0.0.1"), std::string::npos)
      << all;
}

// The empty text still counts as one server: ten attempts counted 0 to 9, never a tenth count, and
// then an error status rather than an exit.
TEST(ResolveLocalIp, AllServersFailing) {
  std::vector<std::chrono::milliseconds> pauses;
  StderrCapture cap;
  auto got = cfg::ResolveLocalIp("", true, Quick("", &pauses));  // one empty server text
  std::string err = cap.Text();
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(pauses.size(), 10u);
  EXPECT_NE(err.find("dial count: 9"), std::string::npos) << err;
  EXPECT_EQ(err.find("dial count: 10"), std::string::npos) << err;
}

// Each test starts from a global config whose ip is not an address, whose zk port refuses
// connections and whose token is set, so a test can check that only ip changes.
class InitLocalIpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg::GlobalConfig c;
    c.ip = "host-1";
    c.zk = "127.0.0.1:" + std::to_string(RefusedPort());
    c.transfer.token = "kept";
    cfg::SetConfig(c);
  }
  TempDir tmp_;
};

// An acceptable sshd address is stored without any dial, which is shown by there being no pauses,
// even though the zk port would refuse.
TEST_F(InitLocalIpTest, SshAddressWinsWithoutDialling) {
  std::vector<std::chrono::milliseconds> pauses;
  cfg::InitLocalIpWith(true, Quick(tmp_.Write("sshd", "ListenAddress 10.9.8.7\n"), &pauses));
  EXPECT_EQ(cfg::Config()->ip, "10.9.8.7");
  EXPECT_EQ(cfg::Config()->transfer.token, "kept");
  EXPECT_TRUE(pauses.empty());
}

TEST_F(InitLocalIpTest, ZooKeeperPathStoresTheLocalAddress) {
  Listener good;
  cfg::UpdateConfig([&](cfg::GlobalConfig& c) { c.zk = "127.0.0.1:" + std::to_string(good.port()); });
  StderrCapture cap;
  cfg::InitLocalIpWith(true, Quick(tmp_.Write("sshd", "ListenAddress 0.0.0.0\n")));
  // The captured stderr is discarded; the capture only keeps the resolution log lines out of the
  // test output.
  cap.Text();
  EXPECT_EQ(cfg::Config()->ip, "127.0.0.1");
  EXPECT_EQ(cfg::Config()->transfer.token, "kept");
}

// No fixture and no levelled log line (an empty sshd file): the child ends
// through _exit and must leave nothing behind.
TEST(InitLocalIpExit, EveryServerFailingEndsTheProcessWithStatus1) {
  // Threadsafe style re-executes the binary and runs only this test in the child, which is why
  // LogEnv skips its setup there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  cfg::GlobalConfig c;
  c.ip = "host-1";
  // Two servers that both fail: a refused port, and an entry with no port at all.
  c.zk = "127.0.0.1:" + std::to_string(RefusedPort()) + ",127.0.0.1";
  cfg::SetConfig(c);
  EXPECT_EXIT(cfg::InitLocalIpWith(true, Quick("/dev/null")), ::testing::ExitedWithCode(1),
              "get local addr failed from all zk in ZkList");
  // The exit happened in the child, so the parent's config still has the ip set above.
  EXPECT_EQ(cfg::Config()->ip, "host-1");
}

// The unresolvable name is listed first and uses up its ten attempts before the real server's
// connect string is dialled.
TEST(InitLocalIpZooKeeper, RealServer) {
  auto& zk = tests::zk::SharedServer();
  cfg::GlobalConfig c;
  c.zk = "nonexistent.invalid:2181," + zk.ConnectString();
  cfg::SetConfig(c);
  std::vector<std::chrono::milliseconds> pauses;
  StderrCapture cap;
  cfg::InitLocalIpWith(true, Quick("", &pauses));
  std::string err = cap.Text();
  EXPECT_EQ(cfg::Config()->ip, "127.0.0.1");
  EXPECT_EQ(pauses.size(), 10u);  // the unresolvable name first, ten times
  EXPECT_NE(err.find("get local addr failed after 60s,zk= nonexistent.invalid:2181"), std::string::npos)
      << err;
}

}  // namespace
