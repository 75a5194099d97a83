/*
 * Supplies the pure functions that the test and the store's process both use to turn a Scenario
 * into text, fault kinds, records and a plan, and it maps the state the two processes share.
 * Records come only from a metric name, a seed and an index, so both sides can rebuild the same
 * bytes without passing them. PlanText writes one "key value" line per field, and ParsePlan reads
 * those lines back. MapShared with create must run on the side that makes the file before the
 * other side maps it.
 */
#include "tests/cache/resend_model_scenario.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <sstream>

namespace tests::resend_model {

// Every input bit reaches every output bit, so nearby inputs give unrelated values, such as seed ^
// (i << 20) for consecutive i. Being pure, the same input gives the same draw in both processes.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

namespace {

const char* SteadyName(Steady s) {
  switch (s) {
    case Steady::kAccept:
      return "accept";
    case Steady::kPredicate:
      return "predicate";
    case Steady::kSizeRefusal:
      return "size-refusal";
    case Steady::kUnreachable:
      return "unreachable";
  }
  return "?";
}

const char* WindowName(WindowKind k) {
  switch (k) {
    case WindowKind::kRefuseAll:
      return "refuse-window";
    case WindowKind::kDown:
      return "down-window";
    case WindowKind::kStall:
      return "stall-window";
  }
  return "?";
}

// A byte-wise text hash that depends only on the bytes, so a metric hashes alike in every process
// and every run.
uint64_t HashText(const std::string& s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return h;
}

}  // namespace

// Files show their age instead of their second: a file at kV0 - 120 prints "file@-120".
std::string Describe(const Scenario& sc) {
  std::ostringstream o;
  for (size_t i = 0; i < sc.nodes.size(); ++i) {
    const Node& n = sc.nodes[i];
    o << "node" << i << "{" << SteadyName(n.steady);
    if (n.steady == Steady::kPredicate) o << " 1/" << n.density << " code " << n.code;
    if (n.steady == Steady::kSizeRefusal) o << " >" << n.sizeLimit << "B";
    if (n.grpcLimit) o << " grpc-limit " << n.grpcLimit << "B";
    for (const auto& w : n.windows) o << " " << WindowName(w.kind) << "[" << w.from << "," << w.to << ")";
    o << "} ";
  }
  if (sc.fixedAddr) o << "fixed-addr ";
  for (const auto& f : sc.files)
    o << (f.side ? "side" : "file") << "@-" << (kV0 - f.second) << "{" << f.records << " rec, tags "
      << f.tagMin << "-" << f.tagMax << (f.undecodable ? ", bad " + std::to_string(f.undecodable) : "")
      << (f.torn ? ", torn" : "") << "} ";
  for (const auto& w : sc.writes) o << "write@" << w.at << "{" << w.records << "} ";
  o << "retention " << sc.retention;
  if (sc.killAtCall)
    o << " kill@call" << sc.killAtCall << (sc.killBefore ? "-before" : "-after") << " gap " << sc.restartGap;
  if (sc.diskFrom >= 0) o << " disk-full[" << sc.diskFrom << "," << sc.diskTo << ")";
  o << " draws " << sc.seed;
  return o.str();
}

void showValue(const Scenario& sc, std::ostream& os) { os << Describe(sc); }

// The add lambda keeps each kind once, in first-seen order. A predicate of density 1 counts as
// refusing all for good, not as a share. Any retention below 1000000 counts as short.
std::vector<std::string> Kinds(const Scenario& sc) {
  std::vector<std::string> k;
  auto add = [&](const std::string& s) {
    for (const auto& x : k)
      if (x == s) return;
    k.push_back(s);
  };
  add("nodes=" + std::to_string(sc.nodes.size()));
  for (const auto& n : sc.nodes) {
    if (n.steady == Steady::kPredicate) add(n.density == 1 ? "refuse-all-for-good" : "predicate");
    if (n.steady == Steady::kSizeRefusal) add("size-refusal");
    if (n.steady == Steady::kUnreachable) add("unreachable-for-good");
    if (n.grpcLimit) add("grpc-limit");
    for (const auto& w : n.windows) add(WindowName(w.kind));
  }
  for (const auto& f : sc.files) {
    if (f.tagMax >= 8000) add("large-records");
    if (f.undecodable || f.torn) add("undecodable");
    if (f.side) add("planted-side-file");
  }
  if (!sc.writes.empty()) add("writer");
  if (sc.retention < 1000000) add("short-retention");
  if (sc.killAtCall) add("kill-9");
  if (sc.diskFrom >= 0) add("disk-full");
  return k;
}

std::string FileMetric(size_t file, int i) {
  return "sys.host.f" + std::to_string(file) + "." + std::to_string(i);
}
std::string WriteMetric(size_t write, int i) {
  return "sys.host.w" + std::to_string(write) + "." + std::to_string(i);
}

// With tagMin 0 and tagMax 80 there are 81 possible values, picked by mixing the seed with the
// index shifted 20 bits. Equal or inverted bounds return tagMin without a draw.
int TagBytes(uint64_t seed, int i, int tagMin, int tagMax) {
  if (tagMax <= tagMin) return tagMin;
  return tagMin + static_cast<int>(Mix(seed ^ (static_cast<uint64_t>(i) << 20)) %
                                   static_cast<uint64_t>(tagMax - tagMin + 1));
}

// The value comes from the metric's hash mod 1000 divided by 4, so it lies in 0 to 249.75 and is
// the same for a metric every time. Tags stay unset at 0 bytes; otherwise they hold "pad=" plus
// tagBytes x's.
Record MakeRecord(const std::string& metric, int64_t timestamp, int tagBytes) {
  Record r;
  r.set_metric(metric);
  r.set_endpoint(kIp);
  if (tagBytes > 0) r.set_tags("pad=" + std::string(static_cast<size_t>(tagBytes), 'x'));
  r.set_value(static_cast<double>(HashText(metric) % 1000) / 4);
  r.set_timestamp(timestamp);
  r.set_metrictype("gauge");
  r.set_frequency(60);
  return r;
}

// Every record of a batch carries the same timestamp, the batch's second.
std::vector<Record> WriteRecords(size_t write, const Write& w, int64_t second) {
  std::vector<Record> out;
  out.reserve(static_cast<size_t>(w.records));
  for (int i = 0; i < w.records; ++i)
    out.push_back(MakeRecord(WriteMetric(write, i), second, TagBytes(w.seed, i, w.tagMin, w.tagMax)));
  return out;
}

// The 36-character session id gives the request its real size, which is what a size-limit node
// weighs against sizeLimit.
int64_t AloneRequestBytes(const Record& r) {
  vigil3::TransferRequest req;
  req.set_sessionid(std::string(36, 'a'));  // a UUID's text
  req.set_ip(kIp);
  req.set_token(kToken);
  *req.add_metricvalues() = r;
  return static_cast<int64_t>(req.ByteSizeLong());
}

// Only predicate nodes with a positive density pick. With density 1 every metric is picked, since
// any value mod 1 is 0. With density 1000 about one in a thousand is picked. The salt makes two
// nodes pick different sets.
bool Picks(const Node& n, const std::string& metric) {
  if (n.steady != Steady::kPredicate || n.density <= 0) return false;
  return Mix(HashText(metric) ^ n.salt) % static_cast<uint64_t>(n.density) == 0;
}

// ---- plan ---------------------------------------------------------------------

std::string PlanText(const ChildPlan& s) {
  std::ostringstream o;
  o << "data " << s.dataDir << "\n"
    << "disk " << s.diskDir << "\n"
    << "stage " << s.stageDir << "\n"
    << "out " << s.outDir << "\n"
    << "shared " << s.shared << "\n"
    << "calls " << s.callLog << "\n"
    << "log " << s.logDir << "\n";
  for (const auto& a : s.addrs) o << "addr " << a << "\n";
  o << "fixed " << s.fixedAddr << "\n"
    << "retention " << s.retention << "\n"
    << "start " << s.startMs << "\n"
    << "end " << s.endMs << "\n"
    << "kill " << s.killAtCall << " " << s.killBefore << "\n"
    << "diskfull " << s.diskFromMs << " " << s.diskToMs << " " << s.tmpfsBytes << "\n"
    << "seed " << s.seed << "\n";
  for (const auto& w : s.writes)
    o << "write " << w.at << " " << w.records << " " << w.tagMin << " " << w.tagMax << " " << w.seed << "\n";
  for (auto t : s.stopsMs) o << "stop " << t << "\n";
  return o.str();
}

// Absent keys leave the field as it was, and addr, write and stop append, so s should start empty.
// Paths are read with >>, so they stop at whitespace. Blank lines pass, while an unknown key or an
// unparsable value rejects the whole text.
bool ParsePlan(const std::string& text, ChildPlan* s) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::string key;
    l >> key;
    if (key == "data")
      l >> s->dataDir;
    else if (key == "disk")
      l >> s->diskDir;
    else if (key == "stage")
      l >> s->stageDir;
    else if (key == "out")
      l >> s->outDir;
    else if (key == "shared")
      l >> s->shared;
    else if (key == "calls")
      l >> s->callLog;
    else if (key == "log")
      l >> s->logDir;
    else if (key == "addr") {
      std::string a;
      l >> a;
      s->addrs.push_back(a);
    } else if (key == "fixed")
      l >> s->fixedAddr;
    else if (key == "retention")
      l >> s->retention;
    else if (key == "start")
      l >> s->startMs;
    else if (key == "end")
      l >> s->endMs;
    else if (key == "kill")
      l >> s->killAtCall >> s->killBefore;
    else if (key == "diskfull")
      l >> s->diskFromMs >> s->diskToMs >> s->tmpfsBytes;
    else if (key == "seed")
      l >> s->seed;
    else if (key == "write") {
      Write w;
      l >> w.at >> w.records >> w.tagMin >> w.tagMax >> w.seed;
      s->writes.push_back(w);
    } else if (key == "stop") {
      int64_t t = 0;
      l >> t;
      s->stopsMs.push_back(t);
    } else if (!key.empty()) {
      return false;
    }
    if (l.fail()) return false;
  }
  // The plan also needs a data directory, a shared file and an end after the start.
  return !s->dataDir.empty() && !s->shared.empty() && s->endMs > s->startMs;
}

// The creating side truncates the file, sizes it to one Shared, and constructs it in place; the
// other side maps the counters already there. The descriptor closes right after mmap because the
// mapping keeps the file. A failure to open, size or map gives nullptr.
Shared* MapShared(const std::string& path, bool create) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0600);
  if (fd < 0) return nullptr;
  if (create && ::ftruncate(fd, sizeof(Shared)) != 0) {
    ::close(fd);
    return nullptr;
  }
  void* p = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return nullptr;
  if (create) return new (p) Shared{};  // every counter starts at 0
  return static_cast<Shared*>(p);
}

}  // namespace tests::resend_model
