// Writing flags of resend files: an expiring map from bare file name to flag.
#include "agent/cache/file_state.h"

namespace agent::cache {

// With no clock given, the steady clock is used. lastSweep_ starts at construction, so the first
// sweep waits a full sweepEvery.
FileStateMap::FileStateMap(std::chrono::seconds life, std::chrono::seconds sweepEvery, Clock clock)
    : life_(life),
      sweepEvery_(sweepEvery),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
  lastSweep_ = clock_();
}

void FileStateMap::sweepIfDue(std::chrono::steady_clock::time_point now) {
  // With the defaults (1 h life, 10 h sweep), an item expired after an hour stays in items_ until
  // the next sweep unless it is looked up first. Until then, Size still counts it.
  if (now - lastSweep_ < sweepEvery_) return;
  lastSweep_ = now;
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->second.expires <= now)
      it = items_.erase(it);
    else
      ++it;
  }
}

std::shared_ptr<FileStateLock> FileStateMap::liveItem(const std::string& name, bool create) {
  const auto now = clock_();
  sweepIfDue(now);
  auto it = items_.find(name);
  // An expired item found by name is dropped here even between sweeps, so a lookup never returns
  // its old flag. With create set, a fresh unset item replaces it.
  if (it != items_.end() && it->second.expires <= now) {
    items_.erase(it);
    it = items_.end();
  }
  if (it != items_.end()) return it->second.item;
  if (!create) return nullptr;
  auto item = std::make_shared<FileStateLock>();
  item->FileName = name;
  items_[name] = Entry{item, now + life_};
  return item;
}

void FileStateMap::ModifyFileState(const std::string& name, FileOperate op) {
  std::shared_ptr<FileStateLock> item;
  {
    std::lock_guard<std::mutex> lk(mu_);
    item = liveItem(name, true);
    // liveItem gives only a new item the expiry now + life_. This line also renews an existing
    // one.
    items_[name].expires = clock_() + life_;  // every store renews the item's life
  }
  // The flag is stored under the item's own mutex after mu_ is released. A RunIfNotWriting holding
  // that mutex therefore delays only this store, not lookups of other names.
  std::lock_guard<std::mutex> ik(item->mu);
  item->IsWriting = op;
}

bool FileStateMap::GetFileState(const std::string& name) {
  std::shared_ptr<FileStateLock> item;
  {
    std::lock_guard<std::mutex> lk(mu_);
    item = liveItem(name, false);
  }
  if (!item) return false;
  std::lock_guard<std::mutex> ik(item->mu);
  return item->IsWriting.ToBool();
}

bool FileStateMap::RunIfNotWriting(const std::string& name, const std::function<void()>& fn) {
  // A writer that comes while fn runs finds this item and waits on its mutex.
  std::shared_ptr<FileStateLock> item;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Creating the item here, even for a name never written, gives a writer arriving during fn the
    // same item to wait on.
    item = liveItem(name, true);
  }
  std::lock_guard<std::mutex> ik(item->mu);
  if (item->IsWriting.ToBool()) return false;
  fn();
  return true;
}

size_t FileStateMap::Size() {
  std::lock_guard<std::mutex> lk(mu_);
  return items_.size();
}

FileStateMap& GetFileStateMap() {
  static FileStateMap* m = new FileStateMap();  // never destroyed: used by detached tasks
  return *m;
}

// Process-wide forms over the single map from GetFileStateMap.
void ModifyFileState(const std::string& name, FileOperate op) { GetFileStateMap().ModifyFileState(name, op); }
bool GetFileState(const std::string& name) { return GetFileStateMap().GetFileState(name); }

}  // namespace agent::cache
