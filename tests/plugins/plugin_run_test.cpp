// Plugin runs against real sh scripts served by a loopback HTTP server, with
// the uploads received by the test central service (found through
// transfer.addr).
#include "agent/plugins/plugin_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/config.h"
#include "agent/grpc/pools.h"
#include "agent/plugins/output_bound.h"
#include "agent/plugins/script.h"
#include "agent/plugins/stats.h"
#include "tests/central/central_service.h"
#include "tests/plugins/raw_server.h"
#include "tests/plugins/script_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/proc_counts.h"
#include "tests/support/wait.h"

namespace agent::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tests::central::CentralService;
using tests::central::Method;
// Every test of this binary shares one log capture, and lines from earlier tests stay in it, so
// each check looks for text naming its own script or directory.
constexpr auto& Logs = tests::support::BinaryLogs<"plugins">;
using tests::plugins::ScriptServer;
using tests::plugins::TempDir;

// The endpoint set in the configuration: every uploaded record and transfer request is expected to
// carry it in place of anything the script prints.
constexpr const char* kIp = "10.5.0.1";

// A file that cannot be opened yields an empty string, and the /proc check below reads that as a
// process that no longer exists.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates first, so a planted older script holds exactly `body` and has a digest other than the
// served one.
void WriteFile(const fs::path& p, const std::string& body) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << body;
}

// Returns 0 for a name the map lacks, so a script never seen and one with no failures read the
// same.
int64_t StatOf(const StatMap& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? 0 : it->second;
}

// The central service and script server live for the whole suite, while each test gets a fresh
// script directory and configuration. Because the central keeps what it receives across tests,
// SetUp clears it before every test.
class PluginRunTest : public ::testing::Test {
 protected:
  // Fatal assertions here only return from this function, so a central that fails to start shows
  // up as failures in the tests that follow.
  static void SetUpTestSuite() {
    central_ = new CentralService;
    ASSERT_TRUE(central_->Start());
    server_ = new ScriptServer;
    agent::rpc::InitGrpcCaches();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete central_;
  }

  // Clearing first makes record counts belong to this test alone. The new TempDir starts empty, so
  // every first run downloads. Configure("") resets transfer.gray after the grey test.
  void SetUp() override {
    central_->ClearRecorded();
    dir_ = std::make_unique<TempDir>("plugins_run");
    Configure("");
  }

  // Builds a whole new GlobalConfig each time, so any field not set here falls back to its default
  // rather than keeping a value from an earlier test.
  void Configure(const std::string& gray) {
    config::GlobalConfig cfg;
    cfg.ip = kIp;
    cfg.plugin.dir = dir_->Dir();
    cfg.plugin.wget = server_->Base();
    cfg.transfer.addr = central_->Address();
    cfg.transfer.timeout = 5;
    cfg.transfer.gray = gray;
    config::SetConfig(cfg);
  }

  // A plugin with one script served under `name`.
  static PluginItem Plugin(const std::string& name, const std::string& body, int64_t report_type,
                           const std::string& metric = "plugin.metric") {
    // The script is served before the item is returned, and its digest comes from the same body,
    // so the first run downloads a file that passes the check. Frequency 30 is what the records
    // later carry.
    server_->Put(name, body);
    PluginItem p;
    p.set_id(1);
    p.set_frequency(30);
    p.set_scriptname(name);
    p.set_scriptmd5(Md5Hex(body));
    p.set_metricname(metric);
    p.set_reporttype(report_type);
    p.set_scripttimeout(10);
    return p;
  }

  // Raw pointers owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
  static CentralService* central_;
  static ScriptServer* server_;
  std::unique_ptr<TempDir> dir_;
};
CentralService* PluginRunTest::central_ = nullptr;
ScriptServer* PluginRunTest::server_ = nullptr;

// Digests are 32 lowercase hex digits, checked on two inputs with fixed known values.
TEST(Md5Hex, KnownDigests) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

