// The busiest-processes probe over a fixture table with scripted follow-up
// commands, the name fix-up, the collector with its gauges, and runs of the
// real commands on this host.
#include "agent/toolkits/sys/top.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "agent/funcs/collectors.h"
#include "agent/funcs/gauges.h"
#include "agent/funcs/top_processes.h"
#include "basekit/common/cmd.h"
#include "procs_test_support.h"

namespace {

using agent::sys::TopUsage;
using procs_test::Fixture;
using procs_test::LogCapture;
using procs_test::ScriptedShell;
using ::testing::HasSubstr;
using ::testing::Not;

std::string FdCmd(int pid) { return "ls -f /proc/" + std::to_string(pid) + "/fd/|wc -l"; }
std::string NameCmd(int pid) {
  return "grep 'Name:' /proc/" + std::to_string(pid) + "/status |awk '{print $2}'";
}

// The fixture table: sh, top (left out), an empty line (not counted), java,
// a cut name, a line whose %CPU does not parse, kthreadd, and one more that
// is past the five counted lines.
ScriptedShell FixtureShell() {
  ScriptedShell sh;
  sh.Ok(agent::sys::kTopCmd, procs_test::ReadFile(Fixture("top_table.txt")));
  sh.Ok(FdCmd(13684), "6\n");
  sh.Ok(FdCmd(13725), "130\n");
  sh.Ok(FdCmd(1), "  40\n");
  sh.Ok(FdCmd(303), "3\n");
  sh.Ok(FdCmd(2), "6\n");
  sh.Ok(NameCmd(1), "process_agent_main\n");
  return sh;
}

TEST(TopProbe, FixtureTable) {
  ScriptedShell sh = FixtureShell();
  LogCapture log;
  auto r = agent::sys::Top(sh.Runner());
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_EQ(r->size(), 4u);  // the bad %CPU line used up the fifth place
  struct Want {
    uint32_t pid;
    const char* process;
    const char* user;
    double cpu, mem, file;
  } want[] = {{13684, "sh", "root", 86.7, 1.5, 6},
              {13725, "java", "deploy", 6.7, 0.3, 130},
              {1, "process_agent_main", "root", 0.0, 0.1, 40},
              {2, "kthreadd", "root", 0.0, 0.0, 6}};
  for (size_t i = 0; i < r->size(); ++i) {
    SCOPED_TRACE(i);
    const TopUsage& u = (*r)[i];
    EXPECT_EQ(u.Pid, want[i].pid);
    EXPECT_EQ(u.Process, want[i].process);
    EXPECT_EQ(u.User, want[i].user);
    EXPECT_DOUBLE_EQ(u.Cpu, want[i].cpu);
    EXPECT_DOUBLE_EQ(u.Mem, want[i].mem);
    EXPECT_EQ(u.File, want[i].file);
  }
  EXPECT_THAT(log.Fresh(),
              HasSubstr("[sys][top] strconv.ParseFloat failed: parsing \"x.y\": invalid syntax"));
  // top's own line, the empty line and the line past the fifth run nothing;
  // only the cut name is looked up.
  EXPECT_EQ(sh.asked, (std::vector<std::string>{agent::sys::kTopCmd, FdCmd(13684), FdCmd(13725), FdCmd(1),
                                                NameCmd(1), FdCmd(303), FdCmd(2)}));
}

TEST(TopProbe, LinesThatAreDropped) {
  const std::string header = "  PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\n";
  {
    // A failed descriptor count drops the line but uses up its place.
    ScriptedShell sh;
    std::string table = "top - 1 user\n" + header;
    for (int pid = 10; pid < 17; ++pid)
      table += std::to_string(pid) + " root 20 0 1 1 1 S 1.0 2.0 0:00.01 p" + std::to_string(pid) + "\n";
    sh.Ok(agent::sys::kTopCmd, table);
    for (int pid = 10; pid < 17; ++pid) sh.Ok(FdCmd(pid), "5\n");
    sh.Fail(FdCmd(11), "exit status 1");
    sh.TimedOut(FdCmd(12), "");  // killed: logged, then the empty count fails to parse
    LogCapture log;
    auto r = agent::sys::Top(sh.Runner());
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].Pid, 10u);
    EXPECT_EQ((*r)[1].Pid, 13u);
    EXPECT_EQ((*r)[2].Pid, 14u);
    const std::string text = log.Fresh();
    EXPECT_THAT(text, HasSubstr("[sys][Top] exec cmd:" + FdCmd(11) + " failed, error:exit status 1"));
    EXPECT_THAT(text, HasSubstr("[sys][Top] exec cmd:" + FdCmd(12) + " timeout, killed"));
    EXPECT_THAT(text, HasSubstr("[sys][top] strconv.ParseFloat failed: parsing \"\": invalid syntax"));
  }
  {
    // A first word that is no pid never reaches a command line.
    ScriptedShell sh;
    sh.Ok(agent::sys::kTopCmd, header +
                                   "1;reboot root 20 0 1 1 1 S 1.0 2.0 0:00.01 evil\n"
                                   "$(id) root 20 0 1 1 1 S 1.0 2.0 0:00.01 evil\n"
                                   "7 root 20 0 1 1 1 S 1.0 2.0 0:00.01 fine\n");
    sh.Ok(FdCmd(7), "4\n");
    LogCapture log;
    auto r = agent::sys::Top(sh.Runner());
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].Process, "fine");
    EXPECT_EQ(sh.asked, (std::vector<std::string>{agent::sys::kTopCmd, FdCmd(7)}));
    EXPECT_THAT(log.Fresh(),
                HasSubstr("[sys][top] strconv.ParseFloat failed: parsing \"1;reboot\": invalid syntax"));
  }
  {
    // No header: nothing is read. top timed out with part of its table: parsed as usual.
    ScriptedShell none;
    none.Ok(agent::sys::kTopCmd, "1 root 20 0 1 1 1 S 1.0 2.0 0:00.01 x\n");
    auto r = agent::sys::Top(none.Runner());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());

    ScriptedShell part;
    part.TimedOut(agent::sys::kTopCmd, header + "5 root 20 0 1 1 1 S 1.0 2.0 0:00.01 x\n");
    part.Ok(FdCmd(5), "9\n");
    LogCapture log;
    auto p = agent::sys::Top(part.Runner());
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p->size(), 1u);
    EXPECT_EQ((*p)[0].File, 9);
    EXPECT_THAT(log.Fresh(),
                HasSubstr(std::string("[sys][Top] exec cmd:") + agent::sys::kTopCmd + " timeout, killed"));
  }
}

