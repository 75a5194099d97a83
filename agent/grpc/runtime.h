#pragma once
// The gRPC runtime the agent's channels run on: started once and kept for the
// life of the process, sized for a client that makes a few unary calls every
// few seconds.
//
// gRPC sizes its event-engine thread pool, its executors, its timer shards
// and its pollset neighbourhoods by the number of processors it finds. On a
// large host that sizing only buys idle threads, and timer shards whose
// bookkeeping wakes a timer thread about once a second each, whether any
// timer is pending or not. The agent tells gRPC it runs on kGrpcProcessors
// processors; its pools still grow on demand.
namespace agent::rpc {

// The processor count gRPC sizes its pools and timer shards by.
inline constexpr unsigned kGrpcProcessors = 1;

// Starts the gRPC runtime once (later calls do nothing). It is never shut
// down: channels come and go without gRPC stopping and restarting its
// threads each time the last one goes.
void InitGrpcRuntime();

}  // namespace agent::rpc
