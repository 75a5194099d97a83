#include "tests/cache/resend_model_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "message/proto3/vigil3/json_form.h"
#include "tests/central/central_service.h"
#include "tests/support/ports.h"
#include "tests/support/temp_files.h"

extern char** environ;

namespace tests::resend_model {
namespace {

namespace fs = std::filesystem;
using tests::central::CentralService;
using tests::central::Method;
using tests::central::Mode;

// ---- the bounds of the promise, and why ----------------------------------------
//
// Delivery. Once the run is calm (every window over, the writer's last batch
// old enough to be read, the disk free again, the process restarted), a record
// that some listed, reachable node takes must be delivered within
//  - two side-file pauses, 2 and then 4 minutes: a record set aside while a
//    refusal lasted is read again after the first, and at the latest after
//    the second, once that refusal is over;
//  - plus the pace resending keeps: after each delivered batch of up to 1000
//    records a pause of up to 32 s, with room for the waits of one more
//    series (up to 4 + 29 s) in each: 66 s a batch; after each delivered
//    file up to 33 s and 999 ms more: 34 s a file;
//  - plus one retry under way when the run became calm: a pause of up to
//    32 s before a series that waits up to 33 s.
constexpr int64_t kTwoSidePauses = 120 + 240;
constexpr int64_t kPerBatch = 32 + 4 + 29 + 1;
constexpr int64_t kPerFile = 34;
constexpr int64_t kRetryUnderWay = 32 + 4 + 29;
//  - plus the pace of splitting: an attempt makes at most 32 calls and is
//    followed by a pause of at most 6 s (and one more second of the
//    reader's pass), so a run's calls (the refused ones held by the cost
//    bound below, about as many taken beside them) add at most 7 s for
//    each 32 of them.
constexpr int64_t kSplitCallsPerAttempt = 32;
constexpr int64_t kSplitPause = 6 + 1;
// Cost. Finding one refused record among 1000 by halving takes at most
// 2 * ceil(log2 1000) = 20 refused calls, after the series of 3 that saw the
// batch refused; each later reading of its side file (at most 5 in a run:
// the pauses double from 2 minutes) costs a series of 3 and, in a side file
// of refused records, at most 2 calls a record for its split. 23 + 5 * 5.
constexpr double kCallsPerRefused = 50;
// Connections. The reader is one task making one call at a time, so a pool
// never needs more than one connection to a node; one more while a
// connection the pool has let go is being closed.
constexpr int64_t kConnPerNode = 2;
// Descriptors: those connections, and the files and directory the store has
// open at once (a resend file, its side file, a side file's new content,
// a listing), with room for gRPC's own.
constexpr int64_t kFdSlackBeyondConnections = 12;
// A run goes on this long after the deadline, so that a late delivery is
// told from one that never comes, and measured.
constexpr int64_t kOverrun = 3600;
// gRPC's receive limit is on the request message; a margin for what the
// session identifier and the header may add.
constexpr int64_t kSizeMargin = 64;

// How long one life of the store's process may take in real time before the
// run counts as hung: a life is virtual, so only a store that spins without
// waiting (or waits on something that never comes) gets near it. A run of
// some ten thousand calls takes a minute on a loaded machine: the guard
// leaves room for it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kLifeGuard = std::chrono::seconds(900);
#else
constexpr auto kLifeGuard = std::chrono::seconds(300);
#endif

grpc::StatusCode CodeOf(int c) { return static_cast<grpc::StatusCode>(c); }

bool IsRefusalCode(int c) { return c == grpc::INVALID_ARGUMENT || c == grpc::RESOURCE_EXHAUSTED; }

struct StoredRec {
  int64_t second = 0;  // of its file, as retention dates it
  int64_t alone = 0;   // bytes of a call holding it alone
};

struct NodeRig {
  std::unique_ptr<CentralService> svc;  // none for a node never reachable
  int deadFd = -1;  // the bound socket that keeps an unreachable node's port, never listening
  int port = 0;
  std::string addr;
};

struct StopAt {
  int64_t ms;
  int node;
  WindowKind kind;
  bool begin;
};

struct LifeEnd {
  bool hung = false;
  bool exited = false;
  int code = 0;
  int signal = 0;
};

std::string Join(const std::vector<std::string>& v, const char* sep) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : sep) + x;
  return s;
}

bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class Run {
 public:
  Run(const Scenario& sc, std::string child) : sc_(sc), child_(std::move(child)) {}
  ~Run() {
    for (auto& r : rigs_) {
      if (r.svc) r.svc->Stop();
      if (r.deadFd >= 0) ::close(r.deadFd);
    }
  }

  Outcome Go();

 private:
  bool SetUp();
  void Plant();
  bool StartNodes();
  bool StartNode(size_t i, int port);
  grpc::Status Judge(size_t i, const vigil3::TransferRequest& req);
  void Apply(size_t stop);
  LifeEnd Life(int life, const ChildPlan& plan);
  ChildPlan PlanFor(int life, int64_t startMs, int64_t endMs) const;
  int64_t CalmOf(int64_t restartSecond) const;
  int64_t DeadlineOf(int64_t calm) const;
  // Whether some node, as it is outside its windows, takes the record alone.
  bool Acceptable(const std::string& metric, const StoredRec& r) const;
  void Judgement(Outcome& o);

  const Scenario& sc_;
  const std::string child_;
  std::unique_ptr<tests::support::TempDir> dir_;
  std::string dataDir_, diskDir_, stageDir_, outDir_;
  Shared* sh_ = nullptr;
  std::vector<NodeRig> rigs_;
  std::vector<StopAt> stops_;
  std::vector<bool> applied_;
  std::map<std::string, StoredRec> stored_;
  int64_t storedBytes_ = 0;

  std::mutex mu_;                                 // guards the judges' records below
  std::map<std::string, int64_t> firstDelivery_;  // virtual ms of a record's first acceptance
  std::map<std::string, int64_t> deliveries_;
  std::set<std::string> culprits_;  // records named by a node as the reason of a refusal
  std::string harnessError_;

  std::vector<LifeEnd> lives_;
  std::vector<int64_t> fdGrowth_;
  int64_t calm_ = 0, deadline_ = 0, endSec_ = 0;
  std::vector<std::string> notes_;
};

bool Run::SetUp() {
  // The store tells the grey-release directory by "gray" in a path.
  for (int i = 0; i < 8 && (!dir_ || dir_->path().empty() || dir_->path().find("gray") != std::string::npos);
       ++i)
    dir_ = std::make_unique<tests::support::TempDir>("resend_model");
  if (!dir_ || dir_->path().empty() || dir_->path().find("gray") != std::string::npos) return false;
  diskDir_ = *dir_ / "disk";
  dataDir_ = diskDir_ + "/data";
  stageDir_ = *dir_ / "stage";
  outDir_ = *dir_ / "out";
  std::error_code ec;
  for (const auto& d : {diskDir_, stageDir_, outDir_}) fs::create_directories(d, ec);
  sh_ = MapShared(*dir_ / "shared", true);
  return sh_ != nullptr;
}

// Writes the planted files into the stage directory, which the first life
// copies into the data directory.
void Run::Plant() {
  const std::string kBad[] = {"{\"Metric\":\"sys.host.cut", "not a record at all",
                              std::string("\x01\0\x03 bin", 8), ""};
  for (size_t fi = 0; fi < sc_.files.size(); ++fi) {
    const File& f = sc_.files[fi];
    const std::string name = std::to_string(f.second) + (f.side ? ".refused" : "");
    std::ofstream out(stageDir_ + "/" + name, std::ios::binary);
    std::multiset<int> badAt;  // before which record each undecodable line goes
    for (int k = 0; k < f.undecodable; ++k)
      badAt.insert(static_cast<int>(Mix(f.seed + 77 + static_cast<uint64_t>(k)) %
                                    static_cast<uint64_t>(f.records + 1)));
    int bad = 0;
    for (int i = 0; i <= f.records; ++i) {
      for (size_t c = badAt.count(i); c > 0; --c) out << kBad[bad++ % 4] << "\n";
      if (i == f.records) break;
      Record r = MakeRecord(FileMetric(fi, i), f.second, TagBytes(f.seed, i, f.tagMin, f.tagMax));
      std::string line;
      (void)message::jsonform::MessageToJson(r, &line);
      out << line << "\n";
      StoredRec s{f.second, AloneRequestBytes(r)};
      storedBytes_ += s.alone;
      stored_[r.metric()] = s;
    }
    if (f.torn) {
      Record r = MakeRecord("sys.host.torn" + std::to_string(fi), f.second, 10);
      std::string line;
      (void)message::jsonform::MessageToJson(r, &line);
      out << line.substr(0, line.size() / 2);  // no line end: cut while being appended
    }
  }
}

