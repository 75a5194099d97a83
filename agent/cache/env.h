#pragma once
// What the queue and the resend store take from the outside world: the wall
// clock, sleeping, random draws, the two upload calls and file removal. The process uses
// the real ones; tests install fakes with SetEnv before starting any task.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/grpc/transfer.h"
#include "basekit/common/status.h"

namespace agent::cache {

struct Env {
  std::function<int64_t()> nowUnix;                 // current Unix second
  std::function<void(int64_t millis)> sleepMillis;  // blocks the calling task
  std::function<int64_t(int64_t n)> randInt;        // uniform in [0, n), 0 when n <= 0
  std::function<basekit::common::Status(const agent::rpc::MetricRefs&, int retry)> update;
  std::function<basekit::common::Status(const agent::rpc::MetricRefs&)> updateGray;
  std::function<int(const std::string& path)> removeFile;  // 0 or the errno of the removal
  // The resend store's transfer upload: to a node in none of avoid where
  // there is one, the serving node's address in *node. Left empty, it is
  // agent::rpc::Update with that route, or, when update was given, update
  // itself (a fake that knows no nodes).
  std::function<basekit::common::Status(const agent::rpc::MetricRefs&, int retry,
                                        const agent::rpc::Refusers& avoid, std::string* node)>
      updateVia;
};

// The real clock, sleep, process-wide generator (reseeded at every draw) and
// agent::rpc::Update / UpdateGary.
Env DefaultEnv();
// Replaces the whole set; members left empty take the default.
void SetEnv(Env env);
// The current set (a snapshot: a later SetEnv does not change it).
std::shared_ptr<const Env> GetEnv();

}  // namespace agent::cache