// Leading or inner dots and spaces are accepted. The empty name, "." and "..", any slash and an
// embedded NUL are refused. The NUL case is built with an explicit length of 3, since a C string
// would end at the NUL.
TEST(IsPlainScriptName, OnlyNamesInsideTheDirectory) {
  for (const char* ok : {"a.sh", "run-me", ".hidden", "a..b", "x y"})
    EXPECT_TRUE(IsPlainScriptName(ok)) << ok;
  for (const char* bad : {"", ".", "..", "../x.sh", "sub/x.sh", "/etc/passwd", "a/"})
    EXPECT_FALSE(IsPlainScriptName(bad)) << bad;
  EXPECT_FALSE(IsPlainScriptName(std::string("a\0b", 3)));
}

// With report type 0, the plugin's metric name and the configured IP replace the script's Metric
// and Endpoint. A second point, sys.host.plugin.timeout with value 1 and the same timestamp,
// follows the values. The processed counter rises by one for the one decoded record.
TEST_F(PluginRunTest, ReportType0UploadsTheScriptValuesAndTheTimeoutPoint) {
  const std::string body =
      "#!/bin/sh\necho '[{\"Metric\":\"ignored\",\"Value\":3,\"Tags\":\"disk=sda\",\"Endpoint\":\"x\"}]'\n";
  PluginItem p = Plugin("rt0_values.sh", body, 0, "custom.metric");
  const int64_t before = PluginProcesNum.load();

  PluginRun(p);

  EXPECT_EQ(PluginProcesNum.load(), before + 1);
  EXPECT_EQ(server_->Hits("rt0_values.sh"), 1);
  const fs::path script = dir_->path() / "rt0_values.sh";
  EXPECT_EQ(ReadFile(script), body);
  // Masking with perms::all keeps only the permission bits: the downloaded script must end with
  // mode 0755.
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);

  auto recs = central_->AcceptedRecords();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].metric(), "custom.metric");
  EXPECT_EQ(recs[0].tags(), "disk=sda");
  EXPECT_EQ(recs[0].value(), 3);
  EXPECT_EQ(recs[0].endpoint(), kIp);
  EXPECT_EQ(recs[0].frequency(), 30);
  EXPECT_EQ(recs[1].metric(), "sys.host.plugin.timeout");
  EXPECT_EQ(recs[1].tags(), "plugin=custom.metric");
  EXPECT_EQ(recs[1].value(), 1);
  EXPECT_EQ(recs[1].endpoint(), kIp);
  EXPECT_EQ(recs[1].metrictype(), "");
  EXPECT_EQ(recs[1].timestamp(), recs[0].timestamp());
  EXPECT_GT(recs[0].timestamp(), 1700000000);
  EXPECT_EQ(central_->TransferRequests()[0].ip(), kIp);

  EXPECT_TRUE(Logs().Has("[INFO]", "[plugins][checkScript] script " + dir_->Dir() +
                                       "rt0_values.sh not exists,download it success"));
  EXPECT_TRUE(
      Logs().Has("[INFO]", "[plugins][PluginRun] start exec plugin:" + dir_->Dir() + "rt0_values.sh,jobid:"));
  EXPECT_TRUE(Logs().Has("[INFO]", "[scheduler][updateLatency] run plugin:rt0_values.sh, latency time:"));
  // The run is entered in the latency maps, with the maximum at least the current value, and it is
  // not counted as failed.
  EXPECT_EQ(GetCurrentLatencyMap().count("rt0_values.sh"), 1u);
  EXPECT_GE(StatOf(GetMaxLantencyMap(), "rt0_values.sh"), StatOf(GetCurrentLatencyMap(), "rt0_values.sh"));
  EXPECT_EQ(StatOf(GetFailedNumMap(), "rt0_values.sh"), 0);

  // A second run finds the script with its digest and fetches nothing.
  PluginRun(p);
  // Still one hit: a file whose digest matches is run as it is.
  EXPECT_EQ(server_->Hits("rt0_values.sh"), 1);
  EXPECT_EQ(central_->AcceptedRecords().size(), 4u);
}

