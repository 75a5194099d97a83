// Refused records against the real stand-in of the central service: a
// record the nodes refuse is set aside and sent again later, never dropped;
// a refusal costs a bounded number of calls; a node that refuses is not the
// last word where another node is listed. The store runs on a sped-up clock
// (every wait of the store shortened by kScale), the stand-in's phases too.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <set>

#include "agent/cache/side_files.h"
#include "agent/grpc/pools.h"
#include "basekit/utils/nameservice/name_container.h"
#include "tests/cache/cache_fixture.h"
#include "tests/central/central_service.h"

extern char** environ;

namespace cachetest {
namespace {

using tests::central::CentralService;
using tests::central::Method;

constexpr double kScale = 50;  // virtual seconds per real second
constexpr int64_t kNewer = kT0 + 100, kOlder = kT0;
constexpr int kNewerLines = 2500, kOlderLines = 500;

std::chrono::milliseconds RealOf(double virtualSeconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(virtualSeconds * 1000 / kScale));
}

// "sys.host.r<i>" for the newer file, "sys.host.o<i>" for the older one.
std::string Name(char file, int i) { return std::string("sys.host.") + file + std::to_string(i); }

void WriteStored(const std::string& path, char file, int n) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::app);
  for (int i = 0; i < n; ++i)
    out << "{\"Metric\":\"" << Name(file, i)
        << "\",\"Endpoint\":\"10.1.2.3\",\"Value\":1.5,\"Timestamp\":" << kT0 << "}\n";
}

// Metric names of the lines of a side file.
std::vector<std::string> SideNames(const std::string& path) { return MetricNamesOf(path); }

class RefusalTest : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    agent::rpc::InitGrpcCaches();
    agent::rpc::GGrpcCache->ExpireAbsent({});  // no connection of an earlier case
    cfg.transfer.addr = "";
    cfg.transfer.timeout = 5;
    cfg.resend.retentiontime = 86400;
    Apply();
    began = std::chrono::steady_clock::now();
    agent::cache::Env env;
    env.nowUnix = [this] { return VirtualNow(); };
    env.sleepMillis = [](int64_t ms) {
      if (ms > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(ms * 1000 / kScale)));
    };
    agent::cache::SetEnv(env);
  }
  void TearDown() override {
    basekit::nameservice::GlobalNameContainer().ClearNameValues("transferns");
    CacheTest::TearDown();
  }

  int64_t VirtualNow() const {
    double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return kNewer + 1000 + static_cast<int64_t>(real * kScale);
  }

  // The name service lists the first n of the two nodes as "transferns".
  void ListNodes(int n) {
    std::vector<std::string> names;
    std::vector<std::shared_ptr<const basekit::nameservice::NameNodeContent>> recs;
    for (CentralService* c : {&a, &b}) {
      if (static_cast<int>(names.size()) == n) break;
      auto r = std::make_shared<basekit::nameservice::NameNodeContent>();
      r->ip = "127.0.0.1";
      r->port = static_cast<uint32_t>(c->Port());
      names.push_back("/transfer/node" + std::to_string(names.size()));
      recs.push_back(r);
    }
    basekit::nameservice::GlobalNameContainer().SetNameBatch("transferns", names, recs);
  }

  // Node a holds the one idle pooled connection, so the first call goes there.
  void PoolHoldsA() {
    auto got = agent::rpc::GGrpcCache->GetOneConn(a.Address());
    ASSERT_TRUE(got.conn);
    got.conn->Close();
  }

  std::multiset<std::string> Accepted() const {
    std::multiset<std::string> out;
    for (const CentralService* c : {&a, &b})
      for (const auto& r : c->AcceptedRecords()) out.insert(r.metric());
    return out;
  }
  size_t Calls() const { return a.Count(Method::kUpdate) + b.Count(Method::kUpdate); }
  std::vector<vigil3::TransferRequest> Requests() const {
    auto out = a.TransferRequests();
    auto more = b.TransferRequests();
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }

  std::string dir() const { return cfg.resend.datadir; }
  std::string path(int64_t sec) const { return dir() + "/" + std::to_string(sec); }

  CentralService a, b;  // a is the node that refuses
  std::chrono::steady_clock::time_point began;
};

struct RefusalCase {
  const char* name;
  int nodes;  // instances of "transferns"
  // The refusals of node a, set before the reader starts.
  std::function<void(CentralService&)> arrange;
  std::set<std::string> refusedForGood;  // records still in the side file at the end
  bool wholeBatchesOnly;                 // no call carries a part of a batch
  double refusalEnds;                    // virtual seconds; when > 0, calls are counted up to then
};

