#include "agent/cache/side_files.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "agent/cache/env.h"
#include "agent/cache/file_state.h"
#include "basekit/log/log.h"
#include "message/proto3/vigil3/json_form.h"

namespace agent::cache::parts {

namespace blog = basekit::log;

namespace {

std::string byNode(const std::string& node) { return node.empty() ? "transfer" : "transfer " + node; }

// When each side file is read next. Kept in memory only: after a restart a
// side file is read at the first pass that reaches it, then paused again.
struct SidePause {
  int64_t due = 0;
  int64_t pause = kFirstSidePause;  // the next pause
};
std::mutex g_sideMu;  // guards g_side
std::map<std::string, SidePause> g_side;

bool sideDue(const std::string& path, int64_t now) {
  std::lock_guard<std::mutex> lk(g_sideMu);
  auto it = g_side.find(path);
  return it == g_side.end() || now >= it->second.due;
}

// Records were set aside in path: a new side file waits the first pause.
void noteSetAside(const std::string& path, int64_t now) {
  std::lock_guard<std::mutex> lk(g_sideMu);
  if (!g_side.count(path)) g_side[path] = SidePause{now + kFirstSidePause, 2 * kFirstSidePause};
}

// A read left records in path: wait the next pause, and double it.
void repause(const std::string& path, int64_t now) {
  std::lock_guard<std::mutex> lk(g_sideMu);
  SidePause& p = g_side[path];
  p.due = now + p.pause;
  p.pause = std::min(p.pause * 2, kMaxSidePause);
}

void forgetSideFile(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_sideMu);
  g_side.erase(path);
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

// ---- the side file of a resend file being read ---------------------------------

SideAppender::SideAppender(std::string filePath)
    : filePath_(std::move(filePath)), path_(filePath_ + std::string(kSideSuffix)) {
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

void SideAppender::Add(const SplitResult& r) {
  if (r.aside.empty()) return;
  agent::rpc::MetricRefs refs;
  for (const auto* s : r.aside) refs.push_back(&s->mv);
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
  if (err.empty()) {
    noteSetAside(path_, GetEnv()->nowUnix());
    blog::ERRORF("[cache][ReadThroughBuff] resend file %s: %d records refused by %s (%s), set aside in %s",
                 filePath_, refs.size(), byNode(r.node), r.answer.message(), path_);
    return;
  }
  lost_ = true;
  blog::ERRORF(
      "[cache][ReadThroughBuff] resend file %s: %d records refused by %s (%s), set aside in %s "
      "failed: %s; the file is kept until retention",
      filePath_, refs.size(), byNode(r.node), r.answer.message(), path_, err);
}

// ---- sending side files again ------------------------------------------------------

namespace {

// The new content of a side file, written aside and renamed into place.
class SideRewrite {
 public:
  explicit SideRewrite(std::string path)
      : path_(std::move(path)), temp_(path_ + ".new"), tempName_(baseName(temp_)) {
    ModifyFileState(tempName_, Lock);  // the scan removes a temp file only when no one writes it
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) err_ = sysErr("open", temp_, errno);
  }
  ~SideRewrite() {
    if (fd_ >= 0) ::close(fd_);
    if (!done_) ::unlink(temp_.c_str());
    ModifyFileState(tempName_, UnLock);
  }
  bool ok() const { return err_.empty(); }
  const std::string& err() const { return err_; }
  size_t kept() const { return kept_; }

  void Keep(const std::vector<const Stored*>& recs) {
    if (recs.empty() || !ok()) return;
    agent::rpc::MetricRefs refs;
    for (const auto* s : recs) refs.push_back(&s->mv);
    int e = appendRecords(fd_, refs, [&](const MetricValue*, int we) {
      if (err_.empty()) err_ = sysErr("write", temp_, we);
    });
    if (err_.empty() && e != 0) err_ = sysErr("write", temp_, e);
    kept_ += recs.size();
  }
  // A line not read as a record yet, kept as it is.
  void KeepLine(const std::string& line) {
    if (!ok()) return;
    std::string l = line + "\n";
    if (int e = writeAll(fd_, l.data(), l.size())) err_ = sysErr("write", temp_, e);
    ++kept_;
  }
  // Puts the new content in place of the side file, or removes the side file
  // when nothing is left in it. False (logged) when neither could be done.
  bool Commit() {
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

 private:
  const std::string path_;
  const std::string temp_;
  const std::string tempName_;
  int fd_ = -1;
  std::string err_;
  size_t kept_ = 0;
  bool done_ = false;
};

void readSideFile(const std::string& path, const std::function<bool()>& giveWay) {
  if (GetFileState(baseName(path))) return;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    blog::ERRORF("[cache][ReadThroughBuff]  br err: %v\n", sysErr("open", path, errno));
    return;
  }
  Fd f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const std::string direct = path.find("gray") != std::string::npos ? "gray" : "";
  auto env = GetEnv();

  SideRewrite out(path);
  bool stopped = false;  // from here on the lines are kept as they are
  size_t delivered = 0;
  std::vector<Stored> batch;
  batch.reserve(kResendBatch);
  const OtherFailure other = [&](StoredSpan part, const std::string& avoid) {
    return sendSeries(refsOf(part), direct, avoid);
  };
  auto send = [&] {
    if (batch.empty()) return;
    std::vector<const Stored*> all;
    addAll(all, batch);
    if (stopRequested() || giveWay()) {
      out.Keep(all);
      stopped = true;
      return;
    }
    Answer a = sendSeries(refsOf(batch), direct, "");
    if (a.sent == Sent::Failed) {  // not now: it stays, and so does the rest
      out.Keep(all);
      stopped = true;
    } else if (a.sent == Sent::Refused) {
      SplitResult r = splitRefused(batch, a, direct, other, true, giveWay);
      out.Keep(r.aside);
      out.Keep(r.kept);
      out.Keep(r.pending);
      delivered += batch.size() - r.aside.size() - r.kept.size() - r.pending.size();
      if (!r.aside.empty())
        blog::ERRORF("[cache][ReadThroughBuff] side file %s: %d records refused by %s (%s), kept for later",
                     path, r.aside.size(), byNode(r.node), r.answer.message());
      if (!r.pending.empty()) stopped = true;
    } else {
      delivered += batch.size();
    }
    batch.clear();
  };

  const LoopEnd end = readRecords(
      fd, path,
      [&](Stored&& rec) {
        batch.push_back(std::move(rec));
        if (batch.size() == kResendBatch) send();
        return !stopped;
      },
      [&](const std::string& line) { out.KeepLine(line); });
  if (end == LoopEnd::ReadError) {
    // What is left cannot be copied: the side file stays as it was.
    repause(path, env->nowUnix());
    return;
  }
  send();
  f.Close();
  if (!out.Commit()) {
    // The side file keeps what it held: some records may be delivered twice.
    blog::ERRORF("[cache][ReadThroughBuff] side file %s: replacing it failed: %s", path, out.err());
    repause(path, env->nowUnix());
    return;
  }
  if (out.kept() == 0) {
    forgetSideFile(path);
    blog::INFOF("[cache][ReadThroughBuff] side file %s: %d records delivered, removed", path, delivered);
    return;
  }
  if (delivered > 0)
    blog::INFOF("[cache][ReadThroughBuff] side file %s: %d records delivered, %d kept", path, delivered,
                out.kept());
  repause(path, env->nowUnix());
}

}  // namespace

void sendSideFiles(const std::string& dataDir, const std::function<bool()>& giveWay) {
  std::vector<std::string> names;
  int err = 0;
  if (!listDir(dataDir, &names, &err)) return;  // the scan of the pass has logged it
  forgetGone(dataDir, names);
  auto env = GetEnv();
  const int64_t now = env->nowUnix();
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
    if (sideDue(path, now)) due.emplace_back(*num, path);
  }
  std::sort(due.rbegin(), due.rend());
  for (const auto& [num, path] : due) {
    if (stopRequested() || giveWay()) return;
    readSideFile(path, giveWay);
  }
}

void resetSideFilesForTest() {
  std::lock_guard<std::mutex> lk(g_sideMu);
  g_side.clear();
}

}  // namespace agent::cache::parts