TEST_F(PluginRunTest, GreyReleaseCopyNeedsTheNameServiceAndIsNoFailure) {
  // With transfer.gray set the copy goes to a "transfergray" instance; none
  // is known here, so only the ordinary upload arrives.
  Configure("gray");
  // The item is still uploaded normally; only the grey copy has no instance to go to.
  PluginItem p = Plugin("rt0_gray.sh", "#!/bin/sh\necho '[{\"Value\":1}]'\n", 0);
  PluginRun(p);
  EXPECT_EQ(central_->AcceptedRecords().size(), 2u);
  // The missing grey instance is logged at ERROR but is not counted as a failed run.
  EXPECT_TRUE(Logs().Has("[ERROR]", "[grpc][UpdateGary] get transfer addr from zk failed:"));
  EXPECT_EQ(StatOf(GetFailedNumMap(), "rt0_gray.sh"), 0);
}

TEST_F(PluginRunTest, ReportType2OnlyLogsTheRun) {
  // Report type 2 runs the script and logs success, but sends nothing by either upload method.
  PluginItem p = Plugin("rt2.sh", "#!/bin/sh\necho '[{\"Value\":3}]'\n", 2);
  PluginRun(p);
  EXPECT_EQ(central_->Count(Method::kUpdate), 0u);
  EXPECT_EQ(central_->Count(Method::kStringUpdate), 0u);
  EXPECT_TRUE(
      Logs().Has("[INFO]", "[plugins][PluginRun] exec plugin:" + dir_->Dir() + "rt2.sh success,jobid:"));
}

TEST_F(PluginRunTest, ReportType1SendsTextValuesAndABadOutputIsNoFailure) {
  // Report type 1 sends string values through the string upload, with no timeout point, and the
  // processed counter does not move.
  PluginItem p =
      Plugin("rt1.sh", "#!/bin/sh\necho '[{\"Value\":\"up\",\"Tags\":\"svc=a\"}]'\n", 1, "svc.state");
  const int64_t before = PluginProcesNum.load();
  PluginRun(p);
  auto reqs = central_->StringTransferRequests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0].metricvalues_size(), 1);
  EXPECT_EQ(reqs[0].metricvalues(0).metric(), "svc.state");
  EXPECT_EQ(reqs[0].metricvalues(0).value(), "up");
  EXPECT_EQ(reqs[0].metricvalues(0).tags(), "svc=a");
  EXPECT_EQ(reqs[0].metricvalues(0).endpoint(), kIp);
  EXPECT_EQ(central_->Count(Method::kUpdate), 0u);  // no timeout point
  EXPECT_EQ(PluginProcesNum.load(), before);

  // Output that is not JSON is logged at ERROR, and nothing is sent. The run is not counted as
  // failed.
  PluginItem bad = Plugin("rt1_bad.sh", "#!/bin/sh\necho not json\n", 1);
  PluginRun(bad);
  EXPECT_EQ(central_->StringTransferRequests().size(), 1u);
  EXPECT_TRUE(Logs().Has(
      "[ERROR]", "[plugins][PluginRun] JsonToList stdout of " + dir_->Dir() + "rt1_bad.sh fail. error:"));
  EXPECT_EQ(StatOf(GetFailedNumMap(), "rt1_bad.sh"), 0);
}