bool Run::StartNode(size_t i, int port) {
  const Node& n = sc_.nodes[i];
  NodeRig& r = rigs_[i];
  r.port = port;
  r.addr = "127.0.0.1:" + std::to_string(port);
  if (n.steady == Steady::kUnreachable) {
    r.deadFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return r.deadFd >= 0 && ::bind(r.deadFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  r.svc = std::make_unique<CentralService>();
  if (n.grpcLimit > 0) r.svc->SetMaxReceiveMessageSize(static_cast<int>(n.grpcLimit));
  if (!r.svc->Start(port)) return false;
  r.svc->JudgeUpdates([this, i](const vigil3::TransferRequest& req) { return Judge(i, req); });
  return true;
}

bool Run::StartNodes() {
  // The store picks among nodes in the order of their addresses: ports rising
  // with the node's number make a seed pick the same nodes again.
  bool started = false;
  for (int attempt = 0; attempt < 8 && !started; ++attempt) {
    for (auto& r : rigs_) {
      if (r.svc) r.svc->Stop();
      if (r.deadFd >= 0) ::close(r.deadFd);
    }
    rigs_.clear();
    rigs_.resize(sc_.nodes.size());
    std::vector<int> ports;
    for (size_t i = 0; i < sc_.nodes.size(); ++i) ports.push_back(tests::support::FreeLoopbackPort());
    std::sort(ports.begin(), ports.end());
    started = std::adjacent_find(ports.begin(), ports.end()) == ports.end() && ports.front() >= 10000;
    for (size_t i = 0; started && i < sc_.nodes.size(); ++i) started = StartNode(i, ports[i]);
  }
  if (!started) return false;
  for (size_t i = 0; i < sc_.nodes.size(); ++i) {
    const Node& n = sc_.nodes[i];
    for (const auto& w : n.windows) {
      if (w.kind == WindowKind::kRefuseAll) continue;  // judged by the node at each call
      stops_.push_back({(kV0 + w.from) * 1000, static_cast<int>(i), w.kind, true});
      stops_.push_back({(kV0 + w.to) * 1000, static_cast<int>(i), w.kind, false});
    }
  }
  std::stable_sort(stops_.begin(), stops_.end(),
                   [](const StopAt& a, const StopAt& b) { return a.ms < b.ms; });
  applied_.assign(stops_.size(), false);
  return true;
}

// What node i answers to a call at this virtual moment.
grpc::Status Run::Judge(size_t i, const vigil3::TransferRequest& req) {
  const int64_t ms = sh_->nowMs.load();
  const int64_t rel = ms / 1000 - kV0;
  const Node& n = sc_.nodes[i];
  grpc::Status verdict = grpc::Status::OK;
  std::vector<const std::string*> why;
  for (const auto& w : n.windows) {
    if (w.kind != WindowKind::kRefuseAll || rel < w.from || rel >= w.to) continue;
    verdict = grpc::Status(CodeOf(w.code), "node refuses every record for now");
    for (const auto& v : req.metricvalues()) why.push_back(&v.metric());
    break;
  }
  if (verdict.ok() && n.steady == Steady::kPredicate) {
    for (const auto& v : req.metricvalues())
      if (Picks(n, v.metric())) why.push_back(&v.metric());
    if (!why.empty())
      verdict =
          grpc::Status(CodeOf(n.code), n.code == grpc::RESOURCE_EXHAUSTED ? "quota of this metric exhausted"
                                                                          : "unknown metric");
  }
  if (verdict.ok() && n.steady == Steady::kSizeRefusal) {
    const int64_t size = static_cast<int64_t>(req.ByteSizeLong());
    if (size > n.sizeLimit) {
      verdict =
          grpc::Status(grpc::RESOURCE_EXHAUSTED, "Received message larger than max (" + std::to_string(size) +
                                                     " vs. " + std::to_string(n.sizeLimit) + ")");
      for (const auto& v : req.metricvalues())
        if (AloneRequestBytes(v) > n.sizeLimit - kSizeMargin) why.push_back(&v.metric());
    }
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (verdict.ok()) {
      for (const auto& v : req.metricvalues()) {
        ++deliveries_[v.metric()];
        firstDelivery_.emplace(v.metric(), ms);
      }
    } else {
      for (const auto* m : why) culprits_.insert(*m);
    }
  }
  rigs_[i].svc->ClearRecorded();  // what the stand-in keeps of each request is not needed here
  return verdict;
}

void Run::Apply(size_t k) {
  if (k >= stops_.size() || applied_[k]) return;
  applied_[k] = true;
  const StopAt& s = stops_[k];
  CentralService* svc = rigs_[static_cast<size_t>(s.node)].svc.get();
  if (!svc) return;
  if (s.kind == WindowKind::kDown) {
    if (s.begin) {
      svc->Stop();
    } else if (!svc->Restart()) {
      std::lock_guard<std::mutex> lk(mu_);
      harnessError_ = "node " + std::to_string(s.node) + " could not listen again on its port";
    }
  } else {
    svc->SetMode(Method::kUpdate, s.begin ? Mode::kStall : Mode::kNormal);
  }
}

int64_t Run::CalmOf(int64_t restartSecond) const {
  int64_t calm = 0;
  for (const auto& n : sc_.nodes)
    for (const auto& w : n.windows) calm = std::max(calm, w.to);
  for (const auto& w : sc_.writes) calm = std::max(calm, w.at + kSplit + 1);
  if (sc_.diskFrom >= 0) calm = std::max(calm, sc_.diskTo);
  return std::max(kV0 + calm, restartSecond);
}

int64_t Run::DeadlineOf(int64_t calm) const {
  int64_t batches = 0;
  for (const auto& f : sc_.files) batches += std::max(1, (f.records + 999) / 1000);
  batches += static_cast<int64_t>(sc_.writes.size());
  const int64_t files = static_cast<int64_t>(sc_.files.size() + sc_.writes.size());
  return calm + kTwoSidePauses + kRetryUnderWay + kPerBatch * batches + kPerFile * files;
}

ChildPlan Run::PlanFor(int life, int64_t startMs, int64_t endMs) const {
  ChildPlan s;
  s.dataDir = dataDir_;
  s.diskDir = diskDir_;
  s.stageDir = stageDir_;
  s.outDir = outDir_;
  s.shared = *dir_ / "shared";
  s.callLog = *dir_ / "calls";
  s.logDir = *dir_ / ("log" + std::to_string(life));
  for (const auto& r : rigs_) s.addrs.push_back(r.addr);
  s.fixedAddr = sc_.fixedAddr;
  s.retention = sc_.retention;
  s.startMs = startMs;
  s.endMs = endMs;
  if (life == 1) {
    s.killAtCall = sc_.killAtCall;
    s.killBefore = sc_.killBefore;
  }
  if (sc_.diskFrom >= 0) {
    s.diskFromMs = (kV0 + sc_.diskFrom) * 1000;
    s.diskToMs = (kV0 + sc_.diskTo) * 1000;
    s.tmpfsBytes = ((2 * storedBytes_ + (4 << 20)) / 4096 + 1) * 4096;
  }
  for (const auto& w : sc_.writes) {
    Write a = w;
    a.at = (kV0 + w.at) * 1000;
    s.writes.push_back(a);
  }
  for (const auto& st : stops_) s.stopsMs.push_back(st.ms);
  s.seed = sc_.seed;
  return s;
}

LifeEnd Run::Life(int life, const ChildPlan& plan) {
  LifeEnd end;
  const std::string planPath = *dir_ / ("plan" + std::to_string(life));
  std::ofstream(planPath) << PlanText(plan);
  int toChild[2], fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
    harnessError_ = "pipe failed";
    return end;
  }
  const std::string out = *dir_ / ("child" + std::to_string(life) + ".out");
  const std::string lifeText = std::to_string(life);
  std::vector<std::string> args{child_, planPath, lifeText};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], 3);
  posix_spawn_file_actions_adddup2(&fa, fromChild[1], 4);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, child_.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (rc != 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    harnessError_ = "could not start " + child_;
    return end;
  }
  // The moments where the store's process waits for the test to act on a node.
  std::thread serve([this, in = fromChild[0], ack = toChild[1]] {
    std::string buf;
    char c;
    while (::read(in, &c, 1) == 1) {
      if (c != '\n') {
        buf.push_back(c);
        continue;
      }
      if (buf.rfind("b ", 0) == 0) Apply(static_cast<size_t>(std::stoul(buf.substr(2))));
      buf.clear();
      if (::write(ack, "k", 1) != 1) break;
    }
  });
  const auto until = std::chrono::steady_clock::now() + kLifeGuard;
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() >= until) {
      // What the store holds at the moment it is stopped, also on its own tmpfs.
      const std::string seen = "/proc/" + std::to_string(pid) + "/root" + dataDir_;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(seen, ec))
        fs::copy_file(e.path(), fs::path(outDir_) / e.path().filename(), fs::copy_options::overwrite_existing,
                      ec);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      end.hung = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  serve.join();
  ::close(fromChild[0]);
  ::close(toChild[1]);
  if (WIFEXITED(status)) {
    end.exited = true;
    end.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  }
  return end;
}

