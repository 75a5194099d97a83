#pragma once
// Host address resolution: finds the address the agent names itself by when
// the configuration's `ip` is empty or unusable.
namespace agent::config {

// Finds the host address and stores it in `ip` of the current record;
// `startup` selects where the success line goes. Resolution is not part of
// this build yet: the call logs that once and leaves `ip` as configured.
void InitLocalIp(bool startup);

}  // namespace agent::config