TEST_F(PluginRunTest, FailedRunsAreCountedAndUploadNothing) {
  struct Case {
    std::string name;
    std::string body;
    std::string line;  // ERROR line expected, after the script path
  };
  // A nonzero exit fails the run even though its stdout is valid. In the second case the middle
  // record has a string where type 0 needs a number: all three records are decoded, the counter
  // rises by 3, yet the run fails and nothing is uploaded.
  const std::vector<Case> cases = {
      {"exit1.sh", "#!/bin/sh\necho '[{\"Value\":1}]'\nexit 1\n", " failed, error:exit status 1,jobid:"},
      {"badtype.sh", "#!/bin/sh\necho '[{\"Value\":1},{\"Value\":\"x\"},{\"Value\":2}]'\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one test, so the central is cleared for each.
    central_->ClearRecorded();
    const int64_t before = PluginProcesNum.load();
    PluginRun(Plugin(c.name, c.body, 0));
    EXPECT_EQ(central_->Count(Method::kUpdate), 0u);
    EXPECT_EQ(StatOf(GetFailedNumMap(), c.name), 1);
    if (!c.line.empty()) {
      EXPECT_TRUE(Logs().Has("[ERROR]", "[plugins][PluginRun] exec plugin:" + dir_->Dir() + c.name + c.line));
      EXPECT_EQ(PluginProcesNum.load(), before);
    } else {
      // A type error still yields every record of the array.
      EXPECT_EQ(PluginProcesNum.load(), before + 3);
      EXPECT_TRUE(Logs().Has(
          "[ERROR]", "[plugins][PluginRun] JsonToList stdout of " + dir_->Dir() + c.name + " fail. error:"));
    }
  }
}

TEST_F(PluginRunTest, StandardErrorIsLoggedAndTheValuesStillGo) {
  // Standard error is logged at ERROR but does not fail the run: the value and the timeout point
  // (2 records) still arrive.
  PluginRun(Plugin("stderr.sh", "#!/bin/sh\necho oops >&2\necho '[{\"Value\":5}]'\n", 0));
  EXPECT_TRUE(Logs().Has("[ERROR]",
                         "[plugins][PluginRun] exec plugin:" + dir_->Dir() + "stderr.sh stderr, error:oops"));
  EXPECT_EQ(central_->AcceptedRecords().size(), 2u);
  EXPECT_EQ(StatOf(GetFailedNumMap(), "stderr.sh"), 0);
}

TEST_F(PluginRunTest, AScriptPastItsLimitIsKilledWithItsChildren) {
  // The pid file sits in the parent of the script directory. The background sleep writes its pid
  // there so the test can check that the kill reached it.
  const fs::path pidfile = dir_->path().parent_path() / ("plugins_child_" + std::to_string(getpid()));
  PluginItem p = Plugin("slow.sh", "#!/bin/sh\nsleep 30 &\necho $! > " + pidfile.string() + "\nwait\n", 0);
  // One second limit, against a script that waits on a 30 second child.
  p.set_scripttimeout(1);
  PluginRun(p);

  EXPECT_TRUE(
      Logs().Has("[WARN]", "[plugins][CmdRunWithTimeout] timeout, process:" + dir_->Dir() + "slow.sh"));
  EXPECT_TRUE(Logs().Has(
      "[ERROR]", "[plugins][PluginRun] exec plugin:" + dir_->Dir() + "slow.sh timeout, killed,jobid:"));
  EXPECT_EQ(StatOf(GetFailedNumMap(), "slow.sh"), 1);
  auto recs = central_->AcceptedRecords();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].metric(), "sys.host.plugin.timeout");
  // A killed run sends only the timeout point, with value 0 where a run that ends in time sends 1.
  EXPECT_EQ(recs[0].value(), 0);
  EXPECT_EQ(recs[0].tags(), "plugin=plugin.metric");

  // The background child went with its group.
  const std::string pid_text = ReadFile(pidfile);
  fs::remove(pidfile);
  ASSERT_FALSE(pid_text.empty());
  // std::stol accepts the pid with its trailing newline.
  const pid_t child = static_cast<pid_t>(std::stol(pid_text));
  EXPECT_TRUE(tests::support::WaitUntil([&] {
    std::string st = ReadFile("/proc/" + std::to_string(child) + "/stat");
    // In /proc/<pid>/stat the state follows the command name in parentheses. A Z state or a
    // missing file both mean the child has exited.
    return st.empty() || st.find(") Z") != std::string::npos;
  }));
}

