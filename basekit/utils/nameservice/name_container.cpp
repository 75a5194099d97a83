/*
 * Keeps, for each short name, the list of child node paths found under its ZooKeeper directory and
 * the decoded record of each path, and answers lookups from these two maps under one shared mutex.
 * FetchZkName reads the children with a watch, decodes each child, and replaces the short name's
 * list through SetNameBatch only if no session failure broke the read. It then hands the watch's
 * event queue to StartWatch, whose scheduler job calls FetchZkName again, so any fetch that got
 * its child list arms the next watch. FetchZkListName makes the same single read without a watch
 * or a reconnect. reConnect retries with the randomized back-off of SleepController until a
 * session is had.
 */
#include "basekit/utils/nameservice/name_container.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

#include "basekit/common/fmt.h"
#include "basekit/common/random.h"
#include "basekit/common/scheduler.h"
#include "basekit/log/log.h"
#include "qns.55000.56000.pb.h"

namespace basekit::nameservice {
namespace blog = basekit::log;
namespace zk = basekit::zookeeper;

namespace {

void RealSleep(std::chrono::seconds d) { std::this_thread::sleep_for(d); }
// Atomic so that a test can swap a seam while watch jobs on scheduler threads read it; nullptr
// selects the real behaviour.
std::atomic<SleepFn> g_sleep{nullptr};
std::atomic<ConnectFn> g_connect{nullptr};
std::atomic<ChildReadHook> g_child_hook{nullptr};
std::atomic<FetchDoneHook> g_fetch_done_hook{nullptr};

void BeforeChildRead(const std::string& full) {
  if (auto fn = g_child_hook.load()) fn(full);
}

// Every session is taken through here, so a test connector set by SetConnectForTest replaces
// GetZkInstance for fetches and for reConnect alike.
Result<zk::ZkConn> Connect(const std::string& connStr) {
  if (auto fn = g_connect.load()) return fn(connStr);
  return zk::GetZkInstance(connStr);
}

// A session or connection failure, as opposed to an answer about a node.
bool ConnectionClass(const Status& st) { return zk::IsConnectionError(st); }

// The watch's event is handled as a job of the shared scheduler: waiting for
// it costs no thread, and the job may block (a reconnect, the fetch).
void StartWatch(const std::shared_ptr<zk::EventQueue>& events, std::string connStr, NameContainer* c,
                std::string shortName, std::string fullName) {
  // The names are captured by copy so they outlive the caller, but c is kept as a raw pointer, so
  // the container must outlive every job still queued.
  events->OnEvent([connStr = std::move(connStr), c, shortName = std::move(shortName),
                   fullName = std::move(fullName)](zk::Event ev) {
    // A zero delay moves the handling off the event queue's callback and onto a scheduler job,
    // where blocking is allowed.
    common::SharedScheduler().After(
        "[name_container] watch " + shortName, std::chrono::seconds(0),
        [ev = std::move(ev), connStr, c, shortName, fullName] {
          try {
            blog::INFO("cat watcher", ev.String());
            // Only a not-watching event in the disconnected state waits in reConnect; that call
            // blocks until a session can be had, and the fetch below then asks Connect for its own
            // session.
            if (ev.type == zk::EventType::kNotWatching && ev.state == zk::State::kDisconnected) reConnect(connStr);
            // Whatever the event, read again: on success that fetch starts the
            // next watch task; on failure the chain ends and only the refresh
            // updates this name.
            c->FetchZkName(connStr, shortName, fullName);
          } catch (const std::exception& e) {
            // Exceptions are logged and swallowed here so that none escapes into the shared
            // scheduler.
            blog::ERRORF("[name_container] watch task of %s failed: %v", shortName, e.what());
          } catch (...) {
            blog::ERRORF("[name_container] watch task of %s failed", shortName);
          }
        });
  });
}

}  // namespace

void SetSleepForTest(SleepFn fn) { g_sleep.store(fn); }
void SetConnectForTest(ConnectFn fn) { g_connect.store(fn); }
void SetChildReadHookForTest(ChildReadHook fn) { g_child_hook.store(fn); }
void SetFetchDoneHookForTest(FetchDoneHook fn) { g_fetch_done_hook.store(fn); }

// ---------------------------------------------------------------- records

Result<NameNodeContent> DecodeNameNode(const std::string& data) {
  // The partial parse accepts a message with required fields missing; the has_ checks below then
  // demand ip and port themselves.
  zephra::qns::NameNodeContent msg;
  if (!msg.ParsePartialFromString(data))
    return Status::Error("proto: cannot parse invalid wire-format data", kErrDecode);
  if (!msg.has_ip() || !msg.has_port())
    return Status::Error("proto: required field \"{Unknown}\" not set", kErrDecode);
  // A control byte has no place in an address; a NUL would also cut the
  // text short where it is read as a C string, so that the address checked
  // is not the one kept as dial target, pool key and log text.
  for (unsigned char c : msg.ip()) {
    if (c < 0x20 || c == 0x7f) return Status::Error("name node ip holds a control character", kErrDecode);
  }
  NameNodeContent out;
  out.ip = msg.ip();
  out.port = msg.port();
  // reserved stays null when the node has none; when present, every copy of the record shares one
  // string.
  if (msg.has_reserved()) out.reserved = std::make_shared<const std::string>(msg.reserved());
  return out;
}

// ---------------------------------------------------------------- back-off

SleepController NewSleepController() { return SleepController{}; }

void SleepController::setSleepInterval() {
  // The shared generator is reseeded from the current time in whole seconds on every call.
  common::RandSeed(static_cast<uint64_t>(std::time(nullptr)));
  // count rises before the draw, so the first Sleep draws with RandIntn(2), the second with
  // RandIntn(3), and so on.
  count++;
  interval = std::chrono::seconds(common::RandIntn(count));
}

void SleepController::Sleep() {
  setSleepInterval();
  if (auto fn = g_sleep.load())
    fn(interval);
  else
    RealSleep(interval);
}

// Sleeps before every attempt, the first included, and sets no limit on the number of attempts, so
// the calling thread stays here until Connect succeeds.
zk::ZkConn reConnect(const std::string& connStr) {
  SleepController sc = NewSleepController();
  for (;;) {
    sc.Sleep();
    auto zc = Connect(connStr);
    if (zc.ok()) return zc.value();
  }
}

// ---------------------------------------------------------------- container

std::unique_ptr<NameContainer> NewNameContainer() { return std::make_unique<NameContainer>(); }

// The function-local static is created once even when several threads call this first, and the
// released pointer is never deleted.
NameContainer& GlobalNameContainer() {
  // Never destroyed: watch tasks may still use it while the process ends.
  static NameContainer* c = NewNameContainer().release();
  return *c;
}

// Replaces the short name's list under the exclusive lock, pairing names and records by index up
// to the shorter vector; records of paths no longer listed stay in MapNNC.
void NameContainer::SetNameBatch(const std::string& shortName, const std::vector<std::string>& fullNames,
                                 const std::vector<std::shared_ptr<const NameNodeContent>>& nncs) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  auto& list = MapNameValues[shortName];
  list.clear();
  // Empty input still leaves an entry with an empty list, so a later GetName fails with
  // kErrEmptyList rather than kErrNoShortName.
  if (fullNames.empty() || nncs.empty()) return;
  for (size_t i = 0; i < fullNames.size() && i < nncs.size(); ++i) {
    MapNNC[fullNames[i]] = nncs[i];
    list.push_back(fullNames[i]);
  }
}

