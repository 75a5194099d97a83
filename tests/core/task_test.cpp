// Tasks carry their names as thread names, cut to what the kernel keeps.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "basekit/common/task.h"

namespace {

using basekit::common::Go;
using basekit::common::ThreadNameOf;

std::string OwnComm() {
  std::ifstream f("/proc/thread-self/comm");
  std::string s;
  std::getline(f, s);
  return s;
}

TEST(ThreadName, CutToFifteenBytesOnACharacterBoundary) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"LogTicker", "LogTicker"},
      {"exactly15bytes_", "exactly15bytes_"},
      {"UpdateHeartbeatAlive", "UpdateHeartbeat"},
      {"plugin scheduler disk_check.sh", "plugin schedule"},
      // "é" is two bytes at offsets 14-15: it does not fit and is not split.
      {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"},
      // a three-byte character ending exactly at byte 15 fits whole.
      {"abcdefghijkl\xE2\x82\xAC" "rest", "abcdefghijkl\xE2\x82\xAC"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ThreadNameOf(c.in), c.want) << c.in;
}

// The task's thread shows its name to the kernel, and a task that throws ends
// alone: later tasks still run.
TEST(Go, TaskThreadCarriesItsName) {
  std::mutex mu;
  std::condition_variable cv;
  std::string seen;
  bool done = false;
  Go("thrower", [] { throw std::runtime_error("boom"); });
  Go("UpdateHeartbeatAlive", [&] {
    std::string comm = OwnComm();
    std::lock_guard lk(mu);
    seen = comm;
    done = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return done; }));
  EXPECT_EQ(seen, "UpdateHeartbeat");
}

}  // namespace