TEST_F(PluginRunTest, APluginThatStartsADaemonRunsInTimeAndLeavesNothingBehind) {
  namespace ts = tests::support;
  // Each daemon appends its own pid, so KillListed can end all 101 of them at the end.
  const std::string pidfile = dir_->path().parent_path() / ("plugins_daemons_" + std::to_string(getpid()));
  // The daemon leaves the group and keeps the script's output open.
  PluginItem p = Plugin("daemon.sh",
                        "#!/bin/sh\nsetsid sh -c 'echo $$ >> \"$0\"; exec sleep 60' " + pidfile +
                            " &\necho '[{\"Value\":1}]'\n",
                        0);
  // Generous limit: a run that waited for the daemon's open output would hit it and log a timeout
  // WARN, which is checked below.
  p.set_scripttimeout(20);
  PluginRun(p);  // fetches the script and opens the upload connection once
  // Baselines are taken after the first run, so the one-time download and upload connection are
  // not counted as leaks.
  ASSERT_EQ(central_->AcceptedRecords().size(), 2u);
  const size_t pipes = ts::FdsOfKind("pipe:"), pidfds = ts::FdsOfKind("anon_inode:[pidfd]");
  const size_t zombies = ts::ZombieChildren();

  constexpr int kRuns = 100;
  for (int i = 0; i < kRuns; ++i) PluginRun(p);

  // Collecting threads are waited for rather than counted at once, since the check allows them to
  // end shortly after PluginRun returns.
  EXPECT_TRUE(ts::WaitUntil([] { return ts::ThreadsNamed("cmd-collect") == 0; }))
      << ts::ThreadsNamed("cmd-collect") << " collecting threads left";
  EXPECT_EQ(ts::FdsOfKind("pipe:"), pipes);
  EXPECT_EQ(ts::FdsOfKind("anon_inode:[pidfd]"), pidfds);
  EXPECT_EQ(ts::ZombieChildren(), zombies);
  EXPECT_EQ(StatOf(GetFailedNumMap(), "daemon.sh"), 0) << "a run that ended in time counted as failed";
  EXPECT_EQ(
      Logs().Count("[WARN]", "[plugins][CmdRunWithTimeout] timeout, process:" + dir_->Dir() + "daemon.sh"),
      0u);
  // Two records per run, the value and the timeout point: 101 runs give 202.
  EXPECT_EQ(central_->AcceptedRecords().size(), 2u * (kRuns + 1)) << "every run's values were uploaded";
  ts::KillListed(pidfile);
  fs::remove(pidfile);
}

TEST_F(PluginRunTest, AHundredMegabyteOutputFailsTheRunAndCostsBoundedMemory) {
  namespace ts = tests::support;
  // The script writes 100,000,000 bytes against the 16777216 byte output limit.
  PluginItem p = Plugin("flood.sh", "#!/bin/sh\nhead -c 100000000 /dev/zero | tr '\\0' 'x'\n", 0);
  PluginRun(p);  // fetch the script first, so only the run is measured
  // Cleared after the fetching run, which itself fails on the same flood and accounts for one of
  // the three counted failures.
  central_->ClearRecorded();

  const int64_t before = ts::RssKb();
  // Peak growth is checked only when the peak counter could be reset. Resident growth is always
  // checked.
  const bool peak_known = ts::ResetPeakRss();
  PluginRun(p);
  const int64_t peak = ts::PeakRssKb();
  PluginRun(p);
  const int64_t after = ts::RssKb();

  EXPECT_EQ(StatOf(GetFailedNumMap(), "flood.sh"), 3);
  EXPECT_EQ(central_->Count(Method::kUpdate), 0u) << "neither values nor a timeout point";
  EXPECT_TRUE(Logs().Has("[ERROR]", "[plugins][PluginRun] exec plugin:" + dir_->Dir() +
                                        "flood.sh failed, error:output exceeds 16777216 bytes"));
  if (peak_known) {
    // Both limits are in KiB: 64 MiB for the peak and 16 MiB for what stays resident.
    EXPECT_LT(peak - before, 64 * 1024) << "peak grew by " << (peak - before) << " KiB";
    RecordProperty("peak_growth_kib", std::to_string(peak - before));
  }
  RecordProperty("resident_growth_kib", std::to_string(after - before));
  EXPECT_LT(after - before, 16 * 1024) << "resident after the runs: " << after << " KiB, before " << before;
}

