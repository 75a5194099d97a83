#include "agent/cache/resend_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "agent/cache/env.h"
#include "agent/cache/receive_data.h"
#include "agent/cache/resend_parts.h"
#include "agent/cache/set_aside.h"
#include "agent/config/config.h"
#include "agent/grpc/rpc_error.h"
#include "basekit/common/duration.h"
#include "basekit/common/fmt.h"
#include "basekit/common/scheduler.h"
#include "basekit/log/log.h"
#include "message/proto3/vigil3/json_form.h"
#include "message/proto3/vigil3/text_form.h"

namespace agent::cache {

namespace blog = basekit::log;
using basekit::common::Status;
using namespace parts;

std::atomic<int64_t> storeTimeStamp{0};
std::atomic<int64_t> LatestFileName{0};
std::atomic<int64_t> UnmarshalFailedNum{0};


namespace parts {

std::string sysErr(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

std::string baseName(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// 0 or errno.
int writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}


// Entry names of dir (without "." and ".."); false with errno on failure.
bool listDir(const std::string& dir, std::vector<std::string>* names, int* err) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    *err = errno;
    return false;
  }
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names->emplace_back(e->d_name);
  }
  int rerr = errno;
  ::closedir(d);
  if (rerr != 0) {
    *err = rerr;
    return false;
  }
  return true;
}

bool isRegularNoFollow(const std::string& path, struct stat* st) {
  return ::lstat(path.c_str(), st) == 0 && S_ISREG(st->st_mode);
}


namespace {
std::optional<int64_t> parseSuffixed(std::string_view name, std::string_view suffix) {
  if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return std::nullopt;
  return ParseFileNumber(name.substr(0, name.size() - suffix.size()));
}
}  // namespace

std::optional<int64_t> parseSideName(std::string_view name) { return parseSuffixed(name, kSideSuffix); }
std::optional<int64_t> parseSideTempName(std::string_view name) { return parseSuffixed(name, kSideTempSuffix); }

}  // namespace parts

namespace {

// Makes dir with its parents (0777 before the umask). 0 or errno.
int makeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ec.value();
  return 0;
}

bool dirExists(const std::string& dir) {
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0;
}


std::string invalidNameError(const std::string& name) {
  return basekit::common::Sprintf("parsing %q: not a canonical decimal number", name);
}

// What the reader keeps about a resend file while it stays the same file.
struct FileMemo {
  dev_t dev;
  ino_t ino;
  off_t size;
  // Not to be read again: delivered whole but the removal failed, or its
  // refused records could not be set aside (the file keeps them instead).
  bool done = false;
};
std::mutex g_memoMu;  // guards g_memo and g_unremovable
std::map<std::string, FileMemo> g_memo;
// Entries past retention whose removal failed and was reported: reported
// once, not at every scan.
std::set<std::string> g_unremovable;

// The memo of path, dropped when the file changed (g_memoMu held).
FileMemo* memoLocked(const std::string& path, const struct stat& st, bool create) {
  auto it = g_memo.find(path);
  if (it != g_memo.end() &&
      (it->second.dev != st.st_dev || it->second.ino != st.st_ino || it->second.size != st.st_size)) {
    g_memo.erase(it);
    it = g_memo.end();
  }
  if (it != g_memo.end()) return &it->second;
  if (!create) return nullptr;
  FileMemo& m = g_memo[path];
  m = FileMemo{st.st_dev, st.st_ino, st.st_size, false};
  return &m;
}

bool isRememberedDelivered(const std::string& path, const struct stat& st) {
  std::lock_guard<std::mutex> lk(g_memoMu);
  const FileMemo* m = memoLocked(path, st, false);
  return m && m->done;
}

void rememberDelivered(const std::string& path, const struct stat& st) {
  std::lock_guard<std::mutex> lk(g_memoMu);
  memoLocked(path, st, true)->done = true;
}

void forgetFile(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_memoMu);
  g_memo.erase(path);
}

// The stop flag of the reader pass running on this thread (tests stop theirs).
thread_local const std::atomic<bool>* t_stop = nullptr;

}  // namespace

namespace parts {
bool stopRequested() { return t_stop && t_stop->load(); }
void sleepSeconds(int64_t s) { GetEnv()->sleepMillis(s * 1000); }
}  // namespace parts

