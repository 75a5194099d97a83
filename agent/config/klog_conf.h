#pragma once
// Kernel-log keyword holder: the keyword rules the heartbeat service hands
// out, replaced whole by the keyword task and read by the kernel-log watcher
// and collector.
//
//   auto n = agent::config::KlogConfPointer->UpdateKlogConfCache(reply);   // 0: no rule, list kept
//   for (const auto& k : *agent::config::KlogConfPointer->GetItems()) ... k->Name ...
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vigil3 {
class KernelLogConfResponse;
}

namespace agent::config {

// One keyword rule as the agent keeps it (the service's ModifyTime is dropped).
struct KlogConf {
  int64_t Id = 0;
  std::string Name;       // keyword expression matched against kernel-log lines
  std::string Content;    // kept as given, not used by the agent
  std::string ShortName;  // value of the "type" tag
};

using KlogConfList = std::shared_ptr<const std::vector<std::shared_ptr<const KlogConf>>>;

class KlogConfCache {
 public:
  // The current list, in the service's order; never null, never changed after
  // it was stored, so callers may walk it unlocked. Empty before the first update.
  KlogConfList GetItems() const;
  // Replaces the list with the rules of a heartbeat-service answer and returns
  // their number. An answer without rules is logged at ERROR with its
  // SessionId and returns 0; the current list stays.
  int64_t UpdateKlogConfCache(const vigil3::KernelLogConfResponse& response);
  // Replaces the list whole, whatever its length; returns its length.
  int64_t SetItems(std::vector<std::shared_ptr<const KlogConf>> items);

 private:
  mutable std::shared_mutex mu_;  // guards items_
  KlogConfList items_ = std::make_shared<const std::vector<std::shared_ptr<const KlogConf>>>();
};

// The one process-wide holder, empty at start.
extern KlogConfCache* const KlogConfPointer;
// False until the keyword task stored its first non-empty list since it
// started; the kernel-log watcher waits for it.
extern std::atomic<bool> KlogConfInited;

}  // namespace agent::config
