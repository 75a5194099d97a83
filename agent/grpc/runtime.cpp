#include "agent/grpc/runtime.h"

#include <grpc/grpc.h>

#include <mutex>

// gRPC's core asks its support library for the processor count through this
// exported function; a definition in the program takes precedence over the
// library's. Only the sizing of pools, shards and neighbourhoods depends on it.
extern "C" unsigned gpr_cpu_num_cores(void) { return agent::rpc::kGrpcProcessors; }

namespace agent::rpc {

void InitGrpcRuntime() {
  static std::once_flag once;
  std::call_once(once, [] {
    grpc_init();  // never matched by grpc_shutdown: the runtime lives until _exit
  });
}

}  // namespace agent::rpc