void ResetResendStateForTest() {
  storeTimeStamp.store(0);
  LatestFileName.store(0);
  resetSideFilesForTest();
  std::lock_guard<std::mutex> lk(g_memoMu);
  g_memo.clear();
  g_unremovable.clear();
}

std::optional<int64_t> ParseFileNumber(std::string_view name) {
  if (name.empty() || (name.size() > 1 && name[0] == '0')) return std::nullopt;
  for (char c : name)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc() || p != name.data() + name.size()) return std::nullopt;
  return v;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Status CreateFile(const std::string& file_name) {
  // Never truncates: an existing file may hold records not yet sent.
  int fd = ::open(file_name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Status::Error(sysErr("open", file_name, errno));
  Fd f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Status::Error(sysErr("stat", file_name, errno));
  if (!S_ISREG(st.st_mode)) return Status::Error("open " + file_name + ": not a regular file");
  if (int e = f.Close()) return Status::Error(sysErr("close", file_name, e));
  return Status();
}

namespace parts {

// Opens path for appending, creating it (0666 before the umask); never
// through a link, never anything but a regular file (a FIFO does not block
// the open). The descriptor, or -1 with the reason in *err.
int openForAppend(const std::string& path, std::string* err) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) {
    *err = sysErr("open", path, errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *err = "open " + path + ": not a regular file";
    return -1;
  }
  return fd;
}

// Appends the JSON form of each record and "\n" to fd through a write
// buffer; a record without a JSON form is an empty line. After a failed
// write the rest is reported to lost (record, errno) and not written.
// Returns 0 or the errno of the last flush.
int appendRecords(int fd, const agent::rpc::MetricRefs& recs,
                  const std::function<void(const MetricValue*, int)>& lost) {
  std::string buf;
  buf.reserve(kBufSize * 2);
  // A crash mid-append leaves a broken last line: end it first, so the next
  // record is not glued to it.
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    ssize_t r;
    do {
      r = ::pread(fd, &last, 1, st.st_size - 1);
    } while (r < 0 && errno == EINTR);
    if (r == 1 && last != '\n') buf.push_back('\n');
  }
  int werr = 0;  // sticky, as a buffered writer's error is
  for (const auto* rec : recs) {
    std::string line;
    if (rec) (void)message::jsonform::MessageToJson(*rec, &line);  // no JSON form: an empty line
    line.push_back('\n');
    if (werr == 0) {
      buf += line;
      if (buf.size() >= kBufSize) {
        werr = writeAll(fd, buf.data(), buf.size());
        buf.clear();
      }
    }
    if (werr != 0) lost(rec, werr);
  }
  if (werr == 0 && !buf.empty()) return writeAll(fd, buf.data(), buf.size());
  return 0;
}

}  // namespace parts


// ---- writer ----------------------------------------------------------------

std::string getDataFileName(const std::string& dataDir) {
  auto env = GetEnv();
  const int64_t now = env->nowUnix();
  const int64_t split = basekit::common::ClampSeconds(agent::config::Config()->resend.splittime);

  if (!dirExists(dataDir)) {
    if (int e = makeDirs(dataDir)) {
      blog::ERRORF("[cache][getDataFileName] Create directory: %s, err: %v\n", dataDir,
                   sysErr("mkdir", dataDir, e));
      return "";
    }
  }
  std::vector<std::string> names;
  int err = 0;
  if (!listDir(dataDir, &names, &err)) {
    blog::ERRORF("[cache][getDataFileName] Find data dir err: %v\n", sysErr("open", dataDir, err));
    return "";
  }
  bool found = false;
  int64_t latestFile = 0;
  for (const auto& n : names) {
    auto num = ParseFileNumber(n);
    if (!num) {
      if (!parseSideName(n) && !parseSideTempName(n))
        blog::ERRORF("[cache][getDataFileName] Invalid file Name: %s, err: %v\n", n, invalidNameError(n));
      continue;
    }
    struct stat st;
    if (!isRegularNoFollow(joinPath(dataDir, n), &st)) continue;  // never append to a directory or a link
    if (!found || *num > latestFile) latestFile = *num;
    found = true;
  }
  if (found && now - latestFile <= split) return std::to_string(latestFile);

  const std::string path = joinPath(dataDir, std::to_string(now));
  Status st = CreateFile(path);
  if (!st.ok()) {
    blog::ERRORF("[cache][getDataFileName] Create file %s err: %v\n", path, st);
    return "";
  }
  storeTimeStamp.store(now);
  return std::to_string(now);
}

