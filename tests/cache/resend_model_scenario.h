#pragma once
// The model of the resend store under generated faults: what one run is
// made of (the nodes and what each does over time, the stored files, the
// writer's batches, a kill -9 or a full disk), the plan that hands it to the
// store's own process (resend_model_child), the records both processes make
// from it, and the state they share.
//
// Time is virtual and runs in the store's process: it moves when the store
// sleeps, by whole seconds of a call that took that long (a stalled one),
// and never otherwise, so a run does not depend on how fast the machine is.
// Where the test must act on a node (stop it, stall it) the store's process
// stops at that virtual moment and waits until the test has done it.
#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "vigil3.pb.h"

namespace tests::resend_model {

inline constexpr int64_t kV0 = 1700000000;  // virtual second at which the first life starts
inline constexpr int64_t kSplit = 60;       // resend.splittime
inline constexpr int kMaxNodes = 3;
inline constexpr int64_t kGrpcDefaultLimit = 4 << 20;  // a server's receive limit unless set
inline constexpr const char* kIp = "10.1.2.3";
inline constexpr const char* kToken = "model-token";

// What a node does outside its windows, for the whole run.
enum class Steady {
  kAccept,
  kPredicate,    // refuses every call holding a record the predicate picks
  kSizeRefusal,  // refuses, in its own words, every call above sizeLimit bytes
  kUnreachable,  // listed by the name service, never reachable
};
// What a node does for a while, then stops doing.
enum class WindowKind {
  kRefuseAll,  // refuses every call
  kDown,       // the server is stopped (connection refused), then started again
  kStall,      // holds every call past its deadline
};

struct Window {
  WindowKind kind = WindowKind::kRefuseAll;
  int64_t from = 0, to = 0;  // virtual seconds after kV0
  int code = 3;              // kRefuseAll: the gRPC code of its refusal
};

struct Node {
  Steady steady = Steady::kAccept;
  int density = 0;  // kPredicate: one record in density (1: all)
  uint64_t salt = 0;
  int code = 3;                 // kPredicate: INVALID_ARGUMENT (3) or RESOURCE_EXHAUSTED (8)
  int64_t sizeLimit = 0;        // kSizeRefusal: the largest call it takes, in bytes
  int64_t grpcLimit = 0;        // the server's real receive limit; 0: gRPC's default
  std::vector<Window> windows;  // in order, not overlapping
};

// A stored file planted before the first life.
struct File {
  int64_t second = 0;  // its name
  bool side = false;   // a side file "<second>.refused" whose resend file is gone
  int records = 0;
  int tagMin = 0, tagMax = 0;  // bytes of padding in each record's Tags
  int undecodable = 0;         // lines that are not records, among the others
  bool torn = false;           // ends in a record cut short (a crash while appending)
  uint64_t seed = 0;
};

// A batch the writer stores while the run goes on.
struct Write {
  int64_t at = 0;  // virtual seconds after kV0
  int records = 0;
  int tagMin = 0, tagMax = 0;
  uint64_t seed = 0;
};

struct Scenario {
  uint64_t seed = 0;  // of the store process's random draws (its pauses, the nodes it picks)
  std::vector<Node> nodes;
  bool fixedAddr = false;  // transfer.addr names the one node (no name service)
  std::vector<File> files;
  std::vector<Write> writes;
  int64_t retention = 0;  // resend.retentiontime
  // kill -9 of the store's process at its killAtCall-th upload call (before
  // or after the call), then a new process restartGap seconds later; 0: none.
  int killAtCall = 0;
  bool killBefore = false;
  int64_t restartGap = 0;
  // The data directory's file system is full from diskFrom to diskTo
  // (virtual seconds after kV0); -1: never.
  int64_t diskFrom = -1, diskTo = -1;
};

// One line of text for a failure message.
std::string Describe(const Scenario& sc);
// How RapidCheck shows a drawn scenario.
void showValue(const Scenario& sc, std::ostream& os);
// The kinds of fault a run holds, for the tables of the bench.
std::vector<std::string> Kinds(const Scenario& sc);

// ---- records ---------------------------------------------------------------------

using Record = ::vigil3::TransferRequest_MetricValue;
std::string FileMetric(size_t file, int i);
std::string WriteMetric(size_t write, int i);
// Bytes of padding of record i of a file or a batch.
int TagBytes(uint64_t seed, int i, int tagMin, int tagMax);
Record MakeRecord(const std::string& metric, int64_t timestamp, int tagBytes);
// The records of a writer's batch, as the store's process makes them.
std::vector<Record> WriteRecords(size_t write, const Write& w, int64_t second);
// The size of an upload request holding only this record.
int64_t AloneRequestBytes(const Record& r);
// Whether a predicate node picks this record.
bool Picks(const Node& n, const std::string& metric);
uint64_t Mix(uint64_t x);

// ---- what the store's process is told ---------------------------------------

struct ChildPlan {
  std::string dataDir;             // resend.datadir
  std::string diskDir;             // holds dataDir; a small tmpfs when the disk fills
  std::string stageDir;            // the planted files, copied into dataDir after the mount
  std::string outDir;              // where the data directory is copied at the end of a full-disk run
  std::string shared;              // the file of the shared state
  std::string callLog;             // one line per upload call and per stored batch
  std::string logDir;              // the agent's log
  std::vector<std::string> addrs;  // "127.0.0.1:port" of each node
  bool fixedAddr = false;
  int64_t retention = 0;
  int64_t startMs = 0, endMs = 0;  // virtual milliseconds since the epoch
  int killAtCall = 0;
  bool killBefore = false;
  int64_t diskFromMs = -1, diskToMs = -1;
  int64_t tmpfsBytes = 0;
  std::vector<Write> writes;     // at in absolute virtual milliseconds
  std::vector<int64_t> stopsMs;  // where the test acts on a node: absolute virtual ms
  uint64_t seed = 0;
};

std::string PlanText(const ChildPlan& s);
bool ParsePlan(const std::string& text, ChildPlan* s);

// ---- shared by the two processes (a mapped file) -------------------------------

struct Shared {
  std::atomic<int64_t> nowMs;
  std::atomic<int64_t> calls;
  std::atomic<int64_t> maxConn[kMaxNodes];  // established TCP connections to each node at once
  std::atomic<int64_t> maxIdle[kMaxNodes];  // idle connections of each node in the pool at once
  std::atomic<int64_t> minFds, maxFds;      // descriptors of the store's process
  std::atomic<int64_t> peakRssKb;
  std::atomic<int64_t> disk;  // 1: the data directory is on its own small file system; -1: could not be had
};
static_assert(std::atomic<int64_t>::is_always_lock_free);
// Maps the file (made and zeroed when create); nullptr on failure.
Shared* MapShared(const std::string& path, bool create);

}  // namespace tests::resend_model
