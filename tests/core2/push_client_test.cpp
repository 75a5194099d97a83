// The one-shot push: the built agent run with -u against a loopback server
// standing in for the running agent's "/api/update".
#include "agent/funcs/push_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basekit/common/cmd.h"
#include "tests/support/temp_files.h"

namespace bc = basekit::common;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One request as the fake agent saw it.
struct Received {
  std::string method, path, content_type, body;
};

// An httplib server on a loopback port chosen by the kernel. Its handler records each POST to
// /api/update and replies with the status, body and delay last set by Answer; mu_ guards these
// fields and the record of requests between the server thread and the test.
class FakeAgent {
 public:
  FakeAgent() {
    srv_.Post("/api/update", [this](const httplib::Request& req, httplib::Response& res) {
      std::chrono::milliseconds delay;
      {
        std::lock_guard<std::mutex> lk(mu_);
        got_.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.body});
        delay = delay_;
        res.status = status_;
        res.set_content(answer_, "text/plain");
      }
      // The sleep happens outside the lock, so Got and Answer are not blocked while it runs, and
      // the reply is only sent after the handler returns, so the delay holds back the answer.
      std::this_thread::sleep_for(delay);
    });
    // Both timeouts are 30 s, longer than any delay the tests set.
    srv_.set_read_timeout(30, 0);
    srv_.set_write_timeout(30, 0);
    // The port is chosen and bound before the serving thread starts, so port() is valid as soon as
    // the constructor returns.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop makes listen_after_bind return, and only then can join finish.
  ~FakeAgent() {
    srv_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  void Answer(int status, std::string text, std::chrono::milliseconds delay = 0ms) {
    std::lock_guard<std::mutex> lk(mu_);
    status_ = status;
    answer_ = std::move(text);
    delay_ = delay;
  }
  // Returns a copy taken under the lock, so the caller can read it while the server thread keeps
  // appending.
  std::vector<Received> Got() {
    std::lock_guard<std::mutex> lk(mu_);
    return got_;
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int status_ = 200;
  std::string answer_ = "success";
  std::chrono::milliseconds delay_{0};
  std::vector<Received> got_;
};

struct TempDir {
  std::string path;
  TempDir() { path = tests::support::MakeTempDir("core2_push"); }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A loopback port that was free a moment ago and has nothing listening.
int RefusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The captured stdout of one run of the binary and its exit status.
struct Ran {
  std::string out;
  bc::Status err;
};

// Runs the built agent named by AGENT_BINARY; each test is skipped when the variable is unset or
// empty.
class PushBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* b = std::getenv("AGENT_BINARY");
    if (!b || !*b) GTEST_SKIP() << "AGENT_BINARY is not set";
    binary_ = b;
  }

  // The config points http.listen_port at the given port, which is where the -u run sends the
  // payload, and puts the log under the temporary directory. The run gets 60 s; if it is killed at
  // that limit the test fails.
  Ran Push(int port, const std::string& payload) {
    std::string cfg = tmp_.path + "/cfg.json";
    std::ofstream(cfg) << R"({"ip": "127.0.0.1", "zk": "", "transfer": {"timeout": 5},
      "log": {"logdir": ")"
                       << tmp_.path << R"(/log", "logprefix": "agent"},
      "http": {"enabled": true, "listen_port": )"
                       << port << "}}";
    auto r = bc::RunCommand({binary_, "-c", cfg, "-u", "-d", payload}, 60s, 0);
    EXPECT_FALSE(r.killed) << "the push did not end by itself";
    return {r.out, r.err};
  }

  std::string binary_;
  TempDir tmp_;
};

// Exactly 32 bytes: the shortest payload accepted, since the 31-byte prefix used below is refused.
const std::string k32 = R"([{"metric":"a.b.c","value":1.5}])";  // 32 bytes

