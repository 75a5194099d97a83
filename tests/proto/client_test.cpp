// The client stubs against the test central service on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <grpcpp/grpcpp.h>

#include "message/proto3/vigil3/client.h"
#include "tests/central/central_service.h"

namespace {

using namespace std::chrono_literals;
using tests::central::CentralService;
using tests::central::Method;
using tests::central::Mode;

// A fresh CentralService is started for each test, with a channel to its address. Tests call
// through channel_ and then ask central_ what the server received.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The assertion stops the test before a channel is made to a server that did not start.
    ASSERT_TRUE(central_.Start());
    channel_ = grpc::CreateChannel(central_.Address(), grpc::InsecureChannelCredentials());
  }

  // Builds a transfer request with fixed session, address and token, and the given number of
  // records. Record i has value i and timestamp 1700000000 + i, so Request(3) carries values 0, 1
  // and 2. Zero records gives an empty list.
  static vigil3::TransferRequest Request(int records) {
    vigil3::TransferRequest req;
    req.set_sessionid("sid-1");
    req.set_ip("10.0.0.1");
    req.set_token("tok");
    for (int i = 0; i < records; ++i) {
      auto* v = req.add_metricvalues();
      v->set_metric("sys.host.cpu.idle");
      v->set_value(i);
      v->set_timestamp(1700000000 + i);
    }
    return req;
  }

  CentralService central_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(ClientTest, UpdateSucceeds) {
  auto ctx = vigil3::ContextWithTimeout(5s);
  // Each call gets its own context from ContextWithTimeout. The 5 s deadline only guards against a
  // hung server.
  auto r = vigil3::NewTransferClient(channel_)->Update(ctx.get(), Request(3));
  ASSERT_TRUE(r.ok()) << r.status.error_message();
  ASSERT_NE(r.reply, nullptr);
  // The server replies with the number of records it received, here 3, and echoes the session id.
  EXPECT_EQ(r.reply->total(), 3);
  EXPECT_EQ(r.reply->sessionid(), "sid-1");
  // The requests the server recorded, in the form they arrived, so fields can be checked on the
  // far side.
  auto got = central_.TransferRequests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].token(), "tok");
  EXPECT_EQ(got[0].metricvalues_size(), 3);
}

TEST_F(ClientTest, StringUpdateAndHeartbeatsSucceed) {
  vigil3::TransferStringRequest sreq;
  sreq.set_sessionid("s");
  sreq.add_metricvalues()->set_value("text value");
  auto ctx = vigil3::ContextWithTimeout(5s);
  auto s = vigil3::NewTransferClient(channel_)->StringUpdate(ctx.get(), sreq);
  ASSERT_TRUE(s.ok()) << s.status.error_message();
  EXPECT_EQ(s.reply->total(), 1);

  auto hb = vigil3::NewHeartBeaterClient(channel_);
  vigil3::HeartbeatAliveRequest alive;
  alive.set_ip("10.0.0.1");
  alive.set_count(42);
  auto ctx2 = vigil3::ContextWithTimeout(5s);
  auto a = hb->HeartbeatAlive(ctx2.get(), alive);
  ASSERT_TRUE(a.ok()) << a.status.error_message();
  EXPECT_EQ(a.reply->count(), 42);

  vigil3::AgentPluginsResponse plugins;
  auto* item = plugins.add_items();
  item->set_id(7);
  item->set_scriptname("a.sh");
  plugins.add_ports(22);
  // The reply is set before MinePlugins is called, so the call returns exactly this list.
  central_.SetPluginsReply(plugins);
  vigil3::AgentHeartbeatRequest mine;
  mine.set_agentversion("2.3.4");
  auto ctx3 = vigil3::ContextWithTimeout(5s);
  auto p = hb->MinePlugins(ctx3.get(), mine);
  ASSERT_TRUE(p.ok()) << p.status.error_message();
  ASSERT_EQ(p.reply->items_size(), 1);
  EXPECT_EQ(p.reply->items(0).id(), 7);
  EXPECT_EQ(central_.MinePluginsRequests().at(0).agentversion(), "2.3.4");
}

