#pragma once
// The reader of the resend store: one task per directory sends the files
// back, newest first, in batches of up to 1000 records, and removes each
// once delivered; refused records go to side files (side_files.h).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/grpc/transfer.h"

namespace agent::cache {

// Sends one file; true when the whole file was delivered (and removed).
bool ReadThroughBuff(const std::string& path);
// Series after series of one stored batch until it is delivered (true) or a
// newer file has become eligible (false).
bool persistentSend(const agent::rpc::MetricRefs& mvs, const std::string& direct, int64_t waitTime);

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

// Tests: forget the current-file second, the latest number, delivered files
// and side-file pauses.
void ResetResendStateForTest();

}  // namespace agent::cache
