// TCP state summary and watched ports: parsing of the command output, the
// collectors over scripted outputs, the watched-list holder, and the real
// ss command against loopback sockets of this test.
#include "agent/funcs/sockets_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "agent/funcs/collectors.h"
#include "agent/funcs/gauges.h"
#include "agent/funcs/watched.h"
#include "agent/toolkits/sys/number_text.h"
#include "agent/toolkits/sys/sockets.h"
#include "basekit/common/cmd.h"
#include "procs_test_support.h"

namespace {

using namespace agent::funcs;
using agent::sys::ShellOutcome;
using procs_test::Fixture;
using procs_test::LogCapture;
using procs_test::ScriptedShell;
using ::testing::HasSubstr;

// True when LookPath finds the tool, so the tests that run real commands can skip on a host
// without it.
bool Have(const char* tool) { return basekit::common::LookPath(tool).ok(); }

// The parse always yields exactly the three states, each defaulting to 0. Other states are
// dropped, and a missing or non-numeric count reads 0.
TEST(ParseSocketSummary, ThreeStatesOnly) {
  struct Case {
    const char* what;
    std::string out;
    double estab, timeWait, closeWait;
  } cases[] = {
      {"fixture without TIME-WAIT", procs_test::ReadFile(Fixture("ss_summary.txt")), 37, 0, 2},
      {"empty output", "", 0, 0, 0},
      {"all three, no final newline", "TIME-WAIT 5\nESTAB 3\nCLOSE-WAIT 1", 3, 5, 1},
      {"missing or bad count reads 0", "ESTAB\nTIME-WAIT many\nCLOSE-WAIT 4\n", 0, 0, 4},
      {"other states ignored", "LISTEN 9\nSYN-RECV 2\nFIN-WAIT-2 3\n", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = agent::sys::ParseSocketSummary(c.out);
    // The size is checked before the lookups because operator[] would add a missing key and hide
    // its absence.
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(m["ESTAB"], c.estab);
    EXPECT_EQ(m["TIME-WAIT"], c.timeWait);
    EXPECT_EQ(m["CLOSE-WAIT"], c.closeWait);
  }
}

TEST(SocketStatSummaryMetrics, RecordsGaugesAndFailures) {
  // The scripted shell answers only this exact text, so the collector must run the shared command
  // unchanged.
  const std::string cmd = agent::sys::kSocketSummaryCmd;
  {
    ScriptedShell sh;
    sh.Ok(cmd, "ESTAB 37\nTIME-WAIT 4\nCLOSE-WAIT 2\nLISTEN 12\n");
    auto r = SocketStatSummaryMetricsOf(sh.Runner());
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].metric(), "sys.host.tcp.establish.count");
    EXPECT_EQ((*r)[0].value(), 37);
    EXPECT_EQ((*r)[1].metric(), "sys.host.tcp.timewait.count");
    EXPECT_EQ((*r)[1].value(), 4);
    EXPECT_EQ((*r)[2].metric(), "sys.host.tcp.closewait.count");
    EXPECT_EQ((*r)[2].value(), 2);
    for (const auto& mv : *r) EXPECT_EQ(mv.tags(), "");
    EXPECT_EQ(ProTcpConnCount.ChildCount(), 0u);  // never exposed: it keeps nothing
  }
  {
    // A time-out is logged, not a failure: what came before the kill is used.
    ScriptedShell sh;
    // The collector parses what the killed command wrote: ESTAB 5, and 0 for the other two.
    sh.TimedOut(cmd, "ESTAB 5\n");
    LogCapture log;
    auto r = SocketStatSummaryMetricsOf(sh.Runner());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)[0].value(), 5);
    EXPECT_EQ((*r)[1].value(), 0);
    EXPECT_THAT(log.Fresh(), HasSubstr("[sys][SocketStatSummary] exec cmd:" + cmd + " timeout, killed"));
  }
  {
    ScriptedShell sh;
    // A failed run gives no records and is logged twice, once by the sys layer with the command
    // and once by the collector.
    sh.Fail(cmd, "exit status 2");
    LogCapture log;
    EXPECT_FALSE(SocketStatSummaryMetricsOf(sh.Runner()).has_value());
    const std::string text = log.Fresh();
    EXPECT_THAT(text, HasSubstr("[sys][SocketStatSummary] exec cmd:" + cmd + " failed, error:exit status 2"));
    EXPECT_THAT(text, HasSubstr("[funcs][SocketStatSummaryMetrics] get ss info failed: exit status 2"));
  }
}

