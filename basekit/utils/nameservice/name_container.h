#pragma once
// The name container and the pieces of the name service behind
// nameservice.h: fetches with and without watches, the watch chain and the
// reconnection back-off. Exposed for tests; other modules use nameservice.h.
#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "basekit/common/status.h"
#include "basekit/utils/nameservice/nameservice.h"
#include "basekit/utils/zookeeper/zkconn.h"

namespace basekit::nameservice {

using basekit::common::Result;
using basekit::common::Status;

// Error kinds of the container's own lookups.
enum NameErrKind : int {
  kErrNoShortName = 4201,  // "shortname to zk node empty"
  kErrEmptyList,           // "shortname length to zk node empty"
  kErrNoFullName,          // "no full name"
  kErrNoNameNode,          // "no name node"
  kErrDecode,              // a node's data is not a name-node record
};

class NameContainer {
 public:
  // Reads the children with a watch, stores them and starts the watch task.
  Status FetchZkName(const std::string& connStr, const std::string& shortName, const std::string& fullName);
  // The same read without a watch and without reconnecting.
  Status FetchZkListName(const std::string& connStr, const std::string& shortName,
                         const std::string& fullName);

  void SetNameBatch(const std::string& shortName, const std::vector<std::string>& fullNames,
                    const std::vector<std::shared_ptr<const NameNodeContent>>& nncs);
  void SetName(const std::string& shortName, const std::string& fullName,
               std::shared_ptr<const NameNodeContent> nnc);
  void ClearNameValues(const std::string& shortName);

  Result<std::pair<std::string, int64_t>> GetName(const std::string& shortName);
  Result<std::vector<NameNodeContent>> GetNameBatch(const std::string& shortName);
  // Text form of both maps for the DEBUG dump.
  std::string Dump();

 private:
  Status fetchZkName(const std::string& connStr, const std::string& shortName, const std::string& fullName);
  std::shared_mutex mu_;  // guards the two maps; never held across a ZooKeeper call
  std::map<std::string, std::shared_ptr<const NameNodeContent>> MapNNC;  // full name -> record
  std::map<std::string, std::vector<std::string>> MapNameValues;         // short name -> full names
};

std::unique_ptr<NameContainer> NewNameContainer();
// The process-wide container behind GetInstance and GetAllInstance.
NameContainer& GlobalNameContainer();

// Decodes a node's data as a name-node record; ip and port are required, and
// an ip holding a control byte (NUL included) is refused.
Result<NameNodeContent> DecodeNameNode(const std::string& data);

// Back-off of one reconnection: attempt k sleeps a whole number of seconds
// drawn uniformly from 0..k.
struct SleepController {
  int64_t count = 1;
  std::chrono::seconds interval{0};
  void setSleepInterval();
  void Sleep();
};
SleepController NewSleepController();

// Returns only once a session for connStr has been had.
basekit::zookeeper::ZkConn reConnect(const std::string& connStr);

// Test seams: the sleep of the back-off and the session source of reConnect.
using SleepFn = void (*)(std::chrono::seconds);
using ConnectFn = Result<basekit::zookeeper::ZkConn> (*)(const std::string&);
void SetSleepForTest(SleepFn fn);      // nullptr restores the real sleep
void SetConnectForTest(ConnectFn fn);  // nullptr restores GetZkInstance
// Called with the full name before each child node is read by a fetch.
using ChildReadHook = void (*)(const std::string& fullNode);
void SetChildReadHookForTest(ChildReadHook fn);
// Called with the short name and the result when FetchZkName returns.
using FetchDoneHook = void (*)(const std::string& shortName, const Status& result);
void SetFetchDoneHookForTest(FetchDoneHook fn);

void updateNames(const std::string& zk_server, const NameTable& table);
void updateListNames(const std::string& zk_server, const NameTable& table);

}  // namespace basekit::nameservice
