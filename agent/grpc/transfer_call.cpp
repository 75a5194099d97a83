/*
 * Carries out the transfer upload calls and what they need around them. InstanceAddr turns a
 * name-service instance into an "ip:port" target, DialForCall opens a channel of the call's own to
 * it, and CallUpdate or CallStringUpdate send one request under a deadline through CallBefore.
 * RequestText and MoreRecords build a bounded log text of a request.
 */
#include "agent/grpc/transfer_call.h"

#include <grpcpp/client_context.h>

#include "agent/grpc/dial.h"
#include "agent/grpc/rpc_error.h"
#include "basekit/utils/nameservice/nameservice.h"
#include "message/proto3/vigil3/client.h"
#include "message/proto3/vigil3/text_form.h"

namespace agent::rpc {

using basekit::common::Status;

std::optional<std::string> InstanceAddr(const std::string& shortname) {
  auto inst = basekit::nameservice::GetInstance(shortname);
  // No listed instance gives no target; otherwise the host and port are joined, e.g. "host" and
  // 8080 give "host:8080".
  if (!inst) return std::nullopt;
  return inst->first + ":" + std::to_string(inst->second);
}

std::string MoreRecords(int64_t n) { return "... (" + std::to_string(n) + " more records)"; }

std::string RequestText(const vigil3::TransferRequest& req) {
  // The fields in the order the text form prints them: the two before the
  // records, then each record as the whole request's form would give it.
  vigil3::TransferRequest head;
  // Only the session id and ip are copied, which keeps the token out of the log text.
  head.set_sessionid(req.sessionid());
  head.set_ip(req.ip());
  std::string out = message::textform::String(&head);
  const int n = req.metricvalues_size();
  for (int i = 0; i < n; ++i) {
    // The size is checked before each record, so the text can pass kLoggedBodyBytes by one record;
    // with 10 records and the limit reached at i = 7, it ends "... (3 more records)".
    if (out.size() >= kLoggedBodyBytes) return out + MoreRecords(n - i);
    if (!out.empty()) out += ' ';
    out += "MetricValues { ";
    const std::string record = message::textform::String(&req.metricvalues(i));
    out += record;
    // An empty record prints as "MetricValues { }".
    if (!record.empty()) out += ' ';
    out += '}';
  }
  return out;
}

Status CallUpdate(const std::shared_ptr<::grpc::Channel>& ch, std::chrono::system_clock::time_point deadline,
                  const vigil3::TransferRequest& req, vigil3::TransferResponse* reply) {
  return CallBefore(
      deadline, [&](::grpc::ClientContext* ctx) { return vigil3::NewTransferClient(ch)->Update(ctx, req); },
      reply);
}

Status CallStringUpdate(const std::shared_ptr<::grpc::Channel>& ch,
                        std::chrono::system_clock::time_point deadline,
                        const vigil3::TransferStringRequest& req, vigil3::TransferStringResponse* reply) {
  return CallBefore(
      deadline,
      [&](::grpc::ClientContext* ctx) { return vigil3::NewTransferClient(ch)->StringUpdate(ctx, req); },
      reply);
}

basekit::common::Result<std::shared_ptr<::grpc::Channel>> DialForCall(const char* tag,
                                                                      const std::string& target) {
  auto ch = DialOwn(target);
  // DialOwn's result is returned unchanged; a failure is only logged here.
  if (!ch.ok()) basekit::log::ERRORF("%s connection to transfer %s failed: %s", tag, target, ch.status());
  return ch;
}

}  // namespace agent::rpc
