#include "agent/cache/resend_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/cache/env.h"
#include "agent/cache/file_memo.h"
#include "agent/cache/file_state.h"
#include "agent/cache/resend_writer.h"
#include "agent/cache/retention.h"
#include "agent/cache/side_files.h"
#include "agent/cache/split.h"
#include "agent/cache/store_files.h"
#include "agent/cache/upload_series.h"
#include "agent/config/config.h"
#include "basekit/common/scheduler.h"
#include "basekit/log/log.h"

namespace agent::cache {

namespace blog = basekit::log;
using namespace parts;

void ResetResendStateForTest() {
  storeTimeStamp.store(0);
  LatestFileName.store(0);
  resetSideFilesForTest();
  resetFileMemoForTest();
  resetRetentionForTest();
}

namespace {

// Why the persistent retry gives a batch up: a newer file is eligible, or
// the task is stopped.
bool givenUp() { return checkLatestFileChange() || stopRequested(); }

}  // namespace

bool persistentSend(const agent::rpc::MetricRefs& mvs, const std::string& direct, int64_t waitTime) {
  return persistentSeries(mvs, direct, waitTime, "", givenUp).sent == Sent::Delivered;
}

namespace {

enum class ReadResult { Delivered, Failed, Skipped };

enum class Batch {
  Delivered,       // by its first series
  DeliveredLater,  // by the persistent retry, or in parts with the refused records set aside
  GivenUp,         // for a newer file: the file stays for a later pass
};

// Delivers one batch of the file, in the middle or at its end.
Batch deliverBatch(StoredSpan batch, const std::string& direct, SideAppender& side) {
  const auto refs = refsOf(batch);
  Answer a = sendSeries(refs, direct, "");
  if (a.sent == Sent::Delivered) return Batch::Delivered;
  if (a.sent == Sent::Failed) a = persistentSeries(refs, direct, kResendWait, a.node, givenUp);
  if (a.sent == Sent::Delivered) return Batch::DeliveredLater;
  if (a.sent == Sent::Failed) return Batch::GivenUp;
  // A part that one call failed otherwise gets the retries of a batch.
  const OtherFailure other = [&](StoredSpan part, const std::string& avoid) {
    const auto prefs = refsOf(part);
    Answer r = sendSeries(prefs, direct, avoid);
    if (r.sent == Sent::Failed) r = persistentSeries(prefs, direct, kResendWait, avoid, givenUp);
    return r;
  };
  // Gives way to a newer file, as the persistent retry does (a file older
  // than the pass's newest, left after that one went, is no reason).
  const auto newerFile = [] {
    return newerFileEligible(agent::config::Config()->resend.datadir, LatestFileName.load());
  };
  SplitResult r = splitRefused(batch, a, direct, other, false, newerFile);
  side.Add(r);
  return r.pending.empty() ? Batch::DeliveredLater : Batch::GivenUp;
}

ReadResult readFile(const std::string& path) {
  const std::string name = baseName(path);
  if (GetFileState(name)) return ReadResult::Skipped;  // being appended to
  // Not blocking on a FIFO put in the file's place since the listing.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    blog::ERRORF("[cache][ReadThroughBuff]  br err: %v\n", sysErr("open", path, errno));
    return ReadResult::Failed;
  }
  Fd f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return ReadResult::Skipped;

  const std::string direct = path.find("gray") != std::string::npos ? "gray" : "";
  SideAppender side(path);
  std::vector<Stored> batch;
  batch.reserve(kResendBatch);
  bool givenWay = false;
  const LoopEnd end = readRecords(fd, path, [&](Stored&& rec) {
    if (side.Holds(rec.mv)) return true;  // set aside by an earlier reading of this file
    batch.push_back(std::move(rec));
    if (batch.size() < kResendBatch) return true;
    Batch r = deliverBatch(batch, direct, side);
    if (r == Batch::GivenUp) {
      givenWay = true;
      return false;
    }
    if (r == Batch::Delivered) sleepSeconds(GetEnv()->randInt(kResendWait));
    batch.clear();
    return true;
  });
  if (end == LoopEnd::ReadError) return ReadResult::Skipped;  // no partial batch, no removal
  if (givenWay) return ReadResult::Failed;
  // The rest, also when empty.
  if (deliverBatch(batch, direct, side) == Batch::GivenUp) return ReadResult::Failed;

  if (side.lost()) {
    rememberDelivered(path, st);  // it keeps the refused records until retention
  } else {
    GetFileStateMap().RunIfNotWriting(name, [&] {
      int e = GetEnv()->removeFile(path);
      if (e != 0 && e != ENOENT) {
        blog::ERRORF("[cache][ReadThroughBuff]  remove file err: %v\n", sysErr("remove", path, e));
        rememberDelivered(path, st);
      } else {
        forgetFile(path);
      }
    });  // a file written to meanwhile stays and is sent again later
  }
  f.Close();
  auto env = GetEnv();
  env->sleepMillis(env->randInt(kResendWait) * 1000);
  env->sleepMillis(env->randInt(1000));
  return ReadResult::Delivered;
}

}  // namespace

bool ReadThroughBuff(const std::string& path) { return readFile(path) == ReadResult::Delivered; }

void FillPointPass(const std::string& dataDir) {
  auto list = getFileNameArr(GetEnv()->nowUnix(), dataDir);
  const int64_t newest = list.empty() ? 0 : list.back();
  if (!list.empty()) LatestFileName.store(newest);
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (stopRequested()) return;
    // A file that cannot be read this pass is skipped; a batch given up ends the pass.
    if (readFile(joinPath(dataDir, std::to_string(*it))) == ReadResult::Failed) return;
  }
  // Every eligible resend file has had its turn: the refused records now.
  if (!stopRequested()) sendSideFiles(dataDir, [&] { return newerFileEligible(dataDir, newest); });
}

namespace {

// The reader task of one directory on the shared scheduler: a pass 1 second
// after the start and 1 second after each pass ended.
uint64_t StartReader(const std::string& dataDir, std::shared_ptr<const std::atomic<bool>> stop) {
  return basekit::common::SharedScheduler().Repeat("[cache][FillPointTimmer] " + dataDir,
                                                   std::chrono::seconds(1),
                                                   [dataDir, stop]() -> basekit::common::Scheduler::Next {
                                                     if (stop && stop->load()) return std::nullopt;
                                                     // The scheduler reports a pass that throws; the flag
                                                     // must not outlive the pass on this thread either way.
                                                     StopScope scope(stop.get());
                                                     FillPointPass(dataDir);
                                                     return std::chrono::seconds(1);
                                                   });
}

}  // namespace

void FillPointTimmer(const std::string& dataDir) { StartReader(dataDir, nullptr); }

FillPointTask::FillPointTask(const std::string& dataDir)
    : stop_(std::make_shared<std::atomic<bool>>(false)), job_(StartReader(dataDir, stop_)) {}

FillPointTask::~FillPointTask() {
  stop_->store(true);
  basekit::common::SharedScheduler().CancelAndWait(job_);
}

FillPointTask StartFillPointTask(const std::string& dataDir) { return FillPointTask(dataDir); }

}  // namespace agent::cache
