#include "agent/http/dispatch.h"

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <functional>
#include <utility>

#include "agent/http/local_callers.h"
#include "basekit/common/stdlog.h"
#include "basekit/log/log.h"

namespace agent::http::detail {

namespace {

constexpr const char* kBusyText = "too many requests waiting, try again later";
constexpr const char* kNoWorkerText = "no worker can be started, try again later";
// A request that cost at least this much gives its memory back to the
// system once answered.
constexpr size_t kGiveBackAfter = 1u << 20;

// Freed memory back to the system: the heap keeps what a large request's
// decoding spread over a worker's arena, and a large body's pages once the
// allocator raised its own threshold for them. One trim at a time; one
// asked for while another runs is done after it.
void GiveMemoryBack() {
  static std::atomic<bool> wanted{false}, trimming{false};
  wanted = true;
  while (wanted.load() && !trimming.exchange(true)) {
    wanted = false;
    ::malloc_trim(0);
    trimming = false;
  }
}

int LaneOf(const RouteOptions& o) {
  switch (o.upstream) {
    case Upstream::kTransfer:
      return 2;
    case Upstream::kHeartbeat:
      return 3;
    case Upstream::kNone:
      break;
  }
  return o.slow ? 1 : 0;
}

void RunHandler(const Router::Route& route, const httplib::Request& req, httplib::Response& res) {
  std::string what;
  try {
    route.handler(req, res);
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown failure";
  }
  PLAIN_LOG("[http] recovered from a failed handler:", req.method, req.path, what);
  res = httplib::Response();
  res.status = 500;
  res.set_content(kFailedText, "text/plain; charset=utf-8");
}

}  // namespace

void Dispatcher::Dispatch(Conn* c) {
  const bool keep = c->head.keep_alive && !core_.stopping;
  const int ka = Seconds(core_.lim.idle_time);
  const Router::Route* r = c->route;
  if (!r) {
    io_.Reply(c, wire::TextAnswer(404, "404 page not found", keep, c->head_only, ka), keep);
    return;
  }
  if (r->opts.local_only && !c->lis->router->LocalCaller(reinterpret_cast<const sockaddr*>(&c->peer),
                                                         c->head.headers, c->head.target)) {
    io_.Reply(c, wire::TextAnswer(403, kLocalOnlyText, keep, c->head_only, ka), keep);
    return;
  }
  // Waiting for its handler's bytes, the request stays under way (it may
  // still leave for room, by the rule).
  if (!c->handler_charged && !io_.BodyRoom(c, room_.ChargeHandler(c, BodyCost(r, c->body.size())))) return;
  c->handler_charged = false;  // for the connection's next request
  room_.LeaveUnderWay(c);
  c->chunked.reset();
  auto slot = std::make_shared<std::list<Done>>(1);
  Done& d = slot->front();
  d.c = c;
  d.keep_alive = keep;
  httplib::Request& req = d.req;
  req.method = c->head.method;
  req.path = std::move(c->head.path);
  req.target = std::move(c->head.target);
  req.version = std::move(c->head.version);
  req.headers = std::move(c->head.headers);
  wire::ParseQuery(c->head.query, &req.params);
  req.body = std::move(c->body);
  c->body = std::string();
  req.remote_addr = c->peer_ip;
  req.remote_port = c->peer_port;
  req.local_addr = c->local_ip;
  req.local_port = c->local_port;

  auto sh = shared_;
  auto router = c->lis->router;  // keeps the route alive
  const bool head_only = c->head_only;
  const bool large = c->counted >= kGiveBackAfter;
  std::function<void()> job = [sh, router, r, slot, head_only, ka, large] {
    Done& d = slot->front();
    // Nothing on a request's path waits on the log.
    basekit::log::NoWaitScope no_wait;
    try {
      httplib::Response res;
      RunHandler(*r, d.req, res);
      std::string().swap(d.req.body);
      d.bytes = wire::Answer(res, d.keep_alive, head_only, ka);
    } catch (const std::exception& e) {
      d.failed = true;
      std::snprintf(d.what, sizeof d.what, "%s", e.what());
    } catch (...) {
      d.failed = true;
      std::snprintf(d.what, sizeof d.what, "%s", "unknown failure");
    }
    std::string().swap(d.req.body);
    if (large) GiveMemoryBack();
    {
      std::lock_guard lk(sh->mu);
      sh->done.splice(sh->done.end(), *slot);
    }
    uint64_t one = 1;
    ssize_t w = ::write(sh->wake_fd, &one, sizeof one);
    (void)w;
  };
  // A request that no worker took within max_wait is told so and closed,
  // so that a caller never waits long behind handlers held by a stalled
  // node: it may try again, or elsewhere.
  auto late = [this, c] {
    c->st = St::kWriting;  // no handler will run
    if (c->gone) {
      room_.Close(c);
      return;
    }
    io_.Guard(c, [&] { io_.Refuse(c, 503, kBusyText); });
  };
  switch (c->lis->pools[LaneOf(r->opts)]->Post(std::move(job), std::move(late))) {
    case WorkerPool::Posted::kQueued:
      c->st = St::kHandler;
      io_.UpdateInterest(c);
      return;
    case WorkerPool::Posted::kFull:
      io_.Refuse(c, 503, kBusyText);
      return;
    case WorkerPool::Posted::kNoWorker:
      io_.Refuse(c, 503, kNoWorkerText);
      return;
  }
}

void Dispatcher::TellLate() {
  const auto before = core_.now - core_.lim.max_wait;
  for (Listener* l : listeners_)
    for (auto& p : l->pools)
      if (p)
        for (auto& late : p->TakeLate(before)) late();
}

Clock::time_point Dispatcher::NextLate() const {
  auto t = Clock::time_point::max();
  for (const Listener* l : listeners_)
    for (const auto& p : l->pools)
      if (auto since = p ? p->OldestWaiting() : Clock::time_point::max(); since != Clock::time_point::max())
        t = std::min(t, since + core_.lim.max_wait);
  return t;
}

void Dispatcher::OnWake() {
  uint64_t n;
  while (::read(shared_->wake_fd, &n, sizeof n) > 0) {
  }
  std::list<Done> done;
  {
    std::lock_guard lk(shared_->mu);
    done.splice(done.end(), shared_->done);
  }
  for (auto& d : done) {
    Conn* c = d.c;
    c->st = St::kWriting;  // no handler any more
    if (c->gone) {
      room_.Close(c);
      continue;
    }
    io_.Guard(c, [&] {
      if (d.failed) {
        io_.LogFailure("building an answer", d.what);
        io_.Reply(c, wire::TextAnswer(500, kFailedText, false, false, 0), false);
      } else {
        io_.Reply(c, std::move(d.bytes), d.keep_alive);
      }
      if (!c->closed && c->st == St::kIdle) io_.Advance(c);
    });
  }
}

}  // namespace agent::http::detail