class RefusalTable : public RefusalTest, public ::testing::WithParamInterface<RefusalCase> {};

// Everything is delivered, the older file behind included, except what a
// node still refuses at the end, which waits in the side file, once.
TEST_P(RefusalTable, EverythingIsDeliveredButWhatIsStillRefused) {
  const RefusalCase& c = GetParam();
  ListNodes(c.nodes);
  WriteStored(path(kOlder), 'o', kOlderLines);
  WriteStored(path(kNewer), 'r', kNewerLines);
  c.arrange(a);
  PoolHoldsA();
  LogCapture logs;

  std::set<std::string> want;
  for (int i = 0; i < kNewerLines; ++i) want.insert(Name('r', i));
  for (int i = 0; i < kOlderLines; ++i) want.insert(Name('o', i));
  for (const auto& r : c.refusedForGood) want.erase(r);
  const std::string side = path(kNewer) + ".refused";
  auto done = [&] {
    std::multiset<std::string> got = Accepted();
    for (const auto& w : want)
      if (!got.count(w)) return false;
    const auto names = DirNames(dir());
    if (c.refusedForGood.empty()) return names.empty();
    return names == std::vector<std::string>{std::to_string(kNewer) + ".refused"};
  };
  size_t callsDuringRefusal = 0;
  {
    auto task = agent::cache::StartFillPointTask(dir());
    if (c.refusalEnds > 0) {
      ASSERT_TRUE(a.WaitForCount(Method::kUpdate, 1, std::chrono::seconds(10)));
      std::this_thread::sleep_for(RealOf(c.refusalEnds));
      callsDuringRefusal = Calls();
    }
    ASSERT_TRUE(Eventually(done, std::chrono::seconds(120)))
        << "accepted " << Accepted().size() << ", dir " << ::testing::PrintToString(DirNames(dir()));
    if (!c.refusedForGood.empty()) {
      // Sent again after its pause and refused again: it stays, once.
      const size_t before = Calls();
      ASSERT_TRUE(
          Eventually([&] { return Calls() > before; }, RealOf(5 * agent::cache::parts::kFirstSidePause)));
    }
  }
  std::vector<std::string> aside = SideNames(side);
  EXPECT_EQ(std::set<std::string>(aside.begin(), aside.end()), c.refusedForGood);
  EXPECT_EQ(aside.size(), c.refusedForGood.size()) << "a record set aside twice";
  if (c.wholeBatchesOnly) {
    // The stored batches, by their first record and size.
    const std::set<std::pair<std::string, int>> whole{
        {Name('r', 0), 1000}, {Name('r', 1000), 1000}, {Name('r', 2000), 500}, {Name('o', 0), 500}};
    for (const auto& r : Requests()) {
      const int n = r.metricvalues_size();
      EXPECT_TRUE(n > 0 && whole.count({r.metricvalues(0).metric(), n}))
          << "a call of " << n << " records: the batch was split";
    }
    EXPECT_EQ(logs.Count("set aside in", 0, std::chrono::milliseconds(0)), 0u);
  }
  if (c.refusalEnds > 0) {
    // Four stored batches at most were refused whole; each costs its series
    // and a split of a few levels, not two calls per record.
    EXPECT_GT(callsDuringRefusal, 0u);
    EXPECT_LE(callsDuringRefusal, 4u * 40u);
    std::cout << "calls while every record was refused: " << callsDuringRefusal << "\n";
  }
  // One ERROR line per batch set aside (in the side file of either stored
  // file) or kept in a side file read again, naming the node and its answer.
  const auto none = std::chrono::milliseconds(0);
  const size_t lines = logs.Count("set aside in ", 0, none) + logs.Count("kept for later", 0, none);
  if (!c.refusedForGood.empty()) {
    EXPECT_GE(logs.Count("set aside in " + side, 0, none), 1u);
  }
  EXPECT_EQ(logs.Count("by transfer 127.0.0.1:", 0, none), lines);
  EXPECT_EQ(logs.Count("by transfer 127.0.0.1:" + std::to_string(a.Port()) + " ()", 0, none), 0u);
}

// The phases begin with the first Update the node receives.
void FromFirstCall(CentralService& n, std::vector<CentralService::FailPhase> phases) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  n.OnTransfer([&n, phases, started](const vigil3::TransferRequest&) {
    if (!started->exchange(true)) n.SetFailSchedule(Method::kUpdate, phases);
  });
}

grpc::Status Refusal() { return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "record refused"); }

auto RefuseOne(grpc::StatusCode code, std::string text) {
  return [code, text](CentralService& n) {
    n.RefuseRecords(
        [](const vigil3::TransferRequest_MetricValue& v) { return v.metric() == "sys.host.r1700"; }, code,
        text);
  };
}

