// A process of several threads for the priority test: it starts three
// threads, sets its nice value to argv[1], then starts two more threads (one
// from a thread that existed before, one from the main thread), and prints
// "tid nice" for every thread it has. Logs go to the directory argv[2].
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/cgroup/cgroup.h"
#include "basekit/log/log.h"
#include "basekit/log/logger.h"

namespace {

std::mutex mu;
std::condition_variable cv;
int stage = 0;     // 1: the nice value is set; 3: done
int early_up = 0;  // threads started before the nice value is set, running
int later_up = 0;  // later threads running

void WaitFor(int s) {
  std::unique_lock<std::mutex> lk(mu);
  cv.wait(lk, [&] { return stage >= s; });
}

void Later() {
  {
    std::lock_guard<std::mutex> lk(mu);
    ++later_up;
    cv.notify_all();
  }
  WaitFor(3);
}

void Set(int s) {
  std::lock_guard<std::mutex> lk(mu);
  stage = s;
  cv.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int target = std::atoi(argv[1]);
  if (!basekit::log::InitLogger(argv[2], "agent", ".log", 10, "DEBUG")) return 3;

  std::vector<std::thread> threads;
  std::thread later_from_old;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([i, &later_from_old] {
      {
        std::lock_guard<std::mutex> lk(mu);
        ++early_up;
        cv.notify_all();
      }
      WaitFor(1);
      if (i == 0) later_from_old = std::thread(Later);
      WaitFor(3);
    });
  }
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [] { return early_up == 3; });
  }

  agent::cgroup::SetPriority(static_cast<int>(::getpid()), target);
  Set(1);
  std::thread later_from_main(Later);
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [] { return later_up == 2; });
  }

  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    const int tid = std::stoi(e.path().filename().string());
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    std::printf("%d %d\n", tid, errno == 0 ? nice : 99);
  }
  std::fflush(stdout);
  Set(3);
  later_from_main.join();
  for (auto& t : threads) t.join();
  later_from_old.join();
  basekit::log::FlushAll(std::chrono::seconds(2));
  std::_Exit(0);
}
