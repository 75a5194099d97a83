// What the resend store promises, each on the fake world: a bound on the
// calls limits the pace of a split and never its outcome; the calls a
// refusal costs are bounded per refused record and spread over time;
// records set aside with everything else come back soon after the nodes
// accept again, those refused on their own keep their growing pause; side
// files keep the pause between batches; a batch is bounded by bytes; what a
// full disk stops is done when space returns, and delivered once; no record
// of a side file is lost when its reading stops; undecodable lines are
// logged escaped; the grey road is the grey directory's, whatever the
// directories' names hold.
#include <algorithm>
#include <map>
#include <set>

#include "agent/cache/side_files.h"
#include "agent/cache/split.h"
#include "agent/grpc/rpc_error.h"
#include "tests/cache/cache_fixture.h"

namespace cachetest {
namespace {

using namespace agent::cache;
using agent::cache::parts::kCallsPerAttempt;

const Status kRefused = agent::rpc::FromGrpcStatus(grpc::Status(grpc::INVALID_ARGUMENT, "bad record"));
const Status kDown = agent::rpc::FromGrpcStatus(grpc::Status(grpc::UNAVAILABLE, "connection refused"));

std::string Line(const std::string& metric, const std::string& tags = "") {
  return "{\"Metric\":\"" + metric + "\",\"Endpoint\":\"10.1.2.3\"" +
         (tags.empty() ? "" : ",\"Tags\":\"" + tags + "\"") +
         ",\"Value\":2.5,\"Timestamp\":" + std::to_string(kT0) + "}";
}

// A stored file of n lines named prefix0 .. prefix<n-1>.
void WriteLines(const std::string& path, const std::string& prefix, int n, const std::string& tags = "") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::app);
  for (int i = 0; i < n; ++i) out << Line(prefix + std::to_string(i), tags) << "\n";
}

// The metric names of a stored file's lines.
std::multiset<std::string> Names(const std::string& path) {
  const auto names = MetricNamesOf(path);
  return std::multiset<std::string>(names.begin(), names.end());
}

std::set<std::string> Range(const std::string& prefix, int n, const std::function<bool(int)>& keep) {
  std::set<std::string> out;
  for (int i = 0; i < n; ++i)
    if (keep(i)) out.insert(prefix + std::to_string(i));
  return out;
}

class DeliveryTest : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    cfg.resend.retentiontime = 1000000;
    Apply();
    world.now = kT0 + 1000;
    world.sleepAdvancesClock = true;
    // Every call and every pause, in order; a call is delivered unless
    // refuse (a refused record in it) or answer say otherwise.
    world.script = [this](const Call& c) {
      Status st = answer ? answer(c) : Status();
      if (st.ok() && refuse)
        for (const auto& m : c.metrics)
          if (refuse(m)) st = kRefused;
      std::lock_guard<std::mutex> lk(mu);
      events.push_back(Event{false, c.metrics.size(), world.now.load(), st.ok(), c.gray});
      if (st.ok()) delivered.insert(c.metrics.begin(), c.metrics.end());
      return st;
    };
    Env env = world.MakeEnv();
    auto sleep = env.sleepMillis;
    env.sleepMillis = [this, sleep](int64_t ms) {
      {
        std::lock_guard<std::mutex> lk(mu);
        if (ms >= 1000) events.push_back(Event{true, 0, world.now.load(), true, false});
      }
      sleep(ms);
    };
    SetEnv(env);
  }

  std::string dir() const { return cfg.resend.datadir; }
  std::string path(int64_t sec) const { return dir() + "/" + std::to_string(sec); }

  // Passes a second apart, as the reader task makes them, until done() or
  // the clock has moved by `seconds`; the passes made.
  int PassUntil(const std::function<bool()>& done, int64_t seconds) {
    const int64_t until = world.now + seconds;
    int passes = 0;
    while (!done() && world.now < until) {
      FillPointPass(dir());
      ++passes;
      world.now += 1;
    }
    return passes;
  }

  // The most calls made with no pause of a second or more between them.
  size_t LongestBurst() {
    std::lock_guard<std::mutex> lk(mu);
    size_t run = 0, most = 0;
    for (const auto& e : events) {
      run = e.pause ? 0 : run + 1;
      most = std::max(most, run);
    }
    return most;
  }
  // The virtual second of the i-th call.
  int64_t CallAt(size_t i) {
    std::lock_guard<std::mutex> lk(mu);
    for (const auto& e : events)
      if (!e.pause && i-- == 0) return e.at;
    return -1;
  }
  size_t CallCount() {
    std::lock_guard<std::mutex> lk(mu);
    return std::count_if(events.begin(), events.end(), [](const Event& e) { return !e.pause; });
  }
  // Every record delivered, as often as it was.
  std::multiset<std::string> Delivered() {
    std::lock_guard<std::mutex> lk(mu);
    return delivered;
  }

  // Two nodes, A and B: a call goes to the first of them not to be avoided
  // (to A when both are), and `node` names it while answer and refuse
  // judge the call.
  void TwoNodes() {
    Env env = *GetEnv();
    env.update = nullptr;
    env.updateVia = [this](const MetricRefs& v, int retry, const agent::rpc::Refusers& avoid,
                           std::string* served) {
      node = !parts::among(avoid, "A") ? "A" : !parts::among(avoid, "B") ? "B" : "A";
      if (served) *served = node;
      Call c;
      c.retry = retry;
      for (const auto* m : v) c.metrics.push_back(m->metric());
      return world.script(c);
    };
    SetEnv(env);
  }

  struct Event {
    bool pause;
    size_t records;
    int64_t at;
    bool ok;
    bool gray;
  };
  std::function<bool(const std::string&)> refuse;
  std::function<Status(const Call&)> answer;
  std::string node;  // of the call being judged, with TwoNodes()
  std::mutex mu;
  std::vector<Event> events;
  std::multiset<std::string> delivered;
};

