#pragma once
// The one-shot push (-u): sends a payload to the running agent's local API.
#include <string>

namespace agent::funcs {

// Sends the payload and ends the process (status 0 when accepted, 1
// otherwise). Push mode is not part of this build yet: prints that and ends
// with status 1; nothing is sent.
[[noreturn]] void Update(const std::string& payload);

}  // namespace agent::funcs
