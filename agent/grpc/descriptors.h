#pragma once
// The process has run out of file descriptors: every dial, accept and open
// fails until some are closed, and nothing else says why. One clear line at
// most a minute says so, with the count open and the limit.
#include <string>

namespace agent::rpc {

// errno of EMFILE or ENFILE, or a failure text that gives that reason.
bool DescriptorsExhausted(int err);
bool DescriptorsExhausted(const std::string& failureText);
// Logs, at most once a minute, that descriptors ran out where (a log tag
// such as "[grpc][Update]") and what failed.
void ReportDescriptorsExhausted(const std::string& where, const std::string& what);

}  // namespace agent::rpc
