#pragma once
// Kernel-log keyword holder: the keyword rules the heartbeat service hands
// out, replaced whole by the keyword task and read by the kernel-log watcher.
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace agent::config {

struct KlogConf {
  int64_t Id = 0;
  std::string Name;       // keyword expression matched against kernel-log lines
  std::string Content;    // kept as given, not used by the agent
  std::string ShortName;  // value of the "type" tag
};

using KlogConfList = std::shared_ptr<const std::vector<std::shared_ptr<const KlogConf>>>;

class KlogConfCache {
 public:
  // The current list; never changed after it was stored, so callers may walk it unlocked.
  KlogConfList GetItems() const;
  // Replaces the list whole; returns its length.
  int64_t SetItems(std::vector<std::shared_ptr<const KlogConf>> items);

 private:
  mutable std::shared_mutex mu_;  // guards items_
  KlogConfList items_ = std::make_shared<const std::vector<std::shared_ptr<const KlogConf>>>();
};

// The one process-wide holder, empty at start.
extern KlogConfCache* const KlogConfPointer;
// False until the keyword task stored its first non-empty list. The keyword
// task is not part of this build yet, so it stays false.
extern std::atomic<bool> KlogConfInited;

}  // namespace agent::config
