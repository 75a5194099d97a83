// The resend store: file naming and grouping, eligibility and retention, the
// reader's batches, pauses and give-up rule, and the writer/reader races.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "agent/cache/side_files.h"
#include "agent/cache/split.h"
#include "agent/grpc/rpc_error.h"
#include "tests/cache/cache_fixture.h"

namespace cachetest {
namespace {

using namespace agent::cache;

std::string Line(const std::string& metric) {
  return "{\"Metric\":\"" + metric +
         "\",\"Endpoint\":\"10.1.2.3\",\"Value\":2.5,\"Timestamp\":" + std::to_string(kT0) + "}";
}

// A resend file of n valid lines named prefix0 .. prefix<n-1>.
void WriteLines(const std::string& path, const std::string& prefix, int n) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::app);
  for (int i = 0; i < n; ++i) out << Line(prefix + std::to_string(i)) << "\n";
}

void WriteRaw(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void Store(const std::string& dir, std::vector<std::string> metrics) {
  std::vector<MetricPtr> own;
  MetricRefs refs;
  for (auto& m : metrics) {
    own.push_back(Rec(m));
    refs.push_back(own.back().get());
  }
  StoreBatch(dir, refs);
}

class ResendTest : public CacheTest {
 protected:
  std::string dir() const { return cfg.resend.datadir; }
  std::string gdir() const { return cfg.resend.datadirgray; }
  std::string path(int64_t sec) const { return dir() + "/" + std::to_string(sec); }

  // A file of 1,500 lines "A0".. at kT0 whose second batch (from A1000) fails
  // while down holds; its newerAt-th failure writes a newer file "B0".. of
  // three lines at kT0 + 500. A call holding a record of refused is refused
  // for good. The clock is past both files' split time.
  void SecondBatchFailsUntilANewerFile(const std::atomic<bool>& down, int& failures, int newerAt,
                                       std::set<std::string> refused = {}) {
    WriteLines(path(kT0), "A", 1500);
    world.now = kT0 + 1000;
    world.script = [this, &down, &failures, newerAt, refused](const Call& c) {
      for (const auto& m : c.metrics)
        if (refused.count(m))
          return agent::rpc::FromGrpcStatus(grpc::Status(grpc::INVALID_ARGUMENT, "bad record"));
      if (down && !c.metrics.empty() && c.metrics[0] == "A1000") {
        if (++failures == newerAt) WriteLines(path(kT0 + 500), "B", 3);  // appears during the retries
        return Status::Error("down");
      }
      return Status();
    };
  }
};

// ---- writer: names, grouping, eligibility -----------------------------------

TEST_F(ResendTest, SplitGroupsStoresAndDecidesEligibility) {
  // splittime 60: stores from the first second up to 60 s later share one file.
  struct StoreAt {
    int64_t offset;
    int64_t wantFile;  // offset of the file's name
  };
  for (StoreAt s : {StoreAt{0, 0}, StoreAt{30, 0}, StoreAt{60, 0}, StoreAt{61, 61}, StoreAt{100, 61}}) {
    world.now = kT0 + s.offset;
    Store(dir(), {"m" + std::to_string(s.offset)});
    EXPECT_NE(Lines(ReadFile(path(kT0 + s.wantFile))).back().find("\"m" + std::to_string(s.offset) + "\""),
              std::string::npos)
        << "store at +" << s.offset;
  }
  EXPECT_EQ(DirNames(dir()), (std::vector<std::string>{std::to_string(kT0), std::to_string(kT0 + 61)}));
  EXPECT_EQ(Lines(ReadFile(path(kT0))).size(), 3u);
  EXPECT_EQ(Lines(ReadFile(path(kT0 + 61))).size(), 2u);

  struct Scan {
    int64_t offset;
    std::vector<int64_t> want;
  };
  for (const Scan& s : {Scan{60, {}}, Scan{61, {kT0}}, Scan{121, {kT0}}, Scan{122, {kT0, kT0 + 61}}}) {
    EXPECT_EQ(getFileNameArr(kT0 + s.offset, dir()), s.want) << "at +" << s.offset;
  }
}

TEST_F(ResendTest, StoredLinesAreTheJsonFormOneRecordPerLine) {
  world.now = kT0;
  auto m = Rec("sys.host.memory.used.percent", 37.5);
  m->set_tags("");
  MetricRefs refs{m.get()};
  StoreBatch(dir(), refs);
  EXPECT_EQ(
      ReadFile(path(kT0)),
      "{\"Metric\":\"sys.host.memory.used.percent\",\"Endpoint\":\"10.1.2.3\",\"Value\":37.5,\"Timestamp\":" +
          std::to_string(kT0) + ",\"MetricType\":\"gauge\",\"Frequency\":60}\n");
  EXPECT_EQ(storeTimeStamp.load(), kT0);
}

TEST_F(ResendTest, NonNumericEntriesAreLoggedAndLeftAlone) {
  fs::create_directories(dir());
  for (const char* n : {"notes", "007", "+5", "-1", "12a"}) WriteRaw(dir() + "/" + n, Line("x") + "\n");
  LogCapture logs;
  world.now = kT0;
  Store(dir(), {"a"});
  EXPECT_TRUE(fs::exists(path(kT0)));  // a new file of the current second
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(getFileNameArr(kT0 + 100000, dir()).empty());
  EXPECT_EQ(logs.Count("[cache][getDataFileName] Invalid file Name: notes, err: "), 1u);
  EXPECT_EQ(logs.Count("[cache][getFileNameArr] Invalid file Name: 007, err: ", 2), 2u);
  EXPECT_EQ(logs.Count("[cache][getFileNameArr] Invalid file Name: notes, err: ", 2), 2u);
  // Past retention the numeric file went; the others stay.
  EXPECT_EQ(DirNames(dir()), (std::vector<std::string>{"+5", "-1", "007", "12a", "notes"}));
}

TEST_F(ResendTest, GreyBatchesOfOnePeriodShareTheFileName) {
  world.now = kT0;
  Store(dir(), {"a"});
  world.now = kT0 + 10;
  Store(gdir(), {"g"});  // the grey directory did not exist yet
  EXPECT_EQ(DirNames(gdir()), std::vector<std::string>{std::to_string(kT0)});
  EXPECT_EQ(DirNames(dir()), std::vector<std::string>{std::to_string(kT0)});

  // The grey file is sent to the grey nodes.
  cfg.transfer.gray = "transfergray";
  Apply();
  world.now = kT0 + 100;
  FillPointPass(gdir());
  auto calls = world.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].gray);
  EXPECT_EQ(calls[0].metrics, std::vector<std::string>{"g"});
  EXPECT_TRUE(DirNames(gdir()).empty());
}

