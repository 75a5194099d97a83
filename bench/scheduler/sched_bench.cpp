// The agent's periodic tasks with empty bodies, for a while, in two shapes:
// one sleeping thread per task, as the agent had them, and jobs of one
// shared scheduler. Prints the process's CPU time, its context switches and
// its threads, so that the cost of waiting itself can be compared.
//
//   bench_scheduler [seconds per shape, default 30]
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "basekit/common/scheduler.h"
#include "basekit/common/ticker.h"

namespace {

namespace bc = basekit::common;
using namespace std::chrono_literals;
using Sched = bc::Scheduler;

std::atomic<bool> g_stop{false};
std::atomic<int64_t> g_runs{0};
std::atomic<int64_t> g_busyNs{0};  // time the runs spent busy

// What the agent runs with every collector group at 10 s: the fixed-delay
// tasks (the pause after each run) and the ticker tasks (period, start
// offset), each run busy for about as long as the agent's takes, so that
// the tasks drift apart as they do there.
struct Task {
  const char* name;
  std::chrono::seconds every;
  bool ticker;
  int copies;
  std::chrono::microseconds busy;
};
const std::vector<Task>& Tasks() {
  static const std::vector<Task> t = {
      {"ticker line", 1s, false, 1, 20us},     {"cpu+disk", 1s, false, 1, 300us},
      {"resend reader", 1s, false, 1, 30us},   {"keyword wait", 3s, false, 1, 5us},
      {"iface", 10s, false, 1, 200us},         {"agent proc", 10s, false, 1, 500us},
      {"watched", 30s, false, 1, 500us},       {"collect group", 10s, true, 15, 2000us},
      {"batch timer", 10s, true, 1, 1000us},   {"alive", 60s, false, 1, 1000us},
      {"plugin sync", 60s, false, 1, 1000us},  {"gauge export", 60s, false, 1, 50us},
      {"keyword conf", 300s, true, 1, 1000us}, {"ns refresh", 300s, false, 1, 1000us},
      {"pool expiry", 1800s, true, 2, 50us},   {"log cleaner", 600s, false, 1, 200us},
  };
  return t;
}

// A run: busy on the processor for d.
void Busy(std::chrono::microseconds d) {
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + d;
  auto now = start;
  while (now < end) now = std::chrono::steady_clock::now();
  g_busyNs += std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  ++g_runs;
}

struct Usage {
  double cpu;
  long switches;
};
Usage Now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return {ts.tv_sec + ts.tv_nsec / 1e9, ru.ru_nvcsw + ru.ru_nivcsw};
}

int Threads() {
  std::ifstream in("/proc/self/status");
  for (std::string l; std::getline(in, l);)
    if (l.rfind("Threads:", 0) == 0) return std::atoi(l.c_str() + 8);
  return 0;
}

// The CPU over the window, and what is left of it after the busy time of
// the runs: the cost of waiting and waking.
void Report(const char* shape, Usage a, Usage b, int threads, double secs) {
  const double cpu = (b.cpu - a.cpu) * 1e3, busy = g_busyNs.load() / 1e6;
  std::printf(
      "%-18s %7.1f ms CPU, %6.1f ms of it waiting  %6ld switches  %3d threads  %5lld runs in %.0f s\n", shape,
      cpu, cpu - busy, b.switches - a.switches, threads, static_cast<long long>(g_runs.load()), secs);
}

std::chrono::seconds Offset(std::mt19937& rng, std::chrono::seconds every) {
  return std::chrono::seconds(std::uniform_int_distribution<int64_t>(0, every.count() - 1)(rng));
}

// Past the start, then the usage and the runs of one window of secs.
void Measure(const char* shape, double secs) {
  std::this_thread::sleep_for(2s);
  const Usage a = Now();
  const int64_t runs0 = g_runs.load(), busy0 = g_busyNs.load();
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  const Usage b = Now();
  g_runs -= runs0;
  g_busyNs -= busy0;
  Report(shape, a, b, Threads(), secs);
}

void ThreadShape(double secs) {
  std::mt19937 rng(1);
  std::vector<std::thread> threads;
  for (const Task& t : Tasks()) {
    for (int i = 0; i < t.copies; ++i) {
      const auto off = t.ticker ? Offset(rng, t.every) : 0s;
      threads.emplace_back([t, off] {
        if (t.ticker) {
          std::this_thread::sleep_for(off);
          bc::Ticker tick(t.every);
          while (!g_stop && tick.Wait()) Busy(t.busy);
        } else {
          while (!g_stop) {
            Busy(t.busy);
            std::this_thread::sleep_for(t.every);
          }
        }
      });
    }
  }
  Measure("thread per task", secs);
  g_stop = true;
  for (auto& th : threads) th.detach();  // they sleep for long; the process ends soon
}

void SchedulerShape(double secs) {
  std::mt19937 rng(1);
  g_runs = 0;
  auto* s = new Sched();  // left to the end of the process, like the agent's
  for (const Task& t : Tasks()) {
    for (int i = 0; i < t.copies; ++i) {
      if (t.ticker)
        s->Every(t.name, t.every, Offset(rng, t.every) + t.every, [busy = t.busy] { Busy(busy); });
      else
        s->Repeat(t.name, 0s, [every = t.every, busy = t.busy]() -> Sched::Next {
          Busy(busy);
          return every;
        });
    }
  }
  Measure("shared scheduler", secs);
}

}  // namespace

int main(int argc, char** argv) {
  const double secs = argc > 1 ? std::atof(argv[1]) : 30;
  // Each shape in a process of its own, so that the threads of one do not
  // count for the other.
  if (argc > 2 && std::string(argv[2]) == "threads") {
    ThreadShape(secs);
  } else if (argc > 2 && std::string(argv[2]) == "scheduler") {
    SchedulerShape(secs);
  } else {
    const std::string self = argv[0];
    for (const char* shape : {"threads", "scheduler"}) {
      const std::string cmd = self + " " + std::to_string(secs) + " " + shape;
      if (std::system(cmd.c_str()) != 0) return 1;
    }
  }
  std::fflush(stdout);
  std::_Exit(0);
}
