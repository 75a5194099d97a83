// Targets found through the name service on a real ZooKeeper.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "agent/config/config.h"
#include "agent/grpc/pools.h"
#include "agent/grpc/transfer.h"
#include "basekit/utils/nameservice/nameservice.h"
#include "tests/central/central_service.h"
#include "tests/support/log_dir.h"
#include "tests/zk/zk_fixture.h"

namespace agent::rpc {
namespace {

using tests::central::CentralService;

// Set as transfer.token; the tests check it on both the transfer and the grey requests.
constexpr const char* kToken = "ns-token-93ac";

// transfer_ and gray_ are registered under their own nodes of a root reserved for this suite,
// beside three heartbeat entries that only supply addresses, and the name service maps the three
// short names onto those nodes.
class NameServiceTargets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    transfer_ = new CentralService;
    gray_ = new CentralService;
    ASSERT_TRUE(transfer_->Start());
    ASSERT_TRUE(gray_->Start());
    auto& zk = tests::zk::SharedServer();
    root_ = new std::string(tests::zk::UniqueRoot("rpc"));
    auto cli = tests::zk::ZkClient::Connect(zk.ConnectString());
    ASSERT_TRUE(cli.ok()) << cli.status().message();
    auto& c = **cli;
    ASSERT_TRUE(
        c.Create(*root_ + "/transfer/n1", tests::zk::NameNodeBytes("127.0.0.1", transfer_->Port())).ok());
    ASSERT_TRUE(c.Create(*root_ + "/gray/g1", tests::zk::NameNodeBytes("127.0.0.1", gray_->Port())).ok());
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(c.Create(*root_ + "/hbs/h" + std::to_string(i),
                           tests::zk::NameNodeBytes("10.0.0." + std::to_string(i), 6030))
                      .ok());
    }
    basekit::nameservice::InitNameService(zk.ConnectString(), {{"transferns", *root_ + "/transfer"},
                                                               {"transfergray", *root_ + "/gray"},
                                                               {"heartbeatns", *root_ + "/hbs"}});
    agent::config::GlobalConfig cfg;
    cfg.ip = "192.168.1.10";
    cfg.transfer.timeout = 5;
    cfg.transfer.token = kToken;
    agent::config::SetConfig(cfg);  // transfer.addr empty: the name service decides
    // The caches are set up once for the suite, after the name service and the config.
    InitGrpcCaches();
  }
  static void TearDownTestSuite() {
    delete transfer_;
    delete gray_;
  }

  static CentralService* transfer_;
  static CentralService* gray_;
  static std::string* root_;
};
CentralService* NameServiceTargets::transfer_ = nullptr;
CentralService* NameServiceTargets::gray_ = nullptr;
std::string* NameServiceTargets::root_ = nullptr;

// With transfer.addr empty, uploads go to the node listed under "transferns"; UpdateGary goes to
// the "transfergray" node with a session id of its own, and no text request is copied there.
TEST_F(NameServiceTargets, UploadsGoToTheirShortNamesInstances) {
  MetricValue m;
  m.set_metric("sys.host.cpu.idle");
  m.set_value(1);
  ASSERT_TRUE(Update({&m}, 0).ok());
  // Even an empty list produces one StringUpdate request, as the count below shows.
  ASSERT_TRUE(StringUpdate({}).ok());
  ASSERT_TRUE(UpdateGary({&m}).ok());
  auto reqs = transfer_->TransferRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].token(), kToken);
  EXPECT_EQ(reqs[0].ip(), "192.168.1.10");
  EXPECT_EQ(transfer_->StringTransferRequests().size(), 1u);
  auto grey = gray_->TransferRequests();
  ASSERT_EQ(grey.size(), 1u);
  EXPECT_EQ(grey[0].token(), kToken);
  EXPECT_NE(grey[0].sessionid(), reqs[0].sessionid());
  EXPECT_EQ(gray_->StringTransferRequests().size(), 0u);
}

TEST_F(NameServiceTargets, ServiceAddressesAndTheHeartbeatNode) {
  // Node data becomes "ip:port" strings; a short name that cannot be listed gives an error.
  auto addrs = GetAllServiceAddr("heartbeatns");
  ASSERT_TRUE(addrs.ok()) << addrs.status().message();
  EXPECT_EQ(*addrs, (std::set<std::string>{"10.0.0.1:6030", "10.0.0.2:6030", "10.0.0.3:6030"}));
  EXPECT_FALSE(GetAllServiceAddr("no-such-short-name").ok());

  auto pool = NewGrpcCache();
  TakenConn t = pool->GetOneHbsConn();  // ring over the three for 192.168.1.10
  ASSERT_TRUE(t.err.ok()) << t.err.message();
  EXPECT_EQ(t.conn->addr, "10.0.0.3:6030");
  // The new pool holds nothing idle, so the connection is freshly dialled.
  EXPECT_TRUE(t.isNewCreated);
  t.conn->Close();
}

// One expiry run lists the short name and drops every pool key it did not list, so the transfer
// address stays with 0 idle and the other one goes.
TEST_F(NameServiceTargets, ExpiryKeepsListedNodesAndClearsTheOthers) {
  auto pool = NewGrpcCache();
  const std::string listed = transfer_->Address();
  pool->mallocGrpcCache(listed);
  pool->mallocGrpcCache("127.0.0.9:8433");
  pool->ClearExpireConnsOnce("transferns");
  EXPECT_EQ(pool->GetConnNums(), (std::map<std::string, int64_t>{{listed, 0}}));
  // A short name that cannot be listed expires nothing.
  pool->mallocGrpcCache("127.0.0.9:8433");
  pool->ClearExpireConnsOnce("no-such-short-name");
  // The failed listing left both keys in place.
  EXPECT_EQ(pool->GetConnNums().size(), 2u);
}

}  // namespace
}  // namespace agent::rpc
