#pragma once
// The writer of the resend store: appends failed batches, one JSON record
// per line, to the current file of a directory; files are named by the Unix
// second at which they were begun.
#include <atomic>
#include <cstdint>
#include <string>

#include "agent/grpc/transfer.h"
#include "basekit/common/status.h"

namespace agent::cache {

// The current-file second, 0 before the first file; one value serves both
// directories.
extern std::atomic<int64_t> storeTimeStamp;

// Appends batch to the current file of dataFileAddr; the caller (the queue's
// delivery) holds the queue mutex.
void StoreBatch(const std::string& dataFileAddr, const agent::rpc::MetricRefs& batch);
std::string getDataFileName(const std::string& dataDir);
void StoreThroughBuff(const std::string& path, const agent::rpc::MetricRefs& pbArr);
// Creates the file when missing and closes it; an existing file is left as it is.
basekit::common::Status CreateFile(const std::string& file_name);
bool PathExists(const std::string& path);

}  // namespace agent::cache
