#pragma once
// Identifiers and the sender address that every request of the agent to the
// central service carries.
#include <string>

namespace agent::rpc {

// A new random version 4 UUID, 36 characters, lower-case hexadecimal. One per
// request, never reused.
std::string NewSessionId();

}  // namespace agent::rpc