TEST_F(ResendTest, RecordWithoutJsonFormIsAnEmptyLineCountedOnRead) {
  world.now = kT0;
  auto good = Rec("good");
  auto nan = Rec("nan", std::nan(""));
  auto inf = Rec("inf", INFINITY);
  StoreBatch(dir(), MetricRefs{good.get(), nan.get(), inf.get(), good.get()});
  auto lines = Lines(ReadFile(path(kT0)));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "");
  world.now = kT0 + 100;
  EXPECT_TRUE(ReadThroughBuff(path(kT0)));
  EXPECT_EQ(UnmarshalFailedNum.load(), 2);
  ASSERT_EQ(world.Calls().size(), 1u);
  EXPECT_EQ(world.Calls()[0].metrics, (std::vector<std::string>{"good", "good"}));
}

// ---- reader: batches and pauses ----------------------------------------------

struct ReadCase {
  const char* name;
  int lines;
  std::vector<size_t> wantCalls;  // sizes of the upload calls
  std::vector<int64_t> wantSleeps;
};

class ReadTable : public ResendTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadTable, SendsInBatchesOfAThousand) {
  const ReadCase& c = GetParam();
  WriteLines(path(kT0), "r", c.lines);
  world.now = kT0 + 100;
  EXPECT_TRUE(ReadThroughBuff(path(kT0)));
  std::vector<size_t> sizes;
  std::vector<std::string> all;
  for (const auto& call : world.Calls()) {
    sizes.push_back(call.metrics.size());
    all.insert(all.end(), call.metrics.begin(), call.metrics.end());
  }
  EXPECT_EQ(sizes, c.wantCalls);
  ASSERT_EQ(all.size(), static_cast<size_t>(c.lines));
  for (int i = 0; i < c.lines; ++i) ASSERT_EQ(all[i], "r" + std::to_string(i));
  EXPECT_EQ(world.Sleeps(), c.wantSleeps);
  EXPECT_FALSE(fs::exists(path(kT0)));
}

const ReadCase kReadCases[] = {
    {"lines_2500", 2500, {1000, 1000, 500}, {32000, 32000, 32000, 999}},
    {"lines_1000", 1000, {1000, 0}, {32000, 32000, 999}},
    {"lines_1", 1, {1}, {32000, 999}},
    {"empty_file", 0, {0}, {32000, 999}},
};
INSTANTIATE_TEST_SUITE_P(Cases, ReadTable, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResendTest, BadLineIsCountedOnceAndTheRestSent) {
  WriteRaw(path(kT0), Line("a") + "\nnot json\n" + Line("b") + "\n{\"Metric\":\"tail\"}");
  LogCapture logs;
  world.now = kT0 + 100;
  EXPECT_TRUE(ReadThroughBuff(path(kT0)));
  EXPECT_EQ(UnmarshalFailedNum.load(), 1);
  ASSERT_EQ(world.Calls().size(), 1u);
  // A last line without its newline is still a line.
  EXPECT_EQ(world.Calls()[0].metrics, (std::vector<std::string>{"a", "b", "tail"}));
  EXPECT_EQ(logs.Count("[receiver][ReadThroughBuff] unmarshal failed, content: not json, err="), 1u);
}

TEST_F(ResendTest, LongLineIsReadWhole) {
  world.now = kT0;
  auto big = Rec("big");
  big->set_tags(std::string(10000, 't') + "=v");
  auto small = Rec("small");
  StoreBatch(dir(), MetricRefs{small.get(), big.get(), small.get()});
  world.now = kT0 + 100;
  std::vector<std::string> tags;
  world.script = [&](const Call&) { return Status(); };
  agent::cache::Env env = world.MakeEnv();
  env.update = [&](const MetricRefs& v, int) {
    for (const auto* m : v) tags.push_back(m->tags());
    return Status();
  };
  SetEnv(env);
  EXPECT_TRUE(ReadThroughBuff(path(kT0)));
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[1], big->tags());
  EXPECT_EQ(UnmarshalFailedNum.load(), 0);
}

// The second batch keeps failing: the reader retries it until a newer file is
// eligible in resend.datadir; the next pass starts with that file and then
// goes on with the first one where it stood: the batch it delivered is not
// sent again.
TEST_F(ResendTest, FailingBatchIsAbandonedForANewerFile) {
  const int64_t a = kT0, b = kT0 + 500;
  std::atomic<bool> failSecond{true};
  int failures = 0;
  SecondBatchFailsUntilANewerFile(failSecond, failures, 7);
  FillPointPass(dir());
  EXPECT_TRUE(fs::exists(path(a)));
  EXPECT_EQ(LatestFileName.load(), a);
  EXPECT_GE(failures, 7);
  failSecond = false;
  FillPointPass(dir());
  EXPECT_EQ(LatestFileName.load(), b);
  EXPECT_TRUE(DirNames(dir()).empty());
  std::vector<std::string> firsts;
  for (const auto& c : world.Calls()) firsts.push_back(c.metrics.empty() ? "" : c.metrics[0]);
  // Pass 1: A0, then three series of three failed attempts of A1000 (the
  // newer file appeared during the third). Pass 2: B, then A from A1000.
  std::vector<std::string> want{"A0"};
  for (int i = 0; i < 9; ++i) want.push_back("A1000");
  for (const char* f : {"B0", "A1000"}) want.push_back(f);
  EXPECT_EQ(firsts, want);
  EXPECT_EQ(failures, 9);
}

// ---- refusals for good ---------------------------------------------------------

Status Grpc(grpc::StatusCode code, const std::string& text) {
  return agent::rpc::FromGrpcStatus(grpc::Status(code, text));
}

