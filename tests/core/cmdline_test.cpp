// The option parser's conventions and the agent's own command line.
#include "basekit/common/cmdline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/options.h"

namespace bc = basekit::common;

namespace {

struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  bool ok;
  std::string c, d;  // expected -c and -d when ok; the error text when not
  bool v = false, u = false;
  std::vector<std::string> rest = {};
};

class FlagSetTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FlagSetTable, Parses) {
  const auto& tc = GetParam();
  bc::FlagSet fs("prog");
  auto* c = fs.String("c", "def.json", "configuration file, json format");
  auto* v = fs.Bool("v", false, "show version");
  auto* u = fs.Bool("u", false, "upload data");
  auto* d = fs.String("d", "", "post data");
  bc::Status st = fs.Parse(tc.args);
  if (!tc.ok) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), tc.c);
    return;
  }
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(*c, tc.c);
  EXPECT_EQ(*d, tc.d);
  EXPECT_EQ(*v, tc.v);
  EXPECT_EQ(*u, tc.u);
  EXPECT_EQ(fs.Args(), tc.rest);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlagSetTable,
    ::testing::Values(
        ParseCase{"none", {}, true, "def.json", ""},
        ParseCase{"space_value", {"-c", "/x.json"}, true, "/x.json", ""},
        ParseCase{"equals_value", {"-c=/x.json"}, true, "/x.json", ""},
        ParseCase{"double_dash", {"--c", "/x.json", "--v"}, true, "/x.json", "", true},
        ParseCase{"empty_value_with_equals", {"-c="}, true, "", ""},
        ParseCase{"value_starting_with_dash", {"-d", "-v"}, true, "def.json", "-v"},
        ParseCase{"switches", {"-v", "-u"}, true, "def.json", "", true, true},
        ParseCase{"switch_false", {"-v=false", "-u=1"}, true, "def.json", "", false, true},
        // A switch never takes the next argument: parsing stops at "false".
        ParseCase{
            "switch_then_word", {"-v", "false", "-u"}, true, "def.json", "", true, false, {"false", "-u"}},
        ParseCase{"terminator", {"-v", "--", "-u"}, true, "def.json", "", true, false, {"-u"}},
        ParseCase{"lone_dash_is_argument", {"-", "-v"}, true, "def.json", "", false, false, {"-", "-v"}},
        ParseCase{"last_wins", {"-c", "a", "-c", "b"}, true, "b", ""},
        ParseCase{"undefined", {"-x"}, false, "flag provided but not defined: -x", ""},
        ParseCase{"undefined_long", {"--config", "a"}, false, "flag provided but not defined: -config", ""},
        ParseCase{"missing_value", {"-c"}, false, "flag needs an argument: -c", ""},
        ParseCase{"bad_bool", {"-v=maybe"}, false, "invalid boolean value \"maybe\" for -v: parse error", ""},
        ParseCase{"triple_dash", {"---v"}, false, "bad flag syntax: ---v", ""},
        ParseCase{"equals_only", {"-=x"}, false, "bad flag syntax: -=x", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlagSet, HelpIsItsOwnKind) {
  for (const char* h : {"-h", "-help", "--help"}) {
    bc::FlagSet fs("prog");
    fs.Bool("v", false, "show version");
    bc::Status st = fs.Parse({h});
    EXPECT_TRUE(st.Is(bc::kErrHelp)) << h;
  }
}

TEST(FlagSet, Int64Values) {
  bc::FlagSet fs("prog");
  auto* n = fs.Int64("n", 5, "a number");
  EXPECT_TRUE(fs.Parse({"-n", "-12"}).ok());
  EXPECT_EQ(*n, -12);
  EXPECT_EQ(fs.Parse({"-n", "12x"}).message(), "invalid value \"12x\" for flag -n: parse error");
  EXPECT_EQ(fs.Parse({"-n", "99999999999999999999"}).message(),
            "invalid value \"99999999999999999999\" for flag -n: parse error");
}

TEST(FlagSet, UsageListsOptionsSortedWithDefaults) {
  std::string usage;
  auto r = agent::ParseOptions("/opt/agent/bin/agent", {}, &usage);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(usage,
            "Usage of /opt/agent/bin/agent:\n"
            "  -c string\n"
            "    \tconfiguration file, json format (default \"/opt/agent/etc/cfg.json\")\n"
            "  -d string\n"
            "    \tpost data\n"
            "  -u\tupload data\n"
            "  -v\tshow version\n");
}

struct DefaultCase {
  const char* argv0;
  std::string want;  // "CWD" stands for the working directory
};

TEST(AgentOptions, ConfigDefault) {
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  std::string cwd = buf;
  std::string parent = cwd.substr(0, cwd.rfind('/'));
  if (parent.empty()) parent = "/";
  std::vector<DefaultCase> cases = {
      {"/opt/agent/bin/agent", "/opt/agent/etc/cfg.json"},
      {"/opt/agent/bin//agent", "/opt/agent/etc/cfg.json"},
      {"/agent", "//etc/cfg.json"},  // the root directory, then "/etc/cfg.json"
      {"agent", cwd + "/etc/cfg.json"},
      {"./agent", cwd + "/etc/cfg.json"},
      {"bin/agent", cwd + "/etc/cfg.json"},
      {"./x/bin/agent", cwd + "/x/etc/cfg.json"},
      {"../bin/agent", parent + "/etc/cfg.json"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(agent::DefaultConfigPath(tc.argv0), tc.want) << tc.argv0;
    auto r = agent::ParseOptions(tc.argv0, {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->config, tc.want) << tc.argv0;
  }
}

TEST(AgentOptions, AllFour) {
  auto r = agent::ParseOptions("agent", {"-c", "/etc/a.json", "-u", "-d", "[{\"metric\":\"x\"}]", "-v"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->config, "/etc/a.json");
  EXPECT_TRUE(r->upload);
  EXPECT_TRUE(r->version);
  EXPECT_EQ(r->data, "[{\"metric\":\"x\"}]");
}

TEST(AgentOptions, ProxyPasswordMasked) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const auto& tc : std::vector<Case>{
           {"", ""},
           {"http://proxy:3128", "http://proxy:3128"},
           {"http://user@proxy:3128", "http://user@proxy:3128"},
           {"http://user:s3cret@proxy:3128", "http://user:xxxxx@proxy:3128"},
           {"http://user:p@ss@proxy:3128/", "http://user:xxxxx@proxy:3128/"},
           {"user:s3cret@proxy:3128", "user:xxxxx@proxy:3128"},
           {"http://proxy:3128/path@x", "http://proxy:3128/path@x"},
       }) {
    EXPECT_EQ(agent::MaskProxyPassword(tc.in), tc.want) << tc.in;
  }
}

}  // namespace
