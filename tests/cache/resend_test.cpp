// The resend store: file naming and grouping, eligibility and retention, the
// reader's batches, pauses and give-up rule, and the writer/reader races.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "agent/grpc/rpc_error.h"
#include "tests/cache/cache_fixture.h"

namespace cachetest {
namespace {

using namespace agent::cache;

std::string Line(const std::string& metric) {
  return "{\"Metric\":\"" + metric + "\",\"Endpoint\":\"10.1.2.3\",\"Value\":2.5,\"Timestamp\":" +
         std::to_string(kT0) + "}";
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
  EXPECT_EQ(ReadFile(path(kT0)),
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
// re-reads the first one from its first line.
TEST_F(ResendTest, FailingBatchIsAbandonedForANewerFile) {
  const int64_t a = kT0, b = kT0 + 500;
  WriteLines(path(a), "A", 1500);
  world.now = kT0 + 1000;
  std::atomic<bool> failSecond{true};
  int failures = 0;
  world.script = [&](const Call& c) {
    if (failSecond && !c.metrics.empty() && c.metrics[0] == "A1000") {
      if (++failures == 7) WriteLines(path(b), "B", 3);  // appears during the retries
      return Status::Error("down");
    }
    return Status();
  };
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
  // newer file appeared during the third). Pass 2: B, then A from its start.
  std::vector<std::string> want{"A0"};
  for (int i = 0; i < 9; ++i) want.push_back("A1000");
  for (const char* f : {"B0", "A0", "A1000"}) want.push_back(f);
  EXPECT_EQ(firsts, want);
  EXPECT_EQ(failures, 9);
}

// A batch refused for a reason no retry can change is not retried: its file
// is set aside under a name the reader never reads again (one ERROR line
// with the file's record count), and the pass goes on with the older files.
// Any other failure keeps the retry series.
TEST_F(ResendTest, BatchRefusedForGoodSetsItsFileAsideAndOlderFilesGoOn) {
  struct Case {
    grpc::StatusCode code;
    bool forGood;
  } cases[] = {
      {grpc::INVALID_ARGUMENT, true},   {grpc::RESOURCE_EXHAUSTED, true}, {grpc::FAILED_PRECONDITION, true},
      {grpc::OUT_OF_RANGE, true},       {grpc::UNIMPLEMENTED, true},      {grpc::UNAVAILABLE, false},
      {grpc::DEADLINE_EXCEEDED, false}, {grpc::INTERNAL, false},
  };
  const int64_t older = kT0, newer = kT0 + 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    fs::remove_all(dir());
    world.ClearRecorded();
    ResetResendStateForTest();
    // The newer file: one good batch, then a batch holding the record the
    // service refuses, then a last line that is never tried.
    WriteLines(path(newer), "N", 1000);
    WriteLines(path(newer), "bad", 1);
    WriteLines(path(newer), "after", 1);
    WriteLines(path(older), "O", 40);
    world.now = kT0 + 1000;
    // The batch is refused every time. Another failure keeps retrying it
    // until a newer file appears, which one of the later attempts writes.
    world.script = [&](const Call& call) {
      if (!call.metrics.empty() && call.metrics[0] == "bad0") {
        if (!c.forGood && world.Calls().size() == 8) WriteLines(path(kT0 + 600), "later", 1);
        return agent::rpc::FromGrpcStatus(grpc::Status(c.code, "no"));
      }
      return Status();
    };
    LogCapture logs;
    FillPointPass(dir());

    std::vector<std::string> firsts;
    for (const auto& call : world.Calls()) firsts.push_back(call.metrics.at(0));
    if (!c.forGood) {
      // Three series of three attempts; the pass ends with the newer file.
      EXPECT_EQ(std::count(firsts.begin(), firsts.end(), "bad0"), 9);
      EXPECT_TRUE(fs::exists(path(older)));
      EXPECT_TRUE(fs::exists(path(newer)));
      EXPECT_EQ(logs.Count("refused by transfer", 0, std::chrono::milliseconds(0)), 0u);
      continue;
    }
    // One attempt at the refused batch, then the older file, whole.
    EXPECT_EQ(firsts, (std::vector<std::string>{"N0", "bad0", "O0"}));
    EXPECT_EQ(world.Calls()[2].metrics.size(), 40u);
    const std::string aside = path(newer) + ".refused";
    EXPECT_EQ(DirNames(dir()), std::vector<std::string>{std::to_string(newer) + ".refused"});
    EXPECT_EQ(Lines(ReadFile(aside)).size(), 1002u);  // kept whole
    EXPECT_EQ(
        logs.Count("[cache][ReadThroughBuff] resend file " + path(newer) + " refused by transfer for good"),
        1u);
    EXPECT_EQ(logs.Count("set aside as " + aside + " with 1002 records"), 1u);

    // Never read again, never logged as a stray name, never appended to.
    world.ClearRecorded();
    FillPointPass(dir());
    Store(dir(), {"fresh"});
    EXPECT_TRUE(world.Calls().empty());
    EXPECT_EQ(logs.Count("Invalid file Name", 0, std::chrono::milliseconds(0)), 0u);
    EXPECT_EQ(Lines(ReadFile(aside)).size(), 1002u);
    // Until retention removes it like any other file.
    world.now = newer + cfg.resend.retentiontime + 1;
    (void)getFileNameArr(world.now, dir());
    EXPECT_FALSE(fs::exists(aside));
  }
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
  env.removeFile = [&](const std::string& p) { return removable ? (::unlink(p.c_str()) == 0 ? 0 : errno) : EACCES; };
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

TEST_F(ResendTest, DirectoriesWithNumericNamesAreSkipped) {
  fs::create_directories(path(kT0));
  world.now = kT0 + 100;
  EXPECT_TRUE(getFileNameArr(world.now, dir()).empty());
  world.now = kT0 + 10000;  // past retention: still not removed
  getFileNameArr(world.now, dir());
  EXPECT_TRUE(fs::is_directory(path(kT0)));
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