const char kTooLarge[] = "Received message larger than max (5243000 vs. 4194304)";

// Only a series whose three attempts are all refused (INVALID_ARGUMENT or
// RESOURCE_EXHAUSTED, whatever the text) splits the batch; any other answer
// in it, and every other answer throughout, means the batch is retried whole
// until it is delivered.
struct SeriesCase {
  const char* name;
  std::vector<Status> answers;  // to the successive calls holding "b"
  bool keep;                    // after the list, the last answer again (else OK)
  bool setAside;                // "b" goes to the side file
  bool splits;                  // some call carries part of the batch
};

class SeriesTable : public ResendTest, public ::testing::WithParamInterface<SeriesCase> {};

TEST_P(SeriesTable, SetsAsideOnlyWhatEveryAttemptRefusedForGood) {
  const SeriesCase& c = GetParam();
  WriteRaw(path(kT0), Line("a") + "\n" + Line("b") + "\n" + Line("c") + "\n");
  world.now = kT0 + 100;
  size_t seen = 0;
  std::set<std::string> delivered;
  world.script = [&](const Call& call) {
    Status st;
    if (std::find(call.metrics.begin(), call.metrics.end(), "b") != call.metrics.end()) {
      if (seen < c.answers.size())
        st = c.answers[seen++];
      else if (c.keep)
        st = c.answers.back();
    }
    if (st.ok()) delivered.insert(call.metrics.begin(), call.metrics.end());
    return st;
  };
  LogCapture logs;
  FillPointPass(dir());

  bool split = false;
  for (const auto& call : world.Calls()) split |= call.metrics.size() != 3;
  EXPECT_EQ(split, c.splits);
  const std::string side = path(kT0) + ".refused";
  EXPECT_FALSE(fs::exists(path(kT0)));
  if (c.setAside) {
    EXPECT_EQ(delivered, (std::set<std::string>{"a", "c"}));
    EXPECT_EQ(Lines(ReadFile(side)).size(), 1u);
    EXPECT_NE(ReadFile(side).find("\"Metric\":\"b\""), std::string::npos);
    EXPECT_EQ(
        logs.Count("[cache][ReadThroughBuff] resend file " + path(kT0) + ": 1 records refused by transfer (" +
                   c.answers.back().message() + "), set aside in " + side),
        1u);
  } else {
    EXPECT_EQ(delivered, (std::set<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(fs::exists(side));
    EXPECT_EQ(logs.Count("set aside in", 0, std::chrono::milliseconds(0)), 0u);
  }
}

const Status kInvalid = Grpc(grpc::INVALID_ARGUMENT, "bad record");
const Status kLarge = Grpc(grpc::RESOURCE_EXHAUSTED, kTooLarge);
const Status kQuota = Grpc(grpc::RESOURCE_EXHAUSTED, "quota exceeded for this host, try later");
const Status kDown = Grpc(grpc::UNAVAILABLE, "failed to connect to all addresses");

const SeriesCase kSeriesCases[] = {
    {"invalid_argument_for_good", {kInvalid}, true, true, true},
    {"larger_than_the_limit_for_good", {kLarge}, true, true, true},
    {"sent_larger_than_max",
     {Grpc(grpc::RESOURCE_EXHAUSTED, "Sent message larger than max (9 vs. 4)")},
     true,
     true,
     true},
    {"invalid_then_outage_in_one_series",
     {kInvalid, kDown, kInvalid, kDown, kDown, kDown},
     false,
     false,
     false},
    {"invalid_twice_then_accepted", {kInvalid, kInvalid}, false, false, false},
    {"quota_while_it_lasts",
     {kQuota, kQuota, kQuota, kQuota, kQuota, kQuota, kQuota, kQuota, kQuota},
     false,
     true,
     true},
    {"too_large_in_other_words",
     {Grpc(grpc::RESOURCE_EXHAUSTED, "gRPC message exceeds maximum size 4194304: 5118829")},
     true,
     true,
     true},
    // Too large: smaller calls at once, and the single record refused alone
    // (by a quota that then passes) waits aside for its pause.
    {"refusals_that_pass_while_splitting", {kQuota, kLarge, kLarge, kQuota}, false, true, true},
    {"invalid_outage_invalid", {kInvalid, kDown, kInvalid}, false, false, false},
    {"failed_precondition", std::vector<Status>(6, Grpc(grpc::FAILED_PRECONDITION, "draining")), false, false,
     false},
    {"unimplemented", std::vector<Status>(6, Grpc(grpc::UNIMPLEMENTED, "HTTP status code 404")), false, false,
     false},
    {"not_a_grpc_status", std::vector<Status>(6, Status::Error("get transfer addr from zk failed")), false,
     false, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, SeriesTable, ::testing::ValuesIn(kSeriesCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A batch refused for good is tried in single records, then sent in halves,
// once each, down to single records, with a short pause after an attempt's
// calls (none after the last batch of the file): only the refused records go to the side file (one
// ERROR line for each batch that set some aside), the rest of the file is
// delivered, the file removed, and the pass goes on with the older file. A
// half that fails for another reason gets the retries of a batch.
struct SplitCase {
  const char* name;
  int lines;
  std::set<int> refused;   // lines the node refuses for good
  std::string flakyFirst;  // the call of this first record and size
  size_t flakySize;        // fails with UNAVAILABLE flakyTimes times
  int flakyTimes;
  std::vector<int64_t> wantSleeps;
  std::vector<int> wantAsideCounts;  // the counts of the ERROR lines, in order
  bool whole = false;                // set aside as refused with everything else
};

class SplitTable : public ResendTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitTable, OnlyTheRefusedRecordsGoAside) {
  const SplitCase& c = GetParam();
  WriteLines(path(kT0), "O", 5);  // older: sent after the newer one
  WriteLines(path(kT0 + 10), "r", c.lines);
  world.now = kT0 + 1000;
  int flaky = c.flakyTimes;
  std::vector<std::string> delivered;
  world.script = [&](const Call& call) {
    for (const auto& m : call.metrics)
      if (m[0] == 'r' && c.refused.count(std::stoi(m.substr(1)))) return kInvalid;
    if (!call.metrics.empty() && call.metrics[0] == c.flakyFirst && call.metrics.size() == c.flakySize &&
        flaky > 0) {
      --flaky;
      return kDown;
    }
    delivered.insert(delivered.end(), call.metrics.begin(), call.metrics.end());
    return Status();
  };
  LogCapture logs;
  FillPointPass(dir());

  // Every record but the refused ones delivered, once; then the older file.
  std::vector<std::string> want;
  for (int i = 0; i < c.lines; ++i)
    if (!c.refused.count(i)) want.push_back("r" + std::to_string(i));
  std::sort(want.begin(), want.end());
  for (int i = 0; i < 5; ++i) want.push_back("O" + std::to_string(i));
  if (delivered.size() >= 5) std::sort(delivered.begin(), delivered.end() - 5);
  EXPECT_EQ(delivered, want);
  const std::string side = path(kT0 + 10) + ".refused";
  EXPECT_EQ(DirNames(dir()), std::vector<std::string>{std::to_string(kT0 + 10) + ".refused"});
  std::vector<std::string> aside;
  for (const auto& l : Lines(ReadFile(side))) aside.push_back(l.substr(0, l.find(",\"Endpoint\"")));
  std::vector<std::string> wantAside;
  for (int i : c.refused) wantAside.push_back("{\"Metric\":\"r" + std::to_string(i) + "\"");
  std::sort(aside.begin(), aside.end());
  std::sort(wantAside.begin(), wantAside.end());
  EXPECT_EQ(aside, wantAside);
  // The file's pauses: the refused series' two, none between halves.
  std::vector<int64_t> wantSleeps = c.wantSleeps;
  for (int64_t s : {32000, 999}) wantSleeps.push_back(s);  // after the older file
  EXPECT_EQ(world.Sleeps(), wantSleeps);
  std::map<int, size_t> lines;  // ERROR lines per count
  for (int n : c.wantAsideCounts) ++lines[n];
  for (auto [n, times] : lines)
    EXPECT_EQ(logs.Count("[cache][ReadThroughBuff] resend file " + path(kT0 + 10) + ": " + std::to_string(n) +
                             " records refused" + (c.whole ? " with everything else" : "") +
                             " by transfer (" + kInvalid.message() + ")",
                         times),
              times)
        << n;
  EXPECT_EQ(logs.Count(", set aside in " + side, c.wantAsideCounts.size()), c.wantAsideCounts.size());

  // The side file waits its pause (the clock stands still here), is not
  // named an invalid entry, and retention removes it.
  world.ClearRecorded();
  FillPointPass(dir());
  EXPECT_TRUE(world.Calls().empty());
  EXPECT_EQ(logs.Count("Invalid file Name", 0, std::chrono::milliseconds(0)), 0u);
  (void)getFileNameArr(kT0 + 10 + cfg.resend.retentiontime + 1, dir());
  EXPECT_TRUE(DirNames(dir()).empty());
}

const SplitCase kSplitCases[] = {
    // One full batch: the series' two pauses, the short pause after the
    // split's calls, then the file's own after the empty rest.
    {"first_and_last_of_a_batch", 1000, {0, 999}, "", 0, 0, {4000, 29000, 5000, 32000, 999}, {2}},
    // Nothing was taken, the probes included: refused with everything else.
    {"every_record", 3, {0, 1, 2}, "", 0, 0, {4000, 29000, 32000, 999}, {3}, true},
    // Two batches, one refused record in each: the pause after the first
    // batch's split, none after the last batch.
    {"one_in_each_batch", 1500, {10, 1200}, "", 0, 0, {4000, 29000, 5000, 4000, 29000, 32000, 999}, {1, 1}},
    // The probes take r7 (refused) and r0..r3; the half r4 first fails
    // twice for another reason: one attempt as a half, then a series of its
    // own delivers it at its second attempt.
    {"half_failing_otherwise", 8, {7}, "r4", 1, 2, {4000, 29000, 4000, 32000, 999}, {1}},
};
INSTANTIATE_TEST_SUITE_P(Cases, SplitTable, ::testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Records set aside before a batch of the same file was given up for a newer
// file are neither sent again nor set aside twice when the file is read again.
TEST_F(ResendTest, SetAsideRecordsAreNotSentAgainWhenTheFileIsReadAgain) {
  const int64_t a = kT0;
  std::atomic<bool> down{true};
  int failures = 0;
  SecondBatchFailsUntilANewerFile(down, failures, 4, {"A5"});
  LogCapture logs;
  FillPointPass(dir());
  EXPECT_TRUE(fs::exists(path(a)));
  EXPECT_EQ(Lines(ReadFile(path(a) + ".refused")).size(), 1u);
  down = false;
  world.ClearRecorded();
  FillPointPass(dir());
  EXPECT_EQ(DirNames(dir()), std::vector<std::string>{std::to_string(a) + ".refused"});
  EXPECT_EQ(Lines(ReadFile(path(a) + ".refused")).size(), 1u);
  // Pass 2: B, then A where it stood: only its second batch.
  std::vector<std::pair<std::string, size_t>> calls;
  for (const auto& c : world.Calls()) calls.emplace_back(c.metrics.at(0), c.metrics.size());
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, size_t>>{{"B0", 3}, {"A1000", 500}}));
  EXPECT_EQ(logs.Count("set aside in", 1), 1u);
}

// When the side file cannot be written the refused records are not lost:
// the resend file keeps them (the rest delivered), is not read again, and
// goes at retention.
TEST_F(ResendTest, RefusedRecordsStayInTheFileWhenTheSideFileCannotBeWritten) {
  cfg.resend.retentiontime = 1000;
  Apply();
  WriteLines(path(kT0), "r", 3);
  fs::create_directories(path(kT0) + ".refused");  // in the side file's way
  world.now = kT0 + 100;
  world.script = [&](const Call& call) {
    return std::find(call.metrics.begin(), call.metrics.end(), "r1") != call.metrics.end() ? kInvalid
                                                                                           : Status();
  };
  LogCapture logs;
  FillPointPass(dir());
  EXPECT_EQ(Lines(ReadFile(path(kT0))).size(), 3u);
  EXPECT_EQ(
      logs.Count("[cache][ReadThroughBuff] resend file " + path(kT0) + ": 1 records refused by transfer (" +
                 kInvalid.message() + "), set aside in " + path(kT0) + ".refused failed: "),
      1u);
  world.ClearRecorded();
  FillPointPass(dir());
  EXPECT_TRUE(world.Calls().empty());
  world.now = kT0 + 1001;
  FillPointPass(dir());
  EXPECT_TRUE(DirNames(dir()).empty());
}

// A side file is sent again once its pause has run out, after the resend
// files of the pass: what is still refused stays (the file replaced as a
// whole), the pause doubles from 2 minutes up to an hour, and once the node
// takes the record the side file goes.
TEST_F(ResendTest, SideFileIsSentAgainAfterAPauseThatGrows) {
  cfg.resend.retentiontime = 100000;
  Apply();
  WriteLines(path(kT0), "r", 3);
  world.now = kT0 + 100;
  std::atomic<bool> refusing{true};
  world.script = [&](const Call& call) {
    const bool hasR1 = std::find(call.metrics.begin(), call.metrics.end(), "r1") != call.metrics.end();
    return refusing && hasR1 ? kInvalid : Status();
  };
  FillPointPass(dir());
  const std::string side = path(kT0) + ".refused";
  ASSERT_EQ(DirNames(dir()), std::vector<std::string>{std::to_string(kT0) + ".refused"});
  std::vector<int64_t> readAt;  // seconds after the set-aside at which the side file was read
  for (int64_t t = 1; t <= 11000; ++t) {
    world.now = kT0 + 100 + t;
    const size_t before = world.Calls().size();
    FillPointPass(dir());
    if (world.Calls().size() > before) readAt.push_back(t);
  }
  std::vector<int64_t> gaps;
  for (size_t i = 0; i < readAt.size(); ++i) gaps.push_back(readAt[i] - (i ? readAt[i - 1] : 0));
  EXPECT_EQ(gaps, (std::vector<int64_t>{120, 240, 480, 960, 1920, 3600, 3600}));
  EXPECT_EQ(Lines(ReadFile(side)).size(), 1u);
  EXPECT_NE(ReadFile(side).find("\"Metric\":\"r1\""), std::string::npos);
  refusing = false;
  world.ClearRecorded();
  world.now += 3600;
  FillPointPass(dir());
  EXPECT_TRUE(DirNames(dir()).empty());
  ASSERT_EQ(world.Calls().size(), 1u);
  EXPECT_EQ(world.Calls()[0].metrics, std::vector<std::string>{"r1"});
}

// A node that refuses everything: each stored batch costs its series and a
// few single records tried alone, then is set aside whole, with one ERROR
// line. The side file's first reading is their second chance, a split down
// to single records whatever the probes find, its calls spread over passes;
// after it the side file costs a few calls per batch again, and once the
// node takes records again they are all delivered, once.
TEST_F(ResendTest, ANodeRefusingEverythingCostsAFewCallsPerBatchAndOneSplit) {
  cfg.resend.retentiontime = 1000000;
  Apply();
  WriteLines(path(kT0), "r", 2500);
  world.now = kT0 + 100;
  std::atomic<bool> refusing{true};
  std::multiset<std::string> delivered;
  world.script = [&](const Call& call) {
    if (refusing) return kInvalid;
    delivered.insert(call.metrics.begin(), call.metrics.end());
    return Status();
  };
  LogCapture logs;
  FillPointPass(dir());
  EXPECT_EQ(world.Calls().size(), 3u * (3 + agent::cache::parts::kProbes));
  const std::string side = path(kT0) + ".refused";
  auto aside = Lines(ReadFile(side));
  EXPECT_EQ(aside.size(), 2500u);
  EXPECT_EQ(std::set<std::string>(aside.begin(), aside.end()).size(), 2500u);
  for (const char* n :
       {": 1000 records refused with everything else", ": 500 records refused with everything else"})
    EXPECT_GE(logs.Count(std::string("[cache][ReadThroughBuff] resend file ") + path(kT0) + n), 1u) << n;
  EXPECT_EQ(logs.Count("set aside in " + side, 3), 3u);

  // The split: every record refused alone, none delivered, no pass of more
  // than an attempt's calls for each batch.
  world.now += agent::cache::parts::kFirstSidePause;
  size_t most = 0;
  for (int pass = 0; pass < 10000 && !agent::cache::parts::sideKindOf(side).split; ++pass) {
    world.ClearRecorded();
    FillPointPass(dir());
    most = std::max(most, world.Calls().size());
    world.now += agent::cache::parts::kSideResume;
  }
  ASSERT_TRUE(agent::cache::parts::sideKindOf(side).split);
  // A few calls per batch again at the next reading.
  world.ClearRecorded();
  for (int i = 0; i < 1000 && world.Calls().empty(); ++i) {
    world.now += 1;
    FillPointPass(dir());
  }
  EXPECT_EQ(world.Calls().size(), 3u * (3 + agent::cache::parts::kProbes));
  EXPECT_LE(most, 3u * (3 + agent::cache::parts::kCallsPerAttempt + 1));
  aside = Lines(ReadFile(side));
  EXPECT_EQ(aside.size(), 2500u);
  EXPECT_EQ(std::set<std::string>(aside.begin(), aside.end()).size(), 2500u);
  EXPECT_TRUE(delivered.empty());

  refusing = false;
  world.now += agent::cache::parts::kMaxSidePause;
  for (int i = 0; i < 100 && fs::exists(side); ++i) {
    FillPointPass(dir());
    world.now += agent::cache::parts::kSideResume;
  }
  EXPECT_TRUE(DirNames(dir()).empty());
  EXPECT_EQ(delivered.size(), 2500u);
  EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()).size(), 2500u);
}

// A file being split gives way to a newer eligible file as a retried batch
// does: the split stops where it stands, the file stays (nothing of it set
// aside yet), and the next pass begins with the newer file; the split then
// goes on (the node took the newer file's records, so this refusal is about
// these records) until every record of the file is set aside alone.
TEST_F(ResendTest, AFileBeingSplitGivesWayToANewerFile) {
  WriteLines(path(kT0), "A", 1000);
  world.now = kT0 + 1000;
  int calls = 0;
  world.script = [&](const Call& c) {
    if (c.metrics.empty() || c.metrics[0][0] != 'A') return Status();
    if (++calls == 5) WriteLines(path(kT0 + 500), "B", 3);  // during the probes
    return kInvalid;
  };
  FillPointPass(dir());
  EXPECT_EQ(world.Calls().size(), 5u);
  EXPECT_TRUE(fs::exists(path(kT0)));
  EXPECT_FALSE(fs::exists(path(kT0) + ".refused"));
  world.ClearRecorded();
  FillPointPass(dir());
  ASSERT_FALSE(world.Calls().empty());
  EXPECT_EQ(world.Calls()[0].metrics.at(0), "B0");
  EXPECT_FALSE(fs::exists(path(kT0 + 500)));
  for (int i = 0; i < 1000 && fs::exists(path(kT0)); ++i) FillPointPass(dir());
  EXPECT_FALSE(fs::exists(path(kT0)));
  EXPECT_EQ(Lines(ReadFile(path(kT0) + ".refused")).size(), 1000u);
}

// A numeric entry past retention that cannot be removed is reported once.
TEST_F(ResendTest, AnEntryRetentionCannotRemoveIsReportedOnce) {
  cfg.resend.retentiontime = 1000;
  Apply();
  WriteLines(path(kT0) + "/inside", "i", 1);
  LogCapture logs;
  for (int i = 0; i < 5; ++i) (void)getFileNameArr(kT0 + 2000 + i, dir());
  basekit::log::ERROR("end-of-scans");
  ASSERT_EQ(logs.Count("end-of-scans"), 1u);
  EXPECT_EQ(logs.Count("[cache][getFileNameArr]  remove file err: remove " + path(kT0), 0), 1u);
}

// A batch delivered by the persistent retry is not sent again: the reader
// goes on with a new empty batch, and no pause follows that retried success.
TEST_F(ResendTest, RetriedSuccessGoesOnWithANewBatch) {
  WriteLines(path(kT0), "A", 1500);
  world.now = kT0 + 100;
  int failures = 0;
  world.script = [&](const Call&) { return failures++ < 3 ? Status::Error("down") : Status(); };
  LatestFileName = kT0;  // as the pass that picked this file set it
  EXPECT_TRUE(ReadThroughBuff(path(kT0)));
  std::vector<std::pair<std::string, size_t>> calls;
  for (const auto& c : world.Calls()) calls.emplace_back(c.metrics.at(0), c.metrics.size());
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, size_t>>{
                       {"A0", 1000}, {"A0", 1000}, {"A0", 1000}, {"A0", 1000}, {"A1000", 500}}));
  EXPECT_EQ(world.Sleeps(), (std::vector<int64_t>{4000, 29000, 32000, 32000, 999}));
  EXPECT_FALSE(fs::exists(path(kT0)));
}