TEST_F(PluginRunTest, OneRunProducesABoundedNumberOfRecords) {
  // printf of the opening bracket, n-1 records with a comma, and a last one.
  auto records = [](size_t n, const std::string& rec) {
    // For n = 3 this prints "[", then two copies of "rec," with newlines stripped, then "rec]":
    // [rec,rec,rec].
    return "#!/bin/sh\nprintf '['\nyes '" + rec + ",' | head -n " + std::to_string(n - 1) +
           " | tr -d '\\n'\nprintf '" + rec + "]'\n";
  };
  struct Case {
    std::string name;
    std::string body;
    int64_t report_type;
    size_t uploaded;     // records that reach the central
    std::string refuse;  // the reason in the ERROR line; empty when accepted
  };
  // Exactly kMaxPluginRecords records are accepted and uploaded with their timeout point. One more
  // is refused for both report types. The last case has a single record whose Tags array holds
  // 300,000 zeros (299,999 plus the final one), above the 200000 value limit.
  const std::vector<Case> cases = {
      {"max_records.sh", records(kMaxPluginRecords, "{\"Value\":1}"), 0, kMaxPluginRecords + 1, ""},
      {"one_record_more.sh", records(kMaxPluginRecords + 1, "{\"Value\":1}"), 0, 0,
       "output holds 10001 records, more than 10000"},
      {"text_records.sh", records(kMaxPluginRecords + 1, "{\"Value\":\"up\"}"), 1, 0,
       "output holds 10001 records, more than 10000"},
      // One record, but a value tree many times the size of its text.
      {"tiny_values.sh",
       "#!/bin/sh\nprintf '[{\"Tags\":['\nyes 0, | head -n 299999 | tr -d '\\n'\nprintf '0]}]'\n", 0, 0,
       "output holds more than 200000 JSON values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    central_->ClearRecorded();
    const int64_t processed = PluginProcesNum.load();
    PluginRun(Plugin(c.name, c.body, c.report_type));
    if (c.refuse.empty()) {
      EXPECT_EQ(StatOf(GetFailedNumMap(), c.name), 0);
      EXPECT_EQ(central_->AcceptedRecords().size(), c.uploaded);
      continue;
    }
    EXPECT_EQ(StatOf(GetFailedNumMap(), c.name), 1);
    EXPECT_EQ(central_->Count(Method::kUpdate) + central_->Count(Method::kStringUpdate), 0u);
    // A refused output is rejected before any record is decoded, so the processed counter stays
    // put.
    EXPECT_EQ(PluginProcesNum.load(), processed) << "nothing was decoded";
    EXPECT_TRUE(Logs().Has(
        "[ERROR]", "[plugins][PluginRun] stdout of " + dir_->Dir() + c.name + " refused: " + c.refuse));
  }
}

TEST_F(PluginRunTest, ZeroScriptTimeoutMeans30Seconds) {
  // A script timeout of 0 must show as 30 in the start line.
  PluginItem p = Plugin("limit30.sh", "#!/bin/sh\necho '[]'\n", 2);
  p.set_scripttimeout(0);
  PluginRun(p);
  const std::regex line(".*\\[INFO\\]\\[plugins\\]\\[PluginRun\\] start exec plugin:" + dir_->Dir() +
                        "limit30\\.sh,jobid:[0-9]+,timeout:30");
  bool found = false;
  std::string seen;
  for (const auto& l : Logs().Lines()) {
    // std::regex recurses per character: only the start lines are matched,
    // never the long request lines of other tests.
    if (l.find("start exec plugin") == std::string::npos || l.find("limit30") == std::string::npos) continue;
    found = found || std::regex_match(l, line);
    seen += l + "\n";
  }
  EXPECT_TRUE(found) << seen;
}

// Every case is refused before any download: the server's total hits stay the same and the marker
// the script would touch never appears.
TEST_F(PluginRunTest, RefusedRunsFetchAndRunNothing) {
  const fs::path marker = dir_->path() / "ran";
  const std::string body = "#!/bin/sh\ntouch " + marker.string() + "\necho '[]'\n";
  struct Case {
    std::string what;
    std::string names;
    std::string sums;
    std::string line;
  };
  const std::string sum = Md5Hex(body);
  server_->Put("first.sh", body);
  const std::vector<Case> cases = {
      {"two names, one sum", "first.sh,second.sh", sum,
       "[plugins][PluginRun] number of scripts is not equal number of md5sum"},
      {"a parent component", "../escape.sh", sum,
       "[plugins][checkScript] refuse script name \"../escape.sh\""},
      {"a subdirectory", "sub/first.sh", sum, "[plugins][checkScript] refuse script name \"sub/first.sh\""},
      {"an empty name", "", sum, "[plugins][checkScript] refuse script name \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int hits = server_->TotalHits();
    PluginItem p;
    p.set_scriptname(c.names);
    p.set_scriptmd5(c.sums);
    p.set_reporttype(0);
    PluginRun(p);
    EXPECT_TRUE(Logs().Has("[WARN]", c.line));
    // The failure count is keyed by the whole scriptname field, even when it is a comma list or
    // the empty string.
    EXPECT_EQ(StatOf(GetFailedNumMap(), c.names), 1);
    EXPECT_EQ(server_->TotalHits(), hits);
    EXPECT_FALSE(fs::exists(marker));
  }
  // The parent-component name must not have written anything outside the script directory.
  EXPECT_FALSE(fs::exists(dir_->path().parent_path() / "escape.sh"));
  EXPECT_EQ(central_->Count(Method::kUpdate), 0u);
}

// The served body's digest differs from the one in the item. The file is fetched once, never run,
// and counted as failed. An older file already in place stays untouched, and a missing one stays
// missing.
TEST_F(PluginRunTest, ADownloadThatIsNotTheExpectedScriptNeverRuns) {
  const fs::path marker = dir_->path() / "ran";
  const std::string good = "#!/bin/sh\necho '[]'\n";
  const std::string served = "#!/bin/sh\ntouch " + marker.string() + "\necho '[]'\n";
  struct Case {
    std::string what;
    std::string name;
    bool present;  // an older file with another digest is in place
  };
  for (const Case& c :
       {Case{"missing", "tampered_new.sh", false}, Case{"outdated", "tampered_old.sh", true}}) {
    SCOPED_TRACE(c.what);
    server_->Put(c.name, served);
    if (c.present) WriteFile(dir_->path() / c.name, "#!/bin/sh\nexit 3\n");
    PluginItem p;
    p.set_scriptname(c.name);
    p.set_scriptmd5(Md5Hex(good));
    p.set_reporttype(2);
    PluginRun(p);
    EXPECT_EQ(server_->Hits(c.name), 1);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(StatOf(GetFailedNumMap(), c.name), 1);
    EXPECT_TRUE(Logs().Has("[WARN]", "[plugins][downloadScript] script " + c.name + " from " +
                                         server_->Base() + c.name + " has md5sum " + Md5Hex(served) +
                                         ", not " + Md5Hex(good)));
    if (c.present)
      EXPECT_EQ(ReadFile(dir_->path() / c.name), "#!/bin/sh\nexit 3\n");
    else
      EXPECT_FALSE(fs::exists(dir_->path() / c.name));
  }
}

// A local file with the wrong digest is replaced by the download, and the run succeeds.
TEST_F(PluginRunTest, OutdatedScriptIsReplacedAndNotFoundWritesNothing) {
  const std::string body = "#!/bin/sh\necho '[]'\n";
  server_->Put("old.sh", body);
  WriteFile(dir_->path() / "old.sh", "#!/bin/sh\nexit 3\n");
  PluginItem p;
  p.set_scriptname("old.sh");
  p.set_scriptmd5(Md5Hex(body));
  p.set_reporttype(2);
  PluginRun(p);
  EXPECT_EQ(ReadFile(dir_->path() / "old.sh"), body);
  EXPECT_EQ(StatOf(GetFailedNumMap(), "old.sh"), 0);
  EXPECT_TRUE(Logs().Has(
      "[INFO]", "[plugins][checkScript] script " + dir_->Dir() + "old.sh md5sum error,download it success"));

  // A name the server does not have: the download fails, the run is counted as failed, and no file
  // is created.
  PluginItem missing;
  missing.set_scriptname("nowhere.sh");
  missing.set_scriptmd5(Md5Hex(body));
  PluginRun(missing);
  EXPECT_TRUE(Logs().Has("[WARN]", "[plugins][downloadScript] download script nowhere.sh from " +
                                       server_->Base() + "nowhere.sh failed"));
  EXPECT_TRUE(Logs().Has("[WARN]", "[plugins][checkScript] script " + dir_->Dir() +
                                       "nowhere.sh not exists,download it failed:download script failed"));
  EXPECT_EQ(StatOf(GetFailedNumMap(), "nowhere.sh"), 1);
  EXPECT_FALSE(fs::exists(dir_->path() / "nowhere.sh"));
}

// An uppercase digest never matches the local file, so each run downloads again. The downloaded
// script still runs without a counted failure.
TEST_F(PluginRunTest, ADigestInOtherLetterCaseIsFetchedAtEveryRun) {
  const std::string body = "#!/bin/sh\necho '[]'\n";
  std::string upper = Md5Hex(body);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  server_->Put("upper.sh", body);
  PluginItem p;
  p.set_scriptname("upper.sh");
  p.set_scriptmd5(upper);
  p.set_reporttype(2);
  PluginRun(p);
  PluginRun(p);
  EXPECT_EQ(server_->Hits("upper.sh"), 2);
  EXPECT_EQ(StatOf(GetFailedNumMap(), "upper.sh"), 0);
}

TEST_F(PluginRunTest, SecondScriptOfAPluginIsFetchedToo) {
  const std::string lib = "VALUE=7\n";
  // The main script sources the helper by its absolute path in the script directory, and so it
  // depends on the second download.
  const std::string main = "#!/bin/sh\n. " + dir_->Dir() + "helper.inc\necho \"[{\\\"Value\\\":$VALUE}]\"\n";
  server_->Put("main.sh", main);
  server_->Put("helper.inc", lib);
  PluginItem p;
  p.set_scriptname("main.sh,helper.inc");
  // Names and digests are comma lists, paired in order.
  p.set_scriptmd5(Md5Hex(main) + "," + Md5Hex(lib));
  p.set_reporttype(0);
  PluginRun(p);
  auto recs = central_->AcceptedRecords();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].value(), 7);
  EXPECT_EQ(StatOf(GetFailedNumMap(), "main.sh,helper.inc"), 0);
}

