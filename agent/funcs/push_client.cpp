/*
 * Sends a one-shot JSON POST to the agent listening on this host and turns the result into a
 * process status and one printed line. Push refuses short payloads and out-of-range ports before
 * connecting. It then posts without keep-alive, with a 10-second connect limit and the given
 * answer limit for both reads and writes. When the library reports a connection error, a second
 * plain connect to the same port recovers the system's reason. Update takes the port and time-out
 * from the configuration, prints the outcome and exits.
 */
#include "agent/funcs/push_client.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "agent/config/config.h"
#include "basekit/common/exit.h"
#include "basekit/common/fmt.h"
#include "basekit/common/status.h"

namespace agent::funcs {

namespace {

namespace bc = basekit::common;

constexpr const char* kHost = "127.0.0.1";
constexpr const char* kPath = "/api/update";
// The target is this host's own listener: it accepts at once or refuses.
constexpr int kConnectTimeoutS = 10;

// The client library does not keep the system's reason for a failed
// connect; one more loopback connect names it ("connection refused").
std::string ConnectReason(int64_t port) {
  // SOCK_CLOEXEC keeps this descriptor out of any child process started meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "could not establish connection";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, kHost, &sa.sin_addr);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  // errno is saved straight after connect, before close can overwrite it.
  int err = errno;
  ::close(fd);
  // If this second connect succeeds, no reason for the first failure can be named.
  if (rc == 0) return "could not establish connection";
  return "connect: " + bc::ErrnoText(err);
}

// The client library names its failures in one word; say what went wrong.
std::string ErrorText(httplib::Error e, int64_t port) {
  const std::string dial = bc::Sprintf("dial tcp %s:%d: ", kHost, port);
  switch (e) {
    case httplib::Error::Connection:
      return dial + ConnectReason(port);
    case httplib::Error::ConnectionTimeout:
      return dial + "i/o timeout";
    case httplib::Error::Read:
      return "no answer: the connection was closed, reset or timed out";
    case httplib::Error::Write:
      return "the request could not be sent";
    default:
      return httplib::to_string(e);
  }
}

}  // namespace

std::chrono::seconds PushAnswerTimeout(int64_t transfer_timeout_s) {
  // The time-out is clamped to 1..3600, then doubled and given 60 s more: 30 gives 120 s, 0 or a
  // negative value gives 62 s, and 10000 gives 7260 s.
  int64_t call = std::clamp<int64_t>(transfer_timeout_s, 1, 3600);
  return std::chrono::seconds(2 * call + 60);
}

PushOutcome Push(const std::string& payload, int64_t port, std::chrono::seconds answer_timeout) {
  // The refusal text repeats the payload itself.
  if (payload.size() < kMinPushPayload) return {1, "invalid input " + payload};

  const std::string url = bc::Sprintf("http://%s:%d%s", kHost, port, kPath);
  // The URL is built first so the error can name it; the range check keeps the cast to int below
  // from seeing an impossible port.
  if (port < 1 || port > 65535) {
    return {1, bc::Sprintf("error: Post \"%s\": invalid port %d", url, port)};
  }

  httplib::Client cli(kHost, static_cast<int>(port));
  cli.set_keep_alive(false);
  cli.set_connection_timeout(kConnectTimeoutS, 0);
  cli.set_read_timeout(static_cast<time_t>(answer_timeout.count()), 0);
  cli.set_write_timeout(static_cast<time_t>(answer_timeout.count()), 0);

  auto res = cli.Post(kPath, payload, "application/json");
  if (!res) {
    return {1, bc::Sprintf("error: Post \"%s\": %s", url, ErrorText(res.error(), port))};
  }
  // Only status 200 counts as success; any other answer prints its body.
  if (res->status == 200) return {0, "success"};
  return {1, "error: " + res->body};
}

void Update(const std::string& payload) {
  auto cfg = agent::config::Config();
  PushOutcome out = Push(payload, cfg->http.listen_port, PushAnswerTimeout(cfg->transfer.timeout));
  std::printf("%s\n", out.output.c_str());
  std::fflush(stdout);
  // Output is flushed first, so the line is written before the process ends.
  bc::Exit(out.status);
}

}  // namespace agent::funcs
