#pragma once
// On-disk resend store. The writer appends failed batches, one JSON record
// per line, to the current file of a directory (files are named by the Unix
// second at which they were begun); one reader task per directory sends the
// files back, newest first, in batches of up to 1000 records, and removes
// them once delivered or once older than resend.retentiontime. Records that
// the transfer nodes refuse go, after the batch holding them was split down
// to them, to the side file "<second>.refused" of their resend file, which is
// sent again later (set_aside.h): a stored record leaves the directory only
// by delivery or by the retention rule.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/grpc/transfer.h"
#include "basekit/common/status.h"
#include "vigil3.pb.h"

namespace agent::cache {

// ---- writing flags -------------------------------------------------------

struct FileOperate {
  bool value = false;
  bool ToBool() const { return value; }
};
inline constexpr FileOperate Lock{true};
inline constexpr FileOperate UnLock{false};

struct FileStateLock {
  std::mutex mu;  // guards IsWriting
  FileOperate IsWriting;
  std::string FileName;
};

// Bare file name -> writing flag, each item expiring after a life (renewed
// by every store); expired items are swept every sweepEvery. A name without a
// live item is not being written.
class FileStateMap {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit FileStateMap(std::chrono::seconds life = std::chrono::hours(1),
                        std::chrono::seconds sweepEvery = std::chrono::hours(10), Clock clock = nullptr);

  void ModifyFileState(const std::string& name, FileOperate op);
  bool GetFileState(const std::string& name);
  // Runs fn under the item's mutex when the name is not being written, so a
  // writer cannot set the flag while fn (a removal) runs. False when skipped.
  bool RunIfNotWriting(const std::string& name, const std::function<void()>& fn);
  size_t Size();

 private:
  struct Entry {
    std::shared_ptr<FileStateLock> item;
    std::chrono::steady_clock::time_point expires;
  };
  std::shared_ptr<FileStateLock> liveItem(const std::string& name, bool create);  // mu_ held
  void sweepIfDue(std::chrono::steady_clock::time_point now);                     // mu_ held

  const std::chrono::seconds life_;
  const std::chrono::seconds sweepEvery_;
  Clock clock_;
  std::mutex mu_;  // guards items_, lastSweep_
  std::map<std::string, Entry> items_;
  std::chrono::steady_clock::time_point lastSweep_;
};

extern FileStateMap& GetFileStateMap();
void ModifyFileState(const std::string& name, FileOperate op);
bool GetFileState(const std::string& name);

// ---- shared state --------------------------------------------------------

extern std::atomic<int64_t> storeTimeStamp;      // current-file second, 0 before the first file
extern std::atomic<int64_t> LatestFileName;      // newest eligible number at the latest pass start
extern std::atomic<int64_t> UnmarshalFailedNum;  // stored lines that failed to decode
inline constexpr double percent = 0.15;
inline constexpr int64_t kResendWait = static_cast<int64_t>(5 / percent);  // 33
inline constexpr size_t kResendBatch = 1000;
// Tests: forget the current-file second, the latest number and delivered files.
void ResetResendStateForTest();

// ---- writer --------------------------------------------------------------

// Appends batch to the current file of dataFileAddr; the caller (the queue's
// delivery) holds the queue mutex.
void StoreBatch(const std::string& dataFileAddr, const agent::rpc::MetricRefs& batch);
std::string getDataFileName(const std::string& dataDir);
void StoreThroughBuff(const std::string& path, const agent::rpc::MetricRefs& pbArr);
// Creates the file when missing and closes it; an existing file is left as it is.
basekit::common::Status CreateFile(const std::string& file_name);
bool PathExists(const std::string& path);

// ---- reader --------------------------------------------------------------

// Canonical decimal file number (digits only, no leading zero, fits int64).
std::optional<int64_t> ParseFileNumber(std::string_view name);

std::vector<int64_t> getFileNameArr(int64_t nowTime, const std::string& dataDir);
// Sends one file; true when the whole file was delivered (and removed).
bool ReadThroughBuff(const std::string& path);
// Up to three attempts for one stored batch ("gray" sends to the grey nodes).
bool sendData(const agent::rpc::MetricRefs& value, const std::string& direct);
bool persistentSend(const agent::rpc::MetricRefs& mvs, const std::string& direct, int64_t waitTime);
bool checkLatestFileChange();

// One reader pass over dataDir: purge, then send eligible files newest first.
void FillPointPass(const std::string& dataDir);
// Starts the reader task of one directory on the shared scheduler (it never
// ends) and returns: a pass 1 second after the start and 1 second after each
// pass ended.
void FillPointTimmer(const std::string& dataDir);
// The same task, stopped when the handle goes (tests): a pass in progress
// ends at its next batch, and the destructor waits for it.
class FillPointTask {
 public:
  explicit FillPointTask(const std::string& dataDir);
  ~FillPointTask();
  FillPointTask(const FillPointTask&) = delete;
  FillPointTask& operator=(const FillPointTask&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  uint64_t job_;
};
FillPointTask StartFillPointTask(const std::string& dataDir);

}  // namespace agent::cache
