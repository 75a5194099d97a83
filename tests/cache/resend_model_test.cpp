// The resend store's promise, whatever the nodes do: a stored record leaves
// the directory only by delivery or by the retention rule; every record that
// some listed, reachable node takes (alone, or in a call within that node's
// size limit) is delivered within a bounded time once the faults are over;
// no record is in a side file twice; a refusal costs a bounded number of
// calls a record; the connections and descriptors of the store stay within
// the pool's bound.
//
// A seeded generator draws the world: one to three nodes, each accepting,
// refusing a share of the records (one in a thousand up to all), refusing
// calls above a size in its own words or through a real gRPC receive limit,
// or never reachable, and each with windows in which it refuses everything,
// is down or stalls; the stored files (how many, how large their records,
// undecodable lines, a torn last line, a side file left from before); the
// writer's batches during the run; and a kill -9 at a chosen call or a full
// disk for a while. The store runs in a process of its own on a virtual
// clock (resend_model_child), against real stand-ins of the central service
// through the agent's real upload call and pool; resend_model_run.cpp holds
// the run and the oracle, with the bounds and why.
//
// ctest plays fixed seeds (tests/cache/CMakeLists.txt), one world each;
// bench/cache/run_model_bench.sh plays many and prints the worst figures by
// kind. RC_PARAMS="seed=N max_success=1 noshrink=1" plays seed N again (a
// run takes seconds: shrinking, which replays it hundreds of times, is best
// left off); RESEND_MODEL_KEEP=1 keeps the directory of a failed run (=all:
// of every run); RESEND_MODEL_CHILD plays another build of the store.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <string>

#include "tests/cache/resend_model_run.h"
#include "tests/cache/resend_model_scenario.h"

