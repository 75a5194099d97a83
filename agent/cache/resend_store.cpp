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
#include <set>
#include <system_error>

#include "agent/cache/env.h"
#include "agent/cache/receive_data.h"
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

std::atomic<int64_t> storeTimeStamp{0};
std::atomic<int64_t> LatestFileName{0};
std::atomic<int64_t> UnmarshalFailedNum{0};

namespace {

constexpr size_t kBufSize = 4096;
// A stored line is a single record; anything this long is corruption, and
// reading it whole would only exhaust memory.
constexpr size_t kMaxLine = 64u << 20;

std::string sysErr(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

std::string baseName(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string joinPath(const std::string& dir, const std::string& name) { return dir + "/" + name; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; the error of close(2), 0 when fine.
  int Close() {
    int fd = fd_;
    fd_ = -1;
    return (fd >= 0 && ::close(fd) != 0) ? errno : 0;
  }

 private:
  int fd_;
};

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

// A file whose batch the transfer nodes refused for good is renamed to its
// number followed by this: the reader never reads it again, the writer never
// appends to it, and the retention rule still removes it by its number.
constexpr std::string_view kSetAsideSuffix = ".refused";

std::optional<int64_t> parseSetAsideName(std::string_view name) {
  if (name.size() <= kSetAsideSuffix.size() ||
      name.substr(name.size() - kSetAsideSuffix.size()) != kSetAsideSuffix)
    return std::nullopt;
  return ParseFileNumber(name.substr(0, name.size() - kSetAsideSuffix.size()));
}

std::string invalidNameError(const std::string& name) {
  return basekit::common::Sprintf("parsing %q: not a canonical decimal number", name);
}

// Files not to be read again while they stay the same file: delivered whole
// but the removal failed, or refused for good but the renaming failed.
struct DeliveredFile {
  dev_t dev;
  ino_t ino;
  off_t size;
};
std::mutex g_deliveredMu;  // guards g_delivered
std::map<std::string, DeliveredFile> g_delivered;

bool isRememberedDelivered(const std::string& path, const struct stat& st) {
  std::lock_guard<std::mutex> lk(g_deliveredMu);
  auto it = g_delivered.find(path);
  if (it == g_delivered.end()) return false;
  if (it->second.dev == st.st_dev && it->second.ino == st.st_ino && it->second.size == st.st_size)
    return true;
  g_delivered.erase(it);
  return false;
}

void rememberDelivered(const std::string& path, const struct stat& st) {
  std::lock_guard<std::mutex> lk(g_deliveredMu);
  g_delivered[path] = DeliveredFile{st.st_dev, st.st_ino, st.st_size};
}

void forgetDelivered(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_deliveredMu);
  g_delivered.erase(path);
}

// The stop flag of the reader pass running on this thread (tests stop theirs).
thread_local const std::atomic<bool>* t_stop = nullptr;
bool stopRequested() { return t_stop && t_stop->load(); }

// Sleeps, in seconds, on the injected sleeper.
void sleepSeconds(int64_t s) { GetEnv()->sleepMillis(s * 1000); }

}  // namespace

void ResetResendStateForTest() {
  storeTimeStamp.store(0);
  LatestFileName.store(0);
  std::lock_guard<std::mutex> lk(g_deliveredMu);
  g_delivered.clear();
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
      if (!parseSetAsideName(n))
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

  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    blog::ERRORF("[cache][storeThroughBuff] failed to open write file: %v\n", sysErr("open", path, errno));
    return;
  }
  Fd f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    blog::ERRORF("[cache][storeThroughBuff] failed to open write file: %v\n",
                 "open " + path + ": not a regular file");
    return;
  }

  std::string buf;
  buf.reserve(kBufSize * 2);
  // A crash mid-append leaves a broken last line: end it first, so the next
  // record is not glued to it.
  if (st.st_size > 0) {
    char last = '\n';
    ssize_t r;
    do {
      r = ::pread(fd, &last, 1, st.st_size - 1);
    } while (r < 0 && errno == EINTR);
    if (r == 1 && last != '\n') buf.push_back('\n');
  }

  int werr = 0;  // sticky, as a buffered writer's error is
  for (const auto* rec : pbArr) {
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
    if (werr != 0)
      blog::ERRORF("[cache][storeThroughBuff] Write data: %v error: %v\n", message::textform::String(rec),
                   sysErr("write", path, werr));
  }
  if (werr == 0 && !buf.empty()) {
    if (int e = writeAll(fd, buf.data(), buf.size()))
      blog::ERRORF("[cache][storeThroughBuff] flush data error: %v\n", sysErr("write", path, e));
  }
  if (int e = f.Close())
    blog::ERRORF("[cache][storeThroughBuff] close file error: %v\n", sysErr("close", path, e));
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
    auto num = ParseFileNumber(n);
    bool setAside = false;
    if (!num) {
      num = parseSetAsideName(n);
      setAside = num.has_value();
    }
    if (!num) {
      blog::ERRORF("[cache][getFileNameArr] Invalid file Name: %s, err: %v\n", n, invalidNameError(n));
      continue;
    }
    const std::string path = joinPath(dataDir, n);
    struct stat st;
    if (!isRegularNoFollow(path, &st)) continue;
    const int64_t age = nowTime - *num;
    if (setAside) {
      // Kept until retention like the others, never read again.
      if (age > retention) {
        int e = GetEnv()->removeFile(path);
        if (e != 0 && e != ENOENT)
          blog::ERRORF("[cache][getFileNameArr]  remove file err: %v\n", sysErr("remove", path, e));
      }
      continue;
    }
    if (age > retention) {
      GetFileStateMap().RunIfNotWriting(n, [&] {
        int e = GetEnv()->removeFile(path);
        if (e != 0 && e != ENOENT) {
          blog::ERRORF("[cache][getFileNameArr]  remove file err: %v\n", sysErr("remove", path, e));
        } else {
          forgetDelivered(path);
        }
      });
    } else if (!GetFileState(n) && age > split && !isRememberedDelivered(path, st)) {
      out.push_back(*num);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

enum class Sent { Delivered, Failed, Refused };

// Up to three attempts; a refusal that no retry can change ends the series
// at once, with the refusal in *refusal.
Sent sendBatch(const agent::rpc::MetricRefs& value, const std::string& direct, Status* refusal) {
  auto env = GetEnv();
  const bool gray = direct == "gray";
  auto& retryNum = gray ? agent::rpc::TransferGrayRetryNum : agent::rpc::TransferRetryNum;
  for (int retry = 0; retry < 3; ++retry) {
    if (retry == 1) {
      retryNum.fetch_add(1);
      env->sleepMillis(env->randInt(5) * 1000);
    } else if (retry == 2) {
      retryNum.fetch_add(1);
      env->sleepMillis(env->randInt(30) * 1000);
    }
    Status st = gray ? env->updateGray(value) : env->update(value, retry);
    if (st.ok()) return Sent::Delivered;
    blog::ERRORF("[cache][sendData] Filled point sender to transfer failed, retry %d (%s)", retry, direct);
    if (agent::rpc::IsPermanentRefusal(st)) {
      if (refusal) *refusal = st;
      return Sent::Refused;
    }
  }
  return Sent::Failed;
}

// Keeps retrying one batch, pausing before each series, until it is
// delivered, refused for good, or a newer file has become eligible.
Sent persistentSendBatch(const agent::rpc::MetricRefs& mvs, const std::string& direct, int64_t waitTime,
                         Status* refusal) {
  while (!checkLatestFileChange()) {
    if (stopRequested()) return Sent::Failed;
    sleepSeconds(RandInt(waitTime));
    Sent r = sendBatch(mvs, direct, refusal);
    if (r != Sent::Failed) return r;
  }
  return Sent::Failed;
}

}  // namespace

