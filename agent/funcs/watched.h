#pragma once
// The watched process names and ports. The plugin-list sync replaces each
// list whole with every successful answer; readers take the current list once
// per run and work on that snapshot, which is never changed in place. Both
// are empty until the first answer.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace agent::funcs {

using PortList = std::vector<uint32_t>;
using ProcessNameList = std::vector<std::string>;

// The current lists (never null).
std::shared_ptr<const PortList> Ports();
std::shared_ptr<const ProcessNameList> ProcessTask();

// Replace a list whole; a null list counts as empty.
void SetPorts(std::shared_ptr<const PortList> ports);
void SetProcessTask(std::shared_ptr<const ProcessNameList> names);

}  // namespace agent::funcs