// ---- a bound on the calls limits the pace, never the outcome -------------------

struct SparseCase {
  const char* name;
  int lines;
  int every;  // the node refuses every every-th record
};

class SparseRefusals : public DeliveryTest, public ::testing::WithParamInterface<SparseCase> {};

// Every good record is delivered once, whatever the density of the refused
// ones; only the refused records are set aside, once each; no attempt makes
// more than its bound of calls without a pause, and the calls per refused
// record stay within what halving down to it costs.
TEST_P(SparseRefusals, EveryGoodRecordIsDeliveredAndOnlyTheRefusedWait) {
  const SparseCase& c = GetParam();
  WriteLines(path(kT0), "r", c.lines);
  auto refused = [&](const std::string& m) {
    return m[0] == 'r' && std::stoi(m.substr(1)) % c.every == c.every - 1;
  };
  refuse = refused;
  const std::set<std::string> good = Range("r", c.lines, [&](int i) { return i % c.every != c.every - 1; });
  const std::set<std::string> bad = Range("r", c.lines, [&](int i) { return i % c.every == c.every - 1; });
  const int passes = PassUntil([&] { return !fs::exists(path(kT0)); }, 100000);
  ASSERT_FALSE(fs::exists(path(kT0))) << passes << " passes, " << Delivered().size() << " delivered";
  const auto got = Delivered();
  EXPECT_EQ(got.size(), good.size()) << "a record delivered twice";
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), good);
  const auto aside = Names(path(kT0) + ".refused");
  EXPECT_EQ(aside.size(), bad.size()) << "a record set aside twice";
  EXPECT_EQ(std::set<std::string>(aside.begin(), aside.end()), bad);
  // A batch's series ends with a call, then the probes and the split's own.
  EXPECT_LE(LongestBurst(), kCallsPerAttempt + 1);
  // Halving down to each refused record of a batch of 1000: two calls a
  // level, ten levels; the probes and the series on top.
  const size_t batches = (c.lines + 999) / 1000;
  EXPECT_LE(CallCount(), bad.size() * 2 * 10 + batches * (3 + parts::kProbes)) << "calls";
  std::cout << c.name << ": " << CallCount() << " calls for " << bad.size() << " refused records, " << passes
            << " passes, " << world.now - kT0 - 1000 << " virtual seconds\n";
}