TEST(PostProcessName, FixUpRules) {
  struct Case {
    const char* what;
    std::string name;
    bool scripted;
    std::string out;  // what the look-up prints
    bool fails;
    std::string want;
  } cases[] = {
      {"whole name untouched", "kthreadd", false, "", false, "kthreadd"},
      {"cut name replaced", "process_a+", true, "process_agent_main\n", false, "process_agent_main"},
      {"empty look-up keeps the cut name", "process_a+", true, "", false, "process_a+"},
      {"newlines removed", "ab+", true, "abc\ndef\n", false, "abcdef"},
      {"failed look-up keeps the cut name", "ab+", true, "", true, "ab+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedShell sh;
    if (c.fails)
      sh.Fail(NameCmd(42), "exit status 2");
    else
      sh.Ok(NameCmd(42), c.out);
    EXPECT_EQ(agent::sys::postProcessName(42, c.name, sh.Runner()), c.want);
    EXPECT_EQ(sh.asked.size(), c.scripted ? 1u : 0u);
  }
}

TEST(TopCollector, RecordsTagsAndGauges) {
  ScriptedShell sh = FixtureShell();
  auto r = agent::funcs::TopOf(sh.Runner());
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 12u);
  const auto& first = (*r)[0];
  EXPECT_EQ(first.metric(), "sys.host.topprocess.cpu.usage");
  EXPECT_EQ(first.tags(), "pid=13684,process=sh,user=root");
  EXPECT_EQ(first.value(), 86.7);
  EXPECT_EQ((*r)[1].metric(), "sys.host.topprocess.memory.usage");
  EXPECT_EQ((*r)[1].value(), 1.5);
  EXPECT_EQ((*r)[2].metric(), "sys.host.topprocess.open.file");
  EXPECT_EQ((*r)[2].value(), 6);
  EXPECT_EQ((*r)[6].tags(), "pid=1,process=process_agent_main,user=root");
  for (const auto& mv : *r) EXPECT_EQ(mv.metrictype(), "gauge");
  // Never exposed: a child per busy pid would pile up for ever.
  for (auto* v : {&agent::funcs::ProTopProcessCpu, &agent::funcs::ProTopProcessMem,
                  &agent::funcs::ProTopProcessOpenFile})
    EXPECT_EQ(v->ChildCount(), 0u) << v->Name();

  // A name that is not valid UTF-8 still gives a tag that can be encoded.
  ScriptedShell bad;
  bad.Ok(agent::sys::kTopCmd, "PID USER\n9 root 20 0 1 1 1 S 1.0 2.0 0:00.01 n\xff\n");
  bad.Ok(FdCmd(9), "3\n");
  auto b = agent::funcs::TopOf(bad.Runner());
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->size(), 3u);
  EXPECT_EQ((*b)[0].tags(), "pid=9,process=n\xEF\xBF\xBD,user=root");

  // top failing: logged, and an empty list.
  ScriptedShell fail;
  fail.Fail(agent::sys::kTopCmd, "exit status 1");
  LogCapture log;
  auto f = agent::funcs::TopOf(fail.Runner());
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->empty());
  const std::string text = log.Fresh();
  EXPECT_THAT(text, HasSubstr(std::string("[sys][Top] exec cmd:") + agent::sys::kTopCmd +
                              " failed, error:exit status 1"));
  EXPECT_THAT(text, HasSubstr("[funcs][Top] get top5 info failed: exit status 1"));
}

