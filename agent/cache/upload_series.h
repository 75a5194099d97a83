#pragma once
// One stored batch to the transfer nodes: a call, a series of up to three
// attempts with the store's pauses, and series after series until the batch
// is delivered or the caller's reason to give way comes.
#include <cstdint>
#include <functional>
#include <string>

#include "agent/grpc/transfer.h"
#include "basekit/common/status.h"

namespace agent::cache {

// Up to three attempts for one stored batch ("gray" sends to the grey nodes).
bool sendData(const agent::rpc::MetricRefs& value, const std::string& direct);

// The nodes of a road (direct "gray" or the ordinary one) accepted an upload:
// the store's own calls and the queue's deliveries count. The count only
// grows; a caller keeps a value and later asks whether it grew since.
void NoteAccepted(const std::string& direct);
uint64_t Acceptances(const std::string& direct);
// Calls of a road that reached no answer about their records (a node that
// could not be reached or failed otherwise); only grows, as Acceptances.
uint64_t Unanswered(const std::string& direct);

}  // namespace agent::cache

namespace agent::cache::parts {

enum class Sent { Delivered, Failed, Refused };
// What one call or one series came to: for a failure, the last answer and
// the node that gave it ("" when none was reached or the route is unknown).
struct Answer {
  Sent sent = Sent::Failed;
  basekit::common::Status status;
  std::string node;
  // Refused because the call was too large for the node; ratio: its size
  // over the node's limit when the answer says them (else 0).
  bool tooLarge = false;
  double ratio = 0;
};

using agent::rpc::Refusers;

bool among(const Refusers& nodes, const std::string& node);

// One upload call; avoid: nodes that have just refused these records. When
// the node asked in their place cannot serve the call, the call is made once
// more without avoiding any node: a node that cannot be reached is no answer.
Answer callOnce(const agent::rpc::MetricRefs& value, const std::string& direct, int retry,
                const Refusers& avoid);
// Up to three attempts with the store's pauses; Refused only when every one
// was refused (IsRefusal), or at once when the call was too large (smaller
// calls are the answer, not the same call again). After a refusal the next
// attempt goes to a node that has not refused yet where one can be reached.
Answer sendSeries(const agent::rpc::MetricRefs& value, const std::string& direct, Refusers avoid);
// Series after series, each after a pause of up to waitTime seconds, until
// one is delivered or refused (its answer), or giveWay() (Failed).
Answer persistentSeries(const agent::rpc::MetricRefs& mvs, const std::string& direct, int64_t waitTime,
                        const Refusers& avoid, const std::function<bool()>& giveWay);

}  // namespace agent::cache::parts
