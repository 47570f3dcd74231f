// The ScreenStream call task against the development server: frames in queue order, the
// outcome of every way the call can end, and the feeder learning of an ended call through its
// next put.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "async/queue.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dev_server/dev_server.h"
#include "grpc/call_status.h"
#include "grpc/client.h"
#include "grpc/screen_stream.h"

namespace korvan::grpc {
namespace {

using namespace std::chrono_literals;
using quillmar::ScreenFrame;

ScreenFrame frame(int64_t sequence) {
  ScreenFrame f;
  f.set_session_id("s1");
  f.set_sequence(sequence);
  f.set_payload(std::string(1000, static_cast<char>('a' + sequence % 26)));
  return f;
}

class ScreenStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = korvan::testing::DevServer::start().value();
    client_.emplace(server_->channel(), "agent-1");
    client_->set_agent_secret("s3cret");
  }
  void TearDown() override {
    if (call_.valid()) {
      call_.abort();
      (void)rt_.block_on(call_.join());
      call_ = {};
    }
    rt_.shutdown();
    server_.reset();
  }

  // Starts the call task over a fresh 8-place queue and gives the feeder's end.
  client::FrameSender start() {
    auto [tx, rx] = async::bounded<ScreenFrame>(client::kFrameQueuePlaces);
    call_ = async::spawn(rt_.executor(), client::screen_stream_call(client::screen_service_client(*client_),
                                                                   client_->authenticated(std::move(rx))));
    return std::move(tx);
  }
  bool send(client::FrameSender& tx, ScreenFrame f) { return rt_.block_on(tx.send(std::move(f))); }
  Status outcome() {
    auto joined = rt_.block_on(call_.join());
    call_ = {};
    EXPECT_TRUE(joined) << joined.error().full();
    return joined ? *joined : Status{};
  }

  async::Runtime rt_{async::Runtime::Options{.threads = 2}};
  std::unique_ptr<korvan::testing::DevServer> server_;
  std::optional<client::AgentClient> client_;
  async::JoinHandle<Status> call_;
};

TEST_F(ScreenStreamTest, FramesGoOutInQueueOrderAndTheCallEndsWithTheAnswer) {
  auto tx = start();
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(send(tx, frame(i)));
  { auto done = std::move(tx); }
  Status status = outcome();
  ASSERT_TRUE(status) << status.error().full();
  auto frames = server_->frames();
  ASSERT_EQ(frames.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(frames[i].message.sequence(), i);
  EXPECT_EQ(frames[0].message.payload(), std::string(1000, 'a'));
  auto calls = server_->screen_streams();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("x-quillmar-agent-id"), "agent-1");
  EXPECT_EQ(calls[0].header("x-quillmar-agent-secret"), "s3cret");
}

TEST_F(ScreenStreamTest, AQueueClosedAtOnceSendsNothing) {
  struct Case {
    bool answered;
    ::grpc::Status status;
    std::optional<Code> code;  // none: success
    std::string message;
  };
  const std::vector<Case> cases = {
      {true, ::grpc::Status::OK, std::nullopt, ""},
      {false, ::grpc::Status::OK, Code::Internal, "Missing response message."},
      {true, ::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED, "not yours"), Code::PermissionDenied, "not yours"},
  };
  for (const auto& c : cases) {
    server_->answer_screen_streams(c.answered);
    server_->set_screen_stream_status(c.status);
    { auto tx = start(); }
    Status status = outcome();
    if (!c.code) {
      EXPECT_TRUE(status) << status.error().full();
    } else {
      ASSERT_FALSE(status);
      const auto* call_status = status.error().find<CallStatus>();
      ASSERT_NE(call_status, nullptr);
      EXPECT_EQ(call_status->code, *c.code);
      EXPECT_EQ(call_status->message, c.message);
    }
  }
  EXPECT_TRUE(server_->frames().empty());
  EXPECT_EQ(server_->screen_streams().size(), cases.size());
}

TEST_F(ScreenStreamTest, AServerThatEndsTheCallMidFeedMakesTheNextPutFail) {
  auto tx = start();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(tx, frame(i)));
  ASSERT_TRUE(server_->wait_until([&] { return server_->frames().size() == 3; }));
  server_->end_screen_streams(::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED, "too many frames"));
  // Puts already under way may still land in the queue; one soon fails.
  bool refused = false;
  for (int i = 3; i < 200 && !refused; ++i) {
    refused = !send(tx, frame(i));
    if (!refused) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(refused);
  Status status = outcome();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().find<CallStatus>()->code, Code::ResourceExhausted);
  EXPECT_EQ(status.error().find<CallStatus>()->message, "too many frames");
}

TEST_F(ScreenStreamTest, AbortingTheTaskCancelsTheCall) {
  auto tx = start();
  ASSERT_TRUE(send(tx, frame(0)));
  ASSERT_TRUE(server_->wait_until([&] { return server_->frames().size() == 1; }));
  EXPECT_EQ(server_->open_screen_streams(), 1u);
  call_.abort();
  (void)rt_.block_on(call_.join());
  call_ = {};
  EXPECT_TRUE(server_->wait_until([&] { return server_->open_screen_streams() == 0; }));
  EXPECT_FALSE(send(tx, frame(1)));
}

}  // namespace
}  // namespace korvan::grpc
