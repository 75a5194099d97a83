#include "agent/cache/side_files.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "agent/cache/env.h"
#include "agent/cache/file_state.h"
#include "agent/cache/upload_series.h"
#include "basekit/log/log.h"
#include "message/proto3/vigil3/json_form.h"

namespace agent::cache::parts {

namespace blog = basekit::log;

namespace {

// When each side file is read next. Kept in memory only: after a restart a
// side file is read at the first pass that reaches it, then paused again.
struct SidePause {
  int64_t due = 0;
  int64_t pause = kFirstSidePause;       // the next growing pause
  bool whole = false;                    // holds records refused with everything else
  bool split = false;                    // ... and they had their split down to single records
  int64_t lastTry = 0;                   // its last reading (or set-aside)
  uint64_t acceptedAt = 0;               // Acceptances then
  std::optional<uint64_t> unansweredAt;  // Unanswered when the reading under way began
};
std::mutex g_sideMu;  // guards g_side
std::map<std::string, SidePause> g_side;

bool sideDue(const std::string& path, const std::string& direct, int64_t now) {
  std::lock_guard<std::mutex> lk(g_sideMu);
  auto it = g_side.find(path);
  if (it == g_side.end() || now >= it->second.due) return true;
  const SidePause& p = it->second;
  return p.whole && Acceptances(direct) > p.acceptedAt && now >= p.lastTry + kWholeSideGap;
}

// Records were set aside in path: a new side file waits the first pause.
void noteSetAside(const std::string& path, const std::string& direct, bool whole, int64_t now) {
  std::lock_guard<std::mutex> lk(g_sideMu);
  auto [it, made] = g_side.try_emplace(
      path, SidePause{now + kFirstSidePause, 2 * kFirstSidePause, false, false, 0, 0, std::nullopt});
  if (whole) {
    it->second.whole = true;
    it->second.split = false;  // the new ones have not had theirs
    it->second.lastTry = now;
    it->second.acceptedAt = Acceptances(direct);
  }
}

// The pauses of side files of dataDir that are gone (retention removed them).
void forgetGone(const std::string& dataDir, const std::vector<std::string>& names) {
  const std::string prefix = dataDir + "/";
  std::set<std::string> present;
  for (const auto& n : names) present.insert(prefix + n);
  std::lock_guard<std::mutex> lk(g_sideMu);
  for (auto it = g_side.lower_bound(prefix); it != g_side.end() && it->first.rfind(prefix, 0) == 0;) {
    if (it->first.find('/', prefix.size()) == std::string::npos && !present.count(it->first))
      it = g_side.erase(it);
    else
      ++it;
  }
}

size_t lineHash(const std::string& line) { return std::hash<std::string>{}(line); }

std::string jsonLine(const MetricValue& rec) {
  std::string line;
  (void)message::jsonform::MessageToJson(rec, &line);
  return line;
}

}  // namespace

std::string byNode(const std::string& node) { return node.empty() ? "transfer" : "transfer " + node; }

// ---- the side file of a resend file being read ---------------------------------

SideAppender::SideAppender(std::string filePath, std::string direct)
    : filePath_(std::move(filePath)),
      path_(filePath_ + std::string(kSideSuffix)),
      direct_(std::move(direct)) {
  int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  Fd f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  LineReader reader(fd);
  std::string line;
  for (;;) {
    auto got = reader.Next(&line);
    if (got == LineReader::Got::End || got == LineReader::Got::Error) break;
    if (got == LineReader::Got::Line && !line.empty()) ++held_[lineHash(line)];
  }
}

bool SideAppender::Holds(const MetricValue& rec) {
  if (held_.empty()) return false;
  auto it = held_.find(lineHash(jsonLine(rec)));
  if (it == held_.end()) return false;
  if (--it->second == 0) held_.erase(it);
  return true;
}

bool SideAppender::Add(const std::vector<const Stored*>& recs, bool whole, const Status& answer,
                       const std::string& node) {
  if (recs.empty()) return true;
  const agent::rpc::MetricRefs refs = refsOf(recs);
  const std::string name = baseName(path_);
  ModifyFileState(name, Lock);  // the retention rule waits for the append
  std::string err;
  int fd = openForAppend(path_, &err);
  if (fd >= 0) {
    Fd f(fd);
    int werr = appendRecords(fd, refs, [&](const MetricValue*, int e) {
      if (err.empty()) err = sysErr("write", path_, e);
    });
    if (err.empty() && werr != 0) err = sysErr("write", path_, werr);
    int cerr = f.Close();
    if (err.empty() && cerr != 0) err = sysErr("close", path_, cerr);
  }
  ModifyFileState(name, UnLock);
  const char* kind = whole ? " with everything else" : "";
  if (err.empty()) {
    noteSetAside(path_, direct_, whole, GetEnv()->nowUnix());
    blog::ERRORF("[cache][ReadThroughBuff] resend file %s: %d records refused%s by %s (%s), set aside in %s",
                 filePath_, refs.size(), kind, byNode(node), answer.message(), path_);
    return true;
  }
  blog::ERRORF(
      "[cache][ReadThroughBuff] resend file %s: %d records refused%s by %s (%s), set aside in %s "
      "failed: %s; the resend file keeps them and tries again later",
      filePath_, refs.size(), kind, byNode(node), answer.message(), path_, err);
  return false;
}

// ---- the new content of a side file ---------------------------------------------

SideRewrite::SideRewrite(std::string path)
    : path_(std::move(path)), temp_(path_ + ".new"), tempName_(baseName(temp_)) {
  ModifyFileState(tempName_, Lock);  // the scan removes a temp file only when no one writes it
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd_ < 0) err_ = sysErr("open", temp_, errno);
}

