#include "agent/config/klog_conf.h"

#include <mutex>

namespace agent::config {

KlogConfList KlogConfCache::GetItems() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return items_;
}

int64_t KlogConfCache::SetItems(std::vector<std::shared_ptr<const KlogConf>> items) {
  auto next = std::make_shared<const std::vector<std::shared_ptr<const KlogConf>>>(std::move(items));
  std::unique_lock<std::shared_mutex> lk(mu_);
  items_ = next;
  return static_cast<int64_t>(next->size());
}

KlogConfCache* const KlogConfPointer = new KlogConfCache();  // lives for the process
std::atomic<bool> KlogConfInited{false};

}  // namespace agent::config