// Appends without a duplicate check: adding the same full name twice lists it twice, and GetName
// then picks it twice as often.
void NameContainer::SetName(const std::string& shortName, const std::string& fullName,
                            std::shared_ptr<const NameNodeContent> nnc) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  MapNNC[fullName] = std::move(nnc);
  MapNameValues[shortName].push_back(fullName);
}

void NameContainer::ClearNameValues(const std::string& shortName) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  // operator[] creates the entry when it is absent, so clearing an unknown short name turns
  // kErrNoShortName into kErrEmptyList.
  MapNameValues[shortName].clear();
}

// Picks one listed path at random under the shared lock, so several readers run at once while
// writers wait; with three paths, RandIntn(3) chooses the index.
Result<std::pair<std::string, int64_t>> NameContainer::GetName(const std::string& shortName) {
  std::shared_lock<std::shared_mutex> lk(mu_);
  auto it = MapNameValues.find(shortName);
  if (it == MapNameValues.end()) return Status::Error("shortname to zk node empty", kErrNoShortName);
  const auto& list = it->second;
  if (list.empty()) return Status::Error("shortname length to zk node empty", kErrEmptyList);
  const std::string& full = list[static_cast<size_t>(common::RandIntn(static_cast<int64_t>(list.size())))];
  if (full.empty()) {
    blog::ERRORF("[name_container]no full name for short name %s", shortName);
    return Status::Error("no full name", kErrNoFullName);
  }
  auto rec = MapNNC.find(full);
  // A listed path with no record, or with a null one, is reported as kErrNoNameNode.
  if (rec == MapNNC.end() || !rec->second) {
    blog::ERRORF("[name_container]no name node content for full name %s", full);
    return Status::Error("no name node", kErrNoNameNode);
  }
  return std::make_pair(rec->second->ip, static_cast<int64_t>(rec->second->port));
}