void StoreThroughBuff(const std::string& path, const agent::rpc::MetricRefs& pbArr) {
  const std::string name = baseName(path);
  if (!name.empty()) ModifyFileState(name, Lock);
  struct Unlock {
    const std::string& n;
    ~Unlock() {
      if (!n.empty()) ModifyFileState(n, UnLock);
    }
  } unlock{name};

  std::string err;
  int fd = openForAppend(path, &err);
  if (fd < 0) {
    blog::ERRORF("[cache][storeThroughBuff] failed to open write file: %v\n", err);
    return;
  }
  Fd f(fd);
  int e = appendRecords(fd, pbArr, [&](const MetricValue* rec, int werr) {
    blog::ERRORF("[cache][storeThroughBuff] Write data: %v error: %v\n", message::textform::String(rec),
                 sysErr("write", path, werr));
  });
  if (e != 0) blog::ERRORF("[cache][storeThroughBuff] flush data error: %v\n", sysErr("write", path, e));
  if (int ce = f.Close())
    blog::ERRORF("[cache][storeThroughBuff] close file error: %v\n", sysErr("close", path, ce));
}

void StoreBatch(const std::string& dataFileAddr, const agent::rpc::MetricRefs& batch) {
  auto env = GetEnv();
  const int64_t split = basekit::common::ClampSeconds(agent::config::Config()->resend.splittime);

  std::string name;
  bool asked = false;  // getDataFileName ran: it made the directory or logged why not
  for (int tries = 0;; ++tries) {
    const int64_t ts = storeTimeStamp.load();
    name = ts == 0 ? std::string() : std::to_string(ts);
    if (ts == 0 || env->nowUnix() - ts > split) {
      asked = true;
      std::string n = getDataFileName(dataFileAddr);
      // No name could be had (logged): a fresh file of the current second,
      // never "0" nor a file old enough to be in a reader's hands.
      name = n.empty() ? std::to_string(env->nowUnix()) : n;
    }
    // Flag first, then check the age again: a reader takes a file as soon as
    // it is older than the split time and not flagged.
    ModifyFileState(name, Lock);
    auto num = ParseFileNumber(name);
    if (num && env->nowUnix() - *num <= split) break;
    ModifyFileState(name, UnLock);
    if (tries >= 1) {
      name = std::to_string(env->nowUnix());
      ModifyFileState(name, Lock);
      break;
    }
  }
  // The current second may come from the other directory: make sure this one exists.
  if (!asked && !dirExists(dataFileAddr)) {
    if (int e = makeDirs(dataFileAddr))
      blog::ERRORF("[cache][getDataFileName] Create directory: %s, err: %v\n", dataFileAddr,
                   sysErr("mkdir", dataFileAddr, e));
  }
  StoreThroughBuff(joinPath(dataFileAddr, name), batch);
}

// ---- reader ----------------------------------------------------------------

namespace {

// Removes a directory entry past retention, whatever it is: a link or a
// FIFO is unlinked (never followed, never opened), a directory only when it
// is empty (what it holds is not the store's). Not while it is being written.
// A removal that fails is reported once, not at every scan.
void removeEntry(const std::string& name, const std::string& path) {
  GetFileStateMap().RunIfNotWriting(name, [&] {
    int e = GetEnv()->removeFile(path);
    if (e == EISDIR) e = ::rmdir(path.c_str()) == 0 ? 0 : errno;
    if (e != 0 && e != ENOENT) {
      bool first;
      {
        std::lock_guard<std::mutex> lk(g_memoMu);
        first = g_unremovable.insert(path).second;
      }
      if (first) blog::ERRORF("[cache][getFileNameArr]  remove file err: %v\n", sysErr("remove", path, e));
      return;
    }
    forgetFile(path);
    forgetSideFile(path);
    std::lock_guard<std::mutex> lk(g_memoMu);
    g_unremovable.erase(path);
  });
}

}  // namespace

