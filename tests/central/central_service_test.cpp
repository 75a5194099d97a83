// The test central service itself: faults, recording, going away and coming
// back, and the stand-in program.
#include "tests/central/central_service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "message/proto3/vigil3/client.h"

// Declared here because POSIX headers leave it undeclared; posix_spawn passes it so the spawned
// program inherits this test's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using tests::central::CentralService;
using tests::central::Method;
using tests::central::Mode;

// Builds an Update request whose records are named "m0" to "m<records-1>"; the refusal test relies
// on "m2" existing only from three records on, and the spawned-program test relies on "m1".
vigil3::TransferRequest Request(const std::string& sid, int records) {
  vigil3::TransferRequest req;
  req.set_sessionid(sid);
  req.set_ip("10.0.0.1");
  for (int i = 0; i < records; ++i) req.add_metricvalues()->set_metric("m" + std::to_string(i));
  return req;
}

// Keeps only the status of the call, so a test can compare error codes and texts without looking
// at the reply.
grpc::Status Send(const std::shared_ptr<grpc::Channel>& ch, const vigil3::TransferRequest& req,
                  std::chrono::milliseconds timeout = 5s) {
  auto ctx = vigil3::ContextWithTimeout(timeout);
  return vigil3::NewTransferClient(ch)->Update(ctx.get(), req).status;
}

class CentralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(central_.Start());
    ASSERT_GT(central_.Port(), 0);
    channel_ = grpc::CreateChannel(central_.Address(), grpc::InsecureChannelCredentials());
  }
  CentralService central_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(CentralTest, RecordsEveryRequestAndTellsAcceptedApart) {
  // The first two Updates get the default fail status, UNAVAILABLE, and the third is answered as
  // usual. So three are recorded, but only "c" and its three records are accepted.
  central_.FailNext(Method::kUpdate, 2);
  EXPECT_EQ(Send(channel_, Request("a", 1)).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(Send(channel_, Request("b", 2)).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(Send(channel_, Request("c", 3)).ok());
  EXPECT_EQ(central_.Count(Method::kUpdate), 3u);
  ASSERT_EQ(central_.TransferRequests().size(), 3u);
  auto accepted = central_.TransferRequests(/*accepted_only=*/true);
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].sessionid(), "c");
  EXPECT_EQ(central_.AcceptedRecords().size(), 3u);
  EXPECT_TRUE(central_.WaitForAcceptedRecords(3, 1s));
  // Only three records were accepted, so waiting for four runs out its short timeout; no
  // HeartbeatAlive was ever sent, so that wait fails too.
  EXPECT_FALSE(central_.WaitForAcceptedRecords(4, 50ms));
  EXPECT_FALSE(central_.WaitForCount(Method::kHeartbeatAlive, 1, 50ms));

  central_.ClearRecorded();
  EXPECT_EQ(central_.Count(Method::kUpdate), 0u);
  EXPECT_TRUE(central_.TransferRequests().empty());
}

TEST_F(CentralTest, ConfiguredReplyAndFailMode) {
  vigil3::TransferResponse reply;
  reply.set_total(10);
  reply.set_invalid(4);
  reply.set_latency(77);
  central_.SetTransferReply(reply);
  auto ctx = vigil3::ContextWithTimeout(5s);
  auto r = vigil3::NewTransferClient(channel_)->Update(ctx.get(), Request("x", 1));
  ASSERT_TRUE(r.ok());
  // A set reply comes back as given: total stays 10 although the request held one record.
  EXPECT_EQ(r.reply->invalid(), 4);
  EXPECT_EQ(r.reply->latency(), 77);

  central_.SetModeAll(Mode::kFail);
  EXPECT_EQ(Send(channel_, Request("y", 1)).error_code(), grpc::StatusCode::UNAVAILABLE);
  central_.SetModeAll(Mode::kNormal);
  central_.ClearReplies();
  auto ctx2 = vigil3::ContextWithTimeout(5s);
  auto r2 = vigil3::NewTransferClient(channel_)->Update(ctx2.get(), Request("z", 2));
  ASSERT_TRUE(r2.ok());
  // With the replies cleared, the default answers again: total 2 equals the two records of "z",
  // and the session id is echoed.
  EXPECT_EQ(r2.reply->total(), 2);
  EXPECT_EQ(r2.reply->sessionid(), "z");
}