TEST_F(ResendTest, ThreeFailedAttemptsCountRetriesAndLog) {
  world.script = [](const Call&) { return Status::Error("down"); };
  LogCapture logs;
  auto m = Rec("a");
  EXPECT_FALSE(sendData(MetricRefs{m.get()}, ""));
  EXPECT_FALSE(sendData(MetricRefs{m.get()}, "gray"));
  EXPECT_EQ(agent::rpc::TransferRetryNum.load(), 2);
  EXPECT_EQ(agent::rpc::TransferGrayRetryNum.load(), 2);
  auto calls = world.Calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[2].retry, 2);
  EXPECT_TRUE(calls[3].gray);
  EXPECT_EQ(world.Sleeps(), (std::vector<int64_t>{4000, 29000, 4000, 29000}));
  EXPECT_EQ(logs.Count("[cache][sendData] Filled point sender to transfer failed, retry 2 (gray)"), 1u);
  EXPECT_EQ(logs.Count("[cache][sendData] Filled point sender to transfer failed, retry 1 ()"), 1u);
}

// A file delivered whole whose removal fails is not sent again at every pass;
// retention still removes it once removal works.
TEST_F(ResendTest, DeliveredFileThatCannotBeRemovedIsNotResent) {
  cfg.resend.retentiontime = 1000;
  Apply();
  WriteLines(path(kT0), "d", 2);
  std::atomic<bool> removable{false};
  agent::cache::Env env = world.MakeEnv();
  env.removeFile = [&](const std::string& p) {
    return removable ? (::unlink(p.c_str()) == 0 ? 0 : errno) : EACCES;
  };
  SetEnv(env);
  LogCapture logs;
  world.now = kT0 + 100;
  for (int pass = 0; pass < 3; ++pass) FillPointPass(dir());
  EXPECT_EQ(world.Calls().size(), 1u);
  EXPECT_TRUE(fs::exists(path(kT0)));
  EXPECT_EQ(logs.Count("[cache][ReadThroughBuff]  remove file err: remove " + path(kT0)), 1u);
  // The same name holding other content is a new file: sent again.
  WriteLines(path(kT0), "e", 1);
  FillPointPass(dir());
  EXPECT_EQ(world.Calls().size(), 2u);
  removable = true;
  world.now = kT0 + 1001;
  FillPointPass(dir());
  EXPECT_FALSE(fs::exists(path(kT0)));
  EXPECT_EQ(world.Calls().size(), 2u);
}