const SparseCase kSparse[] = {
    {"one_in_fifty_of_3000", 3000, 50},
    {"one_in_seven_of_3000", 3000, 7},
    {"eight_in_1000", 1000, 125},
    {"one_in_two_of_200", 200, 2},
};
INSTANTIATE_TEST_SUITE_P(Cases, SparseRefusals, ::testing::ValuesIn(kSparse),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the two kinds of set-aside records ------------------------------------------

// Records set aside while the node refused everything go back soon after it
// accepts an upload again (here the queue's), before their first pause has
// run out.
TEST_F(DeliveryTest, RecordsRefusedWithEverythingElseComeBackSoonAfterTheNodesAcceptAgain) {
  WriteLines(path(kT0), "r", 1500);
  std::atomic<bool> refusing{true};
  answer = [&](const Call&) { return refusing ? kRefused : Status(); };
  const std::string side = path(kT0) + ".refused";
  PassUntil([&] { return !fs::exists(path(kT0)); }, 1000);
  ASSERT_EQ(Names(side).size(), 1500u);
  const int64_t setAside = world.now;
  // The node accepts again; the queue's next delivery says so.
  world.now += 10;
  refusing = false;
  NoteAccepted("");
  const size_t before = CallCount();
  PassUntil([&] { return !fs::exists(side); }, 10 * parts::kFirstSidePause);
  EXPECT_FALSE(fs::exists(side));
  ASSERT_GT(CallCount(), before);
  EXPECT_LE(CallAt(before) - setAside, parts::kWholeSideGap + 2) << "read again after its pause only";
  const auto got = Delivered();
  EXPECT_EQ(got.size(), 1500u) << "a record delivered twice";
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), Range("r", 1500, [](int) { return true; }));
}

// The same after a long refusal: the side file's split down to single
// records found every one refused and its pause doubled, yet once the node
// accepts again it is read within a minute of its last reading.
TEST_F(DeliveryTest, AfterTheirSplitTheyStillComeBackSoon) {
  WriteLines(path(kT0), "r", 300);
  std::atomic<bool> refusing{true};
  answer = [&](const Call&) { return refusing ? kRefused : Status(); };
  const std::string side = path(kT0) + ".refused";
  PassUntil([&] { return parts::sideKindOf(side).split; }, 100000);
  ASSERT_TRUE(parts::sideKindOf(side).split);
  ASSERT_EQ(Names(side).size(), 300u);
  EXPECT_TRUE(Delivered().empty());
  const int64_t lastRead = world.now;
  world.now += 10;
  refusing = false;
  NoteAccepted("");
  const size_t before = CallCount();
  PassUntil([&] { return !fs::exists(side); }, 10 * parts::kMaxSidePause);
  EXPECT_FALSE(fs::exists(side));
  ASSERT_GT(CallCount(), before);
  EXPECT_LE(CallAt(before) - lastRead, parts::kWholeSideGap + 2) << "read again after its doubled pause";
  EXPECT_EQ(Delivered().size(), 300u);
}

// A node that takes only a few records of a batch looks, to the probes,
// like one that refuses everything, and the batch is set aside whole; the
// side file's first reading splits it down to single records all the same,
// and the few are delivered.
TEST_F(DeliveryTest, AFewRecordsANodeTakesAreFoundByTheSplitOfTheirSecondChance) {
  WriteLines(path(kT0), "r", 1000);
  const std::set<std::string> good{"r500", "r501", "r502"};  // not among the probes
  refuse = [&](const std::string& m) { return !good.count(m); };
  const std::string side = path(kT0) + ".refused";
  PassUntil([&] { return !fs::exists(path(kT0)); }, 1000);
  ASSERT_EQ(Names(side).size(), 1000u) << "the probes took none: set aside whole";
  PassUntil([&] { return Delivered().size() == 3; }, 100000);
  EXPECT_EQ(Delivered(), std::multiset<std::string>(good.begin(), good.end()));
  PassUntil([&] { return parts::sideKindOf(side).split || !parts::sideKindOf(side).whole; }, 100000);
  EXPECT_EQ(Names(side).size(), 997u);
}