bool Have(const char* tool) { return basekit::common::LookPath(tool).ok(); }

// A child with exactly three descriptors (standard input, output and error)
// counts five entries: "ls -f" lists "." and ".." too.
TEST(RealTop, DescriptorCountAndNameOfRealProcesses) {
  if (!Have("ls") || !Have("wc") || !Have("grep") || !Have("awk") || !Have("sleep"))
    GTEST_SKIP() << "a standard tool is missing on this host";
  basekit::common::CmdSpec spec;
  spec.argv = {"sleep", "30"};
  auto child = basekit::common::Cmd::Start(spec);
  ASSERT_GT(child->Pid(), 1);
  const std::string header = "  PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\n";
  agent::sys::ShellRunner real = agent::sys::HostShell();
  std::string table = header + std::to_string(child->Pid()) + " root 20 0 1 1 1 S 0.5 0.1 0:00.00 slee+\n";
  agent::sys::ShellRunner mixed = [&](const std::string& text, std::chrono::milliseconds limit) {
    if (text == agent::sys::kTopCmd) return agent::sys::ShellOutcome{table, {}, false};
    return real(text, limit);
  };
  auto r = agent::sys::Top(mixed);
  ::kill(child->Pid(), SIGKILL);
  child->Wait();
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].File, 5);
  EXPECT_EQ((*r)[0].Process, "sleep");  // the cut name fixed up from the status file
}

// A file of /proc read whole with plain reads: empty when the process has
// ended meanwhile (a stream would throw on the read error that gives).
std::string ProcText(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// What /proc says of a process: its command name, its owner's name, its
// start time in clock ticks after boot (a pid used again has another), and
// whether it is a kernel workqueue worker.
struct LiveProcess {
  std::string comm, user;
  std::string start;
  bool worker = false;
};
std::optional<LiveProcess> Live(const std::string& pid) {
  const std::string dir = "/proc/" + pid;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  LiveProcess p;
  p.comm = ProcText(dir + "/comm");
  if (p.comm.empty() || p.comm.back() != '\n') return std::nullopt;
  p.comm.pop_back();
  const passwd* pw = ::getpwuid(st.st_uid);
  p.user = pw ? pw->pw_name : std::to_string(st.st_uid);
  // Fields counted after the command name in parentheses: 9 the flags, 22
  // the start time.
  const std::string text = ProcText(dir + "/stat");
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 9) p.worker = (std::strtoul(field.c_str(), nullptr, 10) & 0x20) != 0;  // PF_WQ_WORKER
    if (i == 22) p.start = field;
  }
  if (p.start.empty()) return std::nullopt;
  return p;
}

// Every process /proc lists now, by pid.
std::map<uint32_t, LiveProcess> AllLive() {
  std::map<uint32_t, LiveProcess> all;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto p = Live(name)) all[static_cast<uint32_t>(std::stoul(name))] = *p;
  }
  return all;
}

// The part of a command name that cannot change: a kernel workqueue worker
// shows the work it runs or last ran after its own name ("kworker/u32:0"
// + "+flush-254:0" or "-writeback"), and that part changes at any time.
std::string LastingName(const LiveProcess& p, const std::string& name) {
  if (!p.worker) return name;
  const size_t cut = name.find_first_of("+-", name.find('/') == std::string::npos ? 0 : name.find('/'));
  return name.substr(0, cut);
}