// ---- retention -----------------------------------------------------------------

TEST_F(ResendTest, RetentionRemovesOldFilesUnsentButNotOneBeingWritten) {
  cfg.resend.retentiontime = 1000;
  Apply();
  WriteLines(path(kT0), "old", 2);
  WriteLines(path(kT0 + 1), "flagged", 2);
  WriteLines(path(kT0 + 500), "young", 2);
  ModifyFileState(std::to_string(kT0 + 1), Lock);
  world.now = kT0 + 1002;
  FillPointPass(dir());
  ModifyFileState(std::to_string(kT0 + 1), UnLock);
  EXPECT_FALSE(fs::exists(path(kT0)));
  EXPECT_TRUE(fs::exists(path(kT0 + 1)));
  EXPECT_FALSE(fs::exists(path(kT0 + 500)));  // eligible: sent and removed
  auto calls = world.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].metrics[0], "young0");
}

// ---- races and damaged files ------------------------------------------------------

TEST_F(ResendTest, FlaggedFileIsNeitherListedNorRead) {
  WriteLines(path(kT0), "a", 2);
  world.now = kT0 + 100;
  ModifyFileState(std::to_string(kT0), Lock);
  EXPECT_TRUE(getFileNameArr(world.now, dir()).empty());
  EXPECT_FALSE(ReadThroughBuff(path(kT0)));
  EXPECT_TRUE(world.Calls().empty());
  ModifyFileState(std::to_string(kT0), UnLock);
  EXPECT_EQ(getFileNameArr(world.now, dir()), std::vector<int64_t>{kT0});
}

