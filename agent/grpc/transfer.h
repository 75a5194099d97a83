#pragma once
// Upload calls to the transfer service; one attempt each, retries belong to
// the callers.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "basekit/common/status.h"
#include "vigil3.pb.h"

namespace agent::rpc {

using MetricValue = ::vigil3::TransferRequest_MetricValue;
using StringMetricValue = ::vigil3::TransferStringRequest_MetricValue;
// The caller's records, referenced as they are.
using MetricRefs = std::vector<const MetricValue*>;
using StringMetricRefs = std::vector<const StringMetricValue*>;

// retry: the caller's attempt number, 0 for a first attempt.
basekit::common::Status Update(const MetricRefs& values, int retry);

// Nodes that have just refused some records, the latest last.
using Refusers = std::vector<std::string>;

// Where an Update goes and who served it. With avoid set, the call goes to
// a node the name service lists that is in none of it and is not known
// unreachable, drawn at random, over its own pooled connection or a new one
// to it; where there is none, to the latest of avoid that is listed, over
// its pooled connection (transfer.addr, when set, stays the only one
// dialled). servedBy, when given, receives the node's address, also when
// the call failed ("" when no node was reached).
struct UpdateRoute {
  Refusers avoid;
  std::string* servedBy = nullptr;
};
basekit::common::Status Update(const MetricRefs& values, int retry, const UpdateRoute& route);
basekit::common::Status StringUpdate(const StringMetricRefs& values);
basekit::common::Status UpdateGary(const MetricRefs& values);

extern std::atomic<int64_t> TransferSuccessNum;
extern std::atomic<int64_t> TransferCurrentLatency;
extern std::atomic<int64_t> TransferMaxLatency;
extern std::atomic<int64_t> TransferCreateGrpcConnections;
extern std::atomic<int64_t> TransferRetryNum;
extern std::atomic<int64_t> TransferGrayRetryNum;

}  // namespace agent::rpc