// A FIFO at the script path is replaced by a regular file holding the body, and the run does not
// block on it.
TEST_F(PluginRunTest, AFifoInTheWayNeitherHangsTheRunNorStays) {
  const std::string body = "#!/bin/sh\necho '[]'\n";
  server_->Put("fifo.sh", body);
  ASSERT_EQ(::mkfifo((dir_->path() / "fifo.sh").c_str(), 0644), 0);
  PluginItem p;
  p.set_scriptname("fifo.sh");
  p.set_scriptmd5(Md5Hex(body));
  p.set_reporttype(2);
  PluginRun(p);
  EXPECT_TRUE(fs::is_regular_file(dir_->path() / "fifo.sh"));
  EXPECT_EQ(ReadFile(dir_->path() / "fifo.sh"), body);
  EXPECT_EQ(StatOf(GetFailedNumMap(), "fifo.sh"), 0);

  // A directory cannot be replaced: the run fails.
  server_->Put("adir.sh", body);
  // A directory at the script path makes the final rename fail, so the run is counted as failed.
  fs::create_directory(dir_->path() / "adir.sh");
  p.set_scriptname("adir.sh");
  PluginRun(p);
  EXPECT_EQ(StatOf(GetFailedNumMap(), "adir.sh"), 1);
  EXPECT_TRUE(Logs().Has("[WARN]", "[plugins][downloadScript] create script adir.sh failed:rename "));
}

TEST_F(PluginRunTest, ACutOffDownloadLeavesNoFileBehind) {
  tests::plugins::RawServer cut(tests::plugins::RawServer::Mode::kCut);
  // Calls downloadScript directly against a server that cuts the body short. The call fails, logs
  // the error and leaves the directory empty, with no partial or temporary file.
  basekit::common::Status st = downloadScript(cut.Base(), dir_->Dir(), "cut.sh", Md5Hex("whatever"));
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(Logs().Has("[WARN]", "[plugins][downloadScript] http server:" + cut.Base() + "cut.sh ,error:"));
  EXPECT_TRUE(fs::is_empty(dir_->path()));
}

}  // namespace
}  // namespace agent::plugins
