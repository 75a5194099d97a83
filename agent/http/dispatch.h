#pragma once
// A whole request to a worker of its listener and back: the request is
// built for its route and posted to the pool of the route's lane; the
// worker runs the handler and hands the answer back through a queue and an
// eventfd that wakes the loop, which then writes it (request_io.h).
#include <httplib.h>

#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "agent/http/conn.h"
#include "agent/http/request_io.h"

namespace agent::http::detail {

// A request handed to a worker, and what comes back. Made before the job
// is posted, so that handing it back allocates nothing: every handler's
// end reaches the loop.
struct Done {
  Conn* c = nullptr;
  httplib::Request req;
  std::string bytes;
  bool keep_alive = false;
  bool failed = false;  // the answer could not be built
  char what[160] = "";
};

// What workers touch: outlives the loop if need be.
struct Shared {
  std::mutex mu;  // guards done
  std::list<Done> done;
  int wake_fd = -1;
};

class Dispatcher {
 public:
  Dispatcher(Core& core, Room& room, RequestIo& io, std::shared_ptr<Shared> shared)
      : core_(core), room_(room), io_(io), shared_(std::move(shared)) {}

  // A whole request of c, to its route's handler (or answered 404 or 403).
  void Dispatch(Conn* c);
  // Answers handed back by the workers.
  void OnWake();

 private:
  Core& core_;
  Room& room_;
  RequestIo& io_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace agent::http::detail