bool sendData(const agent::rpc::MetricRefs& value, const std::string& direct) {
  return sendBatch(value, direct, nullptr) == Sent::Delivered;
}

bool checkLatestFileChange() {
  auto list = getFileNameArr(GetEnv()->nowUnix(), agent::config::Config()->resend.datadir);
  return !list.empty() && list.back() != LatestFileName.load();
}

bool persistentSend(const agent::rpc::MetricRefs& mvs, const std::string& direct, int64_t waitTime) {
  return persistentSendBatch(mvs, direct, waitTime, nullptr) == Sent::Delivered;
}

namespace {

enum class ReadResult { Delivered, Failed, Skipped, SetAside };

// Line reader over a descriptor through a 4096-byte buffer; lines of any
// length are returned whole (up to kMaxLine).
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  enum class Got { Line, TooLong, End, Error };
  Got Next(std::string* line) {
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
  int err() const { return err_; }

 private:
  int fd_;
  char buf_[kBufSize];
  size_t pos_ = 0, len_ = 0;
  bool partial_ = false;  // bytes of an unfinished line were consumed
  int err_ = 0;
};

// Delivers one batch of the file: a series of attempts, then the persistent
// retry.
Sent deliverBatch(const std::vector<MetricValue>& batch, const std::string& direct, Status* refusal) {
  agent::rpc::MetricRefs refs;
  refs.reserve(batch.size());
  for (const auto& m : batch) refs.push_back(&m);
  Sent r = sendBatch(refs, direct, refusal);
  if (r != Sent::Failed) return r;
  return persistentSendBatch(refs, direct, kResendWait, refusal);
}

// 0 or errno; never replaces an existing target.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  if (e != EINVAL && e != ENOSYS) return e;
  // A file system without the flag: a new link fails on an existing target too.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) return errno;
  return 0;
}

