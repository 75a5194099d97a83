/*
 * Checks how the configuration module turns JSON text into a GlobalConfig and back. Keys match
 * without regard to case, fields are typed, sections carry present flags, and errors name the
 * field path. ConfigToJson writes the record in a fixed key order and leaves out the token.
 * LoadConfig and ReloadConfig read a file, check it, write an ERROR or INFO line to standard error
 * and install the record only on success; ReloadConfig rereads the path LoadConfig remembered. The
 * record is process-wide, so each test installs its own baseline with SetConfig or LoadConfig
 * before checking what a failure keeps.
 */
#include "agent/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/local_ip.h"
#include "common/json/json.h"
#include "tests/support/temp_files.h"

namespace cfgns = agent::config;
namespace fs = std::filesystem;

namespace {

// Owns a fresh directory for one test and removes it with all its contents on destruction. The
// error_code overload stops a failed removal from throwing out of the destructor. Write creates or
// overwrites a file and returns its full path.
class TempDir {
 public:
  TempDir() : path_(tests::support::MakeTempDir("config_test")) {}  // under TMPDIR
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  std::string Write(const std::string& name, const std::string& body) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << body;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A parse failure is recorded through EXPECT_TRUE, and a default record is returned so the calling
// test keeps running and reports its own mismatches as well.
cfgns::GlobalConfig MustParse(const std::string& text) {
  auto r = cfgns::ParseConfig(text);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? *r : cfgns::GlobalConfig();
}

// AGENT_SOURCE_DIR names the source root. When it is unset, paths are resolved against the working
// directory.
std::string SourceFile(const std::string& rel) {
  const char* root = std::getenv("AGENT_SOURCE_DIR");
  return std::string(root ? root : ".") + "/" + rel;
}

// IP, ZK, DIR and Transfer all fill their lowercase fields, and an unknown key is skipped even
// when it holds nested arrays.
TEST(ParseConfig, KeysMatchWithoutCaseExactFirstLaterWins) {
  auto c = MustParse(R"({"IP":"10.0.0.1","ZK":"a:1","plugin":{"DIR":"/p/","wget":"http://x/"},
                         "Transfer":{"timeout":3,"TimeOut":4,"token":"t"},"unknown":{"deep":[1,2]},
                         "http":{"listen_port":1},"http":{"enabled":true}})");
  EXPECT_EQ(c.ip, "10.0.0.1");
  EXPECT_EQ(c.zk, "a:1");
  EXPECT_TRUE(c.plugin.present);
  EXPECT_EQ(c.plugin.dir, "/p/");
  EXPECT_EQ(c.plugin.wget, "http://x/");
  // timeout and then TimeOut in the same object match the same field, so the value ends as 4.
  EXPECT_EQ(c.transfer.timeout, 4);  // the later key wins
  EXPECT_EQ(c.transfer.token, "t");
  // a section given twice: the later one replaces the earlier whole
  EXPECT_TRUE(c.http.enabled);
  // listen_port came only in the first http object, and the second object replaced the whole
  // section, so the field is back to 0.
  EXPECT_EQ(c.http.listen_port, 0);

  // Plugin and plugin reach the same section.
  auto upper = MustParse(R"({"Plugin":{"dir":"/p/","wget":"http://x/"}})");
  EXPECT_EQ(upper.plugin.dir, c.plugin.dir);
  EXPECT_EQ(upper.plugin.wget, c.plugin.wget);
}

// 2147483647 is the largest int32 and INT64_MAX the largest int64, and both are accepted. Null
// sets a field to its zero value even after an earlier real value, and a null inside a string list
// becomes an empty string.
TEST(ParseConfig, TypesAndRanges) {
  auto c = MustParse(R"({"limit":{"cpu":12.5,"memory":2147483647},"log":{"logsize":9223372036854775807,
                         "loglevel":null,"logdir":"d"},"resend":{"enabled":true,"enabled":null},
                         "collector":{"ifaceprefix":["eth",null,"bond"]}})");
  EXPECT_EQ(c.limit.cpu, 12.5);
  EXPECT_EQ(c.limit.memory, 2147483647);
  EXPECT_EQ(c.log.logsize, INT64_MAX);
  EXPECT_EQ(c.log.loglevel, "");
  EXPECT_FALSE(c.resend.enabled);  // null leaves the zero value
  EXPECT_EQ(c.collector.ifaceprefix.items, (std::vector<std::string>{"eth", "", "bond"}));

