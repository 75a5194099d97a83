#include "common/file/closer.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

namespace common::file::follow {

namespace {

using Clock = std::chrono::steady_clock;

// How long a job handed to the offload may take to start before the reader
// closes what it let go itself.
constexpr auto kOffloadWait = std::chrono::seconds(3);

}  // namespace

// Descriptors handed to the offload job and not closed yet; shared with it.
struct Closer::Pending {
  std::mutex mu;  // guards what follows
  std::vector<int> fds;
  bool posted = false;  // a job was handed over and has not run yet
  Clock::time_point postedAt{};

  // What is there, taken out to be closed; the job marks itself run.
  std::vector<int> Take(bool byJob) {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<int> now;
    now.swap(fds);
    if (byJob) posted = false;
    return now;
  }
  static void CloseAll(const std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
  }
};

Closer::Closer(Offload offload) : offload_(std::move(offload)) {}

Closer::~Closer() {
  if (pending_) Pending::CloseAll(pending_->Take(false));
}

void Closer::CloseLate() {
  if (!pending_) return;
  std::vector<int> late;
  {
    std::lock_guard<std::mutex> lk(pending_->mu);
    if (pending_->posted && Clock::now() - pending_->postedAt >= kOffloadWait) late.swap(pending_->fds);
  }
  Pending::CloseAll(late);
}

void Closer::Dispose(int fd) {
  if (!offload_) {
    ::close(fd);
    return;
  }
  if (!pending_) pending_ = std::make_shared<Pending>();
  bool post = false;
  {
    std::lock_guard<std::mutex> lk(pending_->mu);
    // The job handed over last has not started for long: the reader closes
    // its files itself until it does.
    if (pending_->posted && Clock::now() - pending_->postedAt >= kOffloadWait) {
      post = false;
    } else {
      pending_->fds.push_back(fd);
      fd = -1;
      if (!pending_->posted) {
        pending_->posted = true;
        pending_->postedAt = Clock::now();
        post = true;
      }
    }
  }
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (!post) return;
  bool taken = false;
  try {
    taken = offload_([p = pending_] { Pending::CloseAll(p->Take(true)); });
  } catch (...) {
    taken = false;  // no thread to be had, for instance: closed here instead
  }
  if (!taken) Pending::CloseAll(pending_->Take(true));
}

}  // namespace common::file::follow