// A batch of the file was refused for good: resending the file can only be
// refused again and would hold back every older file, so the file is set
// aside under a name the reader does not read (kept until retention).
void setAside(const std::string& path, const struct stat& st, int64_t records, const Status& refusal) {
  const std::string name = baseName(path);
  const std::string target = path + std::string(kSetAsideSuffix);
  int err = 0;
  bool ran = GetFileStateMap().RunIfNotWriting(name, [&] { err = renameNoReplace(path, target); });
  if (ran && err == 0) {
    blog::ERRORF(
        "[cache][ReadThroughBuff] resend file %s refused by transfer for good (%s): set aside as %s with %d "
        "records, not sent again",
        path, refusal.message(), target, records);
    return;
  }
  rememberDelivered(path, st);  // not read again while it stays the same file
  blog::ERRORF(
      "[cache][ReadThroughBuff] resend file %s refused by transfer for good (%s): %d records kept in place, "
      "not sent again (set aside as %s failed: %s)",
      path, refusal.message(), records, target,
      ran ? sysErr("rename", path, err) : std::string("being written"));
}

ReadResult readFile(const std::string& path) {
  const std::string name = baseName(path);
  if (GetFileState(name)) return ReadResult::Skipped;  // being appended to
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    blog::ERRORF("[cache][ReadThroughBuff]  br err: %v\n", sysErr("open", path, errno));
    return ReadResult::Failed;
  }
  Fd f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return ReadResult::Skipped;

  const std::string direct = path.find("gray") != std::string::npos ? "gray" : "";
  std::vector<MetricValue> batch;
  batch.reserve(kResendBatch);
  LineReader reader(fd);
  std::string line;
  int64_t lines = 0;  // non-empty lines read so far: the file's records
  Status refusal;
  // The file's records: those read so far and the rest up to its end.
  auto setFileAside = [&] {
    for (;;) {
      auto got = reader.Next(&line);
      if (got == LineReader::Got::End || got == LineReader::Got::Error) break;
      if (!line.empty() || got == LineReader::Got::TooLong) ++lines;
    }
    setAside(path, st, lines, refusal);
    return ReadResult::SetAside;
  };
  for (;;) {
    auto got = reader.Next(&line);
    if (got == LineReader::Got::End) break;
    if (got == LineReader::Got::Error) {
      // Stop this file for the pass: no partial batch, no removal.
      blog::ERRORF("[cache][ReadThroughBuff]  read file err: %v\n", sysErr("read", path, reader.err()));
      return ReadResult::Skipped;
    }
    if (!line.empty() || got == LineReader::Got::TooLong) ++lines;
    MetricValue mv;
    Status ds = got == LineReader::Got::TooLong ? Status::Error("line too long")
                                                : message::jsonform::JsonToMessage(line, &mv);
    if (!ds.ok()) {
      UnmarshalFailedNum.fetch_add(1);
      blog::ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n",
                   got == LineReader::Got::TooLong ? std::string("<too long>") : line, ds.message());
      continue;
    }
    batch.push_back(std::move(mv));
    if (batch.size() == kResendBatch) {
      agent::rpc::MetricRefs refs;
      refs.reserve(batch.size());
      for (const auto& m : batch) refs.push_back(&m);
      Sent r = sendBatch(refs, direct, &refusal);
      if (r == Sent::Delivered) {
        sleepSeconds(RandInt(kResendWait));
      } else {
        if (r == Sent::Failed) r = persistentSendBatch(refs, direct, kResendWait, &refusal);
        if (r == Sent::Refused) return setFileAside();
        if (r == Sent::Failed) return ReadResult::Failed;
      }
      batch.clear();
    }
  }
  // The rest, also when empty.
  switch (deliverBatch(batch, direct, &refusal)) {
    case Sent::Delivered:
      break;
    case Sent::Refused:
      return setFileAside();
    case Sent::Failed:
      return ReadResult::Failed;
  }

  bool removed = GetFileStateMap().RunIfNotWriting(name, [&] {
    int e = GetEnv()->removeFile(path);
    if (e != 0 && e != ENOENT) {
      blog::ERRORF("[cache][ReadThroughBuff]  remove file err: %v\n", sysErr("remove", path, e));
      rememberDelivered(path, st);
    }
  });
  (void)removed;  // a file written to meanwhile stays and is sent again later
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
  if (list.empty()) return;
  LatestFileName.store(list.back());
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (stopRequested()) return;
    // A file that cannot be read this pass is skipped; a batch given up ends the pass.
    if (readFile(joinPath(dataDir, std::to_string(*it))) == ReadResult::Failed) return;
  }
}

namespace {

// The reader task of one directory on the shared scheduler: a pass 1 second
// after the start and 1 second after each pass ended.
uint64_t StartReader(const std::string& dataDir, std::shared_ptr<const std::atomic<bool>> stop) {
  return basekit::common::SharedScheduler().Repeat(
      "[cache][FillPointTimmer] " + dataDir, std::chrono::seconds(1),
      [dataDir, stop]() -> basekit::common::Scheduler::Next {
        if (stop && stop->load()) return std::nullopt;
        t_stop = stop.get();
        try {
          FillPointPass(dataDir);
        } catch (const std::exception& e) {
          blog::ERROR("[cache][FillPointTimmer] pass failed:", e.what());
        } catch (...) {
          blog::ERROR("[cache][FillPointTimmer] pass failed: unknown exception");
        }
        t_stop = nullptr;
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