  // Each bad text must fail with a message that contains the field path and the JSON kind. 1e3 is
  // refused for an integer field even though it is whole. 2147483648 is one past the int32 range,
  // 1e999 is beyond double, list elements are named with their index, and a non-object top level
  // fails too.
  struct Bad {
    const char* text;
    const char* want;  // part of the error text
  } bad[] = {
      {R"({"http":{"listen_port":"8080"}})", "string into field http.listen_port"},
      {R"({"transfer":{"timeout":1.5}})", "number 1.5 into field transfer.timeout"},
      {R"({"transfer":{"timeout":1e3}})", "transfer.timeout"},
      {R"({"limit":{"memory":2147483648}})", "limit.memory of type int32"},
      {R"({"limit":{"memory":-2147483649}})", "limit.memory"},
      {R"({"ip":5})", "number into field ip"},
      {R"({"transfer":{"enabled":"true"}})", "transfer.enabled of type bool"},
      {R"({"heartbeat":[]})", "array into field heartbeat"},
      {R"({"collector":{"ifaceprefix":"eth"}})", "collector.ifaceprefix"},
      {R"({"collector":{"ifaceprefix":["eth",1]}})", "collector.ifaceprefix[1]"},
      {R"({"collector":{"filesys":{"mountPoint":{"whitelist":[true]}}}})",
       "collector.filesys.mountPoint.whitelist[0]"},
      {R"({"limit":{"cpu":1e999}})", "limit.cpu"},
      {R"([])", "array"},
      {R"("text")", "string"},
  };
  for (const auto& b : bad) {
    auto r = cfgns::ParseConfig(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_NE(r.status().message().find(b.want), std::string::npos)
        << b.text << " -> " << r.status().message();
  }
  // A wrong token never reaches the error text.
  auto tok = cfgns::ParseConfig(R"({"transfer":{"token":987654321}})");
  // A token of the wrong type fails, and its value 987654321 is kept out of the message, so the
  // token never reaches anything that prints the error.
  ASSERT_FALSE(tok.ok());
  EXPECT_EQ(tok.status().message().find("987654321"), std::string::npos) << tok.status().message();
  // The first type error is the one reported.
  auto r = cfgns::ParseConfig(R"({"ip":1,"zk":2})");
  // Both ip and zk have the wrong type, and the message names ip, the first one met.
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("field ip"), std::string::npos);
}

// Empty text, an open brace, a missing value, trailing text and a trailing comma all fail with the
// kSyntaxError status, which is distinct from the type errors above.
TEST(ParseConfig, SyntaxErrors) {
  for (const char* t : {"", "{", "{\"ip\":}", "{} x", "{\"ip\":\"a\",}"}) {
    auto r = cfgns::ParseConfig(t);
    EXPECT_FALSE(r.ok()) << t;
    EXPECT_TRUE(r.status().Is(common::json::kSyntaxError)) << t;
  }
}

// Absent or null sections keep present false and zero fields. An empty object sets present while
// its lists stay absent.
TEST(ParseConfig, MissingAndNullSectionsAreEmpty) {
  auto c =
      MustParse(R"({"ip":"1.2.3.4","log":null,"collector":{"diskstats":null,"filesys":{"fileSystem":{}}}})");
  EXPECT_FALSE(c.plugin.present);
  EXPECT_FALSE(c.log.present);
  EXPECT_EQ(c.log.logdir, "");
  EXPECT_TRUE(c.collector.present);
  EXPECT_FALSE(c.collector.ifaceprefix.present);
  EXPECT_FALSE(c.collector.diskstats.present);
  EXPECT_TRUE(c.collector.filesys.fileSystem.present);
  EXPECT_FALSE(c.collector.filesys.fileSystem.whitelist.present);
  EXPECT_TRUE(c.collector.filesys.fileSystem.whitelist.items.empty());
  EXPECT_FALSE(c.collector.filesys.mountPoint.present);

  // The whole text null parses to the empty record.
  auto empty = MustParse("null");
  EXPECT_EQ(empty.ip, "");
  // An empty record prints every top-level section as null in fixed order, with the plugin key
  // capitalised as Plugin.
  EXPECT_EQ(cfgns::ConfigToJson(MustParse("{}")),
            R"({"ip":"","zk":"","Plugin":null,"heartbeat":null,"transfer":null,"interval":null,"log":null,)"
            R"("limit":null,"collector":null,"http":null,"package":null,"resend":null})");
}

