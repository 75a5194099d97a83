/*
 * Counts TCP connections per state. SocketStatSummary runs kSocketSummaryCmd through a
 * ShellRunner, and ParseSocketSummary reads its "STATE COUNT" lines into a map that starts with
 * each tracked state at 0.
 */
#include "agent/toolkits/sys/sockets.h"

#include "agent/toolkits/sys/number_text.h"
#include "agent/toolkits/sys/proc_text.h"
#include "basekit/log/log.h"

namespace agent::sys {

namespace blog = basekit::log;

namespace {
constexpr const char* kStates[] = {"ESTAB", "TIME-WAIT", "CLOSE-WAIT"};

SocketSummary ZeroSummary() {
  SocketSummary m;
  for (const char* s : kStates) m[s] = 0;
  return m;
}
}  // namespace

SocketSummary ParseSocketSummary(std::string_view out) {
  SocketSummary m = ZeroSummary();
  ForEachLine(out, [&](std::string_view line) {
    for (const char* state : kStates) {
      // A line is matched by its state prefix, and the break stops at the first match; a later
      // line with the same state overwrites the earlier count.
      if (line.substr(0, std::string_view(state).size()) != state) continue;
      auto fields = SplitFields(line);
      double n = 0;
      if (fields.size() >= 2) {
        auto v = ParseFloat(fields[1]);
        if (v.ok()) n = *v;
      }
      m[state] = n;
      break;
    }
  });
  return m;
}

basekit::common::Result<SocketSummary> SocketStatSummary(const ShellRunner& run) {
  const std::string cmd = kSocketSummaryCmd;
  ShellOutcome r = run(cmd, std::chrono::seconds(3));
  // A killed command is only logged; its output is still parsed unless err is set.
  if (r.killed) blog::ERRORF("[sys][SocketStatSummary] exec cmd:%s timeout, killed", cmd);
  if (!r.err.ok()) {
    blog::ERRORF("[sys][SocketStatSummary] exec cmd:%s failed, error:%s", cmd, r.err.message());
    return r.err;
  }
  return ParseSocketSummary(r.out);
}

}  // namespace agent::sys
