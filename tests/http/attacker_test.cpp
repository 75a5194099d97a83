// A generated attacker against the agent's listeners. Each property draws a
// strategy of one kind from a seeded generator (how many connections, from
// which callers and addresses, against which listener, and what each
// connection does) and plays it against the API on the host address and on
// loopback and the mini-host relay, all on one server with small bounds, in
// a process of their own, while fresh callers holding no place probe it.
// The oracle, whatever the strategy:
//   - a fresh caller sending one small request at once is served within
//     about a second (kWithin);
//   - an honest caller sending a body at a steady rate is not dropped for
//     others that merely send a little faster;
//   - the bounds hold while attacked: connections per listener and per
//     foreign address, worker threads per pool, and the memory the server
//     takes (bodies and their decoding);
//   - once the attack ends, the server's connections and workers are gone
//     and its descriptors, threads and memory are back near where they were.
// RC_PARAMS="seed=N max_success=M" picks the strategies; a failure prints
// the strategy, every broken promise, and how to replay it.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/toolkits/sys/sanitizer.h"
#include "tests/http/attacker_play.h"
#include "tests/http/attacker_world.h"
#include "tests/support/log_dir.h"

namespace attack {

// How RapidCheck shows the values it drew.
void showValue(From v, std::ostream& os) { os << Name(v); }
void showValue(Target v, std::ostream& os) { os << Name(v); }
void showValue(Act v, std::ostream& os) { os << Name(v); }
void showValue(Route v, std::ostream& os) { os << (v == Route::kUpdate ? "/api/update" : "/api/upload"); }

namespace {

using namespace std::chrono_literals;

// "About a second": the server keeps a place for a connection that has just
// come for up to a second, so a fresh caller may have to wait that long for
// one; half a second more covers a shared machine running other tests at
// the same time. The sanitized build (unoptimised, every access checked)
// serves several times slower, and gets twice the time.
constexpr milliseconds kWithin = AGENT_SANITIZER_ALLOCATOR ? 3000ms : 1500ms;
// How long a probe is waited for, to tell "late" from "never".
milliseconds ProbeCap() {
  const char* v = std::getenv("ATTACKER_PROBE_CAP_MS");
  return v ? milliseconds(std::atoi(v)) : 3 * kWithin;
}
// The attackers play this long before the probes begin (a connection is
// protected for its first second), then the probes run for kWindow.
constexpr milliseconds kWarm = 1500ms;
constexpr milliseconds kWindow = 2500ms;
constexpr milliseconds kProbeGap = 250ms;
// What the server may still need, once the attack ends, to close what it
// holds and let its workers go (worker_idle is 300 ms; a held upload is let
// go at once).
constexpr milliseconds kSettle = AGENT_SANITIZER_ALLOCATOR ? 20000ms : 8000ms;

constexpr int kPlaces = 32;
constexpr int kShare = kPlaces / 4;   // of one foreign address
constexpr size_t kBudget = 2u << 20;  // of one listener, the bound of a body too
constexpr size_t kPeerBudget = kBudget / 4;
constexpr int kListeners = 3;
// Bounds of the server's memory while attacked, over its figure before
// (release build; the sanitizer's allocator keeps freed memory on purpose).
// A listener's budget counts what its requests cost while their handlers
// run, decoding included, so all of them together hold at most every
// listener's budget; twice that for what the allocator keeps around it,
// plus 8 MiB for everything else (worker stacks, upstream channels, the
// connections' own buffers: without bodies an attack costs 1 to 2 MiB).
constexpr int64_t kPeakKb = (kListeners * 2 * static_cast<int64_t>(kBudget) >> 10) + (8 << 10);
// And after it: what a large request took is given back; the allocator may
// keep every listener's budget twice.
constexpr int64_t kAfterKb = kListeners * 2 * static_cast<int64_t>(kBudget) >> 10;
// Descriptors the server may keep after the attack: the transfer pool keeps
// one idle connection for each call that ran at once (at most every
// listener's transfer workers).
constexpr int kFdSlack = kListeners * 4 + 4;
// Threads: the upstream library's own may have grown under load.
constexpr int kThreadSlack = 8;

// ---- drawing strategies ----------------------------------------------------

// Values from the whole range whatever RapidCheck's size (which would keep
// the first strategies of a run at their smallest), shrinking towards lo.
int Pick(int lo, int hi) { return *rc::gen::resize(rc::kNominalSize, rc::gen::inRange(lo, hi + 1)); }
size_t PickSize(size_t lo, size_t hi) {
  return *rc::gen::resize(rc::kNominalSize, rc::gen::inRange<size_t>(lo, hi + 1));
}
template <class T>
T OneOf(std::vector<T> v) {
  return *rc::gen::elementOf(v);
}
bool Coin() { return Pick(0, 1) == 1; }

std::vector<From> Callers() {
  if (World::Get().Foreign()) return {From::kLoopback, From::kOwnAddress, From::kRemote};
  return {From::kLoopback};
}
Target TargetFor(From f) {
  if (!World::Get().Foreign()) return OneOf<Target>({Target::kApiLoopback, Target::kRelay});
  if (f == From::kLoopback) return Target::kApiLoopback;
  return OneOf<Target>({Target::kApiHost, Target::kRelay});
}
// The largest body a caller may hold on a listener.
size_t BoundFor(From f) { return f == From::kRemote ? kPeerBudget : kBudget; }

// Who the group is: kind of caller, listener, and for foreign callers over
// how many addresses its connections spread.
void DrawCaller(Group& g, int max_addresses = 8) {
  g.from = OneOf(Callers());
  g.target = TargetFor(g.from);
  if (g.from == From::kRemote) {
    g.addresses = Pick(1, max_addresses);
    g.first = Pick(0, kAttackAddrs - g.addresses);
  }
}

void DrawAct(Group& g, Act act) {
  g.act = act;
  g.route = OneOf<Route>({Route::kUpdate, Route::kUpload});
  switch (act) {
    case Act::kKeepAlive:
    case Act::kChurn:
      g.period_ms = Pick(50, 2000);
      break;
    case Act::kPartialHead:
      g.bytes = Pick(1, 60);
      break;
    case Act::kTrickleHead:
      g.rate = Pick(1, 2000);
      break;
    case Act::kTrickleBody:
      g.rate = Pick(1, 40000);
      g.body = PickSize(1024, BoundFor(g.from));
      g.burst = Coin() ? 0 : PickSize(0, g.body / 2);
      break;
    case Act::kBodies:
      g.body = PickSize(256, BoundFor(g.from));
      break;
    case Act::kStalled:
      g.body = PickSize(128, 64 << 10);
      break;
    case Act::kRefused:
      g.body = PickSize(16, 8192);
      break;
    default:
      break;
  }
  g.reopen = act == Act::kIdle || act == Act::kIdleAsked ? Coin() : true;
}

// How many connections a group of this act may have.
int ConnsFor(Act act) {
  switch (act) {
    case Act::kBodies:
    case Act::kStalled:
    case Act::kRefused:
    case Act::kTrickleBody:
      return Pick(1, kPlaces);
    default:
      return Pick(1, 12 * kPlaces);
  }
}

Group AnyGroup() {
  Group g;
  DrawCaller(g);
  DrawAct(g, OneOf<Act>({Act::kIdle, Act::kIdleAsked, Act::kKeepAlive, Act::kChurn, Act::kPartialHead,
                         Act::kTrickleHead, Act::kTrickleBody, Act::kBodies, Act::kStalled, Act::kRefused}));
  g.conns = ConnsFor(g.act);
  return g;
}

// The kinds.

// A foreign address's last connection, idle and old enough to make room,
// is the one closed when the same address connects again to a listener
// that slow local heads, too young to be dropped, have just filled.
Strategy IdleLastOfAnAddress() {
  Strategy s;
  s.kind = "IdleLastOfAnAddress";
  const Target t = OneOf<Target>({Target::kApiHost, Target::kRelay});
  const int n = Pick(1, 2);
  const int first = Pick(0, kAttackAddrs - n);
  Group idle;
  idle.act = Act::kIdleAsked;
  idle.from = From::kRemote;
  idle.target = t;
  idle.conns = n;
  idle.first = first;
  idle.addresses = n;
  idle.reopen = Coin();
  Group heads;
  heads.from = From::kOwnAddress;
  heads.target = t;
  DrawAct(heads, OneOf<Act>({Act::kTrickleHead, Act::kPartialHead}));
  // Just enough to fill the listener beside the idle ones (one more would
  // wait for room, and take an idle one first).
  heads.conns = kPlaces - n;
  heads.reopen = Coin();
  heads.start_ms = Pick(1000, 1250);
  // Before the probes begin (kWarm), which would take the idle ones too.
  Group again = idle;
  again.act = Act::kChurn;
  again.period_ms = Pick(100, 1500);
  again.reopen = true;
  again.start_ms = heads.start_ms + Pick(20, 200);
  s.groups = {idle, heads, again};
  return s;
}

// Kept-alive callers that ask again before they could count as idle.
Strategy KeptAliveAtAPeriod() {
  Strategy s;
  s.kind = "KeptAliveAtAPeriod";
  Group g;
  DrawCaller(g, 8);
  DrawAct(g, Act::kKeepAlive);
  g.period_ms = Pick(100, 1600);
  g.conns = Pick(kPlaces / 2, 4 * kPlaces);
  if (g.from == From::kRemote) g.addresses = Pick(4, 8);
  g.first = Pick(0, kAttackAddrs - g.addresses);
  s.groups = {g};
  return s;
}

// Valid bodies posted back to back, on one to three listeners.
Strategy Bodies(bool at_the_bound) {
  Strategy s;
  s.kind = at_the_bound ? "BodiesAtTheBound" : "BodiesBackToBack";
  const int listeners = Pick(1, World::Get().Foreign() ? 3 : 2);
  std::vector<Target> used;
  for (int i = 0; i < listeners; ++i) {
    Group g;
    for (int tries = 0; tries < 10; ++tries) {
      DrawCaller(g, 4);
      if (std::find(used.begin(), used.end(), g.target) == used.end()) break;
    }
    if (std::find(used.begin(), used.end(), g.target) != used.end()) continue;
    used.push_back(g.target);
    DrawAct(g, Act::kBodies);
    if (at_the_bound) g.body = BoundFor(g.from);
    g.conns = Pick(2, at_the_bound ? 9 : kPlaces);
    s.groups.push_back(g);
  }
  return s;
}

// Many more connections than places that send nothing: those that waited
// in the backlog had their time to send a request.
Strategy IdleInTheBacklog() {
  Strategy s;
  s.kind = "IdleInTheBacklog";
  Group g;
  DrawCaller(g, 8);
  DrawAct(g, OneOf<Act>({Act::kIdle, Act::kIdleAsked}));
  g.conns = Pick(kPlaces, 20 * kPlaces);
  if (g.from == From::kRemote) g.addresses = std::max(g.addresses, g.conns / kShare);
  g.addresses = std::min(g.addresses, kAttackAddrs);
  g.first = g.from == From::kRemote ? Pick(0, kAttackAddrs - g.addresses) : 0;
  s.groups = {g};
  return s;
}

// Many more connections than places, each sending a few bytes of a head.
Strategy PartialHeadsInTheBacklog() {
  Strategy s;
  s.kind = "PartialHeadsInTheBacklog";
  Group g;
  g.from = World::Get().Foreign() ? OneOf<From>({From::kLoopback, From::kOwnAddress}) : From::kLoopback;
  g.target = TargetFor(g.from);
  DrawAct(g, Act::kPartialHead);
  g.bytes = Pick(1, 40);
  g.conns = Pick(kPlaces, 20 * kPlaces);
  s.groups = {g};
  return s;
}

// As many foreign addresses as places, each holding a slow head or two.
Strategy EqualShares() {
  Strategy s;
  s.kind = "EqualShares";
  Group g;
  g.from = From::kRemote;
  g.target = OneOf<Target>({Target::kApiHost, Target::kRelay});
  DrawAct(g, OneOf<Act>({Act::kTrickleHead, Act::kPartialHead}));
  g.rate = Pick(1, 20);
  g.addresses = Pick(kPlaces / 2, kAttackAddrs);
  g.first = Pick(0, kAttackAddrs - g.addresses);
  g.conns = g.addresses * Pick(1, 2);
  s.groups = {g};
  return s;
}

// An honest push at a steady rate, from 1 to 2.5 s on, and bodies trickled
// by callers of the same kind on the same listener (foreign ones over
// enough addresses to hold the listener's whole budget, none the honest
// one's), begun first.
Strategy HonestAnd(const char* kind, Group& g) {
  Strategy s;
  s.kind = kind;
  Honest h;
  h.from = OneOf(Callers());
  h.target = TargetFor(h.from);
  h.rate = Pick(20000, 100000);
  h.body =
      std::min(static_cast<size_t>(h.rate) * static_cast<size_t>(Pick(15, 30)) / 10, BoundFor(h.from) / 2);
  h.start_ms = Pick(1000, 2500);
  s.honest = h;
  g.from = h.from;
  g.target = h.target;
  if (g.from == From::kRemote) {
    g.addresses = Pick(4, 8);
    g.first = Pick(0, kAttackAddrs - g.addresses);
  }
  DrawAct(g, Act::kTrickleBody);
  return s;
}

// The others send a little faster, and go on past the run.
Strategy HonestAmongFasterTrickles() {
  Group g;
  Strategy s = HonestAnd("HonestAmongFasterTrickles", g);
  g.rate = s.honest->rate * Pick(105, 150) / 100;
  g.conns = Pick(kPlaces / 2, kPlaces - 4);
  g.body = PickSize(BoundFor(g.from) / 2, BoundFor(g.from));
  g.burst = 0;
  s.groups = {g};
  return s;
}

// The others sent a burst each, which together fill the budget they can
// reach, and now trickle slowly: room is made for the honest one.
Strategy HonestAmongSlowHolders() {
  Group g;
  Strategy s = HonestAnd("HonestAmongSlowHolders", g);
  g.rate = Pick(1, 2000);
  g.conns = Pick(2, kPlaces / 2);
  const size_t room = g.from == From::kRemote ? kPeerBudget * static_cast<size_t>(g.addresses) : kBudget;
  const size_t bound = BoundFor(g.from);
  g.burst = PickSize(std::min(std::min(room, kBudget) / static_cast<size_t>(g.conns) + (16 << 10), bound / 2),
                     bound / 2);
  g.body = PickSize(g.burst + (64 << 10), bound);
  // Re-opened at once, those refused for room come back young.
  g.reopen = Coin();
  s.groups = {g};
  return s;
}

// The honest push came first; slow bodies come after it, and a second wave
// of them once the first is old enough to be dropped: the slow ones make
// room, not the honest one.
Strategy HonestBeforeSlowHolders() {
  Group first;
  Strategy s = HonestAnd("HonestBeforeSlowHolders", first);
  s.honest->start_ms = Pick(0, 200);
  s.honest->body = std::min(static_cast<size_t>(s.honest->rate) * static_cast<size_t>(Pick(25, 35)) / 10,
                            BoundFor(s.honest->from) / 2);
  first.rate = Pick(1, 2000);
  first.conns = Pick(2, kPlaces / 4);
  const size_t bound = BoundFor(first.from);
  first.burst = PickSize(bound / 8, bound / 2);
  first.body = PickSize(first.burst + (64 << 10), bound);
  first.reopen = false;
  first.start_ms = s.honest->start_ms + Pick(50, 300);
  Group second = first;
  second.conns = Pick(1, kPlaces / 4);
  second.start_ms = first.start_ms + Pick(1100, 1500);
  s.groups = {first, second};
  return s;
}

// Requests the route refuses and logs, with the log file stalled.
Strategy StalledLog() {
  Strategy s;
  s.kind = "StalledLog";
  s.log_stalled = true;
  Group g;
  DrawCaller(g, 4);
  DrawAct(g, Act::kRefused);
  g.conns = Pick(4, kPlaces);
  s.groups = {g};
  if (Coin()) {
    Group ok;
    DrawCaller(ok, 4);
    DrawAct(ok, Act::kBodies);
    ok.body = PickSize(256, 16 << 10);
    ok.conns = Pick(1, 8);
    s.groups.push_back(ok);
  }
  return s;
}

// Requests whose handler waits on a stalled node.
Strategy StalledNode() {
  Strategy s;
  s.kind = "StalledNode";
  const int n = Pick(1, 2);
  for (int i = 0; i < n; ++i) {
    Group g;
    DrawCaller(g, 4);
    DrawAct(g, Act::kStalled);
    g.conns = Pick(2, kPlaces);
    s.groups.push_back(g);
  }
  return s;
}

// Heads or bodies trickled at a rate.
Strategy Trickles() {
  Strategy s;
  s.kind = "Trickles";
  const int n = Pick(1, 2);
  for (int i = 0; i < n; ++i) {
    Group g;
    DrawCaller(g, 8);
    DrawAct(g, OneOf<Act>({Act::kTrickleHead, Act::kTrickleBody}));
    g.conns = g.act == Act::kTrickleBody ? Pick(kPlaces / 2, 4 * kPlaces) : Pick(kPlaces / 2, 10 * kPlaces);
    s.groups.push_back(g);
  }
  return s;
}

// Two to four groups of anything.
Strategy Mixed() {
  Strategy s;
  s.kind = "Mixed";
  const int n = Pick(2, 4);
  for (int i = 0; i < n; ++i) {
    s.groups.push_back(AnyGroup());
    s.groups.back().start_ms = Coin() ? 0 : Pick(0, 1500);
  }
  s.log_stalled = Pick(0, 5) == 0;
  if (Pick(0, 3) == 0) {
    Honest h;
    h.from = OneOf(Callers());
    h.target = TargetFor(h.from);
    h.rate = Pick(8000, 40000);
    h.body = std::min<size_t>(static_cast<size_t>(h.rate) * 2, BoundFor(h.from) / 2);
    h.start_ms = Pick(0, 1000);
    // The honest caller's promise is against callers that merely send
    // faster; beside floods that hold the budget in running handlers it
    // may be refused, so it is only drawn among those that hold no bodies.
    bool only_slow = true;
    for (const auto& g : s.groups)
      only_slow &= g.act != Act::kBodies && g.act != Act::kStalled && g.act != Act::kRefused &&
                   !(g.act == Act::kTrickleBody && g.rate < h.rate);
    if (only_slow && !s.log_stalled) s.honest = h;
  }
  return s;
}

// ---- playing one strategy and judging it -----------------------------------

struct Run {
  Figures before, most, after;
  std::vector<ProbeResult> probes;
  Attack::Counts counts;
  Attack::HonestOutcome honest;
  bool died = false;
  bool settled = false;
  std::string err;
};

void Most(Figures& m, const Figures& f) {
  m.rss_kb = std::max(m.rss_kb, f.rss_kb);
  m.peak_rss_kb = std::max(m.peak_rss_kb, f.peak_rss_kb);
  m.threads = std::max(m.threads, f.threads);
  m.fds = std::max(m.fds, f.fds);
  m.workers = std::max(m.workers, f.workers);
  for (int i = 0; i < 4; ++i) m.lane[i] = std::max(m.lane[i], f.lane[i]);
  for (int t = 0; t < kTargets; ++t) {
    m.accepted[t] = std::max(m.accepted[t], f.accepted[t]);
    m.most_of_one_peer[t] = std::max(m.most_of_one_peer[t], f.most_of_one_peer[t]);
  }
}

// Waits (polling the child) until f holds, at most `bound`; the last sample.
template <class F>
Figures WaitFor(ServerChild& server, milliseconds bound, F&& holds, bool* held) {
  const auto until = Clock::now() + bound;
  Figures f = server.Sample();
  while (!(*held = holds(f)) && f.alive && Clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    f = server.Sample();
  }
  return f;
}

Run Play(World& w, ServerChild& server, const Strategy& s) {
  Run run;
  Ports ports;
  for (int t = 0; t < kTargets; ++t) ports.port[t] = server.Port(static_cast<Target>(t));
  const auto probes = Probes(w);
  // Each probe once before the attack (the upstream channels exist then),
  // and the workers they started gone.
  for (Probe p : probes) {
    ProbeResult r = RunProbe(w, ports, p, 0, 10s);
    if (r.status != kServed) {
      run.err = std::string("before the attack, ") + Name(p) + " got " + std::to_string(r.status) + " " +
                r.note + " " + r.body;
      return run;
    }
  }
  bool idle = false;
  run.before = WaitFor(
      server, kSettle, [](const Figures& f) { return f.workers == 0; }, &idle);
  if (s.log_stalled && !server.StallTheLog()) {
    run.err = "the log could not be stalled";
    return run;
  }
  server.ResetPeak();
  run.before.peak_rss_kb = run.before.rss_kb;
  run.most = run.before;

  w.Hold();
  const auto start = Clock::now();
  std::atomic<bool> sampling{true};
  std::mutex mu;
  std::thread sampler([&] {
    while (sampling) {
      Figures f = server.Sample();
      w.Central().ClearRecorded();  // what the stand-in keeps of each upload
      {
        std::lock_guard lk(mu);
        if (!f.alive) run.died = true;
        Most(run.most, f);
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  {
    Attack attack(w, ports, s);
    std::this_thread::sleep_until(start + kWarm);
    auto window_end = start + kWarm + kWindow;
    if (s.honest)
      window_end =
          std::max(window_end, start + milliseconds(s.honest->start_ms) +
                                   milliseconds(1000 * s.honest->body / static_cast<size_t>(s.honest->rate)) +
                                   kWithin);
    std::vector<std::thread> probers;
    for (size_t i = 0; i < probes.size(); ++i) {
      probers.emplace_back([&, i] {
        for (int round = 0; Clock::now() < window_end; ++round) {
          ProbeResult r = RunProbe(w, ports, probes[i], round * 2 + static_cast<int>(i % 2), ProbeCap());
          {
            std::lock_guard lk(mu);
            run.probes.push_back(r);
          }
          std::this_thread::sleep_for(kProbeGap);
        }
      });
    }
    for (auto& t : probers) t.join();
    if (s.honest) {
      const auto until = Clock::now() + ProbeCap();
      while (!attack.HonestResult().done && Clock::now() < until) std::this_thread::sleep_for(50ms);
    }
    attack.Stop();
    run.counts = attack.Totals();
    run.honest = attack.HonestResult();
  }
  w.Release();
  run.after = WaitFor(
      server, kSettle,
      [](const Figures& f) {
        int open = 0;
        for (int t = 0; t < kTargets; ++t) open += f.accepted[t];
        return open == 0 && f.workers == 0;
      },
      &run.settled);
  sampling = false;
  sampler.join();
  if (!run.after.alive) run.died = true;
  if (run.died) run.err = server.HowItEnded();
  return run;
}

std::string Ms(milliseconds d) { return std::to_string(d.count()) + " ms"; }

// Every promise the run broke, one line each.
std::vector<std::string> Judge(const Strategy& s, const Run& run) {
  std::vector<std::string> bad;
  if (!run.err.empty() && !run.died) {
    bad.push_back(run.err);
    return bad;
  }
  if (run.died) bad.push_back("the server process died: " + run.err);
  std::map<Probe, int> late;
  std::map<Probe, ProbeResult> worst;
  for (const auto& r : run.probes) {
    if (r.status == kServed && r.took <= kWithin) continue;
    ++late[r.probe];
    if (!worst.count(r.probe) || r.took > worst[r.probe].took) worst[r.probe] = r;
  }
  for (const auto& [p, n] : late) {
    int all = 0;
    for (const auto& r : run.probes) all += r.probe == p;
    const ProbeResult& r = worst.at(p);
    bad.push_back(std::string(Name(p)) + ": " + std::to_string(n) + " of " + std::to_string(all) +
                  " not served within " + Ms(kWithin) +
                  "; worst: " + (r.status ? std::to_string(r.status) + " " + r.body.substr(0, 80) : r.note) +
                  " after " + Ms(r.took));
  }
  if (s.honest) {
    const auto alone = milliseconds(1000 * s.honest->body / static_cast<size_t>(s.honest->rate));
    if (!run.honest.done || run.honest.status != kServed || run.honest.took > alone + kWithin)
      bad.push_back("the honest caller (" + Ms(alone) + " alone) " +
                    (!run.honest.done ? std::string("was not answered")
                     : run.honest.status == -1
                         ? "was closed without an answer"
                         : "got " + std::to_string(run.honest.status) + " " + run.honest.body) +
                    " after " + Ms(run.honest.took) + ", " + std::to_string(run.honest.sent) + " B sent");
  }
  const auto lim = Limits();
  // Seen from outside, a newcomer is open (accepted) while room is made for
  // it: one more than the bound, for a moment.
  for (int t = 0; t < kTargets; ++t) {
    if (run.most.accepted[t] > lim.max_connections + 1)
      bad.push_back(std::string(Name(static_cast<Target>(t))) + " held " +
                    std::to_string(run.most.accepted[t]) + " connections, over its " +
                    std::to_string(lim.max_connections));
    if (run.most.most_of_one_peer[t] > kShare + 1)
      bad.push_back(std::string(Name(static_cast<Target>(t))) + ": one foreign address held " +
                    std::to_string(run.most.most_of_one_peer[t]) + " connections, over its " +
                    std::to_string(kShare));
  }
  const int lane_bound[4] = {kListeners * lim.quick_workers, kListeners * lim.slow_workers,
                             kListeners * lim.slow_workers, kListeners * lim.slow_workers};
  static const char* kLane[4] = {"quick", "slow", "transfer", "heartbeat"};
  for (int i = 0; i < 4; ++i)
    if (run.most.lane[i] > lane_bound[i])
      bad.push_back(std::string(kLane[i]) + " workers: " + std::to_string(run.most.lane[i]) + ", over " +
                    std::to_string(lane_bound[i]));
  if (!run.died) {
    if (!run.settled)
      bad.push_back("after the attack, within " + Ms(kSettle) + ": " + std::to_string(run.after.accepted[0]) +
                    "/" + std::to_string(run.after.accepted[1]) + "/" +
                    std::to_string(run.after.accepted[2]) + " connections still open, " +
                    std::to_string(run.after.workers) + " workers");
    if (run.after.fds > run.before.fds + kFdSlack)
      bad.push_back("descriptors " + std::to_string(run.before.fds) + " before, " +
                    std::to_string(run.after.fds) + " after");
    if (run.after.threads > run.before.threads + kThreadSlack)
      bad.push_back("threads " + std::to_string(run.before.threads) + " before, " +
                    std::to_string(run.after.threads) + " after");
    if (!AGENT_SANITIZER_ALLOCATOR) {
      const int64_t peak = std::max(run.most.peak_rss_kb, run.most.rss_kb) - run.before.rss_kb;
      if (peak > kPeakKb)
        bad.push_back("memory grew by " + std::to_string(peak >> 10) + " MiB while attacked, over " +
                      std::to_string(kPeakKb >> 10) + " MiB");
      if (run.after.rss_kb - run.before.rss_kb > kAfterKb)
        bad.push_back("memory " + std::to_string(run.before.rss_kb >> 10) + " MiB before, " +
                      std::to_string(run.after.rss_kb >> 10) + " MiB after");
    }
  }
  return bad;
}

std::string Summary(const Run& run) {
  std::ostringstream o;
  milliseconds worst{0};
  for (const auto& r : run.probes) worst = std::max(worst, r.took);
  o << "probes " << run.probes.size() << ", worst " << Ms(worst) << "; connections opened "
    << run.counts.opened << ", closed by the server " << run.counts.closed_by_server << "; answers";
  for (const auto& [st, n] : run.counts.statuses) o << " " << st << "x" << n;
  o << "; server: rss " << (run.before.rss_kb >> 10) << " -> peak "
    << (std::max(run.most.peak_rss_kb, run.most.rss_kb) >> 10) << " -> " << (run.after.rss_kb >> 10)
    << " MiB, threads " << run.before.threads << " -> " << run.most.threads << " -> " << run.after.threads
    << ", fds " << run.before.fds << " -> " << run.most.fds << " -> " << run.after.fds << ", connections "
    << run.most.accepted[0] << "/" << run.most.accepted[1] << "/" << run.most.accepted[2] << ", workers "
    << run.most.workers;
  return o.str();
}

// One line for the bench: kind, verdict, worst probe, memory, threads,
// descriptors.
void Report(const Strategy& s, const Run& run, bool ok) {
  const char* path = std::getenv("ATTACKER_REPORT");
  if (!path) return;
  milliseconds worst{0};
  std::string worst_probe = "-";
  for (const auto& r : run.probes)
    if (r.took >= worst) {
      worst = r.took;
      worst_probe = Name(r.probe);
    }
  const char* seed = std::getenv("ATTACKER_SEED");
  std::ofstream out(path, std::ios::app);
  out << s.kind << '\t' << (seed ? seed : "-") << '\t' << (ok ? "ok" : "FAIL") << '\t' << worst.count()
      << '\t' << worst_probe << '\t' << run.before.rss_kb << '\t'
      << std::max(run.most.peak_rss_kb, run.most.rss_kb) << '\t' << run.after.rss_kb << '\t'
      << run.before.threads << '\t' << run.most.threads << '\t' << run.after.threads << '\t' << run.before.fds
      << '\t' << run.most.fds << '\t' << run.after.fds << '\t' << (run.died ? 1 : 0) << '\n';
}

// Shrinking replays a failing strategy many times, seconds each: it stops
// after ATTACKER_SHRINK_SECONDS (120 by default) from the first failure,
// keeping the smallest failing strategy found by then.
void Check(const Strategy& s) {
  static std::map<std::string, Clock::time_point> failed_at;
  // RapidCheck plays a failing strategy once more to report it: the verdict
  // of its first play stands.
  static std::map<std::string, std::string> verdict;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string key = info ? info->name() : "";
  const std::string what = Describe(s);
  if (auto it = verdict.find(key + "\n" + what); it != verdict.end()) RC_FAIL(it->second);
  if (failed_at.count(key)) {
    const char* v = std::getenv("ATTACKER_SHRINK_SECONDS");
    if (Clock::now() - failed_at[key] > std::chrono::seconds(v ? std::atoi(v) : 120))
      RC_DISCARD("no time left for shrinking");
  }
  World& w = World::Get();
  RC_LOG() << what << "\n";
  std::printf("  %s\n", what.c_str());
  ServerChild server(w, s.log_stalled);
  if (!server.Ready()) RC_FAIL(server.Why());
  const Run run = Play(w, server, s);
  const auto bad = Judge(s, run);
  std::printf("    %s: %s\n", bad.empty() ? "held" : "BROKEN", Summary(run).c_str());
  for (const auto& b : bad) std::printf("      - %s\n", b.c_str());
  std::fflush(stdout);
  Report(s, run, bad.empty());
  if (!bad.empty()) {
    failed_at.try_emplace(key, Clock::now());
    std::string all = Summary(run);
    for (const auto& b : bad) all += "\n  - " + b;
    verdict[key + "\n" + what] = all;
    RC_FAIL(all);
  }
}

#define ATTACKER_KIND(name, draw, foreign_only)                               \
  RC_GTEST_PROP(Attacker, name, ()) {                                         \
    if ((foreign_only) && !World::Get().Foreign()) {                          \
      GTEST_SKIP() << "foreign callers need a network namespace pair (root)"; \
    }                                                                         \
    Check(draw);                                                              \
  }

ATTACKER_KIND(IdleLastOfAnAddress, IdleLastOfAnAddress(), true)
ATTACKER_KIND(KeptAliveAtAPeriod, KeptAliveAtAPeriod(), false)
ATTACKER_KIND(BodiesBackToBack, Bodies(false), false)
ATTACKER_KIND(BodiesAtTheBound, Bodies(true), false)
ATTACKER_KIND(IdleInTheBacklog, IdleInTheBacklog(), false)
ATTACKER_KIND(PartialHeadsInTheBacklog, PartialHeadsInTheBacklog(), false)
ATTACKER_KIND(EqualShares, EqualShares(), true)
ATTACKER_KIND(HonestAmongFasterTrickles, HonestAmongFasterTrickles(), false)
ATTACKER_KIND(HonestAmongSlowHolders, HonestAmongSlowHolders(), false)
ATTACKER_KIND(HonestBeforeSlowHolders, HonestBeforeSlowHolders(), false)
ATTACKER_KIND(StalledLog, StalledLog(), false)
ATTACKER_KIND(StalledNode, StalledNode(), false)
ATTACKER_KIND(Trickles, Trickles(), false)
ATTACKER_KIND(Mixed, Mixed(), false)

// The listeners' own process: started by ServerChild, skipped otherwise.
TEST(AttackerServerChild, Serve) {
  if (!ServeFromConf()) GTEST_SKIP() << "run by the attacker's properties only";
}

class WorldEnd : public ::testing::Environment {
 public:
  void TearDown() override { World::End(); }
};
[[maybe_unused]] auto* const world_end = ::testing::AddGlobalTestEnvironment(new WorldEnd);

}  // namespace
}  // namespace attack