TEST(ConfigToJson, EveryKeyInOrderWithoutToken) {
  auto c = MustParse(
      R"({"ip":"1.2.3.4","zk":"z:1","plugin":{"dir":"d/"},"heartbeat":{},"transfer":{"token":"SECRET",
    "enabled":true,"interval":60},"interval":{"cpu":10},"log":{"logprefix":"agent"},"limit":{"cpu":0.5},
    "collector":{"ifaceprefix":[],"diskstats":{"deviceName":{"whitelist":[".*"]}},"filesys":{"mountPoint":{"blacklist":["^/proc"]}}},
    "http":{"listen_port":1988},"package":{"size":100},"resend":{"datadir":"<dir>&"}})");
  std::string j = cfgns::ConfigToJson(c);
  EXPECT_EQ(j.find("SECRET"), std::string::npos);
  EXPECT_EQ(j.find("token"), std::string::npos);
  EXPECT_EQ(
      j,
      R"({"ip":"1.2.3.4","zk":"z:1","Plugin":{"dir":"d/","wget":""},)"
      R"("heartbeat":{"addr":"","ns":"","enabled":false,"interval":0,"timeout":0,"alive_interval":0},)"
      R"("transfer":{"addr":"","ns":"","gray":"","enabled":true,"interval":60,"timeout":0},)"
      R"("interval":{"cpu":10,"net":0,"mem":0,"load":0,"diskio":0,"agent":0},)"
      R"("log":{"logdir":"","logprefix":"agent","logsuffix":"","logsize":0,"logtotalsize":0,"loglevel":"","logretention":0},)"
      R"("limit":{"cpu":0.5,"memory":0},)"
      R"("collector":{"ifaceprefix":[],"diskstats":{"deviceName":{"whitelist":[".*"],"blacklist":null}},)"
      R"("filesys":{"fileSystem":null,"mountDevice":null,"mountPoint":{"whitelist":null,"blacklist":["^/proc"]}}},)"
      R"("http":{"enabled":false,"listen_port":1988},"package":{"size":100,"frequency":0,"queuelen":0},)"
      R"("resend":{"enabled":false,"splittime":0,"retentiontime":0,"datadir":"\u003cdir\u003e\u0026","datadirgray":""}})");
  // The answer reads back into the same record, token aside.
  auto back = MustParse(j);
  // Writing, parsing and writing again gives the same text, and the token stays empty because it
  // was never written.
  EXPECT_EQ(cfgns::ConfigToJson(back), j);
  EXPECT_EQ(back.transfer.token, "");
}

// The shipped example file must parse, set every section's present flag, and already follow the
// gray rule for the two resend directories.
TEST(ExampleFile, HoldsEverySection) {
  TempDir dir;
  std::ifstream in(SourceFile("etc/cfg.example.json"));
  ASSERT_TRUE(in) << "etc/cfg.example.json";
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto c = MustParse(text);
  EXPECT_EQ(c.zk, "127.0.0.1:2181");
  EXPECT_EQ(c.log.logprefix, "agent");
  EXPECT_EQ(c.log.logdir, "./log");
  EXPECT_EQ(c.resend.datadir, "./data/resend");
  EXPECT_EQ(c.resend.datadirgray, "./data/resend_gray");
  EXPECT_EQ(c.transfer.interval, 60);
  EXPECT_EQ(c.interval.cpu, 10);
  EXPECT_EQ(c.package.size, 100);
  EXPECT_EQ(c.package.frequency, 5);
  EXPECT_EQ(c.package.queuelen, 10000);
  EXPECT_TRUE(c.transfer.enabled);
  EXPECT_FALSE(c.http.enabled);
  EXPECT_GT(c.transfer.timeout, 0);
  EXPECT_GT(c.heartbeat.timeout, 0);
  for (bool p :
       {c.plugin.present, c.heartbeat.present, c.transfer.present, c.interval.present, c.log.present,
        c.limit.present, c.collector.present, c.collector.ifaceprefix.present, c.collector.diskstats.present,
        c.collector.diskstats.deviceName.present, c.collector.filesys.present,
        c.collector.filesys.fileSystem.present, c.collector.filesys.mountDevice.present,
        c.collector.filesys.mountPoint.present, c.http.present, c.package.present, c.resend.present}) {
    EXPECT_TRUE(p);
  }
  EXPECT_EQ(c.resend.datadirgray.find("gray") != std::string::npos, true);
  EXPECT_EQ(c.resend.datadir.find("gray"), std::string::npos);
}