SideRewrite::~SideRewrite() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_) ::unlink(temp_.c_str());
  ModifyFileState(tempName_, UnLock);
}

void SideRewrite::Keep(const std::vector<const Stored*>& recs) {
  if (recs.empty() || !ok()) return;
  int e = appendRecords(fd_, refsOf(recs), [&](const MetricValue*, int we) {
    if (err_.empty()) err_ = sysErr("write", temp_, we);
  });
  if (err_.empty() && e != 0) err_ = sysErr("write", temp_, e);
  kept_ += recs.size();
}

bool SideRewrite::Commit() {
  if (!ok()) return false;
  int fd = fd_;
  fd_ = -1;
  if (::fdatasync(fd) != 0 && err_.empty()) err_ = sysErr("sync", temp_, errno);
  if (::close(fd) != 0 && err_.empty()) err_ = sysErr("close", temp_, errno);
  if (!ok()) return false;
  if (kept_ == 0) {
    int e = 0;
    GetFileStateMap().RunIfNotWriting(baseName(path_), [&] { e = GetEnv()->removeFile(path_); });
    if (e != 0 && e != ENOENT) err_ = sysErr("remove", path_, e);
    return ok();
  }
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    err_ = sysErr("rename", temp_, errno);
    return false;
  }
  done_ = true;
  return true;
}

// ---- which side files are read, and when ------------------------------------------

std::vector<std::string> dueSideFiles(const std::string& dataDir, const std::string& direct) {
  std::vector<std::string> names;
  int err = 0;
  if (!listDir(dataDir, &names, &err)) return {};  // the scan of the pass has logged it
  forgetGone(dataDir, names);
  const int64_t now = GetEnv()->nowUnix();
  std::vector<std::pair<int64_t, std::string>> due;
  for (const auto& n : names) {
    auto num = parseSideName(n);
    if (!num) continue;
    const std::string path = joinPath(dataDir, n);
    struct stat st;
    if (!isRegularNoFollow(path, &st) || GetFileState(n)) continue;
    // While its resend file is there, that file is still being worked on.
    struct stat fst;
    if (::lstat(joinPath(dataDir, std::to_string(*num)).c_str(), &fst) == 0) continue;
    if (sideDue(path, direct, now)) due.emplace_back(*num, path);
  }
  std::sort(due.rbegin(), due.rend());
  std::vector<std::string> out;
  for (auto& [num, path] : due) out.push_back(std::move(path));
  return out;
}

void afterSideRead(const std::string& path, const std::string& direct, SideEnd end, SideReadNotes notes) {
  const int64_t now = GetEnv()->nowUnix();
  std::lock_guard<std::mutex> lk(g_sideMu);
  if (end == SideEnd::Removed) {
    g_side.erase(path);
    return;
  }
  SidePause& p = g_side[path];
  p.lastTry = now;
  p.acceptedAt = Acceptances(direct);
  if (end == SideEnd::Resume || end == SideEnd::Pending) {
    p.due = end == SideEnd::Resume ? now + kSideResume : now;
    if (!p.unansweredAt) p.unansweredAt = notes.unansweredAt;
    return;
  }
  // No node could be reached: no answer about the records, so the pause of
  // refused records does not grow, and a node back from an outage gets
  // them within the first pause. The reading goes on from where it stood.
  if (end == SideEnd::NotNow) {
    p.due = now + kFirstSidePause;
    if (!p.unansweredAt) p.unansweredAt = notes.unansweredAt;
    return;
  }
  p.unansweredAt.reset();
  p.whole = end == SideEnd::KeptWhole;
  p.split = p.whole && !notes.wholeWhileAccepted && (p.split || notes.splitWhole);
  // Refused by the nodes that answered while another could not be reached:
  // that one may take them once it is back, so they are not judged refused
  // for longer.
  if (!notes.heardAll) {
    p.due = now + kFirstSidePause;
    return;
  }
  p.due = now + p.pause;
  p.pause = std::min(p.pause * 2, kMaxSidePause);
}

SideKind sideKindOf(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_sideMu);
  auto it = g_side.find(path);
  if (it == g_side.end()) return SideKind{};
  return SideKind{it->second.whole, it->second.split, it->second.acceptedAt, it->second.unansweredAt};
}

void resetSideFilesForTest() {
  std::lock_guard<std::mutex> lk(g_sideMu);
  g_side.clear();
}

}  // namespace agent::cache::parts