bool Run::Acceptable(const std::string& metric, const StoredRec& r) const {
  for (const auto& n : sc_.nodes) {
    const int64_t grpcLimit = n.grpcLimit > 0 ? n.grpcLimit : kGrpcDefaultLimit;
    if (r.alone > grpcLimit - kSizeMargin) continue;
    switch (n.steady) {
      case Steady::kAccept:
        return true;
      case Steady::kPredicate:
        if (!Picks(n, metric)) return true;
        continue;
      case Steady::kSizeRefusal:
        if (r.alone <= n.sizeLimit - kSizeMargin) return true;
        continue;
      case Steady::kUnreachable:
        continue;
    }
  }
  return false;
}

// The records of the store's files in dir, resend files and side files
// (what a side file's unfinished new content holds is not the store's yet).
struct DirRecords {
  std::set<std::string> present;
  size_t sideRepeats = 0;  // copies beyond the first of a record in the side files
};
DirRecords ReadStoreDir(const std::string& dir) {
  DirRecords out;
  std::map<std::string, int> side;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    const std::string suffix = ".refused";
    const bool isSide = name.size() > suffix.size() &&
                        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                        AllDigits(name.substr(0, name.size() - suffix.size()));
    if (!isSide && !AllDigits(name)) continue;
    std::ifstream in(e.path(), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      Record r;
      if (!message::jsonform::JsonToMessage(line, &r).ok() || r.metric().empty()) continue;
      out.present.insert(r.metric());
      if (isSide && ++side[r.metric()] > 1) ++out.sideRepeats;
    }
  }
  return out;
}