// What a side file's split left when the refusal passes is sent in one call
// at the next attempt, not part after part.
TEST_F(DeliveryTest, WhatASplitLeftGoesInOneCallOnceTheRefusalHasPassed) {
  WriteLines(path(kT0), "r", 1000);
  std::atomic<bool> refusing{true};
  answer = [&](const Call&) { return refusing ? kRefused : Status(); };
  const std::string side = path(kT0) + ".refused";
  PassUntil([&] { return !fs::exists(path(kT0)); }, 1000);
  const size_t setAside = CallCount();
  // The side file's reading: a split, left pending after its first attempt.
  PassUntil([&] { return CallCount() > setAside; }, 10 * parts::kFirstSidePause);
  ASSERT_GT(CallCount(), setAside);
  ASSERT_TRUE(fs::exists(side));
  refusing = false;
  const size_t before = CallCount();
  PassUntil([&] { return !fs::exists(side); }, 10 * parts::kFirstSidePause);
  EXPECT_FALSE(fs::exists(side));
  EXPECT_EQ(Delivered().size(), 1000u);
  EXPECT_LE(CallCount() - before, 2u);
}

// A record refused on its own keeps the growing pause, however many uploads
// the nodes accept meanwhile.
TEST_F(DeliveryTest, ARecordRefusedOnItsOwnKeepsItsGrowingPause) {
  WriteLines(path(kT0), "r", 20);
  refuse = [](const std::string& m) { return m == "r7"; };
  PassUntil([&] { return !fs::exists(path(kT0)); }, 1000);
  const std::string side = path(kT0) + ".refused";
  ASSERT_EQ(Names(side), std::multiset<std::string>{"r7"});
  const int64_t setAside = world.now;
  std::vector<int64_t> readAt;
  world.sleepAdvancesClock = false;
  for (int64_t t = 0; t < 1000; ++t) {
    world.now = setAside + t;
    NoteAccepted("");  // the queue delivers all along
    const size_t before = CallCount();
    FillPointPass(dir());
    if (CallCount() > before) readAt.push_back(t);
  }
  ASSERT_GE(readAt.size(), 3u);
  EXPECT_GE(readAt[1] - readAt[0], 2 * parts::kFirstSidePause);
  EXPECT_GE(readAt[2] - readAt[1], 4 * parts::kFirstSidePause);
}

// Records each refused on their own cost a few calls at each later reading
// of their side file, however many uploads the nodes accept meanwhile: the
// probes find them refused still, and they go back whole.
TEST_F(DeliveryTest, RecordsRefusedOnTheirOwnCostAFewCallsAtEachReading) {
  WriteLines(path(kT0), "r", 1000);
  refuse = [](const std::string& m) { return std::stoi(m.substr(1)) % 125 == 124; };
  const std::string side = path(kT0) + ".refused";
  PassUntil([&] { return !fs::exists(path(kT0)); }, 10000);
  ASSERT_EQ(Names(side).size(), 8u);
  world.sleepAdvancesClock = false;
  answer = [](const Call&) {
    NoteAccepted("");  // the queue delivers all along, meanwhile too
    return Status();
  };
  for (int reading = 0; reading < 3; ++reading) {
    const size_t before = CallCount();
    for (int t = 0; t < 4000 && CallCount() == before; ++t) {
      world.now += 1;
      FillPointPass(dir());
    }
    EXPECT_EQ(CallCount() - before, 3 + parts::kProbes) << "reading " << reading;
    EXPECT_EQ(Names(side).size(), 8u);
  }
}

// A node that begins to refuse everything in the middle of a split, after
// it took other records of the same batch: what it refuses from then on
// was refused with everything else, and comes back soon after it accepts
// again. Taken for records refused on their own, the few good ones would
// sit among records refused for good, where the probes of each later
// reading (the first and last records of the side file here) find only
// those, and go back whole with them. The same in a side file of records
// refused on their own, some of which the node now takes: the probes find
// some taken, and its split begins, over several attempts.
struct MidSplitCase {
  const char* name;
  bool side;  // the records are in a side file (else a resend file)
  std::vector<int> bad;
};

class MidSplitWindow : public DeliveryTest, public ::testing::WithParamInterface<MidSplitCase> {};

