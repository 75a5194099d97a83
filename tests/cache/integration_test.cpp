// The queue and the resend store against the real test central service on
// loopback: a batch arrives; with the service down it lands in the resend
// directory; when the service is back the file is delivered and removed.
#include <regex>

#include "agent/grpc/pools.h"
#include "tests/cache/cache_fixture.h"
#include "tests/central/central_service.h"

namespace cachetest {
namespace {

using tests::central::CentralService;
using tests::central::Method;

const char kToken[] = "tok-9f8e7d6c5b4a39281706";

class CacheIntegration : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    ASSERT_TRUE(central.Start());
    agent::rpc::InitGrpcCaches();
    cfg.transfer.addr = central.Address();
    cfg.transfer.token = kToken;
    cfg.transfer.timeout = 2;
    cfg.resend.enabled = true;
    cfg.package.size = 3;
    Apply();
    // Real uploads; the clock and the random waits stay under control, and a
    // "sleep" is a short real pause so retry loops do not spin.
    world.randZero = true;
    auto env = world.MakeEnv();
    env.update = nullptr;
    env.updateGray = nullptr;
    env.sleepMillis = [](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(ms, 50) + 20)); };
    agent::cache::SetEnv(env);
  }

  CentralService central;
};

TEST_F(CacheIntegration, DeliversStoresWhileDownAndResendsWhenBack) {
  LogCapture logs;
  ::testing::internal::CaptureStdout();
  agent::cache::ReceiveData rd(100);
  rd.StoreMetricValue(100);

  // 1. A batch of package.size records arrives through the consumer.
  for (const char* m : {"sys.host.a", "sys.host.b", "sys.host.c"}) rd.AddData(Rec(m));
  ASSERT_TRUE(central.WaitForAcceptedRecords(3, std::chrono::seconds(10)));
  auto reqs = central.TransferRequests(true);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(std::regex_match(reqs[0].sessionid(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << reqs[0].sessionid();
  EXPECT_EQ(reqs[0].ip(), "10.1.2.3");
  EXPECT_EQ(reqs[0].token(), kToken);
  ASSERT_EQ(reqs[0].metricvalues_size(), 3);
  EXPECT_EQ(reqs[0].metricvalues(2).metric(), "sys.host.c");

  // 2. The service goes away: three attempts fail and the batch is stored.
  central.Stop();
  agent::rpc::TransferRetryNum = 0;  // count the retries of this batch only
  for (const char* m : {"sys.host.d", "sys.host.e", "sys.host.f"}) rd.AddData(Rec(m));
  const std::string file = cfg.resend.datadir + "/" + std::to_string(kT0);
  ASSERT_TRUE(Eventually([&] { return StoredLines(cfg.resend.datadir).size() == 3; }, std::chrono::seconds(30)));
  rd.Stop();
  EXPECT_EQ(DirNames(cfg.resend.datadir), std::vector<std::string>{std::to_string(kT0)});
  EXPECT_EQ(agent::rpc::TransferRetryNum.load(), 2);

  // 3. It comes back: once the file is past the split time the reader task
  // sends it and removes it.
  ASSERT_TRUE(central.Restart());
  central.ClearRecorded();
  world.now = kT0 + cfg.resend.splittime + 1;
  {
    auto task = agent::cache::StartFillPointTask(cfg.resend.datadir);
    ASSERT_TRUE(central.WaitForAcceptedRecords(3, std::chrono::seconds(30)));
    ASSERT_TRUE(Eventually([&] { return !fs::exists(file); }, std::chrono::seconds(10)));
  }
  std::vector<std::string> resent;
  for (const auto& r : central.AcceptedRecords()) resent.push_back(r.metric());
  EXPECT_EQ(resent, (std::vector<std::string>{"sys.host.d", "sys.host.e", "sys.host.f"}));
  ::testing::internal::GetCapturedStdout();

  // The upload token never reaches a log line.
  std::string text = logs.Text();
  EXPECT_EQ(text.find(kToken), std::string::npos);
}

// The field case: a stored record of 5 MiB, which the service refuses with
// RESOURCE_EXHAUSTED at every try. Its file is set aside at the first
// refusal and the older file of 40 records is delivered in the same pass.
TEST_F(CacheIntegration, FileRefusedForGoodIsSetAsideAndOlderFileDelivered) {
  const std::string dir = cfg.resend.datadir;
  const int64_t older = kT0, newer = kT0 + 100;
  world.now = older;
  {
    std::vector<agent::cache::MetricPtr> own;
    MetricRefs refs;
    for (int i = 0; i < 40; ++i) {
      own.push_back(Rec("sys.host.old" + std::to_string(i)));
      refs.push_back(own.back().get());
    }
    agent::cache::StoreBatch(dir, refs);
  }
  world.now = newer;
  {
    auto huge = Rec("sys.host.huge");
    huge->set_tags("k=" + std::string(5u << 20, 'x'));
    auto good = Rec("sys.host.good");
    agent::cache::StoreBatch(dir, MetricRefs{good.get(), huge.get()});
  }
  ASSERT_EQ(DirNames(dir), (std::vector<std::string>{std::to_string(older), std::to_string(newer)}));

  LogCapture logs;
  world.now = newer + cfg.resend.splittime + 1;
  {
    auto task = agent::cache::StartFillPointTask(dir);
    ASSERT_TRUE(central.WaitForAcceptedRecords(40, std::chrono::seconds(30)));
    ASSERT_TRUE(Eventually([&] { return DirNames(dir).size() == 1; }, std::chrono::seconds(10)));
  }
  EXPECT_EQ(DirNames(dir), std::vector<std::string>{std::to_string(newer) + ".refused"});
  auto accepted = central.AcceptedRecords();
  ASSERT_EQ(accepted.size(), 40u);
  EXPECT_EQ(accepted[0].metric(), "sys.host.old0");
  EXPECT_EQ(logs.Count("[cache][ReadThroughBuff] resend file " + dir + "/" + std::to_string(newer) +
                       " refused by transfer for good (rpc error: code = ResourceExhausted"),
            1u);
  EXPECT_EQ(logs.Count(" with 2 records, not sent again"), 1u);
  // Refused once, not retried (an idle pooled connection to a gone node may
  // fail an attempt before it, which is retried as usual).
  EXPECT_EQ(logs.Count("failed: rpc error: code = ResourceExhausted"), 1u);
}

}  // namespace
}  // namespace cachetest
