#include "agent/funcs/watched.h"

#include <mutex>

namespace agent::funcs {

namespace {

// One lock for both lists: held only for the swap or the copy of a pointer.
std::mutex watchedMu;
std::shared_ptr<const PortList> watchedPorts = std::make_shared<const PortList>();
std::shared_ptr<const ProcessNameList> watchedNames = std::make_shared<const ProcessNameList>();

}  // namespace

std::shared_ptr<const PortList> Ports() {
  std::lock_guard<std::mutex> lk(watchedMu);
  return watchedPorts;
}

std::shared_ptr<const ProcessNameList> ProcessTask() {
  std::lock_guard<std::mutex> lk(watchedMu);
  return watchedNames;
}

void SetPorts(std::shared_ptr<const PortList> ports) {
  if (!ports) ports = std::make_shared<const PortList>();
  // The old list comes back into `ports` and, if last held here, is freed
  // after the lock is released.
  std::lock_guard<std::mutex> lk(watchedMu);
  watchedPorts.swap(ports);
}

void SetProcessTask(std::shared_ptr<const ProcessNameList> names) {
  if (!names) names = std::make_shared<const ProcessNameList>();
  std::lock_guard<std::mutex> lk(watchedMu);
  watchedNames.swap(names);
}

}  // namespace agent::funcs
