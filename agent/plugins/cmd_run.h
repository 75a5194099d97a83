#pragma once
// The timed command runner as the plugin runner and the probes name it. It
// lives in basekit/common so that the collectors and the self-limits, which
// sit below this module, share the one implementation.
//
//   auto cmd = agent::plugins::Cmd::Start(spec);
//   auto [err, killed] = agent::plugins::CmdRunWithTimeout(cmd, std::chrono::seconds(5), jobId);
#include "basekit/common/cmd.h"

namespace agent::plugins {

using basekit::common::Cmd;
using basekit::common::CmdOutput;
using basekit::common::CmdRunResult;
using basekit::common::CmdRunWithTimeout;
using basekit::common::CmdSpec;

}  // namespace agent::plugins
