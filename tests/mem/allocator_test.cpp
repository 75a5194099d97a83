// The agent's allocator: the system's unless heap sampling is asked for, and
// then tcmalloc, preloaded by starting the same process image again, with
// the environment handed on to children as the agent found it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/toolkits/sys/sanitizer.h"
#include "basekit/common/cmd.h"

namespace {

// A sanitizer build keeps the sanitizer's allocator, which must also come
// first in the library list: neither preloads apply there.
#if AGENT_SANITIZER_ALLOCATOR
#define SKIP_UNDER_SANITIZER() GTEST_SKIP() << "the sanitizer's allocator stays"
#else
#define SKIP_UNDER_SANITIZER() (void)0
#endif

struct Probe {
  std::string out;
  int pid = 0;
};

// Runs the probe under env (NAME=value pairs for env -i, plus PATH).
Probe RunProbe(const std::vector<std::string>& env) {
  basekit::common::CmdSpec spec;
  spec.argv = {"env", "-i", "PATH=/usr/bin:/bin"};
  for (const auto& e : env) spec.argv.push_back(e);
  spec.argv.push_back(ALLOCATOR_PROBE);
  spec.stdout_to = basekit::common::CmdOutput::Capture;
  auto cmd = basekit::common::Cmd::Start(spec);
  cmd->Wait();
  return Probe{cmd->Stdout(), cmd->Pid()};
}

TEST(Allocator, SystemAllocatorUnlessHeapSamplingIsAsked) {
  SKIP_UNDER_SANITIZER();
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string want;  // the part of the line after "pid=<pid> "
  } cases[] = {
      {"no sampling", {}, "tcmalloc=0 preload=(unset) sample=-1"},
      {"sampling off", {"TCMALLOC_SAMPLE_PARAMETER=0"}, "tcmalloc=0 preload=(unset) sample=-1"},
      {"not a number", {"TCMALLOC_SAMPLE_PARAMETER=lots"}, "tcmalloc=0 preload=(unset) sample=-1"},
      {"the caller's own preload stays", {"LD_PRELOAD=libm.so.6"}, "tcmalloc=0 preload=libm.so.6 sample=-1"},
  };
  for (const Case& c : cases) {
    Probe p = RunProbe(c.env);
    // env execs the probe: the probe runs under env's pid.
    EXPECT_EQ(p.out, "pid=" + std::to_string(p.pid) + " " + c.want + "\n") << c.what;
  }
}

TEST(Allocator, HeapSamplingRunsTheSameProcessOnTcmalloc) {
  SKIP_UNDER_SANITIZER();
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string preload;  // as children will see it
  } cases[] = {
      {"no preload before", {"TCMALLOC_SAMPLE_PARAMETER=524288"}, "(unset)"},
      {"an empty preload before", {"TCMALLOC_SAMPLE_PARAMETER=524288", "LD_PRELOAD="}, ""},
      {"a preload of the caller's", {"TCMALLOC_SAMPLE_PARAMETER=524288", "LD_PRELOAD=libm.so.6"}, "libm.so.6"},
  };
  for (const Case& c : cases) {
    Probe p = RunProbe(c.env);
    const std::string head = "pid=" + std::to_string(p.pid) + " tcmalloc=1 preload=" + c.preload + " sample=";
    ASSERT_EQ(p.out.compare(0, head.size(), head), 0) << c.what << ": " << p.out;
    EXPECT_GT(std::stol(p.out.substr(head.size())), 0) << c.what;  // a heap profile came back
  }
}

}  // namespace
