#include "agent/cache/resend_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>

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
#include "agent/grpc/descriptors.h"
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

// A resend file whose refused records could not be set aside (a full disk)
// is read again this long after, to try again.
constexpr int64_t kDiskRetry = 30;

std::string normalDir(const std::string& dir) {
  std::string d = std::filesystem::path(dir).lexically_normal().string();
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

// The road of the files of dataDir: "gray" for the grey-release directory,
// whatever other directory names hold.
std::string directOf(const std::string& dataDir) {
  auto cfg = agent::config::Config();
  const std::string d = normalDir(dataDir);
  if (cfg->resend.datadirgray.empty() || d != normalDir(cfg->resend.datadirgray)) return "";
  return d == normalDir(cfg->resend.datadir) ? "" : "gray";
}

std::string dirOf(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? "." : pos == 0 ? "/" : path.substr(0, pos);
}

void reportOpenFailure(const std::string& path, int err) {
  const std::string what = sysErr("open", path, err);
  blog::ERRORF("[cache][ReadThroughBuff]  br err: %v\n", what);
  if (agent::rpc::DescriptorsExhausted(err))
    agent::rpc::ReportDescriptorsExhausted("[cache][ReadThroughBuff]", what);
}

enum class ReadResult {
  Delivered,  // the whole file, removed (or remembered when it could not be)
  Partly,     // some of it waits, in parts or to be set aside: read again later
  Failed,     // a batch gave way (a newer file, the task stopping, no node): the pass ends
  Skipped,    // not read this pass
};

enum class FileKind { Resend, Side };

// One reading of a stored file: a resend file (refused records go to its
// side file) or a side file (refused records are kept in its new content).
// Records already settled by an earlier reading are not sent again; a batch
// whose split was left pending goes on from its parts; the others are read
// in batches of kResendBatch records and kMaxBatchBytes bytes at most.
class Reading {
 public:
  // rules: how refused records may be set aside; acceptedSince: for
  // records set aside whole before, Acceptances then (the nodes' uptake is
  // judged since that time, not only since this reading).
  Reading(std::string path, FileKind kind, std::string direct, Progress prog, std::function<bool()> giveWay,
          SplitRules rules = {}, std::optional<uint64_t> acceptedSince = std::nullopt)
      : path_(std::move(path)),
        kind_(kind),
        direct_(std::move(direct)),
        prog_(std::move(prog)),
        giveWay_(std::move(giveWay)),
        rules_(rules),
        acceptedSince_(acceptedSince) {
    oldPending_ = std::move(prog_.pending);
    prog_.pending.clear();
    if (kind_ == FileKind::Resend)
      side_.emplace(path_, direct_);
    else
      rewrite_.emplace(path_);
  }

  // One record of the file; false once the reading stopped.
  bool Add(Stored&& rec) {
    const int64_t line = rec.line;
    if (!takeGroupsBefore(line)) return false;
    if (prog_.isSettled(line)) return true;
    if (side_ && side_->Holds(rec.mv)) {  // set aside by an earlier reading of this file
      prog_.settle(line);
      return true;
    }
    if (auto it = prog_.toSetAside.find(line); it != prog_.toSetAside.end()) {
      auto& later = aside_[it->second];
      later.push_back(std::move(rec));
      if (later.size() >= kResendBatch) return setAsideLater();
      return true;
    }
    if (next_ < oldPending_.size() && line >= oldPending_[next_].first) {
      if (!fresh_.empty() && !deliverFresh(false)) return false;  // batches never straddle a pending one
      group_.push_back(std::move(rec));
      return true;
    }
    const size_t bytes = recordBytes(rec.mv);
    if (!fresh_.empty() && freshBytes_ + bytes > kMaxBatchBytes && !deliverFresh(false)) return false;
    freshBytes_ += bytes;
    fresh_.push_back(std::move(rec));
    if (fresh_.size() >= kResendBatch || freshBytes_ >= kMaxBatchBytes) return deliverFresh(false);
    return true;
  }

  // The end of the file: what is left, the last batch also when empty (the
  // store's rule for a resend file).
  void Finish() {
    if (stopped_) return;
    if (!takeGroupsBefore(std::numeric_limits<int64_t>::max())) return;
    if (!setAsideLater()) return;
    if (kind_ == FileKind::Resend || !fresh_.empty()) deliverFresh(true);
  }

  // What is left of the file after this reading; the pending splits and
  // the groups not reached are remembered.
  Progress progress() {
    Progress p = std::move(prog_);
    p.pending = std::move(pending_);
    for (size_t i = next_; i < oldPending_.size(); ++i) p.pending.push_back(std::move(oldPending_[i]));
    return p;
  }
  // Went through the whole file with nothing left pending; for a resend
  // file, with every refused record in the side file too.
  bool complete() const {
    return !stopped_ && pending_.empty() && next_ >= oldPending_.size() &&
           (kind_ == FileKind::Side || prog_.toSetAside.empty());
  }
  bool stopped() const { return stopped_; }
  bool failed() const { return failed_; }
  bool keptWhole() const { return keptWhole_; }
  size_t delivered() const { return delivered_; }
  SideRewrite& rewrite() { return *rewrite_; }
  void stopForReadError() { stopped_ = true; }

 private:
  bool stop(bool failed) {
    stopped_ = true;
    failed_ = failed;
    return false;
  }

  // The batches left pending that end before line: their attempt now.
  bool takeGroupsBefore(int64_t line) {
    while (next_ < oldPending_.size() && oldPending_[next_].last < line) {
      if (!fresh_.empty() && !deliverFresh(false)) return false;
      PendingBatch g = std::move(oldPending_[next_]);
      ++next_;
      std::vector<Stored> recs = std::move(group_);
      group_.clear();
      if (recs.empty()) continue;
      SplitResult r =
          splitRefused(recs, g.parts, g.refusal, direct_, g.acceptedBefore, rules_, other(), giveWay_);
      if (!settle(recs, r, g.refusal, g.acceptedBefore, false)) return false;
    }
    return true;
  }

  // A fresh batch: its series, the persistent retry of a resend file, and a
  // split when it was refused. The pause between batches follows one that
  // made calls, unless it is the last of the file.
  bool deliverFresh(bool last) {
    std::vector<Stored> batch = std::move(fresh_);
    fresh_.clear();
    freshBytes_ = 0;
    const auto refs = refsOf(batch);
    const uint64_t acceptedBefore = acceptedSince_.value_or(Acceptances(direct_));
    Answer a = sendSeries(refs, direct_, {});
    if (a.sent == Sent::Delivered) {
      settleAll(batch);
      if (last) return true;
      sleepSeconds(GetEnv()->randInt(kResendWait));
      // A side file gives way to a newer resend file between its batches.
      if (kind_ == FileKind::Side && (stopRequested() || giveWay_())) return stop(false);
      return true;
    }
    if (a.sent == Sent::Failed) {
      if (kind_ == FileKind::Side) return stop(true);  // not now: it stays, and so does the rest
      a = persistentSeries(refs, direct_, kResendWait, a.node.empty() ? Refusers{} : Refusers{a.node},
                           givenUp);
      if (a.sent == Sent::Failed) return stop(true);
      if (a.sent == Sent::Delivered) {
        settleAll(batch);
        return true;
      }
    }
    SplitResult r = splitRefused(batch, {}, a, direct_, acceptedBefore, rules_, other(), giveWay_);
    return settle(batch, r, a, acceptedBefore, last);
  }

  // A part that one call failed otherwise gets the retries of a batch (the
  // persistent one for a resend file).
  OtherFailure other() {
    return [this](const agent::rpc::MetricRefs& part, const Refusers& avoid) {
      Answer r = sendSeries(part, direct_, avoid);
      if (r.sent == Sent::Failed && kind_ == FileKind::Resend)
        r = persistentSeries(part, direct_, kResendWait, avoid, givenUp);
      return r;
    };
  }

  void settleAll(const std::vector<Stored>& batch) {
    for (const auto& s : batch) prog_.settle(s.line);
    delivered_ += batch.size();
  }

  // What an attempt at a batch came to.
  bool settle(const std::vector<Stored>& batch, const SplitResult& r, const Answer& refusal,
              uint64_t acceptedBefore, bool last) {
    for (const Stored* s : r.delivered) prog_.settle(s->line);
    delivered_ += r.delivered.size();
    setAside(r.aside, false, r.answer, r.node);
    setAside(r.asideWhole, true, r.answer, r.node);
    const bool left = !r.pending.empty() || r.probesLeft;
    if (left) {
      Answer last = refusal;
      last.status = r.answer;
      last.node = r.node;
      // A split under way judges the road's uptake from its last attempt
      // on: what the road took long before says nothing of a refusal now.
      const uint64_t from = r.pending.empty() ? acceptedBefore : Acceptances(direct_);
      pending_.push_back(PendingBatch{batch.front().line, batch.back().line, r.pending, last, from});
    }
    if (r.failed) return stop(true);
    if (left && (stopRequested() || giveWay_())) return stop(false);
    // A split's calls are spread too, also across passes.
    if (r.calls > 0 && (!last || left)) sleepSeconds(kSplitPauseMin + GetEnv()->randInt(kSplitPauseSpread));
    return true;
  }

  void setAside(const std::vector<const Stored*>& recs, bool whole, const Status& answer,
                const std::string& node) {
    if (recs.empty()) return;
    keptWhole_ |= whole;
    if (side_ && side_->Add(recs, whole, answer, node)) {
      for (const Stored* s : recs) prog_.settle(s->line);
      return;
    }
    if (rewrite_) {
      rewrite_->Keep(recs);
      blog::ERRORF("[cache][ReadThroughBuff] side file %s: %d records refused%s by %s (%s), kept for later",
                   path_, recs.size(), whole ? " with everything else" : "", byNode(node), answer.message());
    }
    for (const Stored* s : recs) prog_.toSetAside[s->line] = whole;
    if (side_) prog_.restUntil = GetEnv()->nowUnix() + kDiskRetry;
  }

  // Records an earlier reading refused and could not put aside yet.
  bool setAsideLater() {
    for (auto& [whole, recs] : aside_) {
      if (recs.empty()) continue;
      std::vector<const Stored*> ptrs;
      for (const auto& s : recs) ptrs.push_back(&s);
      if (side_) {
        if (side_->Add(ptrs, whole, Status::Error("refused at an earlier reading"), "")) {
          for (const auto& s : recs) {
            prog_.settle(s.line);
            prog_.toSetAside.erase(s.line);
          }
        } else {
          prog_.restUntil = GetEnv()->nowUnix() + kDiskRetry;
        }
      } else {
        keptWhole_ |= whole;
        rewrite_->Keep(ptrs);
      }
      recs.clear();
    }
    return true;
  }

  const std::string path_;
  const FileKind kind_;
  const std::string direct_;
  Progress prog_;
  const std::function<bool()> giveWay_;
  const SplitRules rules_;
  const std::optional<uint64_t> acceptedSince_;
  std::optional<SideAppender> side_;
  std::optional<SideRewrite> rewrite_;

  std::vector<PendingBatch> oldPending_;  // left by the last reading, by line
  size_t next_ = 0;                       // the first of them not taken yet
  std::vector<Stored> group_;             // the records of oldPending_[next_] read so far
  std::vector<PendingBatch> pending_;     // left by this reading
  std::vector<Stored> fresh_;
  size_t freshBytes_ = 0;
  std::map<bool, std::vector<Stored>> aside_;  // to set aside, refused before (whole or not)
  bool stopped_ = false, failed_ = false, keptWhole_ = false;
  size_t delivered_ = 0;
};

// Opens a stored file for reading: a regular file, never through a link,
// never blocking on a FIFO put in its place since the listing. -1 when it
// is not to be read (the failure to open it logged).
int openStored(const std::string& path, struct stat* st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    reportOpenFailure(path, errno);
    return -1;
  }
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    ::close(fd);
    errno = 0;
    return -2;
  }
  return fd;
}