TEST_F(ClientTest, PassedDeadlineGivesTheStatusAndNoReply) {
  // kStall keeps Update from answering. The 200 ms deadline runs out, and the client gets
  // DEADLINE_EXCEEDED with a null reply.
  central_.SetMode(Method::kUpdate, Mode::kStall);
  auto ctx = vigil3::ContextWithTimeout(200ms);
  auto r = vigil3::NewTransferClient(channel_)->Update(ctx.get(), Request(1));
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(r.reply, nullptr);
}

TEST_F(ClientTest, ServerErrorComesBackUnchanged) {
  // kFail makes KernelLogConf answer with the code and message set here. The client passes both
  // through untouched.
  central_.SetFailStatus(grpc::StatusCode::RESOURCE_EXHAUSTED, "busy");
  central_.SetMode(Method::kKernelLogConf, Mode::kFail);
  auto ctx = vigil3::ContextWithTimeout(5s);
  auto r = vigil3::NewHeartBeaterClient(channel_)->KernelLogConf(ctx.get(), vigil3::KernelLogConfRequest());
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(r.status.error_message(), "busy");
  EXPECT_EQ(r.reply, nullptr);
}

// Each case holds one invalid UTF-8 string in a different place. The client must refuse the call
// with INTERNAL, name the field as package.Message.Field, and send nothing.
TEST_F(ClientTest, InvalidUtf8IsNeverSent) {
  struct Case {
    const char* name;
    vigil3::TransferRequest req;
    const char* field;
  };
  Case cases[3];
  cases[0] = {"nested record text", Request(2), "vigil3.TransferRequest.MetricValue.Metric"};
  // The bad text goes in the second record of two, so the check covers every element of a repeated
  // nested message, not only the first.
  cases[0].req.mutable_metricvalues(1)->set_metric("bad\xff");
  cases[1] = {"top-level text", Request(1), "vigil3.TransferRequest.Ip"};
  cases[1].req.set_ip("\xc0\xaf");  // overlong "/"
  cases[2] = {"surrogate", Request(1), "vigil3.TransferRequest.Token"};
  cases[2].req.set_token("\xed\xa0\x80");
  auto client = vigil3::NewTransferClient(channel_);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = vigil3::ContextWithTimeout(5s);
    auto r = client->Update(ctx.get(), c.req);
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_NE(r.status.error_message().find(c.field), std::string::npos) << r.status.error_message();
    EXPECT_EQ(r.reply, nullptr);
  }
  // A valid call afterwards is the only one the server has seen.
  auto ctx = vigil3::ContextWithTimeout(5s);
  ASSERT_TRUE(client->Update(ctx.get(), Request(1)).ok());
  // Exactly one Update was counted, so none of the three refused calls reached the server.
  EXPECT_EQ(central_.Count(Method::kUpdate), 1u);

  vigil3::AgentHeartbeatRequest mine;
  mine.set_ip("h\xfe");
  auto ctx2 = vigil3::ContextWithTimeout(5s);
  EXPECT_EQ(vigil3::NewHeartBeaterClient(channel_)->MinePlugins(ctx2.get(), mine).status.error_code(),
            grpc::StatusCode::INTERNAL);
  // The heartbeat client checks its requests too, and the refused MinePlugins never arrives.
  EXPECT_EQ(central_.Count(Method::kMinePlugins), 0u);
}

TEST(Utf8Check, ValidTextsPass) {
  vigil3::TransferRequest req;
  req.set_ip("10.0.0.1");
  // Valid two-, three- and four-byte sequences inside a nested record's tags must pass.
  req.add_metricvalues()->set_tags("name=\xe4\xb8\xad\xe6\x96\x87,emoji=\xf0\x9f\x98\x80");
  EXPECT_EQ(vigil3::FindInvalidUtf8(req), "");
  vigil3::DataStoreAccessRequest m;
  (*m.mutable_tags())["k"] = "v\x80";  // map values are checked too
  // For a map, the problem is named by its entry type and its value field.
  EXPECT_EQ(vigil3::FindInvalidUtf8(m), "vigil3.DataStoreAccessRequest.TagsEntry.value");
}

}  // namespace