// Lines as ss -tlnua prints them, and the edges of awk's field rules.
const std::string kListing =
    "Netid State  Recv-Q Send-Q Local Address:Port Peer Address:Port\n"
    "udp   UNCONN 0      0          0.0.0.0:7         0.0.0.0:*\n"
    "tcp   LISTEN 0      128        0.0.0.0:22        0.0.0.0:*\n"
    "tcp   LISTEN 0      128           [::]:22           [::]:*\n"
    "tcp   LISTEN 0      128      127.0.0.1:122       0.0.0.0:*\n"
    "tcp\tLISTEN\t0\t5\t127.0.0.1:8080\t0.0.0.0:*   \n"
    "tcp   LISTEN 0      128              *:9090            *:*\n";

// A line counts when its second-last blank-separated field ends in ":" and the port, as awk's
// $(NF-1)~/:port$/ tests it. So port 2 matches nothing, since ":22" does not end in ":2", and 122
// is not 22. A one-column line is matched by its whole text. A blank line has no second-last
// field; awk gives up there, and the count ends with it.
TEST(CountPortSockets, SecondLastColumnEndsInThePort) {
  struct Case {
    const char* what;
    std::string listing;
    uint32_t port;
    int64_t want;
  } cases[] = {
      {"IPv4 and IPv6 listeners", kListing, 22, 2},
      {"a longer port that ends in the digits is another port", kListing, 2, 0},
      {"122 is not 22", kListing, 122, 1},
      {"UDP counts", kListing, 7, 1},
      {"tabs and trailing blanks separate columns", kListing, 8080, 1},
      {"wildcard address", kListing, 9090, 1},
      {"the peer column is not the local one", "tcp ESTAB 0 0 10.0.0.1:5000 10.0.0.2:22\n", 22, 0},
      {"a one-column line is its own second-last column", "host:22\n", 22, 1},
      {"a blank line ends the count", "a 1:22 b\n\na 1:22 b\n", 22, 1},
      {"no final newline", "a 1:22 b", 22, 1},
      {"empty listing", "", 22, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CountPortSockets(c.listing, c.port), c.want) << c.what;
}

// One listing run serves every port. Records come in the order given, tagged port=N, with 1 when
// any line matches and 0 otherwise. Port 22 has an IPv4 and an IPv6 line yet reads 1, and 9 reads
// 0 because 9090 does not end in ":9".
TEST(PortMetrics, OneListingServesEveryPort) {
  {
    ScriptedShell sh;
    sh.Ok(kPortListingCmd, kListing);
    auto r = PortMetricsOf({22, 8080, 9, 7}, sh.Runner());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(sh.asked, (std::vector<std::string>{kPortListingCmd}));
    ASSERT_EQ(r->size(), 4u);
    const std::pair<const char*, double> want[] = {{"port=22", 1}, {"port=8080", 1}, {"port=9", 0}, {"port=7", 1}};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ((*r)[i].metric(), "sys.host.port.alive");
      EXPECT_EQ((*r)[i].tags(), want[i].first);
      EXPECT_EQ((*r)[i].value(), want[i].second);
    }
    EXPECT_EQ(ProPortAlive.ChildCount(), 0u);  // never exposed: it keeps nothing
  }
  {
    // A time-out is logged and counts nothing: every port reads 0.
    ScriptedShell sh;
    // Unlike the state summary, a timed-out listing is not parsed: even ports present in the
    // partial output read 0.
    sh.TimedOut(kPortListingCmd, kListing);
    LogCapture log;
    auto r = PortMetricsOf({22, 7}, sh.Runner());
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].value(), 0);
    EXPECT_EQ((*r)[1].value(), 0);
    EXPECT_THAT(log.Fresh(),
                HasSubstr(std::string("[sys][PortMetrics] exec cmd:") + kPortListingCmd + " timeout, killed"));
  }
  {
    // A failed listing reports no port; they wait for the next run.
    ScriptedShell sh;
    // A failed listing returns an empty list rather than zeros.
    sh.Fail(kPortListingCmd, "signal: killed");
    LogCapture log;
    auto r = PortMetricsOf({22, 23}, sh.Runner());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    EXPECT_THAT(log.Fresh(), HasSubstr(std::string("[sys][PortMetrics] exec cmd:") + kPortListingCmd +
                                       " failed, error:signal: killed"));
  }
  {
    // No watched port: nothing is run.
    ScriptedShell sh;
    // With an empty port list the shell is never called.
    auto r = PortMetricsOf({}, sh.Runner());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(sh.asked.empty());
  }
}