// Runs a load with standard error captured.
struct Captured {
  // status is what the load returned, and err holds everything written to standard error while it
  // ran.
  basekit::common::Status status;
  std::string err;
};
// Capture starts before f runs and ends after it, so only f's output is caught. f must return a
// Status.
template <class F>
Captured WithStderr(F f) {
  testing::internal::CaptureStderr();
  Captured c{f(), ""};
  c.err = testing::internal::GetCapturedStderr();
  return c;
}

// Covers a missing path, a missing file, a directory that cannot be read as a file, a type error
// and a syntax error. Each one writes its ERROR line and no success line, and leaves zk at keep
// from the SetConfig baseline.
TEST(LoadConfig, FailuresKeepTheCurrentRecordAndWriteTheirLine) {
  TempDir dir;
  cfgns::SetConfig(MustParse(R"({"zk":"keep"})"));
  std::string good = dir.Write("good.json", R"({"ip":"1.2.3.4"})");
  std::string bad = dir.Write("bad.json", R"({"http":{"listen_port":"8080"}})");
  std::string broken = dir.Write("broken.json", "{");
  struct Case {
    std::string path;
    std::string line;
  } cases[] = {
      {"", "[ERROR][config][LoadConfig] use -c to specify configuration file"},
      {dir.path() + "/missing.json",
       "[ERROR][config][LoadConfig] config file: " + dir.path() +
           "/missing.json is not existent. maybe you need `mv cfg.example.json cfg.json`"},
      {dir.path(), "[ERROR][config][LoadConfig] read config file: " + dir.path() + " fail: "},
      {bad, "[ERROR][config][LoadConfig] parse config file: " + bad + " fail: json: cannot read string"},
      {broken, "[ERROR][config][LoadConfig] parse config file: " + broken + " fail: json: unexpected end"},
  };
  for (const auto& c : cases) {
    auto got = WithStderr([&] { return cfgns::LoadConfig(c.path, true); });
    EXPECT_FALSE(got.status.ok()) << c.path;
    EXPECT_NE(got.err.find(c.line), std::string::npos) << got.err;
    EXPECT_EQ(got.err.find("success"), std::string::npos);
    EXPECT_EQ(cfgns::Config()->zk, "keep") << c.path;
  }
  // The second argument controls only the success line: false loads quietly and true writes an
  // INFO line.
  auto quiet = WithStderr([&] { return cfgns::LoadConfig(good, false); });
  EXPECT_TRUE(quiet.status.ok());
  EXPECT_EQ(quiet.err, "");
  auto loud = WithStderr([&] { return cfgns::LoadConfig(good, true); });
  EXPECT_TRUE(loud.status.ok());
  EXPECT_NE(loud.err.find("[INFO][config][LoadConfig] read config file: " + good + " success"),
            std::string::npos);
  // A successful load remembers the path for ReloadConfig and replaces the whole record, so the
  // baseline's zk is gone.
  EXPECT_EQ(cfgns::ConfigFile(), good);
  EXPECT_EQ(cfgns::Config()->ip, "1.2.3.4");
  EXPECT_EQ(cfgns::Config()->zk, "");  // replaced whole
}

