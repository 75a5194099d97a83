#include "agent/grpc/session.h"

#include <uuid/uuid.h>

namespace agent::rpc {

std::string NewSessionId() {
  // libuuid draws from getrandom or /dev/urandom and falls back to its own
  // generator when neither can be read, so an identifier is always made.
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return std::string(text, 36);
}

}  // namespace agent::rpc