// The writer sets the flag, then checks the file's age again: a file that
// became eligible in between is not appended to.
TEST_F(ResendTest, WriterRechecksAgeAfterFlagging) {
  world.now = kT0;
  Store(dir(), {"first"});
  // The clock moves past the split time right after the first reading.
  std::atomic<int> reads{0};
  agent::cache::Env env = world.MakeEnv();
  env.nowUnix = [&] { return reads++ == 0 ? kT0 + 60 : kT0 + 61; };
  SetEnv(env);
  Store(dir(), {"second"});
  EXPECT_EQ(Lines(ReadFile(path(kT0))).size(), 1u);
  ASSERT_TRUE(fs::exists(path(kT0 + 61)));
  EXPECT_EQ(Lines(ReadFile(path(kT0 + 61))).size(), 1u);
  EXPECT_FALSE(GetFileState(std::to_string(kT0)));
  EXPECT_FALSE(GetFileState(std::to_string(kT0 + 61)));
}

TEST_F(ResendTest, BrokenLastLineIsEndedBeforeAppending) {
  WriteRaw(path(kT0), Line("a") + "\n{\"Metric\":\"brok");
  storeTimeStamp = kT0;
  world.now = kT0 + 5;
  Store(dir(), {"b"});
  auto lines = Lines(ReadFile(path(kT0)));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "{\"Metric\":\"brok");
  world.now = kT0 + 100;
  EXPECT_TRUE(ReadThroughBuff(path(kT0)));
  EXPECT_EQ(UnmarshalFailedNum.load(), 1);
  EXPECT_EQ(world.Calls().at(0).metrics, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ResendTest, CreateFileKeepsExistingContent) {
  WriteRaw(path(kT0), Line("keep") + "\n");
  EXPECT_TRUE(CreateFile(path(kT0)).ok());
  EXPECT_EQ(ReadFile(path(kT0)), Line("keep") + "\n");
  EXPECT_TRUE(CreateFile(path(kT0 + 1)).ok());
  EXPECT_TRUE(fs::exists(path(kT0 + 1)));
  EXPECT_FALSE(CreateFile(root + "/missing/dir/1").ok());
}