std::vector<int64_t> getFileNameArr(int64_t nowTime, const std::string& dataDir) {
  std::vector<int64_t> out;
  if (!dirExists(dataDir)) return out;
  std::vector<std::string> names;
  int err = 0;
  if (!listDir(dataDir, &names, &err)) {
    blog::ERRORF("[cache][getFileNameArr] Find data dir err: %v\n", sysErr("open", dataDir, err));
    return out;
  }
  auto cfg = agent::config::Config();
  // Ages in whole seconds, never negative; a huge one means "very long".
  const int64_t retention = basekit::common::ClampSeconds(cfg->resend.retentiontime);
  const int64_t split = basekit::common::ClampSeconds(cfg->resend.splittime);
  for (const auto& n : names) {
    const std::string path = joinPath(dataDir, n);
    if (parseSideTempName(n)) {
      removeEntry(n, path);  // left by a side file's replacement that was stopped
      continue;
    }
    auto num = ParseFileNumber(n);
    const bool side = !num && (num = parseSideName(n)).has_value();
    if (!num) {
      blog::ERRORF("[cache][getFileNameArr] Invalid file Name: %s, err: %v\n", n, invalidNameError(n));
      continue;
    }
    const int64_t age = nowTime - *num;
    if (age > retention) {
      removeEntry(n, path);
      continue;
    }
    if (side) continue;  // read after the resend files (sendSideFiles)
    struct stat st;
    if (!isRegularNoFollow(path, &st)) continue;  // nor is anything but a regular file
    if (!GetFileState(n) && age > split && !isRememberedDelivered(path, st)) out.push_back(*num);
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace parts {

Answer callOnce(const agent::rpc::MetricRefs& value, const std::string& direct, int retry,
                const std::string& avoid) {
  auto env = GetEnv();
  Answer a;
  a.status = direct == "gray" ? env->updateGray(value) : env->updateVia(value, retry, avoid, &a.node);
  a.sent = a.status.ok() ? Sent::Delivered : agent::rpc::IsRefusal(a.status) ? Sent::Refused : Sent::Failed;
  return a;
}

Answer sendSeries(const agent::rpc::MetricRefs& value, const std::string& direct, std::string avoid) {
  auto env = GetEnv();
  auto& retryNum = direct == "gray" ? agent::rpc::TransferGrayRetryNum : agent::rpc::TransferRetryNum;
  int refusals = 0;
  Answer last;
  for (int retry = 0; retry < 3; ++retry) {
    if (retry == 1) {
      retryNum.fetch_add(1);
      env->sleepMillis(env->randInt(5) * 1000);
    } else if (retry == 2) {
      retryNum.fetch_add(1);
      env->sleepMillis(env->randInt(30) * 1000);
    }
    Answer a = callOnce(value, direct, retry, avoid);
    if (a.sent == Sent::Delivered) return a;
    blog::ERRORF("[cache][sendData] Filled point sender to transfer failed, retry %d (%s)", retry, direct);
    if (a.sent == Sent::Refused) {
      ++refusals;
      if (!a.node.empty()) avoid = a.node;  // the next attempt asks another node
      last = a;
    } else if (refusals == 0) {
      last = a;
    }
  }
  // A refusal that an outage interrupted may have been a passing one: the
  // batch is retried whole.
  last.sent = refusals == 3 ? Sent::Refused : Sent::Failed;
  return last;
}

Answer persistentSeries(const agent::rpc::MetricRefs& mvs, const std::string& direct, int64_t waitTime,
                        const std::string& avoid) {
  while (!checkLatestFileChange()) {
    if (stopRequested()) break;
    sleepSeconds(RandInt(waitTime));
    Answer a = sendSeries(mvs, direct, avoid);
    if (a.sent != Sent::Failed) return a;
  }
  return Answer{};
}

}  // namespace parts

bool sendData(const agent::rpc::MetricRefs& value, const std::string& direct) {
  return sendSeries(value, direct, "").sent == Sent::Delivered;
}

bool checkLatestFileChange() {
  auto list = getFileNameArr(GetEnv()->nowUnix(), agent::config::Config()->resend.datadir);
  return !list.empty() && list.back() != LatestFileName.load();
}

bool persistentSend(const agent::rpc::MetricRefs& mvs, const std::string& direct, int64_t waitTime) {
  return persistentSeries(mvs, direct, waitTime, "").sent == Sent::Delivered;
}

namespace parts {

LineReader::Got LineReader::Next(std::string* line) {
  line->clear();
  bool tooLong = false;
  for (;;) {
    if (pos_ == len_) {
      ssize_t r = ::read(fd_, buf_, sizeof buf_);
      if (r < 0) {
        if (errno == EINTR) continue;
        err_ = errno;
        return Got::Error;
      }
      if (r == 0) {
        if (line->empty() && !tooLong && !partial_) return Got::End;
        partial_ = false;
        return tooLong ? Got::TooLong : Got::Line;  // last line without its newline
      }
      pos_ = 0;
      len_ = static_cast<size_t>(r);
    }
    partial_ = true;
    const char* start = buf_ + pos_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
    size_t n = nl ? static_cast<size_t>(nl - start) : len_ - pos_;
    if (!tooLong) {
      if (line->size() + n > kMaxLine) {
        tooLong = true;
        line->clear();
      } else {
        line->append(start, n);
      }
    }
    pos_ += n;
    if (nl) {
      ++pos_;
      partial_ = false;
      return tooLong ? Got::TooLong : Got::Line;
    }
  }
}

agent::rpc::MetricRefs refsOf(StoredSpan recs) {
  agent::rpc::MetricRefs refs;
  refs.reserve(recs.size());
  for (const auto& r : recs) refs.push_back(&r.mv);
  return refs;
}

}  // namespace parts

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
  if (a.sent == Sent::Failed) a = persistentSeries(refs, direct, kResendWait, a.node);
  if (a.sent == Sent::Delivered) return Batch::DeliveredLater;
  if (a.sent == Sent::Failed) return Batch::GivenUp;
  // A part that one call failed otherwise gets the retries of a batch.
  const OtherFailure other = [&](StoredSpan part, const std::string& avoid) {
    const auto prefs = refsOf(part);
    Answer r = sendSeries(prefs, direct, avoid);
    if (r.sent == Sent::Failed) r = persistentSeries(prefs, direct, kResendWait, avoid);
    return r;
  };
  // Gives way to a newer file, as the persistent retry does (a file older
  // than the pass's newest, left after that one went, is no reason).
  const auto newerFile = [] {
    auto list = getFileNameArr(GetEnv()->nowUnix(), agent::config::Config()->resend.datadir);
    return !list.empty() && list.back() > LatestFileName.load();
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
  LineReader reader(fd);
  std::string line;
  for (int64_t lineNo = 0;; ++lineNo) {
    auto got = reader.Next(&line);
    if (got == LineReader::Got::End) break;
    if (got == LineReader::Got::Error) {
      // Stop this file for the pass: no partial batch, no removal.
      blog::ERRORF("[cache][ReadThroughBuff]  read file err: %v\n", sysErr("read", path, reader.err()));
      return ReadResult::Skipped;
    }
    Stored rec{MetricValue(), lineNo};
    Status ds = got == LineReader::Got::TooLong ? Status::Error("line too long")
                                                : message::jsonform::JsonToMessage(line, &rec.mv);
    if (!ds.ok()) {
      UnmarshalFailedNum.fetch_add(1);
      blog::ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n",
                   got == LineReader::Got::TooLong ? std::string("<too long>") : line, ds.message());
      continue;
    }
    if (side.Holds(rec.mv)) continue;  // set aside by an earlier reading of this file
    batch.push_back(std::move(rec));
    if (batch.size() == kResendBatch) {
      Batch r = deliverBatch(batch, direct, side);
      if (r == Batch::GivenUp) return ReadResult::Failed;
      if (r == Batch::Delivered) sleepSeconds(RandInt(kResendWait));
      batch.clear();
    }
  }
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
  env->sleepMillis(RandInt(kResendWait) * 1000);
  env->sleepMillis(RandInt(1000));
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
  if (!stopRequested()) sendSideFiles(dataDir, newest);
}

namespace {

// The reader task of one directory on the shared scheduler: a pass 1 second
// after the start and 1 second after each pass ended.
uint64_t StartReader(const std::string& dataDir, std::shared_ptr<const std::atomic<bool>> stop) {
  return basekit::common::SharedScheduler().Repeat(
      "[cache][FillPointTimmer] " + dataDir, std::chrono::seconds(1),
      [dataDir, stop]() -> basekit::common::Scheduler::Next {
        if (stop && stop->load()) return std::nullopt;
        // The scheduler reports a pass that throws; the flag must not outlive
        // the pass on this thread either way.
        struct StopScope {
          explicit StopScope(const std::atomic<bool>* s) { t_stop = s; }
          ~StopScope() { t_stop = nullptr; }
        } scope(stop.get());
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

