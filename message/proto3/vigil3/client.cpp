/*
 * Wraps two generated gRPC stubs so that each call first scans its request, through protobuf
 * reflection, for string fields holding malformed UTF-8. If it finds one, the call fails with
 * INTERNAL and names that field instead of sending the request. Each client method passes Call a
 * lambda that forwards to the stub; Call runs the check, allocates a reply, invokes the lambda and
 * keeps the reply only on an OK status. Factory functions hide the concrete classes, and
 * ContextWithTimeout supplies a context with an absolute deadline.
 */
#include "message/proto3/vigil3/client.h"

#include <cstdint>
#include <string_view>

#include <google/protobuf/descriptor.h>

namespace vigil3 {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Well-formed UTF-8 as protobuf decodes it: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool ValidUtf8(std::string_view s) {
  // Decodes each sequence fully before judging it: C0 80 fails the lead-byte check, E0 80 80
  // decodes to 0, which is below 0x800, and ED A0 80 decodes to the surrogate 0xD800.
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += len;
  }
  return true;
}

// Searches depth first and returns the full name of the first bad field it finds, or an empty
// string when none is found. Only TYPE_STRING fields are checked, so bytes fields pass untouched;
// message fields are searched recursively.
std::string FindInvalid(const Message& m) {
  const Reflection* r = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(m, &fields);  // set fields only (map fields included)
  // The reflection string-reference getters may use scratch as storage, which is why one buffer is
  // reused across the loop.
  std::string scratch;
  for (const FieldDescriptor* f : fields) {
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int j = 0; j < r->FieldSize(m, f); ++j) {
          if (!ValidUtf8(r->GetRepeatedStringReference(m, f, j, &scratch))) return f->full_name();
        }
      } else if (!ValidUtf8(r->GetStringReference(m, f, &scratch))) {
        return f->full_name();
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int j = 0; j < r->FieldSize(m, f); ++j) {
          std::string bad = FindInvalid(r->GetRepeatedMessage(m, f, j));
          if (!bad.empty()) return bad;
        }
      } else {
        std::string bad = FindInvalid(r->GetMessage(m, f));
        if (!bad.empty()) return bad;
      }
    }
  }
  return {};
}

// The one shape of every stub operation.
template <typename Reply, typename Request, typename Invoke>
CallResult<Reply> Call(const Request& req, Invoke invoke) {
  CallResult<Reply> out;
  std::string bad = FindInvalid(req);
  if (!bad.empty()) {
    // The request is never sent in this case, and reply stays null.
    out.status = grpc::Status(grpc::StatusCode::INTERNAL,
                              "grpc: error while marshaling: string field contains invalid UTF-8: " + bad);
    return out;
  }
  auto reply = std::make_unique<Reply>();
  out.status = invoke(reply.get());
  // reply is kept only on success, so callers can test it instead of the status.
  if (out.status.ok()) out.reply = std::move(reply);
  return out;
}

class transferClient final : public TransferClient {
 public:
  // Inside the initializer, cc names the parameter, so the channel is moved into NewStub and the
  // stub is stored in the member.
  explicit transferClient(std::shared_ptr<grpc::Channel> cc) : cc(Transfer::NewStub(std::move(cc))) {}

  CallResult<TransferStringResponse> StringUpdate(grpc::ClientContext* ctx, const TransferStringRequest& req) override {
    // The lambda captures ctx and req by reference, which is safe because Call invokes it before
    // returning.
    return Call<TransferStringResponse>(req, [&](TransferStringResponse* r) { return cc->StringUpdate(ctx, req, r); });
  }
  CallResult<TransferResponse> Update(grpc::ClientContext* ctx, const TransferRequest& req) override {
    return Call<TransferResponse>(req, [&](TransferResponse* r) { return cc->Update(ctx, req, r); });
  }

 private:
  std::unique_ptr<Transfer::Stub> cc;
};

class heartBeaterClient final : public HeartBeaterClient {
 public:
  explicit heartBeaterClient(std::shared_ptr<grpc::Channel> cc) : cc(HeartBeater::NewStub(std::move(cc))) {}

  CallResult<AgentUpdateResponse> AgentUpdate(grpc::ClientContext* ctx, const AgentUpdateRequest& req) override {
    return Call<AgentUpdateResponse>(req, [&](AgentUpdateResponse* r) { return cc->AgentUpdate(ctx, req, r); });
  }
  CallResult<HeartbeatAliveResponse> HeartbeatAlive(grpc::ClientContext* ctx,
                                                    const HeartbeatAliveRequest& req) override {
    return Call<HeartbeatAliveResponse>(req,
                                        [&](HeartbeatAliveResponse* r) { return cc->HeartbeatAlive(ctx, req, r); });
  }
  CallResult<IPMITargetsResponse> IPMITargets(grpc::ClientContext* ctx, const IPMITargetsRequest& req) override {
    return Call<IPMITargetsResponse>(req, [&](IPMITargetsResponse* r) { return cc->IPMITargets(ctx, req, r); });
  }
  CallResult<KernelLogConfResponse> KernelLogConf(grpc::ClientContext* ctx, const KernelLogConfRequest& req) override {
    return Call<KernelLogConfResponse>(req, [&](KernelLogConfResponse* r) { return cc->KernelLogConf(ctx, req, r); });
  }
  CallResult<AgentPluginsResponse> MinePlugins(grpc::ClientContext* ctx, const AgentHeartbeatRequest& req) override {
    return Call<AgentPluginsResponse>(req, [&](AgentPluginsResponse* r) { return cc->MinePlugins(ctx, req, r); });
  }
  CallResult<SnmpAgentPluginsResponse> SnmpAgentPlugins(grpc::ClientContext* ctx,
                                                        const SnmpAgentPluginsRequest& req) override {
    return Call<SnmpAgentPluginsResponse>(
        req, [&](SnmpAgentPluginsResponse* r) { return cc->SnmpAgentPlugins(ctx, req, r); });
  }

 private:
  std::unique_ptr<HeartBeater::Stub> cc;
};

}  // namespace

std::string FindInvalidUtf8(const google::protobuf::Message& m) { return FindInvalid(m); }

std::unique_ptr<TransferClient> NewTransferClient(std::shared_ptr<grpc::Channel> cc) {
  return std::make_unique<transferClient>(std::move(cc));
}

std::unique_ptr<HeartBeaterClient> NewHeartBeaterClient(std::shared_ptr<grpc::Channel> cc) {
  return std::make_unique<heartBeaterClient>(std::move(cc));
}

std::unique_ptr<grpc::ClientContext> ContextWithTimeout(std::chrono::milliseconds timeout) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  // The deadline is fixed on the system clock when the context is created, so any time spent
  // before the call counts against the timeout.
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  return ctx;
}

}  // namespace vigil3
