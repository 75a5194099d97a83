#include "agent/cache/resend_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/cache/env.h"
#include "agent/cache/file_state.h"
#include "agent/cache/store_files.h"
#include "agent/config/config.h"
#include "basekit/common/duration.h"
#include "basekit/log/log.h"
#include "message/proto3/vigil3/text_form.h"

namespace agent::cache {

namespace blog = basekit::log;
using basekit::common::Status;
using namespace parts;

std::atomic<int64_t> storeTimeStamp{0};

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

}  // namespace agent::cache
