#pragma once
// Name service: short service names mapped to the live instances listed in
// their ZooKeeper directories. Other modules read it only through
// GetInstance and GetAllInstance, which answer from the stored lists and
// never wait for ZooKeeper.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "basekit/common/status.h"

namespace basekit::nameservice {

// One instance as its node records it.
struct NameNodeContent {
  std::string ip;
  uint32_t port = 0;
  std::shared_ptr<const std::string> reserved;  // shared with the stored record
};

// A random instance of the short name as (ip, port); nullopt on any failure
// (the error text is logged at ERROR).
std::optional<std::pair<std::string, int64_t>> GetInstance(const std::string& shortname);
// Copies of all records of the short name, in list order.
basekit::common::Result<std::vector<NameNodeContent>> GetAllInstance(const std::string& shortname);

// Short name -> ZooKeeper directory.
using NameTable = std::map<std::string, std::string>;
// Fetches every entry once with children watches (can wait for ZooKeeper).
void InitNameService(const std::string& zk_server, const NameTable& table);
// Re-lists every entry once, without watches and without waiting.
void InitListNameService(const std::string& zk_server, const NameTable& table);

// The gRPC dial target of an instance taken from ZooKeeper: "ipv4:a.b.c.d:p",
// "ipv6:[addr]:p" or "dns:///host:p". Only a literal address or a host name
// with a port from 1 to 65535 is accepted, so that no node data can choose
// another transport ("unix:", a scheme prefix, a path); anything else is an
// error, to be treated like a failed dial.
basekit::common::Result<std::string> GrpcTarget(const std::string& ip, int64_t port);

}  // namespace basekit::nameservice
