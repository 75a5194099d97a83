#pragma once
// Bytes in to requests and answers out, on the connections of conn.h: the
// state of a connection moves on as its bytes come (head, body, chunked
// body), a whole request is handed to the `dispatch` hook, and answers and
// the server's own refusals are written. A failure while serving one
// connection ends that connection only (Guard).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <string_view>

#include "agent/http/conn.h"
#include "agent/http/room.h"
#include "basekit/common/report_limit.h"

namespace agent::http::detail {

inline constexpr const char* kFailedText = "internal server error";
inline constexpr const char* kBudgetText = "too many request bodies at once, try again later";
inline constexpr std::chrono::seconds kFailureLogEvery{10};

// Whole seconds of d, at least 1 (the Keep-Alive timeout advertised).
inline int Seconds(std::chrono::milliseconds d) {
  return static_cast<int>(std::max<int64_t>(1, (d.count() + 999) / 1000));
}

// What the handler of `route` needs besides a body of n bytes.
inline size_t BodyCost(const Router::Route* route, size_t n) {
  if (!route || route->opts.body_cost == 0) return 0;
  const size_t k = route->opts.body_cost;
  return n > SIZE_MAX / k ? SIZE_MAX : n * k;
}

class RequestIo {
 public:
  RequestIo(Core& core, Room& room) : core_(core), room_(room) {}

  // Set by the loop: a whole request, to be served.
  std::function<void(Conn*)> dispatch;

  // An epoll event of the connection.
  void OnConn(Conn* c, uint32_t ev);
  void OnReadable(Conn* c);
  // Moves the connection's state on with what `in` holds; pipelined
  // requests are taken one after another.
  void Advance(Conn* c);

  // A refusal by the server itself; the connection closes after it, as the
  // rest of the request cannot be told from a next one.
  void Refuse(Conn* c, int status, std::string_view text);
  // A head or body that did not come in time: told so, and closed at once.
  void Late(Conn* c);
  // An answer: the connection is written, then kept or closed.
  void Reply(Conn* c, std::string bytes, bool keep_alive);
  void UpdateInterest(Conn* c);

  void LogFailure(const char* doing, const char* what);

  // Runs f for connection c; what it throws ends that connection only,
  // answered 503 (out of memory) or 500 where an answer can still go out.
  template <class F>
  void Guard(Conn* c, F&& f) {
    try {
      f();
    } catch (const std::bad_alloc& e) {
      Failed(c, e.what(), true);
    } catch (const std::exception& e) {
      Failed(c, e.what(), false);
    } catch (...) {
      Failed(c, "unknown failure", false);
    }
  }

 private:
  bool WantsInput(const Conn* c) const;
  void StartBody(Conn* c, St st);
  bool MayContinue(Conn* c);
  std::string TooLargeText() const;
  void HeadTooLarge(Conn* c);
  void Tell(const Conn* c, int status, std::string_view why);
  void Send(Conn* c, std::string_view bytes);
  void Flush(Conn* c);
  void Failed(Conn* c, const char* what, bool no_memory);

  Core& core_;
  Room& room_;
  basekit::common::ReportLimit failure_log_{kFailureLogEvery};
};

}  // namespace agent::http::detail