// The resend store tells the grey-release directory by the text "gray": a
// configuration that blurs the two directories is not loaded, at start-up
// or at a reload, and the line says which key breaks the rule.
TEST(LoadConfig, DataDirectoriesKeepTheGrayRule) {
  // The record starts with zk keep, so each failing case below can be checked against an unchanged
  // baseline.
  TempDir dir;
  cfgns::SetConfig(MustParse(R"({"zk":"keep"})"));
  // The cases show the rule. datadir may not contain gray, and datadirgray must contain it
  // whenever it is set or transfer.gray names an address. A config with neither gray setting
  // loads, and the spelling grey does not count.
  struct Case {
    const char* body;
    const char* err;  // "" when the file loads
  } cases[] = {
      {R"({"resend":{"datadir":"/srv/graylog/resend","datadirgray":"/srv/resend_gray"}})",
       R"(resend.datadir "/srv/graylog/resend" contains "gray")"},
      {R"({"resend":{"datadir":"./data/resend","datadirgray":"./data/resend_grey"}})",
       R"(resend.datadirgray "./data/resend_grey" does not contain "gray")"},
      {R"({"transfer":{"gray":"10.0.0.1:8433"},"resend":{"datadir":"./data/resend"}})",
       R"(resend.datadirgray "" does not contain "gray")"},
      {R"({"resend":{"datadir":"./data/resend","datadirgray":"./data/resend_gray"}})", ""},
      {R"({"resend":{"datadir":"./data/resend"}})", ""},
      {R"({"zk":"z:2"})", ""},
  };
  for (const auto& c : cases) {
    const std::string path = dir.Write("cfg.json", c.body);
    auto got = WithStderr([&] { return cfgns::LoadConfig(path, false); });
    // An empty expected error marks a file that must load.
    if (*c.err == 0) {
      EXPECT_TRUE(got.status.ok()) << c.body << ": " << got.status.message();
      continue;
    }
    EXPECT_FALSE(got.status.ok()) << c.body;
    EXPECT_NE(got.err.find("[ERROR][config][LoadConfig] parse config file: " + path + " fail: " + c.err),
              std::string::npos)
        << got.err;
    // No rejected file was installed, so the datadir from the first case never reaches the record.
    EXPECT_NE(cfgns::Config()->resend.datadir, "/srv/graylog/resend");
  }
  // A reload of a file that breaks the rule keeps the running record.
  const std::string path = dir.Write("cfg.json", R"({"zk":"z:3","resend":{"datadir":"./data/resend"}})");
  ASSERT_TRUE(WithStderr([&] { return cfgns::LoadConfig(path, false); }).status.ok());
  // ReloadConfig rereads the remembered path. The new file breaks the rule, so the reload fails
  // and zk stays z:3 from the last good load.
  dir.Write("cfg.json", R"({"zk":"z:4","resend":{"datadir":"./gray/resend"}})");
  auto reload = WithStderr([] { return cfgns::ReloadConfig(); });
  EXPECT_FALSE(reload.status.ok());
  EXPECT_NE(reload.err.find("contains \"gray\""), std::string::npos) << reload.err;
  EXPECT_EQ(cfgns::Config()->zk, "z:3");
}

