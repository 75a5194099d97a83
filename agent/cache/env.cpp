/*
 * Keeps one process-wide Env behind a mutex and fills each empty member with the real
 * implementation: system-clock seconds, thread sleep, a generator reseeded at every draw, the rpc
 * upload calls and unlink. SetEnv fills the given set before it swaps the shared pointer under the
 * lock, so a caller still holding an older snapshot keeps it unchanged. GetEnv builds the defaults
 * on first use.
 */
#include "agent/cache/env.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "basekit/common/random.h"

namespace agent::cache {
namespace {

std::mutex g_envMu;  // guards g_env
std::shared_ptr<const Env> g_env;

// Reseeding and drawing are one step for this module's draws.
std::mutex g_randMu;

int64_t realNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void realSleep(int64_t millis) {
  if (millis > 0) std::this_thread::sleep_for(std::chrono::milliseconds(millis));
}

// For n <= 0 it returns 0 without touching the generator. Otherwise the reseed and the draw happen
// together under g_randMu, so another thread's draw cannot fall between them.
int64_t realRand(int64_t n) {
  if (n <= 0) return 0;
  std::lock_guard<std::mutex> lk(g_randMu);
  basekit::common::RandSeedNow();
  return basekit::common::RandIntn(n);
}

Env fillDefaults(Env env) {
  // updateVia is filled before update. That way a caller-given update becomes its route-less
  // fallback; if update were filled first, this branch would always be taken and wrap the default
  // call.
  if (!env.updateVia) {
    if (env.update) {
      env.updateVia = [up = env.update](const agent::rpc::MetricRefs& v, int retry,
                                        const agent::rpc::Refusers&, std::string* node) {
        // A wrapped update knows no node, so *node is cleared rather than left holding an earlier
        // address.
        if (node) node->clear();
        return up(v, retry);
      };
    } else {
      env.updateVia = [](const agent::rpc::MetricRefs& v, int retry, const agent::rpc::Refusers& avoid,
                         std::string* node) {
        return agent::rpc::Update(v, retry, agent::rpc::UpdateRoute{avoid, node});
      };
    }
  }
  if (!env.nowUnix) env.nowUnix = realNow;
  if (!env.sleepMillis) env.sleepMillis = realSleep;
  if (!env.randInt) env.randInt = realRand;
  if (!env.update)
    env.update = [](const agent::rpc::MetricRefs& v, int retry) { return agent::rpc::Update(v, retry); };
  if (!env.removeFile)
    env.removeFile = [](const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; };
  if (!env.updateGray)
    env.updateGray = [](const agent::rpc::MetricRefs& v) { return agent::rpc::UpdateGary(v); };
  return env;
}

}  // namespace

Env DefaultEnv() { return fillDefaults(Env{}); }

void SetEnv(Env env) {
  auto p = std::make_shared<const Env>(fillDefaults(std::move(env)));
  std::lock_guard<std::mutex> lk(g_envMu);
  g_env = std::move(p);
}

std::shared_ptr<const Env> GetEnv() {
  std::lock_guard<std::mutex> lk(g_envMu);
  if (!g_env) g_env = std::make_shared<const Env>(DefaultEnv());
  return g_env;
}

}  // namespace agent::cache
