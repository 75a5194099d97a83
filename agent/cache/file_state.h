#pragma once
// Writing flags of resend files: an expiring map from bare file name to a
// flag the writer sets for the duration of one append, so that a reader
// keeps away from a file being appended to.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace agent::cache {

struct FileOperate {
  bool value = false;
  bool ToBool() const { return value; }
};
inline constexpr FileOperate Lock{true};
inline constexpr FileOperate UnLock{false};

struct FileStateLock {
  std::mutex mu;  // guards IsWriting
  FileOperate IsWriting;
  std::string FileName;
};

// Bare file name -> writing flag, each item expiring after a life (renewed
// by every store); expired items are swept every sweepEvery. A name without a
// live item is not being written.
class FileStateMap {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit FileStateMap(std::chrono::seconds life = std::chrono::hours(1),
                        std::chrono::seconds sweepEvery = std::chrono::hours(10), Clock clock = nullptr);

  void ModifyFileState(const std::string& name, FileOperate op);
  bool GetFileState(const std::string& name);
  // Runs fn under the item's mutex when the name is not being written, so a
  // writer cannot set the flag while fn (a removal) runs. False when skipped.
  bool RunIfNotWriting(const std::string& name, const std::function<void()>& fn);
  size_t Size();

 private:
  struct Entry {
    std::shared_ptr<FileStateLock> item;
    std::chrono::steady_clock::time_point expires;
  };
  std::shared_ptr<FileStateLock> liveItem(const std::string& name, bool create);  // mu_ held
  void sweepIfDue(std::chrono::steady_clock::time_point now);                     // mu_ held

  const std::chrono::seconds life_;
  const std::chrono::seconds sweepEvery_;
  Clock clock_;
  std::mutex mu_;  // guards items_, lastSweep_
  std::map<std::string, Entry> items_;
  std::chrono::steady_clock::time_point lastSweep_;
};

extern FileStateMap& GetFileStateMap();
void ModifyFileState(const std::string& name, FileOperate op);
bool GetFileState(const std::string& name);

}  // namespace agent::cache
