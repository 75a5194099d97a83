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

}  // namespace basekit::nameservice
