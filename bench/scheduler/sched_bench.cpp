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

// What the agent runs with every collector group at 10 s: the fixed-delay
// tasks (the pause after each run) and the ticker tasks (period, start offset).
struct Task {
  const char* name;
  std::chrono::seconds every;
  bool ticker;
  int copies;
};
const std::vector<Task>& Tasks() {
  static const std::vector<Task> t = {
      {"ticker line", 1s, false, 1},   {"cpu+disk", 1s, false, 1},       {"resend reader", 1s, false, 1},
      {"keyword wait", 3s, false, 1},  {"iface", 10s, false, 1},         {"agent proc", 10s, false, 1},
      {"watched", 30s, false, 1},      {"collect group", 10s, true, 15}, {"batch timer", 10s, true, 1},
      {"alive", 60s, false, 1},        {"plugin sync", 60s, false, 1},   {"gauge export", 60s, false, 1},
      {"keyword conf", 300s, true, 1}, {"ns refresh", 300s, false, 1},   {"pool expiry", 1800s, true, 2},
      {"log cleaner", 600s, false, 1},
  };
  return t;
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

void Report(const char* shape, Usage a, Usage b, int threads, double secs) {
  std::printf("%-22s %8.1f ms CPU  %7ld switches  %3d threads  %6lld runs in %.0f s\n", shape,
              (b.cpu - a.cpu) * 1e3, b.switches - a.switches, threads, static_cast<long long>(g_runs.load()),
              secs);
}

std::chrono::seconds Offset(std::mt19937& rng, std::chrono::seconds every) {
  return std::chrono::seconds(std::uniform_int_distribution<int64_t>(0, every.count() - 1)(rng));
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
          while (!g_stop && tick.Wait()) ++g_runs;
        } else {
          while (!g_stop) {
            ++g_runs;
            std::this_thread::sleep_for(t.every);
          }
        }
      });
    }
  }
  std::this_thread::sleep_for(2s);  // past the start
  const Usage a = Now();
  const int64_t runs0 = g_runs.load();
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  const Usage b = Now();
  g_runs -= runs0;
  Report("thread per task", a, b, Threads(), secs);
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
        s->Every(t.name, t.every, Offset(rng, t.every) + t.every, [] { ++g_runs; });
      else
        s->Repeat(t.name, 0s, [every = t.every]() -> Sched::Next {
          ++g_runs;
          return every;
        });
    }
  }
  std::this_thread::sleep_for(2s);
  const Usage a = Now();
  const int64_t runs0 = g_runs.load();
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  const Usage b = Now();
  g_runs -= runs0;
  Report("shared scheduler", a, b, Threads(), secs);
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
