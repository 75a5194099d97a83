// Node choice by the consistent-hash ring and the dial-target rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/grpc/dial.h"
#include "agent/grpc/hash_ring.h"

namespace agent::rpc {
namespace {

TEST(Crc32, IeeeCheckValue) {
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32(""), 0u);
}

const std::vector<std::string> kNodes = {"10.0.0.1:6030", "10.0.0.2:6030", "10.0.0.3:6030"};

// Expected nodes computed independently (CRC-32 of "<i><node>" points, first
// point strictly greater than CRC-32 of the key, wrapping).
struct RingCase {
  const char* key;
  const char* node;
};
const RingCase kRingCases[] = {
    {"192.168.1.10", "10.0.0.3:6030"},
    {"192.168.1.11", "10.0.0.3:6030"},
    {"10.1.2.3", "10.0.0.3:6030"},
    {"172.16.0.5", "10.0.0.1:6030"},
    {"127.0.0.1", "10.0.0.2:6030"},
    {"8.8.8.8", "10.0.0.3:6030"},
    // CRC-32 4291158210 is above every point (largest 4229132931 of .3):
    // wraps to the smallest point, 68599568 of .2.
    {"10.9.0.31", "10.0.0.2:6030"},
    // The key's CRC-32 equals point 0 of .1 exactly; strictly greater picks
    // the next point, which belongs to .3.
    {"010.0.0.1:6030", "10.0.0.3:6030"},
};

TEST(HashRing, FixedVectorsWhateverTheInsertionOrder) {
  std::vector<std::string> order = kNodes;
  std::sort(order.begin(), order.end());
  int orders = 0;
  do {
    HashRing ring;
    for (const auto& n : order) ring.Add(n);
    EXPECT_EQ(ring.Points(), 60u);
    for (const auto& c : kRingCases) {
      auto got = ring.Get(c.key);
      ASSERT_TRUE(got.ok()) << c.key;
      EXPECT_EQ(*got, c.node) << "key " << c.key << " order #" << orders;
    }
    ++orders;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(orders, 6);
}

TEST(HashRing, OneNodeServesEveryKey) {
  HashRing ring;
  ring.Add("10.0.0.7:6030");
  for (const char* key : {"1.1.1.1", "10.9.0.31", "", "255.255.255.255"}) {
    auto got = ring.Get(key);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "10.0.0.7:6030");
  }
}

TEST(HashRing, EmptyRingFails) {
  HashRing ring;
  auto got = ring.Get("192.168.1.10");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "empty circle");
}

TEST(HashRing, AddingANodeTwiceChangesNothing) {
  HashRing once, twice;
  for (const auto& n : kNodes) once.Add(n);
  for (const auto& n : kNodes) twice.Add(n);
  twice.Add(kNodes[1]);
  EXPECT_EQ(once.Points(), twice.Points());
  for (const auto& c : kRingCases) EXPECT_EQ(*once.Get(c.key), *twice.Get(c.key));
}

struct TargetCase {
  const char* addr;
  const char* target;  // nullptr: refused
};
const TargetCase kTargets[] = {
    {"127.0.0.1:8433", "ipv4:127.0.0.1:8433"},
    {"10.0.0.1:1", "ipv4:10.0.0.1:1"},
    {"10.0.0.1:65535", "ipv4:10.0.0.1:65535"},
    {"[::1]:8433", "ipv6:[::1]:8433"},
    {"::1:8433", "ipv6:[::1]:8433"},  // name-service form: ip ":" port
    {"[fe80::1:2]:80", "ipv6:[fe80::1:2]:80"},
    {"transfer.example.com:8433", "dns:///transfer.example.com:8433"},
    {"localhost:5", "dns:///localhost:5"},
    {"a-b.c1:9", "dns:///a-b.c1:9"},
    // refused: no port, bad ports
    {"127.0.0.1", nullptr},
    {"127.0.0.1:", nullptr},
    {"127.0.0.1:0", nullptr},
    {"127.0.0.1:65536", nullptr},
    {"127.0.0.1:-1", nullptr},
    {"127.0.0.1:+80", nullptr},
    {"127.0.0.1:80x", nullptr},
    {"127.0.0.1: 80", nullptr},
    {":8433", nullptr},
    {"", nullptr},
    // refused: texts that would choose a transport or a resolver
    {"unix:/tmp/sock", nullptr},
    {"unix:///tmp/sock:80", nullptr},
    {"dns:///evil:80", nullptr},
    {"ipv4:1.2.3.4:80", nullptr},
    {"unix-abstract:x:80", nullptr},
    {"vsock:1:80", nullptr},
    {"xds:///svc:80", nullptr},
    // refused: not an address or host name
    {"host/path:80", nullptr},
    {"ho st:80", nullptr},
    {"-host:80", nullptr},
    {"host-:80", nullptr},
    {"a..b:80", nullptr},
    {"[::1]", nullptr},
    {"[::1]8433", nullptr},
    {"[1.2.3.4]:80", nullptr},
    {"[::1%eth0]:80", nullptr},
    {"1.2.3.4\n:80", nullptr},
    {"user@host:80", nullptr},
    // refused: numeric forms that are no canonical IPv4 address, which the
    // resolver would turn into another address
    {"010.0.0.1:80", nullptr},
    {"1.2.3:80", nullptr},
    {"256.1.1.1:80", nullptr},
    {"4294967295:80", nullptr},
    {"0x7f.0.0.1:80", nullptr},
    {"host.2:80", nullptr},
    {"2host.example:80", "dns:///2host.example:80"},
    {"a1.b2c:80", "dns:///a1.b2c:80"},
};

TEST(DialTarget, Table) {
  for (const auto& c : kTargets) {
    auto got = BuildDialTarget(c.addr);
    if (c.target == nullptr) {
      EXPECT_FALSE(got.ok()) << "accepted " << c.addr << " as " << (got.ok() ? *got : "");
      if (!got.ok()) {
        EXPECT_NE(got.status().message().find("invalid dial target"), std::string::npos);
      }
    } else {
      ASSERT_TRUE(got.ok()) << c.addr << ": " << got.status().message();
      EXPECT_EQ(*got, c.target) << c.addr;
    }
  }
}

TEST(DialTarget, ControlBytesAreRefusedWhereverTheyStand) {
  for (std::string_view addr : {std::string_view("10.0.0.1\0evil:80", 16), std::string_view("10.0.0.1:80\0", 12),
                                std::string_view("\0:80", 4), std::string_view("host\n.example:80"),
                                std::string_view("10.0.0.1\x7f:80")}) {
    auto got = BuildDialTarget(addr);
    EXPECT_FALSE(got.ok()) << "accepted as " << (got.ok() ? *got : "");
  }
}

TEST(DialTarget, RefusedAddressFailsTheDialOfBothKinds) {
  EXPECT_FALSE(DialPooled("unix:/tmp/sock").ok());
  EXPECT_FALSE(DialOwn("unix:/tmp/sock").ok());
  EXPECT_TRUE(DialPooled("127.0.0.1:1").ok());  // returns at once, nothing listens
  EXPECT_TRUE(DialOwn("127.0.0.1:1").ok());
}

}  // namespace
}  // namespace agent::rpc
