#pragma once
// One stored batch to the transfer nodes: a call, a series of up to three
// attempts with the store's pauses, and series after series until the batch
// is delivered or the caller's reason to give way comes.
#include <functional>
#include <string>

#include "agent/grpc/transfer.h"
#include "basekit/common/status.h"

namespace agent::cache {

// Up to three attempts for one stored batch ("gray" sends to the grey nodes).
bool sendData(const agent::rpc::MetricRefs& value, const std::string& direct);

}  // namespace agent::cache

namespace agent::cache::parts {

enum class Sent { Delivered, Failed, Refused };
// What one call or one series came to: for a failure, the last answer and
// the node that gave it ("" when none was reached or the route is unknown).
struct Answer {
  Sent sent = Sent::Failed;
  basekit::common::Status status;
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
// one is delivered or refused (its answer), or giveWay() (Failed).
Answer persistentSeries(const agent::rpc::MetricRefs& mvs, const std::string& direct, int64_t waitTime,
                        const std::string& avoid, const std::function<bool()>& giveWay);

}  // namespace agent::cache::parts
