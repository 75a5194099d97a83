/*
 * Sends one batch to the transfer nodes at three levels, each built on the one below: callVia
 * makes one call and classifies its answer, callOnce repeats it once without avoidance when a
 * substitute node failed, sendSeries runs up to three attempts with pauses, and persistentSeries
 * repeats series until one gets an answer. Per road, two counters shared by all threads record
 * accepted uploads and unanswered calls. Direct "gray" selects the grey counters and the gray
 * update call; any other value selects the ordinary ones.
 */
#include "agent/cache/upload_series.h"

#include <algorithm>
#include <atomic>

#include "agent/cache/env.h"
#include "agent/cache/store_files.h"
#include "agent/grpc/rpc_error.h"
#include "basekit/log/log.h"

namespace agent::cache {

namespace {
// Only incremented, never reset, so callers compare a saved value with a later one.
std::atomic<uint64_t> g_accepted{0}, g_acceptedGray{0};
std::atomic<uint64_t> g_unanswered{0}, g_unansweredGray{0};
std::atomic<uint64_t>& acceptedOf(const std::string& direct) {
  return direct == "gray" ? g_acceptedGray : g_accepted;
}
std::atomic<uint64_t>& unansweredOf(const std::string& direct) {
  return direct == "gray" ? g_unansweredGray : g_unanswered;
}
}  // namespace

void NoteAccepted(const std::string& direct) { acceptedOf(direct).fetch_add(1); }
uint64_t Acceptances(const std::string& direct) { return acceptedOf(direct).load(); }
uint64_t Unanswered(const std::string& direct) { return unansweredOf(direct).load(); }

namespace parts {

namespace blog = basekit::log;

namespace {

Answer callVia(const agent::rpc::MetricRefs& value, const std::string& direct, int retry,
               const Refusers& avoid) {
  auto env = GetEnv();
  Answer a;
  // The gray road takes neither the retry number nor the avoided nodes and reports no node, so
  // a.node stays "" there.
  a.status = direct == "gray" ? env->updateGray(value) : env->updateVia(value, retry, avoid, &a.node);
  if (a.status.ok()) {
    a.sent = Sent::Delivered;
    // An empty call is Delivered but does not count as an acceptance.
    if (!value.empty()) NoteAccepted(direct);
  } else if (agent::rpc::IsRefusal(a.status)) {
    a.sent = Sent::Refused;
    a.tooLarge = agent::rpc::IsTooLarge(a.status, &a.ratio);
  } else {
    // Only a failure that is neither success nor refusal counts as unanswered.
    unansweredOf(direct).fetch_add(1);
  }
  return a;
}

}  // namespace

bool among(const Refusers& nodes, const std::string& node) {
  return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
}

Answer callOnce(const agent::rpc::MetricRefs& value, const std::string& direct, int retry,
                const Refusers& avoid) {
  Answer a = callVia(value, direct, retry, avoid);
  // Repeated only when some node was avoided and the failure came from a node outside that list; a
  // failure at an avoided node, or with nothing avoided, stands.
  if (a.sent == Sent::Failed && !avoid.empty() && !among(avoid, a.node))
    a = callVia(value, direct, retry, {});
  return a;
}

Answer sendSeries(const agent::rpc::MetricRefs& value, const std::string& direct, Refusers avoid) {
  auto env = GetEnv();
  auto& retryNum = direct == "gray" ? agent::rpc::TransferGrayRetryNum : agent::rpc::TransferRetryNum;
  int refusals = 0;
  Answer last;
  // Pauses: none before attempt 0, randInt(5) seconds before attempt 1 and randInt(30) seconds
  // before attempt 2.
  for (int retry = 0; retry < 3; ++retry) {
    if (retry == 1) {
      retryNum.fetch_add(1);
      env->sleepMillis(env->randInt(5) * 1000);
    } else if (retry == 2) {
      retryNum.fetch_add(1);
      env->sleepMillis(env->randInt(30) * 1000);
    }
    Answer a = callOnce(value, direct, retry, avoid);
    if (a.sent == Sent::Delivered) return a;
    blog::ERRORF("[cache][sendData] Filled point sender to transfer failed, retry %d (%s)", retry, direct);
    // A too-large refusal ends the series at once, before it is counted.
    if (a.tooLarge) return a;
    if (a.sent == Sent::Refused) {
      ++refusals;
      // The next attempt asks a node that has not refused yet.
      if (!a.node.empty() && !among(avoid, a.node)) avoid.push_back(a.node);
      last = a;
    } else if (refusals == 0) {
      last = a;
    }
  }
  // A refusal that an outage interrupted may have been a passing one: the
  // batch is retried whole.
  last.sent = refusals == 3 ? Sent::Refused : Sent::Failed;
  return last;
}

Answer persistentSeries(const agent::rpc::MetricRefs& mvs, const std::string& direct, int64_t waitTime,
                        const Refusers& avoid, const std::function<bool()>& giveWay) {
  // giveWay is checked before each series, so Failed may come without any call; a Refused answer
  // ends the loop as a delivery does.
  while (!giveWay()) {
    sleepSeconds(GetEnv()->randInt(waitTime));
    Answer a = sendSeries(mvs, direct, avoid);
    if (a.sent != Sent::Failed) return a;
  }
  return Answer{};
}

}  // namespace parts

bool sendData(const agent::rpc::MetricRefs& value, const std::string& direct) {
  // Starts with no node avoided; a refusal and a failure both give false.
  return parts::sendSeries(value, direct, {}).sent == parts::Sent::Delivered;
}

}  // namespace agent::cache