TEST_P(MidSplitWindow, WhatTheNodeRefusesOnceItRefusesEverythingComesBackSoon) {
  const MidSplitCase& c = GetParam();
  const std::string side = path(kT0) + ".refused";
  WriteLines(c.side ? side : path(kT0), "r", 200);
  std::set<std::string> bad;
  for (int i : c.bad) bad.insert("r" + std::to_string(i));
  refuse = [&](const std::string& m) { return bad.count(m) > 0; };
  // The window begins at the split's first part of a few records, after
  // the series and the probes, and lasts until the file's reading is over.
  std::atomic<bool> refusing{false}, over{false};
  std::atomic<int> calls{0};
  answer = [&](const Call& call) {
    if (++calls > 3 + static_cast<int>(parts::kProbes) && call.metrics.size() <= 8 && !over) refusing = true;
    return refusing ? kRefused : Status();
  };
  PassUntil([&] { return refusing && !fs::exists(path(kT0)) && Names(side).size() < 200; }, 100000);
  ASSERT_TRUE(refusing);
  ASSERT_GT(Names(side).size(), bad.size()) << "the window refused good records too";
  over = true;
  refusing = false;
  const int64_t windowEnd = world.now;
  NoteAccepted("");
  const auto good = Range("r", 200, [&](int i) { return !bad.count("r" + std::to_string(i)); });
  PassUntil(
      [&] {
        const auto got = Delivered();
        return std::set<std::string>(got.begin(), got.end()) == good;
      },
      20 * parts::kFirstSidePause);
  const auto got = Delivered();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), good);
  EXPECT_LE(world.now - windowEnd, 3 * parts::kFirstSidePause) << "within two side-file pauses";
  EXPECT_EQ(got.size(), good.size()) << "a record delivered twice";
  EXPECT_EQ(Names(side), std::multiset<std::string>(bad.begin(), bad.end()));
}

const MidSplitCase kMidSplit[] = {
    {"resend_file", false, {4, 5, 6, 7, 196, 197, 198}},
    {"side_file", true, {4, 5, 6, 7, 8, 9, 10, 11, 192, 193, 194, 195, 196, 197, 198}},
};
INSTANTIATE_TEST_SUITE_P(Cases, MidSplitWindow, ::testing::ValuesIn(kMidSplit),
                         [](const auto& info) { return std::string(info.param.name); });

// A record that one node refuses on its own, and the other only while it
// refuses everything, is of the "whole" kind, though the first node took
// other records all along: it comes back soon after the second accepts
// again. Taken for refused on its own, it would sit among records that
// both refuse for good, where the probes of each later reading (the first
// and last records of the side file here) find only those.
TEST_F(DeliveryTest, ARecordOneNodeRefusesWhileTheOtherRefusesEverythingComesBackSoon) {
  WriteLines(path(kT0), "r", 200);
  const std::set<std::string> bad{"r4", "r5", "r6", "r7", "r196", "r197", "r198"};
  std::atomic<bool> bRefusesAll{true};
  TwoNodes();
  refuse = [&](const std::string& m) { return bad.count(m) > 0 || (node == "A" && m == "r100"); };
  answer = [&](const Call&) { return node == "B" && bRefusesAll ? kRefused : Status(); };
  const std::string side = path(kT0) + ".refused";
  PassUntil([&] { return !fs::exists(path(kT0)); }, 100000);
  ASSERT_FALSE(fs::exists(path(kT0)));
  ASSERT_EQ(Names(side).count("r100"), 1u);
  EXPECT_EQ(Delivered().size(), 200 - bad.size() - 1);
  bRefusesAll = false;
  const int64_t windowEnd = world.now;
  NoteAccepted("");
  PassUntil([&] { return Delivered().count("r100") > 0; }, 20 * parts::kFirstSidePause);
  EXPECT_EQ(Delivered().count("r100"), 1u);
  EXPECT_LE(world.now - windowEnd, 3 * parts::kFirstSidePause) << "within two side-file pauses";
  EXPECT_EQ(Names(side), std::multiset<std::string>(bad.begin(), bad.end()));
}

// Records refused on their own, read while the node refuses everything:
// the probes find them refused still, and they keep their kind, so that
// their next reading is the probes' few calls again, not a split down to
// every record.
TEST_F(DeliveryTest, RecordsRefusedOnTheirOwnReadWhileTheNodeRefusesEverythingKeepTheirKind) {
  const std::string side = path(kT0) + ".refused";
  WriteLines(side, "s", 1000);
  answer = [](const Call&) { return kRefused; };
  const size_t before = CallCount();
  PassUntil([&] { return CallCount() > before; }, 100);
  EXPECT_EQ(CallCount() - before, 3 + parts::kProbes);
  EXPECT_EQ(Names(side).size(), 1000u);
  EXPECT_FALSE(parts::sideKindOf(side).whole);
}