ReadResult readFile(const std::string& path, const std::function<bool()>& giveWay) {
  const std::string name = baseName(path);
  if (GetFileState(name)) return ReadResult::Skipped;  // being appended to
  struct stat st;
  int fd = openStored(path, &st);
  if (fd == -1) return ReadResult::Failed;
  if (fd < 0) return ReadResult::Skipped;
  Fd f(fd);
  const auto env = GetEnv();
  if (isResting(path, st, env->nowUnix())) return ReadResult::Skipped;

  Reading r(path, FileKind::Resend, directOf(dirOf(path)), progressOf(path, st).value_or(Progress{}),
            giveWay);
  const LoopEnd end = readRecords(fd, path, [&](Stored&& rec) { return r.Add(std::move(rec)); });
  if (end == LoopEnd::ReadError) r.stopForReadError();  // no partial batch, no removal
  if (end == LoopEnd::End) r.Finish();
  if (!r.complete()) {
    const bool failed = r.failed() || (r.stopped() && end != LoopEnd::ReadError);
    keepProgress(path, st, r.progress());
    if (end == LoopEnd::ReadError) return ReadResult::Skipped;
    return failed ? ReadResult::Failed : ReadResult::Partly;
  }
  GetFileStateMap().RunIfNotWriting(name, [&] {
    int e = env->removeFile(path);
    if (e != 0 && e != ENOENT) {
      blog::ERRORF("[cache][ReadThroughBuff]  remove file err: %v\n", sysErr("remove", path, e));
      Progress done;
      done.done = true;
      keepProgress(path, st, std::move(done));
    } else {
      forgetFile(path);
    }
  });  // a file written to meanwhile stays and is sent again later
  f.Close();
  env->sleepMillis(env->randInt(kResendWait) * 1000);
  env->sleepMillis(env->randInt(1000));
  return ReadResult::Delivered;
}

