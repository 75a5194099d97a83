// The sync with its real heartbeat call (a test central service found
// through a real ZooKeeper name service) and real plugin runs: scripts from a
// loopback HTTP server, values uploaded to the same central service through
// transfer.addr. Only the sync's clock is the test's, and the length of a
// plugin "second" is shortened.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/config/config.h"
#include "agent/cron/plugin_sync.h"
#include "agent/funcs/watched.h"
#include "agent/grpc/pools.h"
#include "agent/plugins/plugin_run.h"
#include "agent/plugins/script.h"
#include "basekit/utils/nameservice/nameservice.h"
#include "tests/central/central_service.h"
#include "tests/plugins/script_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/stepped_scheduler.h"
#include "tests/zk/zk_fixture.h"

namespace agent::cron {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tests::central::CentralService;
using tests::central::Method;
// Capture this binary's log and standard error like the other plugins tests.
[[maybe_unused]] constexpr auto& Logs = tests::support::BinaryLogs<"plugins">;

TEST(PluginSyncOnTheWire, AssignedScriptIsFetchedRunAndItsValuesUploaded) {
  CentralService central;
  ASSERT_TRUE(central.Start());
  tests::plugins::ScriptServer scripts;
  tests::plugins::TempDir dir("plugins_wire");

  auto& zk = tests::zk::SharedServer();
  const std::string root = tests::zk::UniqueRoot("plugins");
  auto cli = tests::zk::ZkClient::Connect(zk.ConnectString());
  ASSERT_TRUE(cli.ok()) << cli.status().message();
  ASSERT_TRUE((*cli)->Create(root + "/hbs/a", tests::zk::NameNodeBytes("127.0.0.1", central.Port())).ok());
  basekit::nameservice::InitListNameService(zk.ConnectString(), {{"heartbeatns", root + "/hbs"}});
  agent::rpc::InitGrpcCaches();

  config::GlobalConfig cfg;
  cfg.ip = "10.8.0.1";
  cfg.plugin.dir = dir.Dir();
  cfg.plugin.wget = scripts.Base();
  cfg.heartbeat.interval = 30;
  cfg.heartbeat.timeout = 5;
  cfg.transfer.addr = central.Address();
  cfg.transfer.timeout = 5;
  config::SetConfig(cfg);

  const std::string body = "#!/bin/sh\necho '[{\"Value\":42,\"Tags\":\"k=v\"}]'\n";
  scripts.Put("wire.sh", body);
  std::ofstream(dir.path() / "leftover.sh") << "old";

  vigil3::AgentPluginsResponse reply;
  auto* item = reply.add_items();
  item->set_id(9);
  item->set_frequency(1);
  item->set_scriptname("wire.sh");
  item->set_scriptmd5(plugins::Md5Hex(body));
  item->set_metricname("wire.metric");
  item->set_reporttype(0);
  item->set_modifytime(5);
  item->set_scripttimeout(5);
  reply.add_processes("agentd");
  reply.add_ports(8080);
  central.SetPluginsReply(reply);

  plugins::PluginSet set(plugins::PluginRun, 50ms);
  {
    tests::support::SteppedScheduler s;
    SyncJob job;
    job.set = &set;
    job.scheduler = s.get();
    job.print = [](const std::string&) {};
    syncMinePlugins(std::move(job));
    EXPECT_EQ(s.Pending(), 30s);
    ASSERT_TRUE(s.Step());
    // After the first sync: wait for two runs of the plugin (4 records).
    EXPECT_TRUE(central.WaitForAcceptedRecords(4, 20s));
    EXPECT_EQ(s.Pending(), 30s);
  }
  auto scheds = set.PluginsWithScheduler();
  set.ClearAllPlugins();
  for (auto& [id, s] : scheds) EXPECT_TRUE(s->WaitStopped(20s)) << id;  // no run outlives the test

  auto reqs = central.MinePluginsRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].ip(), "10.8.0.1");
  EXPECT_EQ(reqs[0].agentversion(), "2.3.4");
  EXPECT_EQ(*funcs::ProcessTask(), (std::vector<std::string>{"agentd"}));
  EXPECT_EQ(*funcs::Ports(), (funcs::PortList{8080}));
  EXPECT_FALSE(fs::exists(dir.path() / "leftover.sh"));
  EXPECT_TRUE(fs::exists(dir.path() / "wire.sh"));
  EXPECT_EQ(scripts.Hits("wire.sh"), 1);  // fetched once, then found with its digest

  auto recs = central.AcceptedRecords();
  ASSERT_GE(recs.size(), 4u);
  EXPECT_EQ(recs[0].metric(), "wire.metric");
  EXPECT_EQ(recs[0].value(), 42);
  EXPECT_EQ(recs[0].tags(), "k=v");
  EXPECT_EQ(recs[0].endpoint(), "10.8.0.1");
  EXPECT_EQ(recs[0].frequency(), 1);
  EXPECT_EQ(recs[1].metric(), "sys.host.plugin.timeout");
  EXPECT_EQ(recs[1].tags(), "plugin=wire.metric");
  EXPECT_EQ(recs[1].value(), 1);
}

}  // namespace
}  // namespace agent::cron