void Run::Judgement(Outcome& o) {
  // What the calls came to, from the store's own log of them.
  std::ifstream calls(*dir_ / "calls");
  std::set<size_t> writesStored;
  std::set<int> sizeRefusers;
  std::deque<int64_t> recent;  // virtual ms of the refused calls of the last minute
  bool reachedEnd = false;
  for (std::string line; std::getline(calls, line);) {
    std::istringstream l(line);
    char kind = 0;
    l >> kind;
    if (kind == 'C') {
      int64_t ms = 0, n = 0, realMs = 0;
      int retry = 0, avoid = 0, served = 0, code = 0;
      l >> ms >> retry >> avoid >> served >> code >> n >> realMs;
      ++o.calls;
      if (IsRefusalCode(code)) {
        ++o.refusedCalls;
        if (code == grpc::RESOURCE_EXHAUSTED && served >= 0) sizeRefusers.insert(served);
        recent.push_back(ms);
        while (!recent.empty() && recent.front() <= ms - 60000) recent.pop_front();
        o.peakRefusedPerMinute =
            std::max<int64_t>(o.peakRefusedPerMinute, static_cast<int64_t>(recent.size()));
      } else if (code != 0) {
        ++o.failedCalls;
      }
    } else if (kind == 'W') {
      size_t k = 0;
      int64_t ms = 0;
      l >> k >> ms;
      writesStored.insert(k);
      // Its file is named by a second from the split time before it on.
      const Write& w = sc_.writes[k];
      for (const auto& r : WriteRecords(k, w, ms / 1000)) {
        StoredRec s{ms / 1000 - kSplit, AloneRequestBytes(r)};
        storedBytes_ += s.alone;
        stored_[r.metric()] = s;
      }
    } else if (kind == 'E') {
      reachedEnd = true;
    }
  }
  deadline_ += (o.calls + kSplitCallsPerAttempt - 1) / kSplitCallsPerAttempt * kSplitPause;
  for (size_t k = 0; k < sc_.writes.size(); ++k)
    if (!writesStored.count(k) && sc_.writes[k].at * 1000 + kV0 * 1000 < endSec_ * 1000)
      notes_.push_back("write " + std::to_string(k) + " fell while no process ran");

  // The directory as the store left it.
  const bool onOwnDisk = sc_.diskFrom >= 0 && sh_->disk.load() == 1;
  const std::string finalDir = onOwnDisk ? outDir_ : dataDir_;
  const DirRecords left = ReadStoreDir(finalDir);
  const std::set<std::string>& present = left.present;
  o.sideRepeats = left.sideRepeats;

  bool crashed = false;
  for (size_t i = 0; i < lives_.size(); ++i) {
    const LifeEnd& e = lives_[i];
    const std::string which = "life " + std::to_string(i + 1) + ": ";
    if (e.hung) {
      o.violations.push_back(which + "no end within " + std::to_string(kLifeGuard.count()) + " s (hang)");
    } else if (e.signal && !(e.signal == SIGKILL && i == 0 && lives_.size() == 2)) {
      o.violations.push_back(which + "ended by signal " + std::to_string(e.signal));
      crashed = true;
    } else if (e.exited && e.code != 0) {
      o.violations.push_back(which + "exit status " + std::to_string(e.code));
      crashed = true;
    }
  }
  if (!reachedEnd && !o.violations.empty() && onOwnDisk) crashed = true;

  std::vector<std::string> lostNames, undeliveredNames, lateNames;
  for (const auto& [metric, r] : stored_) {
    int64_t first = -1;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = firstDelivery_.find(metric);
      if (it != firstDelivery_.end()) first = it->second / 1000;
      auto d = deliveries_.find(metric);
      if (d != deliveries_.end()) o.mostDeliveries = std::max(o.mostDeliveries, d->second);
    }
    const bool expired = endSec_ > r.second + sc_.retention;
    if (first < 0 && !present.count(metric) && !expired && !crashed) {
      ++o.lost;
      if (lostNames.size() < 4) lostNames.push_back(metric);
    }
    if (!Acceptable(metric, r)) continue;
    ++o.acceptable;
    if (r.second + sc_.retention < deadline_) continue;  // retention may take it first
    if (first < 0) {
      ++o.undelivered;
      if (undeliveredNames.size() < 4) undeliveredNames.push_back(metric);
      continue;
    }
    o.worstDelivery = std::max(o.worstDelivery, first - calm_);
    if (first > deadline_) {
      ++o.late;
      if (lateNames.size() < 4) lateNames.push_back(metric + "@+" + std::to_string(first - calm_));
    } else {
      ++o.delivered;
    }
  }
  o.stored = stored_.size();
  if (o.lost)
    o.violations.push_back(std::to_string(o.lost) + " stored records left the directory undelivered (" +
                           Join(lostNames, " ") + ")");
  if (o.undelivered)
    o.violations.push_back(std::to_string(o.undelivered) + " of " + std::to_string(o.acceptable) +
                           " records a reachable node takes were never delivered, " +
                           std::to_string(kOverrun) + " s past the bound included (" +
                           Join(undeliveredNames, " ") + ")");
  if (o.late)
    o.violations.push_back(std::to_string(o.late) + " delivered after the bound of +" +
                           std::to_string(deadline_ - calm_) + " s (" + Join(lateNames, " ") + ")");
  if (o.sideRepeats)
    o.violations.push_back(std::to_string(o.sideRepeats) + " repeated records in side files");

  // Refused calls per refused record: the records the nodes named as the
  // reason, and, for a node that refused a call as too large, the calls of
  // its size it takes to carry the store, with the records too large for it.
  std::set<std::string> units;
  {
    std::lock_guard<std::mutex> lk(mu_);
    units = culprits_;
  }
  int64_t sizeUnits = 0;
  for (int i : sizeRefusers) {
    const Node& n = sc_.nodes[static_cast<size_t>(i)];
    int64_t limit = n.grpcLimit > 0 ? n.grpcLimit : kGrpcDefaultLimit;
    if (n.steady == Steady::kSizeRefusal) limit = std::min(limit, n.sizeLimit);
    sizeUnits += (storedBytes_ + limit - 1) / limit;
    for (const auto& [metric, r] : stored_)
      if (r.alone > limit - kSizeMargin) units.insert(metric);
  }
  const int64_t refusedRecords = static_cast<int64_t>(units.size()) + sizeUnits;
  o.callsPerRefused =
      o.refusedCalls == 0 ? 0 : static_cast<double>(o.refusedCalls) / std::max<int64_t>(1, refusedRecords);
  if (o.callsPerRefused > kCallsPerRefused) {
    std::ostringstream s;
    s << o.refusedCalls << " refused calls for " << refusedRecords << " refused records ("
      << o.callsPerRefused << " a record, bound " << kCallsPerRefused << ")";
    o.violations.push_back(s.str());
  }

  for (size_t i = 0; i < rigs_.size() && i < kMaxNodes; ++i) {
    o.maxConnPerNode = std::max(o.maxConnPerNode, sh_->maxConn[i].load());
    o.maxIdlePerNode = std::max(o.maxIdlePerNode, sh_->maxIdle[i].load());
  }
  for (auto g : fdGrowth_) o.fdGrowth = std::max(o.fdGrowth, g);
  o.peakRssKb = sh_->peakRssKb.load();
  if (o.maxConnPerNode > kConnPerNode)
    o.violations.push_back(std::to_string(o.maxConnPerNode) + " connections to one node at once (bound " +
                           std::to_string(kConnPerNode) + ")");
  const int64_t fdBound = kConnPerNode * static_cast<int64_t>(rigs_.size()) + kFdSlackBeyondConnections;
  if (o.fdGrowth > fdBound)
    o.violations.push_back("descriptors grew by " + std::to_string(o.fdGrowth) + " (bound " +
                           std::to_string(fdBound) + ")");
  std::lock_guard<std::mutex> lk(mu_);
  if (!harnessError_.empty()) o.violations.push_back("harness: " + harnessError_);
}

