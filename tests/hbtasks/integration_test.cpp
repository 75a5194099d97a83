// The two jobs with their real heartbeat calls, against a test central
// service found through a real ZooKeeper name service; only the clock of
// their scheduler is the test's.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/config/klog_conf.h"
#include "agent/cron/heartbeat_tasks.h"
#include "agent/grpc/pools.h"
#include "basekit/utils/nameservice/nameservice.h"
#include "tests/central/central_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/stepped_scheduler.h"
#include "tests/zk/zk_fixture.h"

namespace agent::cron {
namespace {

using namespace std::chrono_literals;
using tests::central::CentralService;
using tests::central::Method;
using tests::central::Mode;
// The same "hbtasks" capture that heartbeat_tasks_test.cpp uses, so Has matches any line in it,
// not only lines from this test.
constexpr auto& Logs = tests::support::BinaryLogs<"hbtasks">;

// regex_match requires the whole session id to be a lowercase version-4 UUID.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

class HeartbeatTasksOnTheWire : public ::testing::Test {
 protected:
  // One central service is registered as the single node under "heartbeatns". The gRPC caches are
  // set up after the name service exists, and the real calls reach the service through it.
  static void SetUpTestSuite() {
    central_ = new CentralService;
    ASSERT_TRUE(central_->Start());
    auto& zk = tests::zk::SharedServer();
    const std::string root = tests::zk::UniqueRoot("hbtasks");
    auto cli = tests::zk::ZkClient::Connect(zk.ConnectString());
    ASSERT_TRUE(cli.ok()) << cli.status().message();
    ASSERT_TRUE(
        (*cli)->Create(root + "/hbs/a", tests::zk::NameNodeBytes("127.0.0.1", central_->Port())).ok());
    basekit::nameservice::InitListNameService(zk.ConnectString(), {{"heartbeatns", root + "/hbs"}});
    agent::rpc::InitGrpcCaches();
  }
  static void TearDownTestSuite() { delete central_; }

  // Resets the service and the config before each test. The 30 here is the alive period that the
  // alive test expects as each pending pause.
  void SetUp() override {
    central_->SetModeAll(Mode::kNormal);
    central_->ClearReplies();
    central_->ClearRecorded();
    config::GlobalConfig cfg;
    cfg.ip = "10.7.0.1";
    cfg.heartbeat.timeout = 5;
    cfg.heartbeat.alive_interval = 30;
    config::SetConfig(cfg);
  }

  static CentralService* central_;
};
CentralService* HeartbeatTasksOnTheWire::central_ = nullptr;

TEST_F(HeartbeatTasksOnTheWire, AliveSignalsCarryTheCountAndGoOnAfterAFailure) {
  tests::support::SteppedScheduler s;
  AliveJob job;  // the real call
  job.scheduler = s.get();
  UpdateHeartbeatAlive(std::move(job));
  for (int signal = 1; signal <= 3; ++signal) {
    // Each signal waits one alive_interval, 30 s, before it is sent.
    EXPECT_EQ(s.Pending(), 30s);
    // Only the second call fails. The job still sends a third signal, numbered 3.
    if (signal == 2) central_->FailNext(Method::kHeartbeatAlive, 1);
    ASSERT_TRUE(s.Step()) << "signal " << signal;
  }

  auto reqs = central_->HeartbeatAliveRequests();
  ASSERT_EQ(reqs.size(), 3u);
  std::set<std::string> sessions;
  for (size_t i = 0; i < reqs.size(); ++i) {
    // Counts run 1, 2, 3, including the failed call. The ip comes from config, and every call gets
    // its own UUID session id.
    EXPECT_EQ(reqs[i].count(), static_cast<int64_t>(i + 1));
    EXPECT_EQ(reqs[i].ip(), "10.7.0.1");
    EXPECT_TRUE(std::regex_match(reqs[i].sessionid(), kUuidV4)) << reqs[i].sessionid();
    sessions.insert(reqs[i].sessionid());
  }
  EXPECT_EQ(sessions.size(), 3u);
  EXPECT_TRUE(
      Logs().Has("[ERROR]", "[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count 2: "));
  // The service echoes the count; the line gives the period in nanoseconds.
  EXPECT_TRUE(
      Logs().Has("[INFO]", "[cron][UpdateHeartbeatAlive] Count 3 alive signal got response, timestamp: "));
  // 30 s written in nanoseconds: 30 × 10^9.
  EXPECT_TRUE(Logs().Has("[INFO]", ", duration:30000000000"));
}

TEST_F(HeartbeatTasksOnTheWire, KeywordRulesArriveAfterAFailedFirstRequest) {
  // The first keyword request fails; from the second on, the service returns the two rules set
  // below.
  central_->SetMode(Method::kKernelLogConf, Mode::kFail);
  vigil3::KernelLogConfResponse rules;
  rules.set_sessionid("svc-1");
  for (const char* n : {"Out of memory", "soft lockup"}) {
    auto* k = rules.add_klogconfs();
    // klogconfs_size() already includes the entry just added, so ids come out as 1 and 2.
    k->set_id(rules.klogconfs_size());
    k->set_name(n);
    k->set_content("c");
    k->set_modifytime(1700000000);
    k->set_shortname(std::string("t-") + n);
  }
  central_->SetKernelLogConfReply(rules);

  std::vector<bool> inited;
  tests::support::SteppedScheduler s;
  KlogJob job;  // the real call, the process-wide holder
  job.scheduler = s.get();
  UpdateKlogConf(std::move(job));
  ASSERT_TRUE(s.RunDue());  // the request made at once
  for (int request = 1; request <= 2; ++request) {
    // Between requests the job waits kKlogConfPeriod.
    EXPECT_EQ(s.Pending(), kKlogConfPeriod);
    inited.push_back(config::KlogConfInited.load());
    // Normal mode is set only after the first reading, so the failed request is the only one.
    central_->SetMode(Method::kKernelLogConf, Mode::kNormal);
    if (request < 2) {
      ASSERT_TRUE(s.Step()) << "request " << request + 1;
    }
  }

  // The flag is still false after the failed first request and rises with the second, which
  // brought rules.
  EXPECT_EQ(inited, (std::vector<bool>{false, true}));
  EXPECT_TRUE(config::KlogConfInited.load());
  // With no holder set in the job, the rules land in the process-wide KlogConfPointer.
  auto items = config::KlogConfPointer->GetItems();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0]->Name, "Out of memory");
  EXPECT_EQ((*items)[1]->ShortName, "t-soft lockup");

  // Both requests are recorded, including the failed one, each with config's ip and a UUID session
  // id.
  auto reqs = central_->KernelLogConfRequests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.ip(), "10.7.0.1");
    EXPECT_TRUE(std::regex_match(r.sessionid(), kUuidV4)) << r.sessionid();
  }
  EXPECT_TRUE(Logs().Has("[ERROR]", "[cron][UpdataKlogConf] klog config update failed in count 1: "));
  EXPECT_TRUE(Logs().Has("[DEBUG]", "[cron][UpdataKlogConf] 2 klog config updated, count:2"));
}

}  // namespace
}  // namespace agent::cron
