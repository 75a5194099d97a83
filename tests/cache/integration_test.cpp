// The queue and the resend store against the real test central service on
// loopback: a batch arrives; with the service down it lands in the resend
// directory; when the service is back the file is delivered and removed.
// Answers a retry can change never set records aside; refusals set aside
// only the refused records.
#include <iostream>
#include <regex>
#include <set>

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

// A resend file of the records made by make(0..n-1), stored at second sec.
void StoreFile(FakeWorld& world, const std::string& dir, int64_t sec, int n,
               const std::function<agent::cache::MetricPtr(int)>& make) {
  world.now = sec;
  std::vector<agent::cache::MetricPtr> own;
  MetricRefs refs;
  for (int i = 0; i < n; ++i) {
    own.push_back(make(i));
    refs.push_back(own.back().get());
  }
  agent::cache::StoreBatch(dir, refs);
}

agent::cache::MetricPtr Numbered(int i) { return Rec("sys.host.r" + std::to_string(i)); }

// Metric names accepted by the service, each once.
std::set<std::string> AcceptedNames(const CentralService& central) {
  std::set<std::string> out;
  for (const auto& r : central.AcceptedRecords()) out.insert(r.metric());
  return out;
}

std::set<std::string> NumberedNames(int n, std::set<int> except = {}) {
  std::set<std::string> out;
  for (int i = 0; i < n; ++i)
    if (!except.count(i)) out.insert("sys.host.r" + std::to_string(i));
  return out;
}

// A node that fails for a while with an answer a retry can change, then
// recovers: after recovery every stored record is delivered and nothing is
// set aside, however many series failed meanwhile.
struct AnswerCase {
  const char* name;
  grpc::StatusCode code;
  const char* text;
  bool down;  // the node is gone: the connection cannot be made
};

class AnswerTable : public CacheIntegration, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTable, EverythingIsDeliveredAfterRecoveryAndNothingSetAside) {
  const AnswerCase& c = GetParam();
  const std::string dir = cfg.resend.datadir;
  StoreFile(world, dir, kT0, 1500, Numbered);
  // Count the failed attempts the reader makes through the real upload call.
  std::atomic<int> failed{0};
  auto env = world.MakeEnv();
  env.update = [&](const MetricRefs& v, int retry) {
    Status st = agent::rpc::Update(v, retry);
    if (!st.ok()) ++failed;
    return st;
  };
  env.updateGray = nullptr;
  env.sleepMillis = [](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(ms, 50) + 20)); };
  agent::cache::SetEnv(env);
  if (c.down)
    central.Stop();
  else
    central.SetFailSchedule(Method::kUpdate, {{std::chrono::hours(1), c.code, c.text}});

  LogCapture logs;
  world.now = kT0 + cfg.resend.splittime + 1;
  {
    auto task = agent::cache::StartFillPointTask(dir);
    // Three whole series refused: once was enough to set the file aside before.
    ASSERT_TRUE(Eventually([&] { return failed.load() >= 9; }, std::chrono::seconds(60)));
    if (c.down)
      ASSERT_TRUE(central.Restart());
    else
      central.SetFailSchedule(Method::kUpdate, {});
    ASSERT_TRUE(Eventually([&] { return DirNames(dir).empty(); }, std::chrono::seconds(60))) << logs.Text();
  }
  EXPECT_EQ(AcceptedNames(central), NumberedNames(1500));
  EXPECT_EQ(logs.Count("set aside in", 0, std::chrono::milliseconds(0)), 0u);
}