// ---- side files ----------------------------------------------------------------------

// A side file is sent with the resend file's pause between its batches.
TEST_F(DeliveryTest, SideFileBatchesKeepThePauseBetweenBatches) {
  const std::string side = path(kT0) + ".refused";
  WriteLines(side, "s", 3000);
  PassUntil([&] { return !fs::exists(side); }, 1000);
  EXPECT_FALSE(fs::exists(side));
  EXPECT_EQ(Delivered().size(), 3000u);
  std::lock_guard<std::mutex> lk(mu);
  std::vector<bool> seq;  // calls and pauses, in order
  for (const auto& e : events) seq.push_back(e.pause);
  ASSERT_GE(seq.size(), 5u);
  EXPECT_EQ(std::vector<bool>(seq.begin(), seq.begin() + 5),
            (std::vector<bool>{false, true, false, true, false}));
}

// A side-file batch that cannot be sent now (no node reached) stays in the
// side file with the rest; all of it is delivered later, once.
TEST_F(DeliveryTest, ASideFileBatchThatFailsStaysWithTheRest) {
  const std::string side = path(kT0) + ".refused";
  WriteLines(side, "s", 2500);
  std::atomic<bool> down{true};
  answer = [&](const Call& c) {
    return down && !c.metrics.empty() && c.metrics[0] == "s1000" ? kDown : Status();
  };
  const size_t before = CallCount();
  PassUntil([&] { return CallCount() >= before + 4; }, 100);  // s0.., then s1000.. three times
  EXPECT_TRUE(fs::exists(side));
  down = false;
  PassUntil([&] { return !fs::exists(side); }, 10 * parts::kFirstSidePause);
  EXPECT_FALSE(fs::exists(side));
  const auto got = Delivered();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), Range("s", 2500, [](int) { return true; }));
  EXPECT_EQ(got.size(), 2500u) << "a record delivered twice";
}

// A side file whose reading stops for a newer resend file keeps what it has
// not read yet; the reading goes on soon after, and everything is delivered
// once.
TEST_F(DeliveryTest, ASideFileWhoseReadingStopsKeepsItsUnreadRest) {
  const std::string side = path(kT0) + ".refused";
  WriteLines(side, "s", 2500);
  bool wrote = false;
  answer = [&](const Call& c) {
    if (!wrote && !c.metrics.empty() && c.metrics[0] == "s0") {
      WriteLines(path(kT0 + 500), "n", 3);  // a newer resend file, eligible at once
      wrote = true;
    }
    return Status();
  };
  FillPointPass(dir());
  EXPECT_TRUE(fs::exists(side));
  EXPECT_EQ(Delivered().size(), 1000u) << "the reading went on past the newer file";
  PassUntil([&] { return !fs::exists(side); }, 10 * parts::kFirstSidePause);
  EXPECT_FALSE(fs::exists(side));
  EXPECT_FALSE(fs::exists(path(kT0 + 500)));
  const auto got = Delivered();
  EXPECT_EQ(got.size(), 2503u) << "a record delivered twice";
  auto want = Range("s", 2500, [](int) { return true; });
  want.merge(Range("n", 3, [](int) { return true; }));
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
}

// ---- a batch is bounded by bytes -----------------------------------------------------

TEST_F(DeliveryTest, ABatchIsBoundedByItsBytes) {
  const std::string big(1 << 20, 't');  // records of 1 MiB
  WriteLines(path(kT0), "b", 10, big);
  size_t most = 0;
  Env env = *GetEnv();
  auto up = env.update;
  env.update = [&](const MetricRefs& v, int retry) {
    size_t bytes = 0;
    for (const auto* m : v) bytes += m->ByteSizeLong();
    most = std::max(most, bytes);
    return up(v, retry);
  };
  env.updateVia = nullptr;
  SetEnv(env);
  PassUntil([&] { return !fs::exists(path(kT0)); }, 1000);
  EXPECT_FALSE(fs::exists(path(kT0)));
  EXPECT_EQ(Delivered().size(), 10u);
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, kMaxBatchBytes);
}

