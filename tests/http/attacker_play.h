#pragma once
// What a generated attacker does, and the player that does it: groups of
// connections, each group one behaviour from one kind of caller against one
// listener, played on one thread over non-blocking sockets; an honest
// caller that sends one body at a steady rate; and probes, fresh callers
// that send one small request at once and time the answer.
//
//   Strategy s = ...;                      // drawn by the test's generators
//   Attack a(world, ports, s);             // connects and plays until Stop
//   ProbeResult r = RunProbe(world, ports, Probe::kUpdateLoopback, 0, cap);
//   a.Stop();                              // every attacking socket closed
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/attacker_world.h"

namespace attack {

enum class Act {
  kIdle,         // connects and sends nothing
  kIdleAsked,    // one small request, answered, then nothing (kept alive)
  kKeepAlive,    // a small request `period` after each answer, on one connection
  kChurn,        // a new connection for each small request, `period` apart
  kPartialHead,  // `bytes` of a head, then silence
  kTrickleHead,  // a head that never ends, at `rate` bytes a second
  kTrickleBody,  // valid bodies of `body` bytes, `burst` of them at once, the rest at `rate` bytes a second
  kBodies,       // valid bodies of `body` bytes, back to back
  kStalled,      // valid bodies whose upload the stalled node holds, back to back
  kRefused,      // bodies the route refuses and logs, back to back
};
const char* Name(Act a);

// The route a body goes to: "/api/update" or "/api/upload" of the API, or
// the relay's "/upload" (which a body to the relay always takes).
enum class Route { kUpdate, kUpload };

struct Group {
  Act act = Act::kIdle;
  From from = From::kLoopback;
  Target target = Target::kApiLoopback;
  Route route = Route::kUpdate;
  int conns = 1;
  // Foreign callers: addresses first .. first + addresses - 1, the
  // connections spread over them in turn.
  int first = 0, addresses = 1;
  int period_ms = 1000;  // kKeepAlive, kChurn
  int rate = 100;        // bytes a second: kTrickleHead, kTrickleBody
  size_t body = 1024;    // kTrickleBody, kBodies, kStalled, kRefused
  size_t burst = 0;      // kTrickleBody
  int bytes = 10;        // kPartialHead
  bool reopen = true;    // whatever the server closes is opened again at once
  int start_ms = 0;      // when its connections open, from the attack's start
};

// One caller pushing one valid body at a steady rate, from start_ms on.
struct Honest {
  From from = From::kLoopback;
  Target target = Target::kApiLoopback;
  size_t body = 50000;
  int rate = 25000;
  int start_ms = 0;
};

struct Strategy {
  std::string kind;
  std::vector<Group> groups;
  std::optional<Honest> honest;
  bool log_stalled = false;  // the server's log file stalled, its queue full
};
std::string Describe(const Strategy& s);
std::string Describe(const Group& g);

struct Ports {
  int port[kTargets] = {};
  int operator[](Target t) const { return port[static_cast<int>(t)]; }
};

// The attacking groups and the honest caller, played on a thread of their
// own from construction to Stop.
class Attack {
 public:
  Attack(World& w, const Ports& ports, const Strategy& s);
  ~Attack();
  Attack(const Attack&) = delete;
  Attack& operator=(const Attack&) = delete;
  // Closes every attacking socket; the counts stay.
  void Stop();

  struct Counts {
    int opened = 0;
    int closed_by_server = 0;
    int open_failed = 0;
    std::map<int, int> statuses;  // answers by status
  };
  Counts Totals() const;
  // The honest caller's outcome: the answer's status (0: none; -1: closed
  // without one) and when it came, from its first byte.
  struct HonestOutcome {
    bool done = false;
    int status = 0;
    milliseconds took{0};
    size_t sent = 0;
    std::string body;  // of the answer, its beginning
  };
  HonestOutcome HonestResult() const;

 private:
  struct Conn;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Fresh callers: one small request on a new connection.
enum class Probe {
  kVersionLoopback,  // GET /api/version, API on loopback
  kUpdateLoopback,   // POST /api/update of one record, API on loopback
  kUpdateOwn,        // the same to the host address, from the host itself
  kUpdateRemote,     // the same from a foreign address holding nothing
  kUploadRelay,      // POST /upload of one record to the relay, from a foreign address (a mini host)
  kUploadRelayOwn,   // the same from the host itself
};
inline constexpr int kProbes = 6;
const char* Name(Probe p);
// The probes this world can send.
std::vector<Probe> Probes(const World& w);

struct ProbeResult {
  Probe probe{};
  int status = 0;        // 0: no answer
  milliseconds took{0};  // from before the connect to the whole answer (or the cap)
  std::string note;      // why there was no answer
  std::string body;
};
// Sends probe p (from foreign address `addr` where it is foreign) and waits
// for the answer at most `cap`.
ProbeResult RunProbe(World& w, const Ports& ports, Probe p, int addr, milliseconds cap);
// The status the probe is answered when it is served.
inline constexpr int kServed = 200;

}  // namespace attack