// Returns records by value so the caller holds no lock and no pointer into the maps; only the
// reserved string stays shared.
Result<std::vector<NameNodeContent>> NameContainer::GetNameBatch(const std::string& shortName) {
  std::shared_lock<std::shared_mutex> lk(mu_);
  auto it = MapNameValues.find(shortName);
  if (it == MapNameValues.end()) return Status::Error("shortname to zk node empty", kErrNoShortName);
  if (it->second.empty()) return Status::Error("shortname length to zk node empty", kErrEmptyList);
  std::vector<NameNodeContent> out;
  out.reserve(it->second.size());
  for (const auto& full : it->second) {
    auto rec = MapNNC.find(full);
    if (rec == MapNNC.end() || !rec->second) continue;  // written together: cannot happen
    out.push_back(*rec->second);
  }
  return out;
}

std::string NameContainer::Dump() {
  std::shared_lock<std::shared_mutex> lk(mu_);
  std::string out = "MapNNC{";
  bool first = true;
  // std::map iterates in key order, so the dump is sorted by full name and then by short name; a
  // null record prints as "<nil>".
  for (const auto& [full, rec] : MapNNC) {
    if (!first) out += " ";
    first = false;
    out += full + ":" + (rec ? rec->ip + ":" + std::to_string(rec->port) : "<nil>");
  }
  out += "} MapNameValues{";
  first = true;
  for (const auto& [name, list] : MapNameValues) {
    if (!first) out += " ";
    first = false;
    out += name + ":[";
    for (size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + list[i];
    out += "]";
  }
  return out + "}";
}

// ---------------------------------------------------------------- fetches

Status NameContainer::FetchZkName(const std::string& connStr, const std::string& shortName,
                                  const std::string& fullName) {
  // Every fetch, including those run by watch jobs, passes through here, so the test hook sees
  // each result.
  Status st = fetchZkName(connStr, shortName, fullName);
  if (auto fn = g_fetch_done_hook.load()) fn(shortName, st);
  return st;
}

Status NameContainer::fetchZkName(const std::string& connStr, const std::string& shortName,
                                  const std::string& fullName) {
  auto zc = Connect(connStr);
  if (!zc.ok()) {
    blog::ERRORF("get zk instance fail:%s", zc.status().message());
    // Only kErrConnect leads to reConnect, which can block without end; any other connection
    // failure is returned at once.
    if (!zc.status().Is(zk::kErrConnect)) return zc.status();
    zc = reConnect(connStr);
  }
  auto w = zc->GetChildrenWatcher(fullName);
  if (!w.ok()) {
    blog::ERRORF("get children %s instance fail:%s", fullName, w.status().message());
    // A session that broke or ended under the read is replaced and the read
    // made once more; answers about the path itself are final.
    if (!ConnectionClass(w.status())) return w.status();
    // After the session is replaced, the read is retried once only, and a second failure is
    // returned.
    zc = reConnect(connStr);
    w = zc->GetChildrenWatcher(fullName);
    if (!w.ok()) return w.status();
  }
  std::vector<std::string> names;
  std::vector<std::shared_ptr<const NameNodeContent>> recs;
  // A default Status is ok; it keeps only the first connection-class error among the children.
  Status broken;
  for (const auto& child : w->children) {
    std::string full = fullName + "/" + child;
    BeforeChildRead(full);
    auto data = zc->GetNode(full);
    if (!data.ok()) {
      blog::ERRORF("get child data fail:%s", data.status().message());
      // A child that vanished meanwhile is a normal race; a lost session
      // means the list read so far is not the directory.
      if (ConnectionClass(data.status()) && broken.ok()) broken = data.status();
      continue;
    }
    auto rec = DecodeNameNode(*data);
    // A child whose data does not decode is left out, but the rest of the list is still stored.
    if (!rec.ok()) {
      blog::ERRORF("parse name node[%s]'s content fail:%s", full, rec.status().message());
      continue;
    }
    names.push_back(full);
    recs.push_back(std::make_shared<const NameNodeContent>(std::move(rec.value())));
  }
  // With three children and a session lost at the second, the stored list stays as it was and that
  // error is returned.
  if (broken.ok()) SetNameBatch(shortName, names, recs);
  // The watch is started even when the read broke, so a later event on this directory reads it
  // again.
  StartWatch(w->events, connStr, this, shortName, fullName);
  return broken;
}

Status NameContainer::FetchZkListName(const std::string& connStr, const std::string& shortName,
                                      const std::string& fullName) {
  auto zc = Connect(connStr);
  if (!zc.ok()) {
    blog::ERROR("[name_container][FetchZkName] get zk instance error, connStr=", connStr);
    // There is no reconnect here: a failed Connect ends the fetch with its status.
    return zc.status();
  }
  auto kids = zc->ListChildren(fullName);
  if (!kids.ok()) {
    blog::ERRORF("[name_container][FetchZkName] get children %s instance error=%v", fullName, kids.status());
    return kids.status();
  }
  std::vector<std::string> names;
  std::vector<std::shared_ptr<const NameNodeContent>> recs;
  Status broken;
  for (const auto& child : *kids) {
    std::string full = fullName + "/" + child;
    BeforeChildRead(full);
    auto data = zc->GetNode(full);
    if (!data.ok()) {
      blog::ERRORF("[name_container][FetchZkName] get child data error, fullNode=%s, err=%v", full,
                   data.status());
      if (ConnectionClass(data.status()) && broken.ok()) broken = data.status();
      continue;
    }
    auto rec = DecodeNameNode(*data);
    if (!rec.ok()) {
      blog::ERRORF("[name_container][FetchZkName] parse name node content error, fullNode=%s, err=%v", full,
                   rec.status());
      continue;
    }
    names.push_back(full);
    recs.push_back(std::make_shared<const NameNodeContent>(std::move(rec.value())));
  }
  // The same rule as the watched fetch applies: a session failure leaves the stored list
  // untouched.
  if (!broken.ok()) return broken;
  SetNameBatch(shortName, names, recs);
  return Status();
}

// ---------------------------------------------------------------- package level

void updateNames(const std::string& zk_server, const NameTable& table) {
  auto& c = GlobalNameContainer();
  // The entries are fetched one after another in table order; one short name's error is logged and
  // the loop goes on, while a reconnect inside a fetch can hold up the rest.
  for (const auto& [shortName, path] : table) {
    Status st = c.FetchZkName(zk_server, shortName, path);
    if (!st.ok()) blog::ERROR("[update_names]fetch node name error: ", st);
  }
  blog::DEBUG("[update_names]name container info:", c.Dump());
}

void updateListNames(const std::string& zk_server, const NameTable& table) {
  auto& c = GlobalNameContainer();
  for (const auto& [shortName, path] : table) {
    Status st = c.FetchZkListName(zk_server, shortName, path);
    // Each failure is logged with the server and short name, and the remaining entries are still
    // listed.
    if (!st.ok())
      blog::ERRORF("[nameservice][updateNames]fetch node name error: %v, zk server: %s, short name: %s", st,
                   zk_server, shortName);
  }
  blog::DEBUG("[nameservice][updateNames] name container info:", c.Dump());
}

void InitNameService(const std::string& zk_server, const NameTable& table) { updateNames(zk_server, table); }

void InitListNameService(const std::string& zk_server, const NameTable& table) {
  updateListNames(zk_server, table);
}

std::optional<std::pair<std::string, int64_t>> GetInstance(const std::string& shortname) {
  auto r = GlobalNameContainer().GetName(shortname);
  // The lookup error is logged at ERROR and the caller sees only nullopt.
  if (!r.ok()) {
    blog::ERROR(r.status().message());
    return std::nullopt;
  }
  return r.value();
}

Result<std::vector<NameNodeContent>> GetAllInstance(const std::string& shortname) {
  return GlobalNameContainer().GetNameBatch(shortname);
}

}  // namespace basekit::nameservice
