// The configuration record: decoding, the holder with its reader-writer lock,
// loading and reloading, and the JSON form answered by the API.
#include "agent/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "basekit/common/stdlog.h"
#include "common/json/json.h"

namespace agent::config {

namespace {

using basekit::common::Result;
using basekit::common::Status;
namespace cj = common::json;

// ---- decoding -------------------------------------------------------------

// Decodes one object's members into the fields of a record. Type errors do
// not stop the walk; the first one is what the load reports.
class Decoder {
 public:
  // One decodable key. The setter writes into a destination captured when the Field was built, and
  // the path only names the key in an error.
  struct Field {
    std::string_view name;
    std::function<void(const cj::Value&, const std::string& path)> set;
  };

  const std::string& error() const { return error_; }

  // Walks the object's members in their own order and hands each one whose key MatchKey ties to a
  // field to that field's setter. A key given twice is set twice, so the later value wins. The
  // path grows by one dotted step per level, for example "collector.filesys" when the prefix is
  // "collector" and the field is "filesys".
  void Object(const cj::Value& v, const std::vector<Field>& fields, const std::string& prefix) {
    std::vector<std::string_view> names;
    names.reserve(fields.size());
    for (const auto& f : fields) names.push_back(f.name);
    for (const auto& [key, val] : v.members) {
      int i = cj::MatchKey(key, names);
      if (i < 0) continue;  // keys that name no field are ignored
      const Field& f = fields[static_cast<size_t>(i)];
      f.set(val, prefix.empty() ? std::string(f.name) : prefix + "." + std::string(f.name));
    }
  }

  // Keeps only the first error, so the report names the earliest bad key met in walk order while
  // the rest of the walk still fills the other fields. The text is the met kind's name, then the
  // dotted path and the wanted type.
  void TypeError(const cj::Value& v, const std::string& path, const char* want) {
    if (!error_.empty()) return;
    std::string met = cj::KindName(v.kind);
    // The number itself only where a number was wanted: a text field may be
    // the upload token, which no error line may carry.
    std::string_view w = want;
    // Example: 1.5 given for heartbeat.interval reports the number's text "1.5" next to its kind,
    // because "int64" was wanted. A number sent where "string" was wanted is reported by kind
    // only.
    if (v.kind == cj::Kind::Number && (w.starts_with("int") || w == "float64")) met += " " + v.text;
    error_ = "json: cannot read " + met + " into field " + path + " of type " + want;
  }

  Field Text(std::string_view name, std::string* dst) {
    return {name, [this, dst](const cj::Value& v, const std::string& path) {
              if (v.kind == cj::Kind::String)
                *dst = v.text;
              else if (v.kind == cj::Kind::Null)
                dst->clear();
              else
                TypeError(v, path, "string");
            }};
  }

  // Null sets 0. A number that NumberToInt64 rejects is a type error and leaves the field as it
  // was.
  Field Int64(std::string_view name, int64_t* dst) {
    return {name, [this, dst](const cj::Value& v, const std::string& path) {
              int64_t n = 0;
              if (v.kind == cj::Kind::Null)
                *dst = 0;
              else if (v.kind == cj::Kind::Number && cj::NumberToInt64(v.text, &n))
                *dst = n;
              else
                TypeError(v, path, "int64");
            }};
  }

  // The value is read as int64 first, then range-checked. Example: 3000000000 is above INT32_MAX
  // (2147483647), so it is a type error and memory keeps its earlier value.
  Field Int32(std::string_view name, int32_t* dst) {
    return {name, [this, dst](const cj::Value& v, const std::string& path) {
              int64_t n = 0;
              if (v.kind == cj::Kind::Null)
                *dst = 0;
              else if (v.kind == cj::Kind::Number && cj::NumberToInt64(v.text, &n) && n >= INT32_MIN &&
                       n <= INT32_MAX)
                *dst = static_cast<int32_t>(n);
              else
                TypeError(v, path, "int32");
            }};
  }

  Field Double(std::string_view name, double* dst) {
    return {name, [this, dst](const cj::Value& v, const std::string& path) {
              double d = 0;
              if (v.kind == cj::Kind::Null)
                *dst = 0;
              else if (v.kind == cj::Kind::Number && cj::NumberToDouble(v.text, &d))
                *dst = d;
              else
                TypeError(v, path, "float64");
            }};
  }