// When no file can be begun, the batch goes to a file of the current second,
// never to one named "0".
TEST_F(ResendTest, NoFileNameMeansCurrentSecondNotZero) {
  fs::create_directories(path(kT0));  // a directory where the new file should go
  std::atomic<int> reads{0};
  agent::cache::Env env = world.MakeEnv();
  env.nowUnix = [&] { return reads++ == 0 ? kT0 : kT0 + 1; };
  SetEnv(env);
  LogCapture logs;
  Store(dir(), {"a"});
  EXPECT_FALSE(fs::exists(dir() + "/0"));
  EXPECT_EQ(Lines(ReadFile(path(kT0 + 1))).size(), 1u);
  EXPECT_EQ(logs.Count("[cache][getDataFileName] Create file " + path(kT0) + " err: "), 1u);
}

// When the directory cannot be listed no name can be had: each store logs the
// failure once and never writes to a file named "0" nor to a stale one.
TEST_F(ResendTest, UnlistableDirectoryLogsOncePerStore) {
  WriteRaw(dir(), "not a directory");
  LogCapture logs;
  world.now = kT0;
  for (int64_t preset : {int64_t{0}, kT0 - 1000}) {
    storeTimeStamp = preset;
    Store(dir(), {"a"});
  }
  basekit::log::ERROR("end-of-stores");  // lines of one task arrive in order
  ASSERT_EQ(logs.Count("end-of-stores"), 1u);
  EXPECT_EQ(logs.Count("[cache][getDataFileName] Find data dir err: ", 0), 2u) << logs.Text();
  EXPECT_EQ(logs.Count("[cache][storeThroughBuff] failed to open write file: open " + dir() + "/" +
                           std::to_string(kT0) + ":",
                       0),
            2u)
      << logs.Text();
  EXPECT_EQ(logs.Count("/0:", 0), 0u);
  EXPECT_EQ(ReadFile(dir()), "not a directory");
}

// A read error other than the end of the file stops that file: logged, no
// upload of what was read, the file kept, and the reader is not held there.
TEST_F(ResendTest, ReadErrorStopsTheFileWithoutSendingOrRemoving) {
  std::vector<std::string> removed;
  agent::cache::Env env = world.MakeEnv();
  env.removeFile = [&](const std::string& p) {
    removed.push_back(p);
    return 0;
  };
  SetEnv(env);
  LogCapture logs;
  // Reading this process's memory from address 0 fails with EIO at every read.
  {
    int fd = ::open("/proc/self/mem", O_RDONLY);
    if (fd < 0) GTEST_SKIP() << "no /proc/self/mem";
    char c;
    const bool fails = ::read(fd, &c, 1) < 0;
    ::close(fd);
    if (!fails) GTEST_SKIP() << "/proc/self/mem reads at 0";
  }
  EXPECT_FALSE(ReadThroughBuff("/proc/self/mem"));
  EXPECT_EQ(logs.Count("[cache][ReadThroughBuff]  read file err: read /proc/self/mem: "), 1u) << logs.Text();
  EXPECT_TRUE(world.Calls().empty());
  EXPECT_TRUE(removed.empty());
  EXPECT_TRUE(world.Sleeps().empty());
}