namespace tests::resend_model {
namespace {

// Draws over the whole range, whatever size RapidCheck has reached (a case of
// the bench is the first and only one of its seed, drawn at size 0).
constexpr int kFullSize = 100;
int Between(int lo, int hi) { return *rc::gen::resize(kFullSize, rc::gen::inRange(lo, hi + 1)); }
bool OneIn(int n) { return Between(1, n) == 1; }
uint64_t AnySeed() {
  return *rc::gen::resize(kFullSize, rc::gen::inRange<uint64_t>(0, std::numeric_limits<uint64_t>::max()));
}
template <class T>
T Weighted(std::initializer_list<std::pair<std::size_t, T>> choices) {
  return *rc::gen::weightedElement(choices);
}

int RefusalCode() { return Weighted<int>({{3, 3 /* INVALID_ARGUMENT */}, {1, 8 /* RESOURCE_EXHAUSTED */}}); }

Node DrawNode() {
  Node n;
  n.steady = Weighted<Steady>(
      {{4, Steady::kAccept}, {3, Steady::kPredicate}, {1, Steady::kSizeRefusal}, {1, Steady::kUnreachable}});
  n.salt = AnySeed();
  if (n.steady == Steady::kPredicate) {
    n.density = *rc::gen::element(1, 2, 7, 50, 200, 1000);
    n.code = RefusalCode();
  }
  if (n.steady == Steady::kSizeRefusal)
    n.sizeLimit = *rc::gen::element<int64_t>(8 << 10, 64 << 10, 512 << 10);
  if (n.steady == Steady::kUnreachable) return n;
  if (OneIn(5)) n.grpcLimit = *rc::gen::element<int64_t>(16 << 10, 64 << 10, 256 << 10, 1 << 20);
  const int windows = Weighted<int>({{3, 0}, {3, 1}, {1, 2}});
  int64_t t = 1;
  for (int k = 0; k < windows; ++k) {
    Window w;
    w.kind =
        Weighted<WindowKind>({{3, WindowKind::kRefuseAll}, {2, WindowKind::kDown}, {1, WindowKind::kStall}});
    w.from = t + Between(0, 400);
    // A stalled call holds a real second: stalls stay short. A long refusal
    // outlasts several side-file pauses, which double while it lasts.
    w.to = w.from + (w.kind == WindowKind::kStall ? Between(5, 30)
                     : OneIn(4)                   ? Between(400, 1500)
                                                  : Between(10, 400));
    w.code = RefusalCode();
    n.windows.push_back(w);
    t = w.to + Between(1, 200);
  }
  return n;
}

File DrawFile(int64_t second) {
  File f;
  f.second = second;
  f.records = Weighted<int>({{1, 1}, {1, 10}, {2, 200}, {1, 999}, {1, 1000}, {1, 1001}, {2, 2500}, {2, -1}});
  if (f.records < 0) f.records = Between(1, 3000);
  switch (Weighted<int>({{6, 0}, {2, 1}, {1, 2}})) {
    case 0:
      f.tagMin = 0, f.tagMax = 80;
      break;
    case 1:
      f.tagMin = 500, f.tagMax = 2000;
      break;
    default:  // larger than some nodes take in one call; a batch of them above gRPC's default limit
      f.tagMin = 8000, f.tagMax = 70000;
      f.records = std::min(f.records, 200);
      break;
  }
  f.undecodable = Weighted<int>({{4, 0}, {1, 1}, {1, 3}});
  f.torn = OneIn(6);
  f.side = OneIn(6);
  f.seed = AnySeed();
  return f;
}

Scenario DrawScenario() {
  Scenario sc;
  sc.seed = AnySeed();
  const int nodes = Weighted<int>({{3, 1}, {3, 2}, {2, 3}});
  for (int i = 0; i < nodes; ++i) sc.nodes.push_back(DrawNode());
  sc.fixedAddr = nodes == 1 && OneIn(2);
  const int files = Between(1, 4);
  int64_t oldest = 0;
  for (int i = 0; i < files; ++i) {
    int64_t age = Between(static_cast<int>(kSplit) + 1, 4000);
    for (const auto& f : sc.files)
      if (f.second == kV0 - age) ++age;  // one file a second
    sc.files.push_back(DrawFile(kV0 - age));
    oldest = std::max(oldest, age);
  }
  const int writes = Weighted<int>({{3, 0}, {1, 1}, {1, 3}});
  for (int i = 0; i < writes; ++i) {
    Write w;
    w.at = Between(1, 600);
    w.records = Between(1, 300);
    w.tagMin = 0;
    w.tagMax = OneIn(3) ? 2000 : 80;
    w.seed = AnySeed();
    sc.writes.push_back(w);
  }
  sc.retention = OneIn(5) ? oldest + Between(0, 1500) : 10000000;
  switch (Weighted<int>({{5, 0}, {2, 1}, {1, 2}})) {
    case 1:
      // Most runs make a few calls, a split some hundreds.
      sc.killAtCall = Weighted<int>({{3, 1}, {2, 2}, {1, 3}}) == 1 ? Between(1, 6)
                      : OneIn(2)                                   ? Between(7, 40)
                                                                   : Between(41, 300);
      sc.killBefore = OneIn(2);
      sc.restartGap = Between(1, 120);
      break;
    case 2:
      sc.diskFrom =
          OneIn(2) ? Between(1, 60) : Between(61, 500);  // most often while the first files are read
      sc.diskTo = sc.diskFrom + Between(20, 600);
      // The writer's batches are stored before or after it: a batch that
      // cannot be written was never in the store.
      std::erase_if(sc.writes,
                    [&](const Write& w) { return w.at >= sc.diskFrom - 1 && w.at <= sc.diskTo + 1; });
      break;
    default:
      break;
  }
  return sc;
}

std::string RcSeed() {
  const char* p = std::getenv("RC_PARAMS");
  if (!p) return "-";
  std::string s(p);
  auto at = s.find("seed=");
  if (at == std::string::npos) return "-";
  return s.substr(at + 5, s.find_first_of(" \t", at) - at - 5);
}

// RapidCheck plays a failing case once more to report it: the second time
// takes the outcome of the first instead of a run of minutes.
const Outcome& PlayOnce(const Scenario& sc) {
  static std::map<std::string, Outcome> played;
  const std::string key = Describe(sc);
  auto it = played.find(key);
  if (it != played.end()) return it->second;
  // RESEND_MODEL_CHILD: another build of the store's process (a mutant of it).
  const char* child = std::getenv("RESEND_MODEL_CHILD");
  Outcome o = Play(sc, child && *child ? child : RESEND_MODEL_CHILD_PATH);
  std::cout << SummaryLine(sc, o, RcSeed()) << std::endl;
  return played.emplace(key, std::move(o)).first->second;
}

RC_GTEST_PROP(ResendModel, EveryRecordANodeTakesIsDeliveredAndNothingIsLost, ()) {
  // One drawn value, shown whole when a run fails.
  const Scenario sc = *rc::gen::exec(DrawScenario);
  const Outcome& o = PlayOnce(sc);
  std::string why;
  for (const auto& v : o.violations) why += "\n  " + v;
  if (!o.note.empty()) why += "\n  (" + o.note + ")";
  if (!o.violations.empty()) RC_FAIL("the promise broken:" + why);
}

}  // namespace
}  // namespace tests::resend_model