Outcome Run::Go() {
  Outcome o;
  const auto began = std::chrono::steady_clock::now();
  if (!SetUp() || !StartNodes()) {
    o.violations.push_back("harness: could not set up the run");
    return o;
  }
  Plant();

  calm_ = CalmOf(kV0);
  deadline_ = DeadlineOf(calm_);
  LifeEnd first = Life(1, PlanFor(1, kV0 * 1000, (deadline_ + kOverrun) * 1000));
  lives_.push_back(first);
  fdGrowth_.push_back(sh_->maxFds.load() - sh_->minFds.load());
  const bool killed =
      first.signal == SIGKILL && !first.hung && sc_.killAtCall > 0 && sh_->calls.load() >= sc_.killAtCall;
  if (killed) {
    // What the killed process left: no record in a side file twice.
    if (size_t n = ReadStoreDir(dataDir_).sideRepeats)
      o.violations.push_back("after the kill: " + std::to_string(n) + " repeated records in side files");
    const int64_t killMs = sh_->nowMs.load();
    const int64_t startMs = killMs + sc_.restartGap * 1000;
    for (size_t k = 0; k < stops_.size(); ++k)
      if (stops_[k].ms <= startMs) Apply(k);  // while no process ran
    calm_ = CalmOf(startMs / 1000);
    deadline_ = DeadlineOf(calm_);
    sh_->minFds.store(0);
    sh_->maxFds.store(0);
    notes_.push_back("killed at " + std::to_string(killMs / 1000 - kV0) + " s");
    lives_.push_back(Life(2, PlanFor(2, startMs, (deadline_ + kOverrun) * 1000)));
    fdGrowth_.push_back(sh_->maxFds.load() - sh_->minFds.load());
  }
  endSec_ = sh_->nowMs.load() / 1000;
  for (auto& r : rigs_)
    if (r.svc) r.svc->Stop();  // no judge runs any more
  o.lives = static_cast<int>(lives_.size());
  o.diskSkipped = sc_.diskFrom >= 0 && sh_->disk.load() != 1;
  if (o.diskSkipped) notes_.push_back("no small file system could be mounted: the disk never filled");
  Judgement(o);
  o.deliveryBound = deadline_ - calm_;
  o.realSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  o.note = Join(notes_, "; ");
  const char* keep = std::getenv("RESEND_MODEL_KEEP");
  if (keep && (!o.violations.empty() || std::string(keep) == "all")) {
    o.note += (o.note.empty() ? "" : "; ") + std::string("kept in ") + dir_->path() + ".kept";
    std::error_code ec;
    fs::rename(dir_->path(), dir_->path() + ".kept", ec);
  }
  return o;
}

}  // namespace

