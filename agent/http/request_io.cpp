#include "agent/http/request_io.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "agent/http/local_callers.h"
#include "basekit/common/stdlog.h"

namespace agent::http::detail {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr int kReadsPerEvent = 16;  // one busy connection does not hold the loop
// After a refusal, what the client still sends is read and dropped, up to
// this much: a client that writes its whole (slightly too large) body before
// it reads then hears the answer instead of a reset.
constexpr size_t kLingerDiscardMax = 16u << 20;
constexpr const char* kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr const char* kLateText = "request not received in time";
constexpr const char* kNoMemoryText = "out of memory, try again later";

// The route a request line names (what the head parser would find), for a
// request refused before its head was read whole; nullptr when none.
const Router::Route* RouteOfLine(const Router& router, std::string_view in) {
  const size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return nullptr;
  std::string_view line = in.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  wire::Head h;
  if (wire::ParseRequestLine(line, &h).status) return nullptr;
  return router.Find(h.method == "HEAD" ? "GET" : h.method, h.path);
}

}  // namespace

void RequestIo::LogFailure(const char* doing, const char* what) {
  try {
    uint64_t more = 0;
    if (!failure_log_.Pass(core_.now, &more)) return;
    if (more)
      PLAIN_LOG("[http]", doing, "failed:", what, "(and", more, "more failures since the last report)");
    else
      PLAIN_LOG("[http]", doing, "failed:", what);
  } catch (...) {
  }
}

void RequestIo::Failed(Conn* c, const char* what, bool no_memory) {
  LogFailure("serving a connection", what);
  if (c->closed || c->gone) return;
  if (c->st == St::kHandler || !c->out.empty()) {
    // Its handler runs, or an answer is half sent: no answer can follow.
    room_.Close(c);
    return;
  }
  try {
    Refuse(c, no_memory ? 503 : 500, no_memory ? kNoMemoryText : kFailedText);
  } catch (...) {
    room_.Close(c);
  }
}

bool RequestIo::BodyRoom(Conn* c, Room::Got got) {
  switch (got) {
    case Room::Got::kHeld:
      return true;
    case Room::Got::kWaits:
      UpdateInterest(c);  // nothing more is read until the bytes are given
      return false;
    case Room::Got::kNone:
      break;
  }
  if (!c->closed && !c->gone) Refuse(c, 503, kBudgetText);
  return false;
}

void RequestIo::StartBody(Conn* c, St st) {
  c->st = st;
  c->phase_start = core_.now;
  c->phase_got = c->got - c->in.size();
  core_.SetDeadline(c, std::min(c->request_end, core_.now + core_.lim.body_time));
}

void RequestIo::UpdateInterest(Conn* c) {
  if (c->closed || c->gone) return;
  uint32_t want = 0;
  switch (c->st) {
    case St::kIdle:
    case St::kHead:
    case St::kBody:
    case St::kChunked:
    case St::kLinger:
      if (!c->waits_room) want = EPOLLIN;
      break;
    case St::kHandler:
    case St::kWriting:
      break;
  }
  if (c->out_off < c->out.size()) want |= EPOLLOUT;
  if (want == c->events) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.ptr = static_cast<Watch*>(c);
  ::epoll_ctl(core_.ep, EPOLL_CTL_MOD, c->fd, &ev);
  c->events = want;
}

void RequestIo::OnConn(Conn* c, uint32_t ev) {
  if (c->closed || c->gone) return;
  if (c->st == St::kHandler) {
    if (ev & (EPOLLHUP | EPOLLERR)) {
      room_.Close(c);
      return;
    }
    // What was queued before the handler started (a "100 Continue" the
    // socket did not take at once) goes out now; once it is sent, nothing
    // is watched until the answer comes.
    if (ev & EPOLLOUT) Flush(c);
    return;
  }
  if (ev & EPOLLERR) {
    room_.Close(c);
    return;
  }
  if (ev & EPOLLOUT) {
    Flush(c);
    if (c->closed) return;
    if (c->st == St::kIdle) Advance(c);
  }
  if (ev & (EPOLLIN | EPOLLHUP)) OnReadable(c);
}

bool RequestIo::WantsInput(const Conn* c) const {
  return c->st == St::kIdle || c->st == St::kHead || c->st == St::kBody || c->st == St::kChunked ||
         c->st == St::kLinger;
}