  Field Bool(std::string_view name, bool* dst) {
    return {name, [this, dst](const cj::Value& v, const std::string& path) {
              if (v.kind == cj::Kind::Bool)
                *dst = v.boolean;
              else if (v.kind == cj::Kind::Null)
                *dst = false;
              else
                TypeError(v, path, "bool");
            }};
  }

  // The list is reset before anything else, so a repeated key replaces the earlier list rather
  // than appending to it. An empty array still marks the list present, so its JSON form is [] and
  // not null.
  Field List(std::string_view name, StringList* dst) {
    return {name, [this, dst](const cj::Value& v, const std::string& path) {
              *dst = StringList();
              if (v.kind == cj::Kind::Null) return;
              if (v.kind != cj::Kind::Array) return TypeError(v, path, "[]string");
              dst->present = true;
              for (size_t i = 0; i < v.items.size(); ++i) {
                const cj::Value& item = v.items[i];
                if (item.kind == cj::Kind::String)
                  dst->items.push_back(item.text);
                else if (item.kind == cj::Kind::Null)
                  dst->items.emplace_back();
                else {
                  // A bad item still gets an empty placeholder, so later items keep their indices.
                  // The error path names the item, for example "collector.ifaceprefix[2]".
                  dst->items.emplace_back();
                  TypeError(item, path + "[" + std::to_string(i) + "]", "string");
                }
              }
            }};
  }

  // A nested object. A later occurrence replaces an earlier one whole; null
  // or absence leave the section empty and not present.
  template <class T, class Fill>
  Field Section(std::string_view name, T* dst, Fill fill) {
    // The section is reset, then fill builds fields that point into the fresh *dst, so each
    // occurrence decodes into its own clean record. Object gets this section's path as its prefix.
    return {name, [this, dst, fill](const cj::Value& v, const std::string& path) {
              *dst = T();
              if (v.kind == cj::Kind::Null) return;
              if (v.kind != cj::Kind::Object) return TypeError(v, path, "object");
              dst->present = true;
              Object(v, fill(*dst), path);
            }};
  }

  Field BWList(std::string_view name, BlackWhiteList* dst) {
    // A whitelist and blacklist pair is decoded as a nested section, so a null or absent pair
    // stays not present.
    return Section(name, dst, [this](BlackWhiteList& b) {
      return std::vector<Field>{List("whitelist", &b.whitelist), List("blacklist", &b.blacklist)};
    });
  }

