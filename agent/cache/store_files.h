#pragma once
// The resend store's files: names, descriptors, appending records, and the
// one loop that reads a stored file back, line by line, into records. The
// bottom of the store: it calls no other part of it.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/grpc/transfer.h"
#include "basekit/common/status.h"
#include "vigil3.pb.h"

namespace agent::cache {

// Stored lines that failed to decode.
extern std::atomic<int64_t> UnmarshalFailedNum;

inline constexpr double percent = 0.15;
inline constexpr int64_t kResendWait = static_cast<int64_t>(5 / percent);  // 33
inline constexpr size_t kResendBatch = 1000;
// A stored batch is bounded by its bytes too (records as they go on the
// wire): what a node takes by default, with room for the request's own
// fields, and what one batch may hold in memory.
inline constexpr size_t kMaxBatchBytes = (4u << 20) - (64u << 10);

// Canonical decimal file number (digits only, no leading zero, fits int64).
std::optional<int64_t> ParseFileNumber(std::string_view name);

}  // namespace agent::cache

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
// Makes dir with its parents (0777 before the umask). 0 or errno.
int makeDirs(const std::string& dir);
bool dirExists(const std::string& dir);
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
// "parsing <name>: ..." for an entry whose name is not a file number.
std::string invalidNameError(const std::string& name);

// The stop flag of the task on this thread (tests stop their reader tasks):
// set for the scope of a StopScope.
bool stopRequested();
class StopScope {
 public:
  explicit StopScope(const std::atomic<bool>* stop);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;
};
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
agent::rpc::MetricRefs refsOf(const std::vector<const Stored*>& recs);
void addAll(std::vector<const Stored*>& to, StoredSpan recs);

// What a record weighs in a batch.
size_t recordBytes(const MetricValue& rec);
// A line as a log line shows it: bytes that are not printable text (control
// bytes, invalid UTF-8) as \xNN.
std::string escapeLine(std::string_view line);

// The one loop over a stored file: every line that decodes goes to
// onRecord; one that does not is counted in UnmarshalFailedNum and logged
// (escaped).
// Once onRecord returns false the loop has stopped: the lines not read yet
// go to rest as they are (when given), undecoded. A read error is logged
// and ends the loop.
enum class LoopEnd { End, Stopped, ReadError };
LoopEnd readRecords(int fd, const std::string& path, const std::function<bool(Stored&&)>& onRecord,
                    const std::function<void(const std::string&)>& rest = nullptr);

}  // namespace agent::cache::parts
