#pragma once
// Command-line options in the usual single-dash form:
//   -name value, -name=value, --name value, --name=value; a switch is set by
//   -name alone (or -name=true/false). "--" ends the options; so does the
//   first argument that does not start with "-" (or is "-" alone).
//
//   basekit::common::FlagSet fs(argv[0]);
//   auto* cfg = fs.String("c", "etc/cfg.json", "configuration file, json format");
//   auto* ver = fs.Bool("v", false, "show version");
//   fs.ParseOrExit(args);      // error message and usage on stderr, status 2
//
// -h and -help, when not declared, ask for the usage text (kErrHelp).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "basekit/common/status.h"

namespace basekit::common {

class FlagSet {
 public:
  explicit FlagSet(std::string program);

  // The returned pointers stay valid for the life of the set.
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  int64_t* Int64(const std::string& name, int64_t def, const std::string& usage);

  // Parses the arguments after the program name. On error the message is
  // returned (kErrHelp for -h/-help, with an empty message); nothing is printed.
  Status Parse(const std::vector<std::string>& args);
  // Parse; on any error writes the message (none for help) and the usage text
  // to standard error and ends the process with status 2.
  void ParseOrExit(const std::vector<std::string>& args);

  bool Parsed() const { return parsed_; }
  // Arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  // True when the option was given on the command line.
  bool IsSet(const std::string& name) const;

  // "Usage of <program>:" and one entry per option, sorted by name.
  std::string Usage() const;

 private:
  enum class Kind { String, Bool, Int64 };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def_text;
    std::unique_ptr<std::string> s;
    std::unique_ptr<bool> b;
    std::unique_ptr<int64_t> i;
    bool set = false;
  };
  Flag& Define(const std::string& name, Kind kind, const std::string& usage);
  Status SetValue(const std::string& name, Flag& f, const std::string& value);
  // One option at args[*pos]; false (and ok) when options end there.
  Status ParseOne(const std::vector<std::string>& args, size_t* pos, bool* more);

  std::string program_;
  std::map<std::string, Flag> flags_;  // sorted by name, as the usage lists them
  std::vector<std::string> rest_;
  bool parsed_ = false;
};

// Boolean texts accepted for a switch: 1 t T TRUE true True, 0 f F FALSE false False.
bool ParseBoolText(const std::string& text, bool* out);

}  // namespace basekit::common