Outcome Play(const Scenario& sc, const std::string& childPath) {
  Run run(sc, childPath);
  return run.Go();
}

std::string SummaryLine(const Scenario& sc, const Outcome& o, const std::string& rcSeed) {
  std::ostringstream s;
  s << "MODEL rc=" << rcSeed << " verdict=" << (o.violations.empty() ? "pass" : "fail")
    << " kinds=" << Join(Kinds(sc), ",") << " stored=" << o.stored << " acceptable=" << o.acceptable
    << " delivered=" << o.delivered << " undelivered=" << o.undelivered << " late=" << o.late
    << " worst_delivery_s=" << o.worstDelivery << " delivery_bound_s=" << o.deliveryBound
    << " lost=" << o.lost << " side_repeats=" << o.sideRepeats << " calls=" << o.calls
    << " refused_calls=" << o.refusedCalls << " failed_calls=" << o.failedCalls
    << " calls_per_refused=" << o.callsPerRefused << " peak_refused_per_min=" << o.peakRefusedPerMinute
    << " max_conn_per_node=" << o.maxConnPerNode << " max_idle_per_node=" << o.maxIdlePerNode
    << " fd_growth=" << o.fdGrowth << " peak_rss_kb=" << o.peakRssKb
    << " most_deliveries=" << o.mostDeliveries << " lives=" << o.lives << " disk="
    << (sc.diskFrom < 0 ? "-"
        : o.diskSkipped ? "skipped"
                        : "full")
    << " real_s=" << o.realSeconds;
  std::vector<std::string> reasons;
  if (o.lost) reasons.push_back("lost");
  if (o.undelivered) reasons.push_back("undelivered");
  if (o.late) reasons.push_back("late");
  if (o.sideRepeats) reasons.push_back("side-repeat");
  for (const auto& v : o.violations) {
    if (v.find("refused calls for") != std::string::npos) reasons.push_back("cost");
    if (v.find("connections to one node") != std::string::npos) reasons.push_back("connections");
    if (v.find("descriptors grew") != std::string::npos) reasons.push_back("descriptors");
    if (v.find("(hang)") != std::string::npos) reasons.push_back("hang");
    if (v.find("signal") != std::string::npos || v.find("exit status") != std::string::npos)
      reasons.push_back("crash");
    if (v.find("after the kill") != std::string::npos) reasons.push_back("side-repeat");
    if (v.rfind("harness", 0) == 0) reasons.push_back("harness");
  }
  s << " reasons=" << (reasons.empty() ? "-" : Join(reasons, ","));
  return s.str();
}

}  // namespace tests::resend_model
