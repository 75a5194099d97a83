/*
 * Keeps the kernel-log keyword rules as one shared, read-only vector behind a pointer that is
 * swapped whole under a reader-writer lock. UpdateKlogConfCache copies each rule of a response
 * into a new entry and passes the batch to SetItems, which publishes it; GetItems hands out the
 * pointer in effect at that moment.
 */
#include "agent/config/klog_conf.h"

#include <mutex>
#include <utility>

#include "basekit/log/log.h"
#include "vigil3.pb.h"

namespace agent::config {

KlogConfList KlogConfCache::GetItems() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  // Only the pointer is copied, so a reader keeps its snapshot alive after a later swap.
  return items_;
}

int64_t KlogConfCache::SetItems(std::vector<std::shared_ptr<const KlogConf>> items) {
  auto next = std::make_shared<const std::vector<std::shared_ptr<const KlogConf>>>(std::move(items));
  // The size is read while next still owns the vector, before it is moved into items_.
  const auto n = static_cast<int64_t>(next->size());
  std::unique_lock<std::shared_mutex> lk(mu_);
  items_ = std::move(next);
  return n;
}

int64_t KlogConfCache::UpdateKlogConfCache(const vigil3::KernelLogConfResponse& response) {
  // Checked first so that an empty answer never replaces a filled list with an empty one.
  if (response.klogconfs_size() == 0) {
    basekit::log::ERRORF("[config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: %s",
                         response.sessionid());
    return 0;
  }
  // Built outside the lock: readers only ever wait for the pointer swap.
  std::vector<std::shared_ptr<const KlogConf>> items;
  items.reserve(static_cast<size_t>(response.klogconfs_size()));
  for (const auto& r : response.klogconfs()) {
    auto k = std::make_shared<KlogConf>();
    k->Id = r.id();
    k->Name = r.name();
    k->Content = r.content();
    k->ShortName = r.shortname();
    items.push_back(std::move(k));
  }
  return SetItems(std::move(items));
}

KlogConfCache* const KlogConfPointer = new KlogConfCache();  // lives for the process
std::atomic<bool> KlogConfInited{false};

}  // namespace agent::config