const AnswerCase kAnswers[] = {
    {"unavailable", grpc::StatusCode::UNAVAILABLE, "node overloaded", false},
    {"deadline_exceeded", grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded", false},
    {"unimplemented", grpc::StatusCode::UNIMPLEMENTED, "Received http2 header with status: 404", false},
    {"failed_precondition", grpc::StatusCode::FAILED_PRECONDITION, "node is draining", false},
    {"out_of_range", grpc::StatusCode::OUT_OF_RANGE, "timestamp out of accepted window", false},
    {"internal", grpc::StatusCode::INTERNAL, "stream terminated by RST_STREAM", false},
    {"unknown", grpc::StatusCode::UNKNOWN, "unexpected error", false},
    {"dial_failure", grpc::StatusCode::OK, "", true},
};
INSTANTIATE_TEST_SUITE_P(Answers, AnswerTable, ::testing::ValuesIn(kAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

// A node that refuses one record of a 2,500-line file for good: the other
// 2,499 are delivered, the one record goes to the side file with one ERROR
// line, and the resend file is removed.
TEST_F(CacheIntegration, OneRecordRefusedForGoodCostsNoOtherRecord) {
  const std::string dir = cfg.resend.datadir;
  StoreFile(world, dir, kT0, 2500, Numbered);
  central.RefuseRecords([](const vigil3::TransferRequest_MetricValue& v) { return v.metric() == "sys.host.r1499"; },
                        grpc::StatusCode::INVALID_ARGUMENT, "record refused: bad tag");
  LogCapture logs;
  world.now = kT0 + cfg.resend.splittime + 1;
  const std::string file = dir + "/" + std::to_string(kT0);
  {
    auto task = agent::cache::StartFillPointTask(dir);
    ASSERT_TRUE(Eventually([&] { return !fs::exists(file); }, std::chrono::seconds(60))) << logs.Text();
  }
  EXPECT_EQ(AcceptedNames(central), NumberedNames(2500, {1499}));
  EXPECT_EQ(central.AcceptedRecords().size(), 2499u);  // none sent twice
  EXPECT_EQ(DirNames(dir), std::vector<std::string>{std::to_string(kT0) + ".refused"});
  auto aside = Lines(ReadFile(file + ".refused"));
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_NE(aside[0].find("\"Metric\":\"sys.host.r1499\""), std::string::npos);
  EXPECT_EQ(logs.Count("[cache][ReadThroughBuff] resend file " + file +
                       ": 1 records refused by transfer " + central.Address() +
                       " (rpc error: code = InvalidArgument desc = record "
                       "refused: bad tag), set aside in " +
                       file + ".refused"),
            1u);
}

// A request larger than the node's receive limit is refused by gRPC itself
// for good: a record over the limit is set aside, while a batch over it whose
// records are each under it is delivered in halves. The older file follows
// in the same pass.
struct LimitCase {
  const char* name;
  int records;
  size_t tagBytes;
  int hugeAt;  // the record over the limit, -1 for none
  int wantAside;
};

class LimitTable : public CacheIntegration, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LimitTable, OnlyARecordOverTheReceiveLimitIsSetAside) {
  const LimitCase& c = GetParam();
  constexpr int kLimit = 64 << 10;
  central.Stop();
  central.SetMaxReceiveMessageSize(kLimit);
  ASSERT_TRUE(central.Restart());
  const std::string dir = cfg.resend.datadir;
  const int64_t older = kT0, newer = kT0 + 100;
  StoreFile(world, dir, older, 40, [](int i) { return Rec("sys.host.old" + std::to_string(i)); });
  StoreFile(world, dir, newer, c.records, [&](int i) {
    auto m = Numbered(i);
    m->set_tags("k=" + std::string(i == c.hugeAt ? 2 * kLimit : c.tagBytes, 'x'));
    return m;
  });
  LogCapture logs;
  world.now = newer + cfg.resend.splittime + 1;
  {
    auto task = agent::cache::StartFillPointTask(dir);
    ASSERT_TRUE(central.WaitForAcceptedRecords(c.records - c.wantAside + 40, std::chrono::seconds(60)));
    ASSERT_TRUE(Eventually([&] { return !fs::exists(dir + "/" + std::to_string(older)); }, std::chrono::seconds(10)));
  }
  std::set<std::string> want = NumberedNames(c.records, {c.hugeAt});
  for (int i = 0; i < 40; ++i) want.insert("sys.host.old" + std::to_string(i));
  EXPECT_EQ(AcceptedNames(central), want);
  const std::string side = dir + "/" + std::to_string(newer) + ".refused";
  if (c.wantAside == 0) {
    EXPECT_TRUE(DirNames(dir).empty());
    EXPECT_EQ(logs.Count("set aside in", 0, std::chrono::milliseconds(0)), 0u);
    return;
  }
  EXPECT_EQ(DirNames(dir), std::vector<std::string>{std::to_string(newer) + ".refused"});
  EXPECT_EQ(Lines(ReadFile(side)).size(), static_cast<size_t>(c.wantAside));
  // gRPC's own text for the limit, as this library words it.
  const std::string line = "[cache][ReadThroughBuff] resend file " + dir + "/" + std::to_string(newer) +
                           ": 1 records refused by transfer " + central.Address() +
                           " (rpc error: code = ResourceExhausted desc = ";
  ASSERT_EQ(logs.Count(line), 1u) << logs.Text().substr(0, 4000);
  const std::string text = logs.Text();
  const std::string desc = text.substr(text.find(line) + line.size(), 80);
  EXPECT_NE(desc.find("essage larger than max"), std::string::npos) << desc;
  std::cout << "refusal text: " << desc.substr(0, desc.find(')') + 1) << "\n";
}

const LimitCase kLimits[] = {
    {"one_record_over_the_limit", 20, 100, 10, 1},
    // Some times over it: two levels of halves are refused, the third fits.
    {"batch_over_the_limit_records_under_it", 1000, 250, -1, 0},
};
INSTANTIATE_TEST_SUITE_P(Limits, LimitTable, ::testing::ValuesIn(kLimits),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cachetest