// UpdateConfig edits the running record in place. A reload then replaces everything from the file
// except the address, which is kept when the file's ip is empty.
TEST(ReloadConfig, BadFileKeepsRecordAndEmptyIpKeepsResolvedAddress) {
  TempDir dir;
  std::string path = dir.Write("cfg.json", R"({"ip":"","zk":"z:1","log":{"logretention":5}})");
  ASSERT_TRUE(WithStderr([&] { return cfgns::LoadConfig(path, false); }).status.ok());
  // in-place changes of the running agent
  cfgns::UpdateConfig([](cfgns::GlobalConfig& c) {
    c.ip = "10.1.2.3";
    c.zk = "other:2181";
    c.log.logretention = 3600;
  });
  auto reload = WithStderr([] { return cfgns::ReloadConfig(); });
  ASSERT_TRUE(reload.status.ok());
  EXPECT_NE(reload.err.find("success"), std::string::npos);
  auto c = cfgns::Config();
  EXPECT_EQ(c->ip, "10.1.2.3");  // the file has no address: keep the resolved one
  EXPECT_EQ(c->zk, "z:1");       // other in-place values return to the file's
  EXPECT_EQ(c->log.logretention, 5);

  // Texts that do not parse as an address, such as a name, three parts or letters, also keep the
  // running address, just as an empty ip does.
  for (const char* ip : {"localhost", "1.2.3", "a.b.c.d"}) {
    dir.Write("cfg.json", std::string(R"({"ip":")") + ip + R"("})");
    ASSERT_TRUE(WithStderr([] { return cfgns::ReloadConfig(); }).status.ok());
    EXPECT_EQ(cfgns::Config()->ip, "10.1.2.3") << ip;
  }
  dir.Write("cfg.json", R"({"ip":"192.168.0.9"})");
  ASSERT_TRUE(WithStderr([] { return cfgns::ReloadConfig(); }).status.ok());
  EXPECT_EQ(cfgns::Config()->ip, "192.168.0.9");  // a usable address in the file wins
  dir.Write("cfg.json", R"({"ip":"host-1234.56.78.9x"})");
  ASSERT_TRUE(WithStderr([] { return cfgns::ReloadConfig(); }).status.ok());
  EXPECT_EQ(cfgns::Config()->ip, "host-1234.56.78.9x");  // holds the form somewhere: taken as written

  // A type error fails the reload and installs nothing, the address included.
  dir.Write("cfg.json", R"({"ip":"1.1.1.1","package":{"size":"x"}})");
  auto bad = WithStderr([] { return cfgns::ReloadConfig(); });
  EXPECT_FALSE(bad.status.ok());
  EXPECT_NE(bad.err.find("[ERROR][config][LoadConfig] parse config file:"), std::string::npos);
  EXPECT_EQ(cfgns::Config()->ip, "host-1234.56.78.9x");
  ::unlink(path.c_str());
  // A removed file also fails the reload and leaves the record as it was.
  EXPECT_FALSE(WithStderr([] { return cfgns::ReloadConfig(); }).status.ok());
  EXPECT_EQ(cfgns::Config()->ip, "host-1234.56.78.9x");
}

// Each update sets zk and transfer.ns to the same value, so a reader that saw them differ would
// have read a record mid-change. torn must stay 0.
TEST(ConfigHolder, SnapshotsStayConsistentUnderChanges) {
  cfgns::GlobalConfig base;
  base.zk = "a";
  base.transfer.ns = "a";
  cfgns::SetConfig(base);
  // This snapshot is taken before any update and is checked at the end for a change.
  auto before = cfgns::Config();
  constexpr int kReaders = 4, kUpdates = 2000;
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0};
  std::atomic<long> reads[kReaders] = {};
  std::vector<std::thread> readers;
  for (int k = 0; k < kReaders; ++k) {
    readers.emplace_back([&, k] {
      while (!stop.load()) {
        auto c = cfgns::Config();
        if (c->zk != c->transfer.ns) ++torn;
        ++reads[k];
      }
    });
  }
  // At least kUpdates, and on until every reader began a read after the
  // updates began: each read while the configuration changed.
  long from[kReaders];
  // Marks each reader's count before the updates begin.
  for (int k = 0; k < kReaders; ++k) from[k] = reads[k].load();
  auto allRead = [&] {
    for (int k = 0; k < kReaders; ++k)
      if (reads[k].load() < from[k] + 2) return false;
    return true;
  };
  int i = 0;
  // Runs at least kUpdates times and keeps going until each count has risen by two past its mark.
  // The first read after the mark may have started before the updates, but the second surely began
  // after them.
  for (; i < kUpdates || !allRead(); ++i) {
    std::string v = std::to_string(i) + std::string(40, 'x');
    cfgns::UpdateConfig([&](cfgns::GlobalConfig& c) {
      c.zk = v;
      c.transfer.ns = v;
    });
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(before->zk, "a");  // a held snapshot never changes
  // i ends one past the last update, so the final value uses i-1 followed by the 40 x's.
  EXPECT_EQ(cfgns::Config()->zk, std::to_string(i - 1) + std::string(40, 'x'));
}

// The one address parser: the whole text is the address, in its 16-byte
// form with IPv4 as IPv4-mapped.
TEST(ParseIP, WholeTextsOnly) {
  // Builds the IPv4-mapped 16-byte form: ten zero bytes, two 0xff bytes, then the four parts.
  auto v4 = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return cfgns::IP{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
  };
  const cfgns::IP one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const cfgns::IP fd7{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  // The IPv4 text and its ::ffff: form give the same value, and hex case does not matter. Texts
  // with an embedded NUL are built with an explicit length so the NUL is kept, and they are
  // rejected. So are surrounding spaces, a port, brackets, a zone, a leading zero in a part, three
  // parts, names, and empty or over-long text.
  struct Case {
    std::string text;
    std::optional<cfgns::IP> want;
  } cases[] = {
      {"10.1.1.1", v4(10, 1, 1, 1)},
      {"127.0.0.2", v4(127, 0, 0, 2)},
      {"::ffff:10.1.1.1", v4(10, 1, 1, 1)},  // the same address as its IPv4 text
      {"::FFFF:127.0.0.1", v4(127, 0, 0, 1)},
      {"::1", one},
      {"fd00::7", fd7},
      {"fd00:0:0:0:0:0:0:7", fd7},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255",
       cfgns::IP{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 255, 255, 255, 255}},
      {std::string("10.1.1.1\0x", 10), std::nullopt},
      {std::string("10.1.1.1\0", 9), std::nullopt},
      {std::string("\0", 1), std::nullopt},
      {std::string("::1\0", 4), std::nullopt},
      {"10.1.1.1x", std::nullopt},
      {"10.1.1.1 ", std::nullopt},
      {" 10.1.1.1", std::nullopt},
      {"10.1.1.1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"fe80::1%lo", std::nullopt},
      {"010.1.1.1", std::nullopt},
      {"10.1.1", std::nullopt},
      {"", std::nullopt},
      {"localhost", std::nullopt},
      {std::string(200, '1'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cfgns::ParseIP(c.text), c.want) << "'" << c.text << "'";
}

}  // namespace