// Ports hands out a shared snapshot and SetPorts swaps in a whole new list, so a holder of the old
// pointer keeps the list it took. Setting null leaves a non-null empty list behind, for ports and
// for process names alike.
TEST(Watched, ReplacedWholeReadersKeepTheirSnapshot) {
  auto before = Ports();
  ASSERT_TRUE(before);
  SetPorts(std::make_shared<const PortList>(PortList{22, 80}));
  auto taken = Ports();
  SetPorts(std::make_shared<const PortList>(PortList{443}));
  EXPECT_EQ(*taken, (PortList{22, 80}));  // a run works on the list it took
  EXPECT_EQ(*Ports(), (PortList{443}));
  SetPorts(nullptr);
  ASSERT_TRUE(Ports());
  EXPECT_TRUE(Ports()->empty());

  SetProcessTask(std::make_shared<const ProcessNameList>(ProcessNameList{"sshd"}));
  EXPECT_EQ(*ProcessTask(), (ProcessNameList{"sshd"}));
  SetProcessTask(nullptr);
  EXPECT_TRUE(ProcessTask()->empty());

  // With no watched ports the collector reports an empty list.
  auto r = PortMetrics();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

// A loopback socket of this test, closed at the end.
struct Sock {
  // This is -1 when socket() fails, and the destructor closes only a valid descriptor.
  int fd = -1;
  // SOCK_CLOEXEC keeps the descriptor from passing into the commands the tests start.
  Sock(int family, int type) : fd(::socket(family, type | SOCK_CLOEXEC, 0)) {}
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
};

// Binds to loopback with port 0 letting the kernel choose, and getsockname reads back the chosen
// port. A failed bind or listen, which includes an fd of -1, returns 0, and callers assert against
// that.
uint16_t BindV4(const Sock& s, uint16_t port, bool listen) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  if (listen && ::listen(s.fd, 8) != 0) return 0;
  socklen_t len = sizeof a;
  ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Listens on the IPv6 loopback at the given port. It returns false when there is no socket or bind
// or listen fails, as on a host without IPv6.
bool BindV6(const Sock& s, uint16_t port) {
  if (s.fd < 0) return false;
  int one = 1;
  ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(port);
  return ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s.fd, 8) == 0;
}

TEST(RealSs, PortsOfThisTest) {
  if (!Have("ss") || !Have("awk") || !Have("wc")) GTEST_SKIP() << "ss, awk or wc missing on this host";
  Sock tcp(AF_INET, SOCK_STREAM);
  const uint16_t bound = BindV4(tcp, 0, true);
  ASSERT_NE(bound, 0);
  Sock udp(AF_INET, SOCK_DGRAM);
  const uint16_t udpPort = BindV4(udp, 0, false);
  ASSERT_NE(udpPort, 0);
  // A port nothing listens on: taken from a socket closed again at once.
  uint16_t unbound;
  {
    Sock tmp(AF_INET, SOCK_STREAM);
    unbound = BindV4(tmp, 0, true);
  }
  ASSERT_NE(unbound, 0);
  Sock v6(AF_INET6, SOCK_STREAM);
  (void)BindV6(v6, bound);  // also on IPv6 where the host has it: still one record of 1

  SetPorts(std::make_shared<const PortList>(PortList{bound, unbound, udpPort}));
  auto r = PortMetrics();
  // The watched list is emptied at once, before any assertion can return, so later tests see no
  // ports.
  SetPorts(nullptr);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].tags(), "port=" + std::to_string(bound));
  EXPECT_EQ((*r)[0].value(), 1);
  EXPECT_EQ((*r)[1].value(), 0);
  EXPECT_EQ((*r)[2].value(), 1);  // UDP counts too
  // The collector leaves the labelled gauge without children for these ports too.
  EXPECT_EQ(ProPortAlive.ChildCount(), 0u);
}

