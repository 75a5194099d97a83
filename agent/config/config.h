#pragma once
// The configuration record and its holder.
//
//   auto cfg = agent::config::Config();      // shared snapshot, never changes
//   int64_t t = cfg->transfer.timeout;
//
// A load builds a new record and swaps it in; in-place changes copy the
// current record, change one field and swap the copy in, so a reader that
// holds a snapshot keeps a consistent view.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "basekit/common/status.h"

namespace agent::config {

// A list or section that the file left out (or gave as null) is empty here;
// its flag lets the JSON form answer null for it.
struct StringList {
  std::vector<std::string> items;
  bool present = false;
};

struct BlackWhiteList {
  StringList whitelist;
  StringList blacklist;
  bool present = false;
};

struct PluginConfig {
  std::string dir;
  std::string wget;
  bool present = false;
};

struct HeartbeatConfig {
  std::string addr;
  std::string ns;
  bool enabled = false;
  int64_t interval = 0;
  int64_t timeout = 0;
  int64_t alive_interval = 0;
  bool present = false;
};

struct TransferConfig {
  std::string addr;
  std::string ns;
  std::string gray;
  bool enabled = false;
  int64_t interval = 0;
  int64_t timeout = 0;
  std::string token;  // secret: never logged, left out of the JSON form
  bool present = false;
};

struct IntervalConfig {
  int64_t cpu = 0;
  int64_t net = 0;
  int64_t mem = 0;
  int64_t load = 0;
  int64_t diskio = 0;
  int64_t agent = 0;
  bool present = false;
};

struct LogConfig {
  std::string logdir;
  std::string logprefix;
  std::string logsuffix;
  int64_t logsize = 0;
  int64_t logtotalsize = 0;
  std::string loglevel;
  int64_t logretention = 0;
  bool present = false;
};

struct LimitConfig {
  double cpu = 0;
  int32_t memory = 0;
  bool present = false;
};

struct DiskStatsConfig {
  BlackWhiteList deviceName;
  bool present = false;
};

struct FileSysConfig {
  BlackWhiteList fileSystem;
  BlackWhiteList mountDevice;
  BlackWhiteList mountPoint;
  bool present = false;
};

struct CollectorConfig {
  StringList ifaceprefix;
  DiskStatsConfig diskstats;
  FileSysConfig filesys;
  bool present = false;
};

struct HttpConfig {
  bool enabled = false;
  int64_t listen_port = 0;
  bool present = false;
};

struct PackageConfig {
  int64_t size = 0;
  int64_t frequency = 0;
  int64_t queuelen = 0;
  bool present = false;
};

struct ResenderConfig {
  bool enabled = false;
  int64_t splittime = 0;
  int64_t retentiontime = 0;
  std::string datadir;
  std::string datadirgray;
  bool present = false;
};

struct GlobalConfig {
  std::string ip;
  std::string zk;
  PluginConfig plugin;  // key "Plugin"
  HeartbeatConfig heartbeat;
  TransferConfig transfer;
  IntervalConfig interval;
  LogConfig log;
  LimitConfig limit;
  CollectorConfig collector;
  HttpConfig http;
  PackageConfig package;
  ResenderConfig resend;
};

using ConfigPtr = std::shared_ptr<const GlobalConfig>;

// Decodes a configuration text. Never exits; the error text is what the
// "parse config file" line prints after "fail:".
basekit::common::Result<GlobalConfig> ParseConfig(std::string_view text);

// The rule on the resend directories that a loaded configuration keeps:
// resend.datadir does not contain the text "gray", and resend.datadirgray
// contains it when it is set or when transfer.gray is. The error names the
// key, its value and the rule.
basekit::common::Status CheckDataDirs(const GlobalConfig& cfg);

// Reads and decodes the file, checks CheckDataDirs, and makes it current. On failure writes the
// LoadConfig line to the plain standard-error log and returns the error
// without changing the current record; the start-up and push-mode callers
// then end the process with status 1.
basekit::common::Status LoadConfig(const std::string& path, bool flag);

// The reload ("/api/reload"): loads ConfigFile() again with the success line.
// A file that cannot be loaded leaves the current record as it is (the
// LoadConfig line is written and the error returned); a file whose `ip` is
// empty or holds no address form keeps the running address, so an address
// resolved at start-up survives the reload. The caller re-creates the logger
// on success.
basekit::common::Status ReloadConfig();

// The current record; an empty record before the first load.
ConfigPtr Config();
// The path last given to LoadConfig.
std::string ConfigFile();
// Makes a record current (tests and the loader).
void SetConfig(GlobalConfig cfg);
// One in-place change under the write lock.
void UpdateConfig(const std::function<void(GlobalConfig&)>& change);

// The JSON form answered by "/api/config": every key in table order, zeros
// included, null for a missing section or list, the token left out.
std::string ConfigToJson(const GlobalConfig& cfg);

}  // namespace agent::config