TEST_F(ResendTest, SymbolicLinksAreNeitherFollowedNorListed) {
  const std::string outside = root + "/outside";
  WriteRaw(outside, Line("secret") + "\n");
  fs::create_directories(dir());
  fs::create_symlink(outside, path(kT0));
  world.now = kT0 + 100;
  EXPECT_TRUE(getFileNameArr(world.now, dir()).empty());
  EXPECT_FALSE(ReadThroughBuff(path(kT0)));
  // The writer does not write through it either (the batch is lost and logged).
  world.now = kT0 + 10;
  storeTimeStamp = kT0;
  LogCapture logs;
  Store(dir(), {"a"});
  EXPECT_EQ(ReadFile(outside), Line("secret") + "\n");
  EXPECT_TRUE(world.Calls().empty());
  StoreThroughBuff(path(kT0), MetricRefs{});
  EXPECT_EQ(ReadFile(outside), Line("secret") + "\n");
  EXPECT_GE(logs.Count("[cache][storeThroughBuff] failed to open write file: "), 1u);
}

// Retention removes every entry whose name is a number (a side file's by its
// number) once it is past resend.retentiontime, whatever it is: a link or a
// FIFO is unlinked, never followed nor opened; a directory goes only when
// empty. Nothing but a regular file is ever read, and a young entry of
// another kind stays.
TEST_F(ResendTest, RetentionRemovesEveryNumericEntryAndReadsOnlyRegularFiles) {
  cfg.resend.retentiontime = 1000;
  Apply();
  const std::string outside = root + "/outside";
  WriteRaw(outside, Line("target") + "\n");
  enum Kind { kFile, kLink, kFifo, kEmptyDir, kFullDir };
  struct Entry {
    const char* name;  // the offset of its number, and a suffix
    int64_t offset;
    const char* suffix;
    Kind kind;
    bool kept;
  } entries[] = {
      {"old file", 0, "", kFile, false},
      {"old link", 1, "", kLink, false},
      {"old fifo", 2, "", kFifo, false},
      {"old side file", 3, ".refused", kFile, false},
      {"old side link", 4, ".refused", kLink, false},
      {"old empty dir", 5, "", kEmptyDir, false},
      {"old full dir", 6, "", kFullDir, true},
      {"young link", 900, "", kLink, true},
      {"young fifo", 901, "", kFifo, true},
      {"young side link", 902, ".refused", kLink, true},
      {"young dir", 903, "", kEmptyDir, true},
  };
  fs::create_directories(dir());
  for (const Entry& e : entries) {
    const std::string p = path(kT0 + e.offset) + e.suffix;
    switch (e.kind) {
      case kFile:
        WriteLines(p, "f", 1);
        break;
      case kLink:
        fs::create_symlink(outside, p);
        break;
      case kFifo:
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
        break;
      case kEmptyDir:
        fs::create_directories(p);
        break;
      case kFullDir:
        WriteLines(p + "/inside", "i", 1);
        break;
    }
  }
  world.now = kT0 + 1010;  // the old ones 1004 to 1010 s, the young ones about 100 s
  FillPointPass(dir());    // must neither block on a FIFO nor read through a link
  for (const Entry& e : entries) {
    const std::string p = path(kT0 + e.offset) + e.suffix;
    EXPECT_EQ(fs::exists(fs::symlink_status(p)), e.kept) << e.name;
  }
  EXPECT_TRUE(world.Calls().empty());
  EXPECT_EQ(ReadFile(outside), Line("target") + "\n");
  EXPECT_EQ(Lines(ReadFile(path(kT0 + 6) + "/inside")).size(), 1u);
  // A young link or FIFO is never listed nor read.
  EXPECT_TRUE(getFileNameArr(kT0 + 1010, dir()).empty());
  EXPECT_FALSE(ReadThroughBuff(path(kT0 + 901)));
  EXPECT_FALSE(ReadThroughBuff(path(kT0 + 900)));
  EXPECT_TRUE(world.Calls().empty());
}

TEST(FileStateMap, ItemsExpireAndStoresRenew) {
  auto t = std::chrono::steady_clock::time_point{};
  FileStateMap m(std::chrono::hours(1), std::chrono::hours(10), [&] { return t; });
  m.ModifyFileState("1", Lock);
  EXPECT_TRUE(m.GetFileState("1"));
  t += std::chrono::minutes(50);
  m.ModifyFileState("1", Lock);  // renews
  t += std::chrono::minutes(50);
  EXPECT_TRUE(m.GetFileState("1"));
  t += std::chrono::minutes(11);
  EXPECT_FALSE(m.GetFileState("1"));  // a flag never cleared expires
  m.ModifyFileState("2", UnLock);
  EXPECT_FALSE(m.GetFileState("2"));
  EXPECT_FALSE(m.GetFileState("never"));
  t += std::chrono::hours(11);
  m.GetFileState("x");  // the sweep runs
  EXPECT_EQ(m.Size(), 0u);
}

TEST(ResendNames, OnlyCanonicalDecimals) {
  struct C {
    const char* in;
    std::optional<int64_t> want;
  };
  for (C c : {C{"0", 0}, C{"1700000000", 1700000000}, C{"9223372036854775807", INT64_MAX},
              C{"9223372036854775808", std::nullopt}, C{"007", std::nullopt}, C{"+5", std::nullopt},
              C{"-5", std::nullopt}, C{"", std::nullopt}, C{"12 ", std::nullopt}, C{"1e3", std::nullopt}})
    EXPECT_EQ(ParseFileNumber(c.in), c.want) << c.in;
}

TEST_F(ResendTest, PathExists) {
  EXPECT_TRUE(PathExists(root));
  EXPECT_FALSE(PathExists(root + "/nope"));
}

// The reader task sends an eligible file and keeps running until stopped.
TEST_F(ResendTest, ReaderTaskDeliversFiles) {
  WriteLines(path(kT0), "t", 3);
  world.now = kT0 + 100;
  {
    auto task = StartFillPointTask(dir());
    ASSERT_TRUE(Eventually([&] { return !fs::exists(path(kT0)); }));
    WriteLines(path(kT0 + 1), "u", 2);
    ASSERT_TRUE(Eventually([&] { return !fs::exists(path(kT0 + 1)); }));
  }
  ASSERT_EQ(world.Calls().size(), 2u);
  EXPECT_EQ(world.Calls()[1].metrics, (std::vector<std::string>{"u0", "u1"}));
}

}  // namespace
}  // namespace cachetest
