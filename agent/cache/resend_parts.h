#pragma once
// Pieces that the resend store's reader (resend_store.cpp) and its set-aside
// unit (set_aside.cpp) share: file helpers, the line reader, stored records
// and the upload series. Not for other modules.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/grpc/transfer.h"
#include "basekit/common/status.h"
#include "vigil3.pb.h"

namespace agent::cache::parts {

using MetricValue = ::vigil3::TransferRequest_MetricValue;
using basekit::common::Status;

inline constexpr size_t kBufSize = 4096;
// A stored line is a single record; anything this long is corruption, and
// reading it whole would only exhaust memory.
inline constexpr size_t kMaxLine = 64u << 20;

std::string sysErr(const char* op, const std::string& path, int err);
std::string baseName(const std::string& path);
inline std::string joinPath(const std::string& dir, const std::string& name) { return dir + "/" + name; }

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
int writeAll(int fd, const char* p, size_t n);
// Entry names of dir (without "." and ".."); false with errno on failure.
bool listDir(const std::string& dir, std::vector<std::string>* names, int* err);
bool isRegularNoFollow(const std::string& path, struct stat* st);
// Opens path for appending, created when missing; only a regular file, never
// through a link. The descriptor, or -1 with the reason in *err.
int openForAppend(const std::string& path, std::string* err);
// Appends the JSON form of each record and "\n" (an empty line for a record
// without one); the records after a failed write go to lost. 0 or the errno
// of the last flush.
int appendRecords(int fd, const agent::rpc::MetricRefs& recs,
                  const std::function<void(const MetricValue*, int)>& lost);

// The side file of resend file "<n>" is "<n>.refused"; while it is being
// replaced, its new content is written to "<n>.refused.new".
inline constexpr std::string_view kSideSuffix = ".refused";
inline constexpr std::string_view kSideTempSuffix = ".refused.new";
std::optional<int64_t> parseSideName(std::string_view name);
std::optional<int64_t> parseSideTempName(std::string_view name);

// The stop flag of the reader pass on this thread (tests stop theirs).
bool stopRequested();
// Sleeps, in seconds, on the injected sleeper.
void sleepSeconds(int64_t s);

// Line reader over a descriptor through a 4096-byte buffer; lines of any
// length are returned whole (up to kMaxLine).
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  enum class Got { Line, TooLong, End, Error };
  Got Next(std::string* line);
  int err() const { return err_; }

 private:
  int fd_;
  char buf_[kBufSize];
  size_t pos_ = 0, len_ = 0;
  bool partial_ = false;  // bytes of an unfinished line were consumed
  int err_ = 0;
};

// A stored record and its line in the file, counted from 0.
struct Stored {
  MetricValue mv;
  int64_t line;
};
using StoredSpan = std::span<const Stored>;
agent::rpc::MetricRefs refsOf(StoredSpan recs);

enum class Sent { Delivered, Failed, Refused };
// What one call or one series came to: for a failure, the last answer and
// the node that gave it ("" when none was reached or the route is unknown).
struct Answer {
  Sent sent = Sent::Failed;
  Status status;
  std::string node;
};

// One upload call; avoid: a node that has just refused these records.
Answer callOnce(const agent::rpc::MetricRefs& value, const std::string& direct, int retry,
                const std::string& avoid);
// Up to three attempts with the store's pauses; Refused only when every one
// was refused (IsRefusal). After a refusal the next attempt goes to another
// node where there is one.
Answer sendSeries(const agent::rpc::MetricRefs& value, const std::string& direct, std::string avoid);
// Series after series, each after a pause of up to waitTime seconds, until
// one is delivered or refused, or a newer file has become eligible (Failed).
Answer persistentSeries(const agent::rpc::MetricRefs& mvs, const std::string& direct, int64_t waitTime,
                        const std::string& avoid);

}  // namespace agent::cache::parts