// A side file whose pause has run out: what is accepted now is delivered,
// what is still refused is kept, and the file is replaced by what is left
// once the reading went through it; a reading that stops leaves the file as
// it is and goes on from where it stood next time.
void readSideFile(const std::string& path, const std::string& direct, const std::function<bool()>& giveWay) {
  if (GetFileState(baseName(path))) return;
  struct stat st;
  int fd = openStored(path, &st);
  if (fd < 0) return;
  Fd f(fd);
  // Records refused with everything else get, once, a split down to what is
  // refused, whatever the probes find: a node that takes a few of them is
  // not taken for one that refuses everything. Records refused on their own
  // keep that kind, and go back whole when the probes find them refused
  // still; split because the probes found some taken, what a node then
  // refuses with everything else is of the "whole" kind.
  const SideKind kind = sideKindOf(path);
  using AsideWhole = SplitRules::AsideWhole;
  const SplitRules rules{!kind.whole  ? AsideWhole::Always
                         : kind.split ? AsideWhole::WhenNothingAccepted
                                      : AsideWhole::Never,
                         true};
  const bool splitWhole = rules.asideWhole == AsideWhole::Never;
  // Records refused at an earlier pass of this reading are kept at its
  // end without another call: whether every node was heard counts from
  // its first pass.
  const uint64_t unansweredBefore = kind.unansweredAt.value_or(Unanswered(direct));
  const uint64_t acceptedBefore = Acceptances(direct);
  Reading r(path, FileKind::Side, direct, progressOf(path, st).value_or(Progress{}), giveWay, rules,
            kind.whole ? std::optional<uint64_t>(kind.acceptedAt) : std::nullopt);
  const LoopEnd end = readRecords(fd, path, [&](Stored&& rec) { return r.Add(std::move(rec)); });
  if (end == LoopEnd::End) r.Finish();
  if (end == LoopEnd::ReadError) r.stopForReadError();
  f.Close();
  const size_t delivered = r.delivered();
  if (!r.complete()) {
    keepProgress(path, st, r.progress());
    // A split that delivers goes on at its own pace; one that the nodes
    // refuse throughout waits as a reading that gave way does.
    afterSideRead(path, direct,
                  r.failed() || end == LoopEnd::ReadError ? SideEnd::NotNow
                  : r.stopped() || delivered == 0         ? SideEnd::Resume
                                                          : SideEnd::Pending,
                  SideReadNotes{.unansweredAt = unansweredBefore});
    return;
  }
  const bool whole = r.keptWhole();
  const SideReadNotes notes{splitWhole, Unanswered(direct) == unansweredBefore,
                            whole && Acceptances(direct) > acceptedBefore};
  const size_t kept = r.rewrite().kept();
  if (!r.rewrite().Commit()) {
    // The side file keeps what it held; what was delivered is remembered,
    // so it is not sent again while the file stays.
    blog::ERRORF("[cache][ReadThroughBuff] side file %s: replacing it failed: %s", path, r.rewrite().err());
    Progress p = r.progress();
    keepProgress(path, st, std::move(p));
    afterSideRead(path, direct, whole ? SideEnd::KeptWhole : SideEnd::Kept, notes);
    return;
  }
  forgetFile(path);
  if (kept == 0) {
    afterSideRead(path, direct, SideEnd::Removed);
    blog::INFOF("[cache][ReadThroughBuff] side file %s: %d records delivered, removed", path, delivered);
    return;
  }
  if (delivered > 0)
    blog::INFOF("[cache][ReadThroughBuff] side file %s: %d records delivered, %d kept", path, delivered,
                kept);
  afterSideRead(path, direct, whole ? SideEnd::KeptWhole : SideEnd::Kept, notes);
}

}  // namespace