 private:
  std::string error_;
};

// Builds the key table for the whole record. The Fields hold pointers into c and lambdas holding
// d, so both must outlive the Object call that uses them. Key matching goes through MatchKey, and
// the section key "Plugin" is spelled with a capital as the file gives it.
std::vector<Decoder::Field> TopFields(Decoder& d, GlobalConfig& c) {
  using F = std::vector<Decoder::Field>;
  return F{
      d.Text("ip", &c.ip),
      d.Text("zk", &c.zk),
      d.Section("Plugin", &c.plugin,
                [&d](PluginConfig& s) {
                  return F{d.Text("dir", &s.dir), d.Text("wget", &s.wget)};
                }),
      d.Section("heartbeat", &c.heartbeat,
                [&d](HeartbeatConfig& s) {
                  return F{d.Text("addr", &s.addr),        d.Text("ns", &s.ns),
                           d.Bool("enabled", &s.enabled),  d.Int64("interval", &s.interval),
                           d.Int64("timeout", &s.timeout), d.Int64("alive_interval", &s.alive_interval)};
                }),
      d.Section("transfer", &c.transfer,
                [&d](TransferConfig& s) {
                  return F{d.Text("addr", &s.addr),          d.Text("ns", &s.ns),
                           d.Text("gray", &s.gray),          d.Bool("enabled", &s.enabled),
                           d.Int64("interval", &s.interval), d.Int64("timeout", &s.timeout),
                           d.Text("token", &s.token)};
                }),
      d.Section("interval", &c.interval,
                [&d](IntervalConfig& s) {
                  return F{d.Int64("cpu", &s.cpu),       d.Int64("net", &s.net),
                           d.Int64("mem", &s.mem),       d.Int64("load", &s.load),
                           d.Int64("diskio", &s.diskio), d.Int64("agent", &s.agent)};
                }),
      d.Section("log", &c.log,
                [&d](LogConfig& s) {
                  return F{d.Text("logdir", &s.logdir),
                           d.Text("logprefix", &s.logprefix),
                           d.Text("logsuffix", &s.logsuffix),
                           d.Int64("logsize", &s.logsize),
                           d.Int64("logtotalsize", &s.logtotalsize),
                           d.Text("loglevel", &s.loglevel),
                           d.Int64("logretention", &s.logretention)};
                }),
      d.Section("limit", &c.limit,
                [&d](LimitConfig& s) {
                  return F{d.Double("cpu", &s.cpu), d.Int32("memory", &s.memory)};
                }),
      d.Section(
          "collector", &c.collector,
          [&d](CollectorConfig& s) {
            return F{
                d.List("ifaceprefix", &s.ifaceprefix),
                d.Section("diskstats", &s.diskstats,
                          [&d](DiskStatsConfig& ds) { return F{d.BWList("deviceName", &ds.deviceName)}; }),
                d.Section("filesys", &s.filesys, [&d](FileSysConfig& fs) {
                  return F{d.BWList("fileSystem", &fs.fileSystem), d.BWList("mountDevice", &fs.mountDevice),
                           d.BWList("mountPoint", &fs.mountPoint)};
                })};
          }),
      d.Section("http", &c.http,
                [&d](HttpConfig& s) {
                  return F{d.Bool("enabled", &s.enabled), d.Int64("listen_port", &s.listen_port)};
                }),
      d.Section("package", &c.package,
                [&d](PackageConfig& s) {
                  return F{d.Int64("size", &s.size), d.Int64("frequency", &s.frequency),
                           d.Int64("queuelen", &s.queuelen)};
                }),
      d.Section("resend", &c.resend,
                [&d](ResenderConfig& s) {
                  return F{d.Bool("enabled", &s.enabled), d.Int64("splittime", &s.splittime),
                           d.Int64("retentiontime", &s.retentiontime), d.Text("datadir", &s.datadir),
                           d.Text("datadirgray", &s.datadirgray)};
                }),
  };
}

// ---- the holder -----------------------------------------------------------

std::shared_mutex g_mu;  // guards g_config and g_file
// Starts as an empty record, never null, so Config() before any load hands back a usable snapshot.
ConfigPtr g_config = std::make_shared<const GlobalConfig>();
std::string g_file;

// True when the text holds somewhere four groups of one to three digits
// joined by points, the form an address must have to be used as is.
bool HasAddressForm(std::string_view s) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t start = 0; start < s.size(); ++start) {
    size_t i = start;
    int group = 0;
    for (; group < 4; ++group) {
      size_t n = 0;
      while (i < s.size() && digit(s[i]) && n < 3) ++i, ++n;
      if (n == 0) break;
      if (group < 3) {
        if (i >= s.size() || s[i] != '.') break;
        ++i;
      }
    }
    if (group == 4) return true;
  }
  return false;
}