// ---- a full disk ---------------------------------------------------------------------

// The side file cannot be written during a split (a directory in its way, as
// a full disk would): the resend file keeps the refused record, is read
// again once space may have returned, and then sets it aside without
// sending anything twice.
TEST_F(DeliveryTest, ASetAsideAFullDiskStoppedIsDoneWhenSpaceReturns) {
  WriteLines(path(kT0), "r", 30);
  refuse = [](const std::string& m) { return m == "r11"; };
  const std::string side = path(kT0) + ".refused";
  fs::create_directories(side);
  PassUntil([] { return false; }, 20);
  EXPECT_TRUE(fs::exists(path(kT0)));
  const auto first = Delivered();
  EXPECT_EQ(first.size(), 29u);
  fs::remove(side);
  PassUntil([&] { return !fs::exists(path(kT0)); }, 600);
  EXPECT_FALSE(fs::exists(path(kT0)));
  EXPECT_EQ(Names(side), std::multiset<std::string>{"r11"});
  EXPECT_EQ(Delivered(), first) << "delivered twice";
}

// The new content of a side file cannot be written (a directory in the way
// of its temporary file): what the reading delivered is not sent again, and
// once it can be written the side file keeps only what is still refused.
TEST_F(DeliveryTest, ASideFileThatCannotBeReplacedDeliversNothingTwice) {
  const std::string side = path(kT0) + ".refused";
  WriteLines(side, "s", 50);
  refuse = [](const std::string& m) { return m == "s20"; };
  WriteLines(side + ".new/inside", "x", 1);  // not empty: the scan cannot remove it
  PassUntil([] { return false; }, 10);
  const auto first = Delivered();
  EXPECT_EQ(first.size(), 49u);
  EXPECT_EQ(Names(side).size(), 50u);
  PassUntil([] { return false; }, 4 * parts::kMaxSidePause);
  EXPECT_EQ(Delivered(), first) << "delivered twice while the side file could not be replaced";
  fs::remove_all(side + ".new");
  PassUntil([&] { return Names(side).size() == 1; }, 4 * parts::kMaxSidePause);
  EXPECT_EQ(Names(side), std::multiset<std::string>{"s20"});
  EXPECT_EQ(Delivered(), first);
}

// ---- the log -------------------------------------------------------------------------

TEST_F(DeliveryTest, UndecodableLinesAreLoggedEscaped) {
  fs::create_directories(dir());
  {
    std::ofstream out(path(kT0), std::ios::binary);
    out << Line("a") << "\n" << std::string("no\0json\x01\xff", 9) << "\n" << Line("b") << "\n";
  }
  LogCapture logs;
  PassUntil([&] { return !fs::exists(path(kT0)); }, 100);
  EXPECT_EQ(Delivered(), (std::multiset<std::string>{"a", "b"}));
  EXPECT_EQ(logs.Count("unmarshal failed, content: no\\x00json\\x01\\xff, err="), 1u);
  EXPECT_EQ(logs.Text().find('\0'), std::string::npos) << "a raw NUL byte in the log";
}

// ---- the grey road -------------------------------------------------------------------

// The road is the directory's: the ordinary directory under a folder whose
// name holds "gray" still sends to the transfer nodes, the grey directory
// to the grey ones.
TEST_F(DeliveryTest, TheGreyRoadIsTheGreyDirectorysWhateverTheNamesHold) {
  cfg.resend.datadir = root + "/graylog/resend";
  cfg.resend.datadirgray = root + "/graylog/resend_gray";
  cfg.transfer.gray = "";
  Apply();
  WriteLines(path(kT0), "o", 5);
  WriteLines(cfg.resend.datadirgray + "/" + std::to_string(kT0), "g", 3);
  PassUntil([&] { return !fs::exists(path(kT0)); }, 100);
  FillPointPass(cfg.resend.datadirgray);
  EXPECT_FALSE(fs::exists(path(kT0)));
  std::lock_guard<std::mutex> lk(mu);
  size_t ordinary = 0, gray = 0;
  for (const auto& e : events)
    if (!e.pause) (e.gray ? gray : ordinary) += e.records;
  EXPECT_EQ(ordinary, 5u);
  EXPECT_EQ(gray, 3u);
}

}  // namespace
}  // namespace cachetest