bool persistentSend(const agent::rpc::MetricRefs& mvs, const std::string& direct, int64_t waitTime) {
  return persistentSeries(mvs, direct, waitTime, {}, givenUp).sent == Sent::Delivered;
}

bool ReadThroughBuff(const std::string& path) {
  const auto giveWay = [] {
    return newerFileEligible(agent::config::Config()->resend.datadir, LatestFileName.load());
  };
  return readFile(path, giveWay) == ReadResult::Delivered;
}

void FillPointPass(const std::string& dataDir) {
  auto list = getFileNameArr(GetEnv()->nowUnix(), dataDir);
  const int64_t newest = list.empty() ? 0 : list.back();
  if (!list.empty()) LatestFileName.store(newest);
  // Gives way to a newer file, as the persistent retry does (a file older
  // than the pass's newest, left after that one went, is no reason).
  const auto giveWay = [&] { return newerFileEligible(dataDir, newest); };
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (stopRequested()) return;
    // A file that cannot be read this pass is skipped, one that waits in
    // parts is read again at the next; a batch given up ends the pass.
    if (readFile(joinPath(dataDir, std::to_string(*it)), giveWay) == ReadResult::Failed) return;
  }
  // Every eligible resend file has had its turn: the refused records now.
  const std::string direct = directOf(dataDir);
  for (const auto& path : dueSideFiles(dataDir, direct)) {
    if (stopRequested() || giveWay()) return;
    readSideFile(path, direct, giveWay);
  }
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