// A 200 answer prints the body followed by a newline and exits 0; any other status prints "error:
// " followed by the body and exits with status 1. The method, path, Content-Type and body must
// reach the agent unchanged.
TEST_F(PushBinary, AnswersOfTheRunningAgent) {
  ASSERT_EQ(k32.size(), 32u);
  struct Case {
    const char* what;
    int status;
    std::string answer;
    std::string payload;
    std::string out;
    bool ok;
  };
  std::string accented;
  // Each "é" is two bytes, so the 32-byte length is reached with 16 characters, which shows the
  // length check counts bytes.
  for (int i = 0; i < 16; ++i) accented += "\xc3\xa9";  // 16 characters, 32 bytes
  const std::vector<Case> cases = {
      {"accepted", 200, "success", k32, "success\n", true},
      {"32 bytes of 16 characters", 200, "success", accented, "success\n", true},
      {"refused with a reason", 400, "metric and endpoint is null", k32,
       "error: metric and endpoint is null\n", false},
      {"server error without a body", 500, "", k32 + " ", "error: \n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAgent agent;
    agent.Answer(c.status, c.answer);
    Ran r = Push(agent.port(), c.payload);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.ok(), c.ok) << r.err.message();
    if (!c.ok) {
      EXPECT_EQ(r.err.message(), "exit status 1");
    }
    auto got = agent.Got();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].path, "/api/update");
    EXPECT_EQ(got[0].content_type, "application/json");
    EXPECT_EQ(got[0].body, c.payload);
  }
}

// Payloads of 31 bytes and of 0 bytes are rejected and echoed back before any request is sent, so
// the agent records nothing.
TEST_F(PushBinary, ShortPayloadIsRefusedWithoutAConnection) {
  FakeAgent agent;
  const std::string p31 = k32.substr(0, 31);
  for (const std::string& p : {p31, std::string()}) {
    Ran r = Push(agent.port(), p);
    EXPECT_EQ(r.out, "invalid input " + p + "\n");
    EXPECT_EQ(r.err.message(), "exit status 1");
  }
  EXPECT_TRUE(agent.Got().empty());
}

// A refused port yields a Post error naming the URL and the connection refusal; port 0 and 70000,
// which is beyond 65535, also end in an error and exit status 1.
TEST_F(PushBinary, NoAgentListening) {
  const int port = RefusedPort();
  Ran r = Push(port, k32);
  EXPECT_EQ(r.out.rfind("error: Post \"http://127.0.0.1:" + std::to_string(port) + "/api/update\": ", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find(": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err.message(), "exit status 1");
  for (int bad : {0, 70000}) {
    Ran b = Push(bad, k32);
    EXPECT_EQ(b.out.rfind("error: ", 0), 0u) << b.out;
    EXPECT_EQ(b.err.message(), "exit status 1");
  }
}

// The running agent answers after its upstream call: a wait longer than the
// HTTP client's usual five seconds still ends in success.
TEST_F(PushBinary, WaitsForASlowAnswer) {
  FakeAgent agent;
  // 6500 ms, longer than the five seconds mentioned above.
  agent.Answer(200, "success", 6500ms);
  Ran r = Push(agent.port(), k32);
  EXPECT_EQ(r.out, "success\n");
  EXPECT_TRUE(r.err.ok()) << r.err.message();
}

// ...but never for ever: an agent that never answers ends the push with an error.
TEST(PushFunction, AnAnswerThatNeverComesIsAnError) {
  FakeAgent agent;
  agent.Answer(200, "success", 3000ms);
  // Called in-process with a 1 s limit against an answer delayed by 3000 ms, so the call gives up
  // first and returns status 1 with a Post error.
  auto out = agent::funcs::Push(k32, agent.port(), 1s);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.output.rfind(
                "error: Post \"http://127.0.0.1:" + std::to_string(agent.port()) + "/api/update\": ", 0),
            0u)
      << out.output;
  EXPECT_GE(agent::funcs::PushAnswerTimeout(5), 10s);  // room for the upstream call and its grey copy
}

}  // namespace