const RefusalCase kRefusals[] = {
    {"two_nodes_the_pooled_one_refuses_a_metric",
     2,
     [](CentralService& n) {
       n.RefuseRecords([](const vigil3::TransferRequest_MetricValue& v) { return v.metric().back() == '7'; },
                       grpc::StatusCode::INVALID_ARGUMENT, "unknown metric");
     },
     {},
     true,
     0},
    {"too_large_larger_than_max",
     1,
     RefuseOne(grpc::StatusCode::RESOURCE_EXHAUSTED,
               "Received message larger than max (5118829 vs. 4194304)"),
     {"sys.host.r1700"},
     false,
     0},
    {"too_large_exceeds_maximum_size",
     1,
     RefuseOne(grpc::StatusCode::RESOURCE_EXHAUSTED, "gRPC message exceeds maximum size 4194304: 5118829"),
     {"sys.host.r1700"},
     false,
     0},
    {"too_large_maximum_configured",
     1,
     RefuseOne(grpc::StatusCode::RESOURCE_EXHAUSTED,
               "Received message exceeds the maximum configured message size."),
     {"sys.host.r1700"},
     false,
     0},
    {"every_record_refused_for_60_s",
     1,
     [](CentralService& n) {
       FromFirstCall(n, {{RealOf(60), grpc::StatusCode::INVALID_ARGUMENT, "node refuses all"}});
     },
     {},
     false,
     60},
    {"refusal_stops_after_12_calls",
     1,
     [](CentralService& n) { n.AnswerNext(Method::kUpdate, std::vector<grpc::Status>(12, Refusal())); },
     {},
     false,
     0},
    // Not every attempt of the series was refused: the batch is retried whole.
    {"refused_then_unavailable_in_one_series",
     1,
     [](CentralService& n) {
       n.AnswerNext(Method::kUpdate,
                    {Refusal(), grpc::Status(grpc::StatusCode::UNAVAILABLE, "node restarting"), Refusal()});
     },
     {},
     true,
     0},
};
INSTANTIATE_TEST_SUITE_P(Refusals, RefusalTable, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Open descriptors of this process (the stand-in servers' included).
size_t OpenDescriptors() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// Stored records of about 1.3 kB each.
void WriteLarge(const std::string& path, char file, int n) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::app);
  const std::string tags = "note=" + std::string(1250, 'x');
  for (int i = 0; i < n; ++i)
    out << "{\"Metric\":\"" << Name(file, i) << "\",\"Endpoint\":\"10.1.2.3\",\"Tags\":\"" << tags
        << "\",\"Value\":1.5,\"Timestamp\":" << kT0 << "}\n";
}

// A node whose receive limit is 64 KiB refuses a stored batch of 1,000
// records of 1.3 kB as too large: smaller calls follow until they fit, and
// every record is delivered, none set aside.
TEST_F(RefusalTest, ANodeWithASmallReceiveLimitGetsEveryRecordInCallsThatFit) {
  a.Stop();
  a.SetMaxReceiveMessageSize(64 << 10);
  ASSERT_TRUE(a.Restart());
  ListNodes(1);
  WriteLarge(path(kNewer), 'r', 1000);
  {
    auto task = agent::cache::StartFillPointTask(dir());
    ASSERT_TRUE(Eventually([&] { return DirNames(dir()).empty(); }, std::chrono::seconds(60)))
        << "accepted " << Accepted().size() << ", dir " << ::testing::PrintToString(DirNames(dir()));
  }
  const auto got = Accepted();
  EXPECT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got.count(Name('r', i)), 1u) << Name('r', i);
}

// The second listed node cannot be reached: the first one's refusals are
// answered over its own pooled connection, and every record it accepts is
// delivered; only the refused ones wait in the side file.
TEST_F(RefusalTest, AnUnreachableSecondNodeDoesNotStopARefusedBatch) {
  ListNodes(2);
  b.Stop();
  a.RefuseRecords(
      [](const vigil3::TransferRequest_MetricValue& v) {
        return v.metric().size() > 11 && v.metric().substr(v.metric().size() - 2) == "99";
      },
      grpc::StatusCode::INVALID_ARGUMENT, "unknown metric");
  WriteStored(path(kNewer), 'r', kNewerLines);
  PoolHoldsA();
  std::set<std::string> refused, want;
  for (int i = 0; i < kNewerLines; ++i) (i % 100 == 99 ? refused : want).insert(Name('r', i));
  const std::string side = path(kNewer) + ".refused";
  {
    auto task = agent::cache::StartFillPointTask(dir());
    ASSERT_TRUE(Eventually(
        [&] { return DirNames(dir()) == std::vector<std::string>{std::to_string(kNewer) + ".refused"}; },
        std::chrono::seconds(120)))
        << "accepted " << Accepted().size() << ", dir " << ::testing::PrintToString(DirNames(dir()));
  }
  const auto got = Accepted();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  const auto aside = SideNames(side);
  EXPECT_EQ(std::set<std::string>(aside.begin(), aside.end()), refused);
}