// The count agrees with the per-port pipeline it replaces, on the same
// listing: a real ss snapshot with this test's sockets, and the edge cases.
TEST(RealSs, CountAgreesWithThePerPortPipeline) {
  if (!Have("ss") || !Have("awk") || !Have("wc")) GTEST_SKIP() << "ss, awk or wc missing on this host";
  Sock tcp(AF_INET, SOCK_STREAM);
  const uint16_t bound = BindV4(tcp, 0, true);
  ASSERT_NE(bound, 0);
  Sock udp(AF_INET, SOCK_DGRAM);
  const uint16_t udpPort = BindV4(udp, 0, false);
  ASSERT_NE(udpPort, 0);
  // One ss snapshot is taken with this test's sockets open. It is then compared port by port with
  // the awk pipeline over the same text.
  auto snap = agent::sys::RunShellSettled(kPortListingCmd, std::chrono::seconds(5));
  ASSERT_TRUE(snap.err.ok()) << snap.err.message();

  // The pid in the name keeps concurrent test processes from writing the same file.
  const std::string file = ::testing::TempDir() + "/listing." + std::to_string(::getpid());
  struct Case {
    std::string listing;
    std::vector<uint32_t> ports;
  } cases[] = {
      {snap.out, {bound, udpPort, 22, 1}},
      {kListing, {22, 2, 122, 7, 8080, 9090}},
      {"host:22\n\na 1:22 b\n", {22}},
      {"a 1:22 b", {22}},
  };
  for (const Case& c : cases) {
    {
      // The stream closes at the end of the block, so the file is complete before awk reads it.
      std::ofstream f(file, std::ios::trunc);
      f << c.listing;
    }
    for (uint32_t port : c.ports) {
      auto awk = agent::sys::RunShellSettled(
          "awk '$(NF-1)~/:" + std::to_string(port) + "$/' " + file + " 2>/dev/null|wc -l", std::chrono::seconds(5));
      ASSERT_TRUE(awk.err.ok()) << awk.err.message();
      // TrimBlank removes the blanks and newline wc prints around the number.
      EXPECT_EQ(std::to_string(CountPortSockets(c.listing, port)), agent::sys::TrimBlank(awk.out))
          << "port " << port << " of\n" << c.listing;
    }
  }
  std::remove(file.c_str());
}

TEST(RealSs, EstablishedLoopbackConnectionsAreCounted) {
  if (!Have("ss") || !Have("awk")) GTEST_SKIP() << "ss or awk missing on this host";
  Sock server(AF_INET, SOCK_STREAM);
  const uint16_t port = BindV4(server, 0, true);
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<Sock>> clients;
  std::vector<int> accepted;
  // Each connection is accepted at once, so both of its ends are established when the summary
  // runs.
  for (int i = 0; i < 3; ++i) {
    auto c = std::make_unique<Sock>(AF_INET, SOCK_STREAM);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(::connect(c->fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int fd = ::accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    accepted.push_back(fd);
    clients.push_back(std::move(c));
  }
  // The summary is taken before the accepted ends close. At least 6 is expected because other
  // connections on the host may add to the ESTAB count.
  auto s = agent::sys::SocketStatSummary();
  for (int fd : accepted) ::close(fd);
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_GE((*s)["ESTAB"], 6);  // both ends of the three connections
}

TEST(RealShell, TimeOutKeepsWhatWasWrittenAndFailureIsReported) {
  // A 300 ms limit kills the shell during the sleep. killed is set, err stays ok, and only the
  // first echo's output is kept.
  auto killed = agent::sys::RunShellSettled("echo early; sleep 10; echo late", std::chrono::milliseconds(300));
  EXPECT_TRUE(killed.killed);
  EXPECT_TRUE(killed.err.ok()) << killed.err.message();
  EXPECT_EQ(killed.out, "early\n");

  // A non-zero exit is an error reading "exit status 3" and is not reported as killed.
  auto failed = agent::sys::RunShellSettled("echo out; exit 3", std::chrono::seconds(5));
  EXPECT_FALSE(failed.killed);
  EXPECT_EQ(failed.err.message(), "exit status 3");

  auto fine = agent::sys::RunShellSettled("printf '42\\n'", std::chrono::seconds(5));
  EXPECT_TRUE(fine.err.ok());
  EXPECT_EQ(fine.out, "42\n");
}

}  // namespace