void RequestIo::OnReadable(Conn* c) {
  char buf[kReadChunk];
  for (int i = 0; i < kReadsPerEvent; ++i) {
    if (c->closed || c->gone || !WantsInput(c)) return;
    ssize_t r = ::recv(c->fd, buf, sizeof buf, 0);
    if (r > 0) {
      c->got += static_cast<uint64_t>(r);
      if (c->st == St::kLinger) {
        c->discarded += static_cast<size_t>(r);
        if (c->discarded > kLingerDiscardMax) {
          room_.Close(c);
          return;
        }
        continue;
      }
      if (c->in_under_way) c->recent.Add(static_cast<uint64_t>(r), core_.now);
      c->unread_after_wait = false;
      c->in.append(buf, static_cast<size_t>(r));
      Advance(c);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The peer finished sending (or the connection broke): a request cut
    // short is given up, and nothing more can come.
    room_.Close(c);
    return;
  }
}

void RequestIo::Advance(Conn* c) {
  const ServerLimits& lim = core_.lim;
  while (!c->closed && !c->gone) {
    switch (c->st) {
      case St::kIdle: {
        size_t k = 0;  // blank lines before a request are allowed
        while (k < c->in.size() && (c->in[k] == '\r' || c->in[k] == '\n')) ++k;
        if (k) c->in.erase(0, k);
        if (c->in.empty()) return;
        room_.StartHead(c);
        break;
      }
      case St::kHead: {
        size_t end = wire::HeadEnd(c->in, c->scanned);
        if (end == wire::kNoHead) {
          if (c->in.size() > lim.max_head) {
            HeadTooLarge(c);
            return;
          }
          c->scanned = c->in.size();
          return;
        }
        if (end > lim.max_head) {
          HeadTooLarge(c);
          return;
        }
        c->head = wire::Head{};
        wire::Refusal bad = wire::ParseHead(std::string_view(c->in).substr(0, end), &c->head);
        if (bad.status) {
          c->route = RouteOfLine(*c->lis->router, c->in);
          c->in.erase(0, end);
          Refuse(c, bad.status, bad.text);
          return;
        }
        c->in.erase(0, end);
        c->head_only = c->head.method == "HEAD";
        c->route = c->lis->router->Find(c->head_only ? "GET" : c->head.method, c->head.path);
        c->body.clear();
        if (c->head.chunked) {
          // No length to go by: the body is counted as it arrives.
          c->chunked.emplace(lim.max_body);
          StartBody(c, St::kChunked);
        } else if (c->head.has_length && c->head.length > 0) {
          // A promise only: checked against the bounds, charged as its
          // bytes come.
          if (c->head.length > lim.max_body) {
            Refuse(c, 413, TooLargeText());
            return;
          }
          if (!c->lis->ledger.CanEverHold(c->share, static_cast<size_t>(c->head.length),
                                          BodyCost(c->route, static_cast<size_t>(c->head.length)))) {
            Refuse(c, 503, kBudgetText);
            return;
          }
          c->body_left = c->head.length;
          StartBody(c, St::kBody);
        } else {
          // No length and not chunked: an empty body, whatever the method.
          dispatch(c);
          break;
        }
        if (c->head.expect_continue && !MayContinue(c)) return;
        break;
      }
      case St::kBody: {
        if (c->in.empty()) return;
        size_t take = static_cast<size_t>(std::min<uint64_t>(c->in.size(), c->body_left));
        // A declared body is given its whole room, and its handler's, at its
        // first bytes: one that waits for room holds none, so that waiting
        // bodies never hold each other's bytes.
        if (!c->handler_charged) {
          if (!BodyRoom(c, room_.ChargeHandler(c, BodyCost(c->route, static_cast<size_t>(c->head.length)))))
            return;
          c->handler_charged = true;
        }
        if (!BodyRoom(c, room_.Grow(c, take, static_cast<size_t>(c->head.length), true))) return;
        c->body.append(c->in, 0, take);
        c->in.erase(0, take);
        c->body_left -= take;
        if (c->body_left > 0) return;
        dispatch(c);
        break;
      }
      case St::kChunked: {
        if (c->in.empty()) return;
        if (!BodyRoom(c, room_.Grow(c, std::min(c->in.size(), lim.max_body - c->body.size()), lim.max_body)))
          return;
        size_t used = 0;
        auto step = c->chunked->Feed(c->in, &used, &c->body);
        c->in.erase(0, used);
        if (step == wire::ChunkedReader::Step::kNeedMore) return;
        if (step == wire::ChunkedReader::Step::kBad) {
          Refuse(c, 400, "malformed chunked body");
          return;
        }
        if (step == wire::ChunkedReader::Step::kTooLarge) {
          Refuse(c, 413, TooLargeText());
          return;
        }
        dispatch(c);
        break;
      }
      case St::kHandler:
      case St::kWriting:
      case St::kLinger:
        return;
    }
  }
}

// "Expect: 100-continue": the client is asked for its body only once the
// request can be served; otherwise it hears the final answer instead, and
// the connection closes, as the body it may still send is not read.
bool RequestIo::MayContinue(Conn* c) {
  const int ka = Seconds(core_.lim.idle_time);
  if (!c->route) {
    Reply(c, wire::TextAnswer(404, "404 page not found", false, c->head_only, ka), false);
    return false;
  }
  if (c->route->opts.local_only && !c->lis->router->LocalCaller(reinterpret_cast<const sockaddr*>(&c->peer),
                                                                c->head.headers, c->head.target)) {
    Reply(c, wire::TextAnswer(403, kLocalOnlyText, false, c->head_only, ka), false);
    return false;
  }
  Send(c, kContinue);
  return true;
}

std::string RequestIo::TooLargeText() const {
  return "http: request body too large (limit " + std::to_string(core_.lim.max_body) + " bytes)";
}

void RequestIo::HeadTooLarge(Conn* c) {
  c->route = RouteOfLine(*c->lis->router, c->in);
  Refuse(c, 431, "request head too large");
}

// Tells the route (when known) that the server refused its request.
void RequestIo::Tell(const Conn* c, int status, std::string_view why) {
  if (!c->route || !c->route->opts.on_refused) return;
  try {
    c->route->opts.on_refused(status, std::string(why));
  } catch (...) {
  }
}

void RequestIo::Refuse(Conn* c, int status, std::string_view text) {
  Tell(c, status, text);
  Reply(c, wire::TextAnswer(status, text, false, false, Seconds(core_.lim.idle_time)), false);
}

void RequestIo::Late(Conn* c) {
  if (c->st == St::kHead && !c->route) c->route = RouteOfLine(*c->lis->router, c->in);
  Tell(c, 408, kLateText);
  std::string a = wire::TextAnswer(408, kLateText, false, false, 0);
  ssize_t w = ::send(c->fd, a.data(), a.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)w;
  room_.Close(c);
}

// Queues bytes and sends what the socket takes now.
void RequestIo::Send(Conn* c, std::string_view bytes) {
  if (c->out_off == c->out.size()) {
    c->out.clear();
    c->out_off = 0;
  }
  c->out.append(bytes);
  Flush(c);
}

void RequestIo::Reply(Conn* c, std::string bytes, bool keep_alive) {
  room_.StopWaiting(c);
  room_.LeaveUnderWay(c);
  room_.Uncount(c);
  std::string().swap(c->body);
  c->chunked.reset();
  c->st = St::kWriting;
  c->close_after = !keep_alive;
  core_.SetDeadline(c, core_.now + core_.lim.write_time);
  if (c->out_off == c->out.size()) {
    c->out = std::move(bytes);
    c->out_off = 0;
  } else {
    c->out.append(bytes);
  }
  Flush(c);
}

void RequestIo::Flush(Conn* c) {
  while (c->out_off < c->out.size()) {
    ssize_t w = ::send(c->fd, c->out.data() + c->out_off, c->out.size() - c->out_off, MSG_NOSIGNAL);
    if (w > 0) {
      c->out_off += static_cast<size_t>(w);
      if (c->st == St::kWriting) core_.SetDeadline(c, core_.now + core_.lim.write_time);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      UpdateInterest(c);
      return;
    }
    room_.Close(c);
    return;
  }
  std::string().swap(c->out);
  c->out_off = 0;
  if (c->st == St::kWriting) {
    if (c->close_after) {
      // Sending done; read (and drop) what the client still sends for a
      // moment, so that closing does not reset the answer away. A full
      // listener may close it sooner, as it would an idle one.
      ::shutdown(c->fd, SHUT_WR);
      c->in.clear();
      c->st = St::kLinger;
      c->discarded = 0;
      core_.SetDeadline(c, core_.now + core_.lim.linger_time);
      room_.JoinIdle(c);
    } else {
      room_.EnterIdle(c);
    }
  }
  UpdateInterest(c);
}

}  // namespace agent::http::detail