TEST_F(CentralTest, StallIsReleasedByModeChangeAndDelayAnswersLate) {
  central_.SetMode(Method::kUpdate, Mode::kStall);
  // The helper thread waits until the stalled call has been recorded, then switches the mode,
  // which releases it, so the call is answered OK well inside its 10 s deadline.
  std::thread t([&] {
    ASSERT_TRUE(central_.WaitForCount(Method::kUpdate, 1, 5s));
    central_.SetMode(Method::kUpdate, Mode::kNormal);
  });
  EXPECT_TRUE(Send(channel_, Request("s", 1), 10s).ok());
  t.join();

  central_.SetDelay(Method::kUpdate, 300ms);
  // The 300 ms delay outlasts the 50 ms deadline, so the client sees DEADLINE_EXCEEDED; the next
  // call, with 10 s to spare, waits out the delay and succeeds.
  EXPECT_EQ(Send(channel_, Request("slow", 1), 50ms).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(Send(channel_, Request("slow", 1), 10s).ok());
}

TEST_F(CentralTest, GoesAwayAndComesBackOnTheSamePort) {
  ASSERT_TRUE(Send(channel_, Request("before", 1)).ok());
  const int port = central_.Port();
  central_.Stop();
  EXPECT_FALSE(central_.Running());
  EXPECT_EQ(Send(channel_, Request("away", 1), 1s).error_code(), grpc::StatusCode::UNAVAILABLE);
  ASSERT_TRUE(central_.Restart());
  EXPECT_EQ(central_.Port(), port);
  // The channel reconnects by itself; wait_for_ready rides over its back-off.
  bool ok = false;
  for (int i = 0; i < 50 && !ok; ++i) {
    auto ctx = vigil3::ContextWithTimeout(2s);
    ctx->set_wait_for_ready(true);
    ok = vigil3::NewTransferClient(channel_)->Update(ctx.get(), Request("after", 1)).ok();
  }
  EXPECT_TRUE(ok);
  auto got = central_.TransferRequests(true);
  // Only "before" and "after" reached the server; "away" found nothing listening, so the second
  // accepted request is "after".
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].sessionid(), "after");
}

TEST_F(CentralTest, ATakenPortIsNotShared) {
  CentralService other;
  // central_ still holds the port, so binding it again fails and the second service stays stopped.
  EXPECT_FALSE(other.Start(central_.Port()));
  EXPECT_FALSE(other.Running());
}

// The answers over time: each phase's code and text while it lasts, then the
// mode again; an empty schedule clears a running one. Calls go one after
// another until one is answered as usual; each is judged by the phases its
// span from send to answer may have met (a slow call lands in a later
// phase), and the answers never go back to an earlier phase. The phases are
// made longer until a call fell wholly inside each of them.
TEST_F(CentralTest, FailScheduleAnswersPhaseByPhase) {
  using Clock = std::chrono::steady_clock;
  struct Answer {
    grpc::StatusCode code;
    const char* text;
  };
  const Answer answers[] = {{grpc::StatusCode::UNAVAILABLE, "down"},
                            {grpc::StatusCode::RESOURCE_EXHAUSTED, "quota"},
                            {grpc::StatusCode::OK, ""}};
  size_t failed = 0, accepted = 0;
  bool each = false;
  // Phase lengths double from 300 ms until one round sees a call fall wholly inside both failing
  // phases: 300, 600, 1200 and so on up to 19200 ms, seven rounds at most.
  for (std::chrono::milliseconds length = 300ms; !each && length <= 20s; length *= 2) {
    SCOPED_TRACE(std::to_string(length.count()) + " ms a phase");
    // The schedule began somewhere between these two readings, so together they bound its start.
    const auto before = Clock::now();
    central_.SetFailSchedule(Method::kUpdate, {{length, answers[0].code, answers[0].text},
                                               {length, answers[1].code, answers[1].text}});
    const auto after = Clock::now();
    // The phase at a time this long after the schedule began.
    auto phaseAt = [&](Clock::duration since) { return since < length ? 0 : since < 2 * length ? 1 : 2; };
    bool inside[2] = {false, false};
    for (int last = 0; last < 2;) {
      const auto sent = Clock::now();
      const auto st = Send(channel_, Request("p", 1));
      const auto answered = Clock::now();
      int got = -1;
      for (int k = 0; k < 3; ++k)
        if (st.error_code() == answers[k].code && (k == 2 || st.error_message() == answers[k].text)) got = k;
      ASSERT_GE(got, 0) << st.error_code() << ": " << st.error_message();
      // The earliest phase is measured from the latest possible start to the send, and the latest
      // phase from the earliest possible start to the answer. Any timing slack therefore only
      // widens the allowed range.
      const int earliest = phaseAt(sent - after), latest = phaseAt(answered - before);
      ASSERT_GE(got, earliest) << "answered as an earlier phase";
      ASSERT_LE(got, latest) << "answered as a later phase";
      ASSERT_GE(got, last) << "back to an earlier phase";
      // A call whose whole span lies in one failing phase shows that phase answered on its own.
      if (earliest == latest && got < 2) inside[got] = true;
      (got < 2 ? failed : accepted) += 1;
      last = got;
      std::this_thread::sleep_for(10ms);  // a pace, so that a phase takes a few calls
    }
    each = inside[0] && inside[1];
  }
  EXPECT_TRUE(each) << "no call fell wholly inside each phase";
  // Only the schedule made Updates fail in this test, so the service's failed count equals the
  // failures tallied here.
  EXPECT_EQ(central_.FailedCount(Method::kUpdate), failed);

  central_.SetFailSchedule(Method::kUpdate, {{1h, grpc::StatusCode::INTERNAL, "x"}});
  EXPECT_EQ(Send(channel_, Request("d", 1)).error_code(), grpc::StatusCode::INTERNAL);
  central_.SetFailSchedule(Method::kUpdate, {});
  EXPECT_TRUE(Send(channel_, Request("e", 1)).ok());
  // Each round ended with one accepted call, and "e" adds one more; "d" failed.
  EXPECT_EQ(central_.TransferRequests(true).size(), accepted + 1);
}