// With one node, the calls that are to avoid the refusing node go over its
// pooled connection: the pool and the descriptors stay as they are, however
// many calls the split makes.
TEST_F(RefusalTest, RetriesOnOneNodeGrowNeitherConnectionsNorDescriptors) {
  ListNodes(1);
  a.RefuseRecords([](const vigil3::TransferRequest_MetricValue& v) { return v.metric().back() == '7'; },
                  grpc::StatusCode::INVALID_ARGUMENT, "unknown metric");
  WriteStored(path(kNewer), 'r', 600);
  PoolHoldsA();
  const size_t before = OpenDescriptors();
  std::atomic<size_t> most{0};
  std::atomic<int64_t> mostIdle{0};
  std::atomic<bool> watching{true};
  std::thread watch([&] {
    while (watching) {
      most = std::max(most.load(), OpenDescriptors());
      auto nums = agent::rpc::GGrpcCache->GetConnNums();
      mostIdle = std::max(mostIdle.load(), nums[a.Address()]);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  {
    auto task = agent::cache::StartFillPointTask(dir());
    EXPECT_TRUE(Eventually(
        [&] { return DirNames(dir()) == std::vector<std::string>{std::to_string(kNewer) + ".refused"}; },
        std::chrono::seconds(120)));
  }
  watching = false;
  watch.join();
  EXPECT_EQ(SideNames(path(kNewer) + ".refused").size(), 60u);
  EXPECT_GT(Calls(), 200u);
  EXPECT_LE(mostIdle.load(), static_cast<int64_t>(agent::rpc::kMaxIdlePerNode));
  // Each connection holds a descriptor at both ends here.
  EXPECT_LE(most.load(), before + 2 * agent::rpc::kMaxIdlePerNode + 8) << "from " << before;
  std::cout << Calls() << " calls, descriptors " << before << " -> at most " << most.load()
            << ", idle connections at most " << mostIdle.load() << "\n";
}

// The reader in a process of its own is killed (SIGKILL) in the middle of a
// file whose batches each hold a refused record; the reader that follows
// reads the file again from its start, and no record reaches the side file
// twice.
TEST_F(RefusalTest, KilledInTheMiddleOfASplitFileNoSideFileRepeats) {
  cfg.transfer.addr = a.Address();
  Apply();
  const std::set<std::string> refused{"sys.host.r10", "sys.host.r1010", "sys.host.r2010", "sys.host.r3010"};
  a.RefuseRecords([&](const vigil3::TransferRequest_MetricValue& v) { return refused.count(v.metric()) > 0; },
                  grpc::StatusCode::INVALID_ARGUMENT, "record refused");
  WriteStored(path(kNewer), 'r', 3500);
  const std::string side = path(kNewer) + ".refused";

  const std::string log = root + "/child.log";
  std::vector<std::string> args{RESEND_CHILD_PATH, dir(), a.Address(), std::to_string(VirtualNow()),
                                std::to_string(static_cast<int>(kScale))};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, RESEND_CHILD_PATH, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  size_t atKill = 0;
  const bool some =
      Eventually([&] { return (atKill = SideNames(side).size()) >= 1; }, std::chrono::seconds(60));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(some) << ReadFile(log).substr(0, 4000);
  ASSERT_LT(SideNames(side).size(), refused.size()) << "killed too late to be in the middle of the file";
  EXPECT_TRUE(fs::exists(path(kNewer)));

  {
    auto task = agent::cache::StartFillPointTask(dir());
    ASSERT_TRUE(Eventually([&] { return !fs::exists(path(kNewer)); }, std::chrono::seconds(60)));
  }
  std::vector<std::string> aside = SideNames(side);
  EXPECT_EQ(std::multiset<std::string>(aside.begin(), aside.end()),
            std::multiset<std::string>(refused.begin(), refused.end()))
      << "killed with " << atKill << " set aside";
  std::multiset<std::string> got = Accepted();
  for (int i = 0; i < 3500; ++i)
    if (!refused.count(Name('r', i))) {
      ASSERT_TRUE(got.count(Name('r', i))) << Name('r', i);
    }
}

}  // namespace
}  // namespace cachetest