// Reads in 64 KiB chunks until read returns 0, retrying reads that EINTR interrupted.
Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Error("open " + path + ": " + std::strerror(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Status::Error("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// The steps of a load; keep_ip marks the reload, whose file may lack a usable
// address while the running one was resolved.
Status Load(const std::string& path, bool flag, bool keep_ip) {
  if (path.empty()) {
    PLAIN_LOG("[ERROR][config][LoadConfig] use -c to specify configuration file");
    return Status::Error("use -c to specify configuration file");
  }
  struct stat st;
  // Only checks that the path exists. An unreadable file is reported by ReadWhole below.
  if (::stat(path.c_str(), &st) != 0) {
    PLAIN_LOG("[ERROR][config][LoadConfig] config file:", path,
              "is not existent. maybe you need `mv cfg.example.json cfg.json`");
    return Status::Error("config file: " + path + " is not existent");
  }
  {
    std::unique_lock lock(g_mu);
    // The path is recorded before the read and parse, so ConfigFile() names this path even when
    // the load then fails, and a later reload reads it.
    g_file = path;
  }
  auto data = ReadWhole(path);
  if (!data.ok()) {
    PLAIN_LOG("[ERROR][config][LoadConfig] read config file:", path, "fail:", data.status());
    return data.status();
  }
  auto parsed = ParseConfig(*data);
  // A decode error and a rule error from CheckDataDirs are both reported on the "parse config
  // file" line.
  Status checked = parsed.ok() ? CheckDataDirs(*parsed) : parsed.status();
  if (!checked.ok()) {
    PLAIN_LOG("[ERROR][config][LoadConfig] parse config file:", path, "fail:", checked);
    return checked;
  }
  {
    std::unique_lock lock(g_mu);
    if (keep_ip && !HasAddressForm(parsed->ip) && HasAddressForm(g_config->ip)) parsed->ip = g_config->ip;
    // Readers still holding the old pointer keep the old record until they drop it.
    g_config = std::make_shared<const GlobalConfig>(std::move(*parsed));
  }
  if (flag) PLAIN_LOG("[INFO][config][LoadConfig] read config file:", path, "success");
  return Status();
}

// ---- the JSON form --------------------------------------------------------

void WriteList(cj::Writer& w, const StringList& l) {
  // A missing list is written as null, a present one as an array, possibly [].
  if (!l.present) return w.Null();
  w.BeginArray();
  for (const auto& s : l.items) w.String(s);
  w.EndArray();
}

void WriteBW(cj::Writer& w, const BlackWhiteList& b) {
  if (!b.present) return w.Null();
  w.BeginObject();
  w.Key("whitelist");
  WriteList(w, b.whitelist);
  w.Key("blacklist");
  WriteList(w, b.blacklist);
  w.EndObject();
}

// The K helpers each write one key and its value, keeping the section bodies to one line per
// field.
void KS(cj::Writer& w, std::string_view k, const std::string& v) {
  w.Key(k);
  w.String(v);
}
void KI(cj::Writer& w, std::string_view k, int64_t v) {
  w.Key(k);
  w.Int(v);
}
void KB(cj::Writer& w, std::string_view k, bool v) {
  w.Key(k);
  w.Bool(v);
}
void KL(cj::Writer& w, std::string_view k, const StringList& v) {
  w.Key(k);
  WriteList(w, v);
}
void KW(cj::Writer& w, std::string_view k, const BlackWhiteList& v) {
  w.Key(k);
  WriteBW(w, v);
}

// The key is written before the presence test, so a missing section still shows up as "key": null
// rather than being left out.
template <class T, class Body>
void WriteSection(cj::Writer& w, std::string_view key, const T& s, Body body) {
  w.Key(key);
  if (!s.present) return w.Null();
  w.BeginObject();
  body(s);
  w.EndObject();
}

}  // namespace

// The whole text is parsed first, so a syntax error returns before any field is set. A top-level
// null gives the default record with every section not present. A top-level array or scalar is a
// kTypeError. Type errors inside are collected over the full walk and returned as the first one.
Result<GlobalConfig> ParseConfig(std::string_view text) {
  cj::Value root;
  if (Status st = cj::Parse(text, &root); !st.ok()) return st;
  GlobalConfig cfg;
  if (root.kind == cj::Kind::Null) return cfg;
  if (root.kind != cj::Kind::Object) {
    return Status::Error(
        std::string("json: cannot read ") + cj::KindName(root.kind) + " into the configuration record",
        cj::kTypeError);
  }
  Decoder d;
  d.Object(root, TopFields(d, cfg), "");
  if (!d.error().empty()) return Status::Error(d.error(), cj::kTypeError);
  return cfg;
}

Status CheckDataDirs(const GlobalConfig& cfg) {
  const auto& r = cfg.resend;
  // Example: datadir "/data/gray_resend" is rejected, because the word "gray" is searched for
  // anywhere in the path.
  if (r.datadir.find("gray") != std::string::npos)
    return Status::Error("resend.datadir \"" + r.datadir +
                         "\" contains \"gray\", the text that marks the grey-release resend directory; "
                         "choose a path without it");
  // Example: transfer.gray set with datadirgray "" fails, because the empty path lacks "gray".
  // With both left empty the rule does not apply.
  if ((!r.datadirgray.empty() || !cfg.transfer.gray.empty()) &&
      r.datadirgray.find("gray") == std::string::npos)
    return Status::Error("resend.datadirgray \"" + r.datadirgray +
                         "\" does not contain \"gray\", the text that marks the grey-release resend "
                         "directory; choose a path with it");
  return Status();
}

// The plain load. Its file's ip is taken as is.
Status LoadConfig(const std::string& path, bool flag) { return Load(path, flag, false); }

// Reads the path recorded by the last load attempt, which may be one that failed.
Status ReloadConfig() { return Load(ConfigFile(), true, true); }

// Copies the pointer under the shared lock. The record itself is const and never changed after the
// swap.
ConfigPtr Config() {
  std::shared_lock lock(g_mu);
  return g_config;
}

std::string ConfigFile() {
  std::shared_lock lock(g_mu);
  return g_file;
}

// The record is built before the lock is taken, so the exclusive hold covers only the pointer
// swap.
void SetConfig(GlobalConfig cfg) {
  auto next = std::make_shared<const GlobalConfig>(std::move(cfg));
  std::unique_lock lock(g_mu);
  g_config = std::move(next);
}

// The change runs while the exclusive lock is held, so it must not call Config, ConfigFile,
// SetConfig or UpdateConfig, which take the same non-recursive lock. The copy is taken and swapped
// under that one hold, so two concurrent updates cannot lose each other's change.
void UpdateConfig(const std::function<void(GlobalConfig&)>& change) {
  std::unique_lock lock(g_mu);
  GlobalConfig copy = *g_config;
  change(copy);
  g_config = std::make_shared<const GlobalConfig>(std::move(copy));
}

// Keys come out in the same order as TopFields decodes them, and zeros and empty texts are written
// rather than skipped.
std::string ConfigToJson(const GlobalConfig& c) {
  std::string out;
  cj::Writer w(out);
  w.BeginObject();
  w.Key("ip");
  w.String(c.ip);
  w.Key("zk");
  w.String(c.zk);
  WriteSection(w, "Plugin", c.plugin, [&](const PluginConfig& s) {
    KS(w, "dir", s.dir);
    KS(w, "wget", s.wget);
  });
  WriteSection(w, "heartbeat", c.heartbeat, [&](const HeartbeatConfig& s) {
    KS(w, "addr", s.addr);
    KS(w, "ns", s.ns);
    KB(w, "enabled", s.enabled);
    KI(w, "interval", s.interval);
    KI(w, "timeout", s.timeout);
    KI(w, "alive_interval", s.alive_interval);
  });
  WriteSection(w, "transfer", c.transfer, [&](const TransferConfig& s) {
    KS(w, "addr", s.addr);
    KS(w, "ns", s.ns);
    KS(w, "gray", s.gray);
    KB(w, "enabled", s.enabled);
    KI(w, "interval", s.interval);
    KI(w, "timeout", s.timeout);
    // the upload token is a secret: never part of an answer
  });
  WriteSection(w, "interval", c.interval, [&](const IntervalConfig& s) {
    KI(w, "cpu", s.cpu);
    KI(w, "net", s.net);
    KI(w, "mem", s.mem);
    KI(w, "load", s.load);
    KI(w, "diskio", s.diskio);
    KI(w, "agent", s.agent);
  });
  WriteSection(w, "log", c.log, [&](const LogConfig& s) {
    KS(w, "logdir", s.logdir);
    KS(w, "logprefix", s.logprefix);
    KS(w, "logsuffix", s.logsuffix);
    KI(w, "logsize", s.logsize);
    KI(w, "logtotalsize", s.logtotalsize);
    KS(w, "loglevel", s.loglevel);
    KI(w, "logretention", s.logretention);
  });
  WriteSection(w, "limit", c.limit, [&](const LimitConfig& s) {
    w.Key("cpu");
    // When the writer's Double refuses the value, null stands in its place, so the object stays
    // well formed.
    if (!w.Double(s.cpu)) w.Null();
    KI(w, "memory", s.memory);
  });
  WriteSection(w, "collector", c.collector, [&](const CollectorConfig& s) {
    KL(w, "ifaceprefix", s.ifaceprefix);
    // Nested sections go through the same helper, so a missing diskstats or filesys inside a
    // present collector answers null for that key.
    WriteSection(w, "diskstats", s.diskstats,
                 [&](const DiskStatsConfig& ds) { KW(w, "deviceName", ds.deviceName); });
    WriteSection(w, "filesys", s.filesys, [&](const FileSysConfig& fs) {
      KW(w, "fileSystem", fs.fileSystem);
      KW(w, "mountDevice", fs.mountDevice);
      KW(w, "mountPoint", fs.mountPoint);
    });
  });
  WriteSection(w, "http", c.http, [&](const HttpConfig& s) {
    KB(w, "enabled", s.enabled);
    KI(w, "listen_port", s.listen_port);
  });
  WriteSection(w, "package", c.package, [&](const PackageConfig& s) {
    KI(w, "size", s.size);
    KI(w, "frequency", s.frequency);
    KI(w, "queuelen", s.queuelen);
  });
  WriteSection(w, "resend", c.resend, [&](const ResenderConfig& s) {
    KB(w, "enabled", s.enabled);
    KI(w, "splittime", s.splittime);
    KI(w, "retentiontime", s.retentiontime);
    KS(w, "datadir", s.datadir);
    KS(w, "datadirgray", s.datadirgray);
  });
  w.EndObject();
  return out;
}

}  // namespace agent::config