// Chosen records are refused for good, whatever else the request holds; a
// request without one is accepted.
TEST_F(CentralTest, RefusesChosenRecordsForGood) {
  // The predicate picks the record named "m2", which a three-record request holds and a two-record
  // one does not.
  central_.RefuseRecords([](const vigil3::TransferRequest_MetricValue& v) { return v.metric() == "m2"; },
                         grpc::StatusCode::INVALID_ARGUMENT, "bad record");
  for (int i = 0; i < 2; ++i) {
    auto st = Send(channel_, Request("with", 3));
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), "bad record");
  }
  EXPECT_TRUE(Send(channel_, Request("without", 2)).ok());
  EXPECT_EQ(central_.FailedCount(Method::kUpdate), 2u);
  EXPECT_EQ(central_.AcceptedRecords().size(), 2u);
  central_.RefuseRecords(nullptr, grpc::StatusCode::OK, "");
  EXPECT_TRUE(Send(channel_, Request("with", 3)).ok());
}

// A request larger than the receive limit is refused by gRPC itself with
// RESOURCE_EXHAUSTED and a text that says so; one under it is served.
TEST(CentralLimit, RequestLargerThanTheReceiveLimitIsRefused) {
  CentralService central;
  central.SetMaxReceiveMessageSize(64 << 10);
  ASSERT_TRUE(central.Start());
  auto ch = grpc::CreateChannel(central.Address(), grpc::InsecureChannelCredentials());
  auto big = Request("big", 1);
  big.mutable_metricvalues(0)->set_tags(std::string(100 << 10, 't'));
  auto st = Send(ch, big);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // The searched text leaves out the first letter, so it matches whether the message starts with
  // "Message" or "message".
  EXPECT_NE(st.error_message().find("essage larger than max"), std::string::npos) << st.error_message();
  // gRPC refused the request before the service saw it, so nothing was counted; a hundred short
  // records still fit under the 64 KiB limit.
  EXPECT_EQ(central.Count(Method::kUpdate), 0u);
  EXPECT_TRUE(Send(ch, Request("small", 100)).ok());
}

TEST_F(CentralTest, StopReleasesStalledCalls) {
  central_.SetModeAll(Mode::kStall);
  std::thread t(
      [&] { EXPECT_NE(Send(channel_, Request("held", 1), 30s).error_code(), grpc::StatusCode::OK); });
  ASSERT_TRUE(central_.WaitForCount(Method::kUpdate, 1, 5s));
  central_.Stop();  // must not wait for the 30-s deadline
  t.join();
}

// The stand-in program prints one line per received batch.
TEST(CentralStandin, PrintsEachBatch) {
  // The child's standard output goes to the pipe's write end, and both original ends are closed in
  // the child. The parent closes its copy of the write end, so fgets sees end of file if the child
  // exits.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, out[1]);
  const char* argv[] = {CENTRAL_STANDIN_PATH, "--port", "0", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, CENTRAL_STANDIN_PATH, &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  // Whatever fails below, the child does not outlive the test.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};
  FILE* f = fdopen(out[0], "r");
  char line[4096];
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  std::string first = line;
  ASSERT_EQ(first.rfind("listening on 127.0.0.1:", 0), 0u) << first;
  std::string addr = first.substr(13, first.size() - 14);

  auto ch = grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
  auto req = Request("demo", 2);
  // The printed line holds only ip, session, record count and each record's text form, so this
  // token must not appear in it.
  req.set_token("never-printed");
  EXPECT_TRUE(Send(ch, req).ok());
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  std::string batch = line;
  EXPECT_NE(batch.find("Update ip=10.0.0.1 session=demo records=2"), std::string::npos) << batch;
  EXPECT_NE(batch.find("Metric: \"m1\""), std::string::npos) << batch;
  EXPECT_EQ(batch.find("never-printed"), std::string::npos) << batch;

  // The program takes SIGTERM in sigwait, stops the service and exits with 0, which the status
  // check below expects.
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  reaper.pid = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fclose(f);
}

}  // namespace