bool TopSortCustomised() {
  const char* home = std::getenv("HOME");
  std::string h = home ? home : "/root";
  for (const std::string& f : {h + "/.toprc", h + "/.config/procps/toprc", std::string("/etc/topdefaultrc"),
                               std::string("/etc/toprc")}) {
    if (::access(f.c_str(), F_OK) == 0) return true;
  }
  return false;
}

TEST(RealTop, TheHostTable) {
  if (!Have("top") || !Have("head")) GTEST_SKIP() << "top missing on this host";
  // What /proc says just before top lists and once the probe is done: a
  // process whose owner or name changed in between (a program it started,
  // a name it set itself) is left out of the comparison below.
  std::map<uint32_t, LiveProcess> before;
  const agent::sys::ShellRunner host = agent::sys::HostShell();
  const agent::sys::ShellRunner run = [&](const std::string& text, std::chrono::milliseconds limit) {
    if (text == agent::sys::kTopCmd) before = AllLive();
    return host(text, limit);
  };
  auto r = agent::sys::Top(run);
  const std::map<uint32_t, LiveProcess> after = AllLive();
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_FALSE(before.empty());
  // A host always runs more than five processes besides top, and a
  // descriptor count of a process that has just ended still parses (as 0).
  ASSERT_EQ(r->size(), 5u);
  const double cores = static_cast<double>(std::thread::hardware_concurrency());
  for (size_t i = 0; i < r->size(); ++i) {
    const TopUsage& u = (*r)[i];
    SCOPED_TRACE(std::to_string(u.Pid) + " " + u.Process + " " + u.User);
    EXPECT_NE(u.Process, "top");
    EXPECT_GT(u.Pid, 0u);
    EXPECT_GE(u.Cpu, 0);
    EXPECT_LE(u.Cpu, 100 * std::max(cores, 1.0) + 0.1);
    EXPECT_GE(u.Mem, 0);
    EXPECT_LE(u.Mem, 100);
    // top lists by %CPU, highest first, unless its settings say otherwise.
    // It shows at most 100 per thread of a process and sorts by what it
    // measured: a process shown at a whole hundred may have used more.
    const double above = i > 0 ? (*r)[i - 1].Cpu : 0;
    const bool capped = above > 0 && std::fmod(above, 100) == 0;
    if (i > 0 && !TopSortCustomised() && !capped) {
      EXPECT_LE(u.Cpu, above) << "not in top's %CPU order";
    }
    // A process that ran all along is the one /proc knows under that pid:
    // its owner (top cuts long names with "+") and, for a name without
    // blanks, its command name (fixed up when top cut it).
    auto b = before.find(u.Pid);
    auto a = after.find(u.Pid);
    if (b == before.end() || a == after.end() || b->second.start != a->second.start) continue;
    const LiveProcess& was = b->second;
    const LiveProcess& now = a->second;
    if (was.user == now.user) {
      if (!u.User.empty() && u.User.back() == '+') {
        EXPECT_EQ(now.user.rfind(u.User.substr(0, u.User.size() - 1), 0), 0u) << now.user;
      } else {
        EXPECT_EQ(u.User, now.user);
      }
    }
    if (LastingName(was, was.comm) == LastingName(now, now.comm) &&
        now.comm.find_first_of(" \t") == std::string::npos && u.Process.back() != '+') {
      EXPECT_EQ(LastingName(now, u.Process), LastingName(now, now.comm));
    }
    EXPECT_GE(u.File, 2) << "ls -f lists . and .. besides the descriptors";
  }

  // The collector: three records per entry, named and tagged as the probe's.
  auto c = agent::funcs::Top();
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->size() % 3, 0u);
  const std::regex tag("pid=([0-9]+),process=(.*),user=(.*)");
  for (size_t i = 0; i < c->size(); i += 3) {
    SCOPED_TRACE((*c)[i].tags());
    EXPECT_EQ((*c)[i].metric(), "sys.host.topprocess.cpu.usage");
    EXPECT_EQ((*c)[i + 1].metric(), "sys.host.topprocess.memory.usage");
    EXPECT_EQ((*c)[i + 2].metric(), "sys.host.topprocess.open.file");
    EXPECT_TRUE(std::regex_match((*c)[i].tags(), tag));
    EXPECT_EQ((*c)[i + 1].tags(), (*c)[i].tags());
    EXPECT_EQ((*c)[i + 2].tags(), (*c)[i].tags());
  }
}

}  // namespace
