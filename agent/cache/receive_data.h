#pragma once
// The metric queue: collection tasks put records with AddData (blocking while
// the queue is full); the consumer batches them and delivers.
#include <cstdint>

#include "vigil3.pb.h"

namespace agent::cache {

// Blocks while the queue is full.
void AddData(::vigil3::TransferRequest_MetricValue value);

// Start-up (step 13): create ReceiveDataCache with this capacity.
void CreateReceiveDataCache(int64_t queuelen);
// Start the consumer task and the batch timer task.
void StoreMetricValue(int64_t queuelen);
void PackageDataTimer(int64_t frequency);

}  // namespace agent::cache
