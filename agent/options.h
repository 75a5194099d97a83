#pragma once
// The agent's command line and the texts main prints about itself.
#include <string>
#include <string_view>
#include <vector>

#include "basekit/common/status.h"

namespace agent {

inline constexpr const char* kVersion = "2.3.4";

struct Options {
  std::string config;    // -c
  bool version = false;  // -v
  bool upload = false;   // -u
  std::string data;      // -d
};

// The default of -c: the directory two levels above the program path (as
// argv[0] names it), made absolute, followed by "/etc/cfg.json"; the relative
// "etc/cfg.json" when no absolute path can be formed.
std::string DefaultConfigPath(std::string_view argv0);

// Parses the arguments after the program name. On error the status carries
// the parser's message (kErrHelp for -h/-help); `usage` gets the usage text.
basekit::common::Result<Options> ParseOptions(std::string_view argv0, const std::vector<std::string>& args,
                                              std::string* usage = nullptr);

// Parses the process's command line once; later calls answer the same
// options. A bad option (or -h) prints the message and usage on standard
// error and ends the process with status 2.
const Options& ProcessOptions(int argc, char** argv);

// A proxy URL with the password of its user part replaced by "xxxxx":
// "http://u:secret@proxy:3128" -> "http://u:xxxxx@proxy:3128".
std::string MaskProxyPassword(std::string_view proxy);

}  // namespace agent
