#pragma once
// Pieces of the upload calls: a request that references the caller's records
// instead of copying them, and the unary calls under a deadline.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/grpc/rpc_error.h"
#include "basekit/common/status.h"
#include "basekit/log/log.h"
#include "basekit/log/logger.h"
#include "common/json/json.h"
#include "vigil3.pb.h"

namespace agent::rpc {

// A request whose MetricValues are the caller's own records, lent for the
// call and taken out again (never freed) when the request goes away. The
// records must outlive it and stay unchanged meanwhile.
template <class Req, class Value>
class RefRequestT {
 public:
  explicit RefRequestT(const std::vector<const Value*>& values) {
    auto* list = req_.mutable_metricvalues();
    list->Reserve(static_cast<int>(values.size()));
    for (const Value* v : values) {
      if (v != nullptr) list->UnsafeArenaAddAllocated(const_cast<Value*>(v));
    }
  }
  ~RefRequestT() {
    auto* list = req_.mutable_metricvalues();
    list->UnsafeArenaExtractSubrange(0, list->size(), nullptr);
  }
  RefRequestT(const RefRequestT&) = delete;
  RefRequestT& operator=(const RefRequestT&) = delete;

  Req& get() { return req_; }
  int64_t size() const { return req_.metricvalues_size(); }

 private:
  Req req_;
};

using RefRequest = RefRequestT<vigil3::TransferRequest, vigil3::TransferRequest_MetricValue>;
using RefStringRequest =
    RefRequestT<vigil3::TransferStringRequest, vigil3::TransferStringRequest_MetricValue>;

// A transfer reply as its log record: "Total", "Invalid", "Latency",
// "Message", "SessionId".
template <class Reply>
std::string ResponseJson(const Reply& r) {
  std::string out;
  common::json::Writer w(out);
  w.BeginObject();
  w.Key("Total");
  w.Int(r.total());
  w.Key("Invalid");
  w.Int(r.invalid());
  w.Key("Latency");
  w.Int(r.latency());
  w.Key("Message");
  w.String(r.message());
  w.Key("SessionId");
  w.String(r.sessionid());
  w.EndObject();
  return out;
}

// One unary call under a deadline. invoke(ctx) makes the call and gives the
// client's result; the reply is swapped into *reply, or the status error is
// returned and *reply is left alone.
template <class Reply, class Invoke>
basekit::common::Status CallBefore(std::chrono::system_clock::time_point deadline, Invoke invoke,
                                   Reply* reply) {
  if (DeadlinePassed(deadline)) return DeadlineExceededError();
  ::grpc::ClientContext ctx;
  ctx.set_deadline(deadline);
  auto r = invoke(&ctx);
  if (!r.ok()) return FromGrpcStatus(r.status);
  reply->Swap(r.reply.get());
  return basekit::common::Status();
}

// A channel of the call's own to target, dropped when the caller lets it
// go; a failure is logged under the call's tag.
basekit::common::Result<std::shared_ptr<::grpc::Channel>> DialForCall(const char* tag,
                                                                      const std::string& target);

// The lines every transfer upload writes around its call, under its tag:
// the request line when logRequest (its text built only when written), then
// the failure line, or the response line.
template <class Reply, class RequestText, class Call>
basekit::common::Status LoggedUpload(const char* tag, const std::string& addr, bool logRequest,
                                     RequestText requestText, Call call, Reply* reply) {
  namespace blog = basekit::log;
  if (logRequest && blog::Enabled(blog::LevelInfo)) {
    blog::INFOF("%s request to transfer: %s,body: %s", tag, addr, requestText());
  }
  basekit::common::Status st = call(reply);
  if (!st.ok()) {
    blog::ERRORF("%s sender to transfer: %s failed: %s", tag, addr, st);
    return st;
  }
  if (blog::Enabled(blog::LevelInfo)) {
    blog::INFOF("%s response from transfer: %s,body: %s", tag, addr, ResponseJson(*reply));
  }
  return st;
}

// A log line keeps at most basekit::log::kMaxLineText bytes of its message,
// so a logged request holds the records that fit in this many bytes and only
// counts the others, in a closing MoreRecords: a large batch costs a line's
// worth of text, not a print of every record.
inline constexpr size_t kLoggedBodyBytes = basekit::log::kMaxLineText - 1024;
// The end of a logged body whose last n records are left out.
std::string MoreRecords(int64_t n);
// The text form of a request for its log line: without its Token, and its
// records only as far as kLoggedBodyBytes goes. The request is not copied.
std::string RequestText(const vigil3::TransferRequest& req);

// "/vigil3.Transfer/Update" and "/vigil3.Transfer/StringUpdate": the reply,
// or the client's status error and no reply.
basekit::common::Status CallUpdate(const std::shared_ptr<::grpc::Channel>& ch,
                                   std::chrono::system_clock::time_point deadline,
                                   const vigil3::TransferRequest& req, vigil3::TransferResponse* reply);
basekit::common::Status CallStringUpdate(const std::shared_ptr<::grpc::Channel>& ch,
                                         std::chrono::system_clock::time_point deadline,
                                         const vigil3::TransferStringRequest& req,
                                         vigil3::TransferStringResponse* reply);

// A random instance of a name-service short name as "ip:port".
std::optional<std::string> InstanceAddr(const std::string& shortname);

}  // namespace agent::rpc
