// gRPC calls awaited as tasks: each call kind against the development server, and
// cancellation reaching the call when the awaiting task is aborted.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>

#include "async/queue.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dev_server/dev_server.h"
#include "grpc/call.h"
#include "grpc/command_wait.h"

namespace korvan::grpc {
namespace {

using namespace std::chrono_literals;

class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = korvan::testing::DevServer::start().value();
    client_.emplace(server_->channel(), "agent-1");
    client_->set_agent_secret("s3cret");
  }

  template <class T>
  T run(async::Task<T> task) {
    return rt_.block_on(std::move(task));
  }

  async::Runtime rt_{async::Runtime::Options{.threads = 2}};
  std::unique_ptr<korvan::testing::DevServer> server_;
  std::optional<client::AgentClient> client_;
};

TEST_F(CallTest, UnaryCallsGiveTheAnswerOrTheStatus) {
  quillmar::RegisterRequest request;
  request.mutable_agent_info()->set_agent_id("agent-1");
  auto answer = run(call::register_agent(*client_->service(), client_->authenticated(request)));
  ASSERT_TRUE(answer) << answer.error().full();
  EXPECT_EQ(answer->agent_secret(), "dev-secret");
  auto received = server_->registrations();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].call.header("x-quillmar-agent-secret"), "s3cret");

  server_->on_heartbeat([](const auto&) {
    return korvan::testing::Reply<quillmar::HeartbeatResponse>{
        ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "bad secret"), {}};
  });
  auto failed = run(call::heartbeat(*client_->service(), client_->authenticated(quillmar::HeartbeatRequest{})));
  ASSERT_FALSE(failed);
  const auto* status = failed.error().find<CallStatus>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, Code::Unauthenticated);
  EXPECT_EQ(status->message, "bad secret");
  EXPECT_EQ(failed.error().message(),
            "status: Unauthenticated, message: \"bad secret\", details: [], metadata: {}");

  client::ScreenServiceClient screen(client_->channel());
  quillmar::DisplayList list;
  list.set_session_id("s1");
  ASSERT_TRUE(run(call::report_displays(screen, client_->authenticated(list))));
  EXPECT_EQ(server_->display_lists().size(), 1u);
}

TEST_F(CallTest, ADeadlineEndsAUnaryCall) {
  std::promise<void> release;
  auto released = release.get_future().share();
  server_->on_heartbeat([released](const auto&) {
    released.wait_for(5s);
    return korvan::testing::Reply<quillmar::HeartbeatResponse>{::grpc::Status::OK, {}};
  });
  call::Options options;
  options.deadline = std::chrono::system_clock::now() + 200ms;
  auto answer = run(call::heartbeat(*client_->service(), client_->authenticated(quillmar::HeartbeatRequest{}), options));
  release.set_value();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().find<CallStatus>()->code, Code::DeadlineExceeded);
}

TEST_F(CallTest, AbortingTheAwaitingTaskCancelsAUnaryCall) {
  // The server holds the call until the test releases it; the abort must finish while it is
  // still held, so the join cannot have waited for the server's answer.
  std::promise<void> release;
  auto released = release.get_future().share();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  server_->on_heartbeat([released, answered](const auto&) {
    released.wait_for(60s);
    answered->store(true);
    return korvan::testing::Reply<quillmar::HeartbeatResponse>{::grpc::Status::OK, {}};
  });
  auto handle = async::spawn(rt_.executor(), [](client::AgentClient c) -> async::Task<bool> {
    auto r = co_await call::heartbeat(*c.service(), c.authenticated(quillmar::HeartbeatRequest{}));
    co_return r.has_value();
  }(*client_));
  ASSERT_TRUE(server_->wait_until([&] { return server_->heartbeats().size() == 1; }));
  handle.abort();
  auto joined = run(handle.join());
  EXPECT_FALSE(answered->load()) << "the abort waited for the server";
  release.set_value();
  ASSERT_FALSE(joined);
  ASSERT_NE(joined.error().find<async::JoinError>(), nullptr);
  EXPECT_EQ(joined.error().find<async::JoinError>()->kind, async::JoinError::Kind::Cancelled);
}

TEST_F(CallTest, ClientStreamingWritesThenGetsTheAnswer) {
  auto result = run([](client::AgentClient c) -> async::Task<Result<quillmar::FileUploadResult>> {
    auto upload = call::upload_file(*c.service(), c.credentials());
    for (std::string piece : {"ab", "cde"}) {
      quillmar::FileRelayChunk chunk;
      chunk.set_transfer_id("t1");
      chunk.set_data(piece);
      chunk.set_is_final(piece == "cde");
      if (!co_await upload.write(chunk)) co_return fail("write refused");
    }
    co_return co_await upload.finish();
  }(*client_));
  ASSERT_TRUE(result) << result.error().full();
  EXPECT_EQ(result->bytes_received(), 5);
  auto uploads = server_->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].finished);
  EXPECT_EQ(uploads[0].chunks.size(), 2u);
  EXPECT_EQ(uploads[0].call.header("x-quillmar-agent-id"), "agent-1");

  server_->set_screen_stream_status(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "no viewer"));
  auto screen_result = run([](client::AgentClient c) -> async::Task<Result<google::protobuf::Empty>> {
    client::ScreenServiceClient screen(c.channel());
    auto frames = call::screen_stream(screen, c.credentials());
    quillmar::ScreenFrame frame;
    frame.set_sequence(1);
    co_await frames.write(frame);
    co_return co_await frames.finish();
  }(*client_));
  ASSERT_FALSE(screen_result);
  EXPECT_EQ(screen_result.error().find<CallStatus>()->code, Code::Unavailable);
  EXPECT_EQ(server_->frames().size(), 1u);
}

TEST_F(CallTest, ServerStreamingReadsUntilTheEnd) {
  server_->serve_download("t2", {"xy", "z"});
  auto read_all = [](client::AgentClient c, std::string id) -> async::Task<Result<std::string>> {
    quillmar::FileDownloadRequest request;
    request.set_transfer_id(id);
    auto download = call::download_file(*c.service(), c.authenticated(request));
    std::string data;
    for (;;) {
      KORVAN_CO_TRY(auto chunk, co_await download.read());
      if (!chunk) co_return data;
      data += chunk->data();
    }
  };
  auto data = run(read_all(*client_, "t2"));
  ASSERT_TRUE(data) << data.error().full();
  EXPECT_EQ(*data, "xyz");

  auto missing = run(read_all(*client_, "nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().find<CallStatus>()->code, Code::NotFound);
}

TEST_F(CallTest, BidirectionalStreamCarriesBothWaysAndEndsWithTheServerStatus) {
  auto stream = call::command_stream(*client_->service(), client_->credentials());
  ASSERT_TRUE(server_->wait_until([&] { return server_->open_command_streams() == 1; }));
  server_->push_command(korvan::testing::command("echo one"));

  auto first = run(stream.read());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->command(), "echo one");
  quillmar::CommandResult result;
  result.set_command_id((*first)->command_id());
  result.set_output("one");
  EXPECT_TRUE(run(stream.write(result)));
  ASSERT_TRUE(server_->wait_until([&] { return server_->results().size() == 1; }));
  EXPECT_EQ(server_->results()[0].message.output(), "one");
  EXPECT_EQ(server_->results()[0].call.header("x-quillmar-agent-secret"), "s3cret");

  server_->end_command_streams(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "restarting"));
  auto ended = run(stream.read());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().find<CallStatus>()->code, Code::Unavailable);
  EXPECT_FALSE(run(stream.write(result))) << "no writes after the end";
}

TEST_F(CallTest, MessagesWrittenBehindGoOutWholeAndInOrderAndAreCountedOnceWritten) {
  // Handed over at once, while the call's start is still on its way: the first writes wait
  // behind the start, the rest behind one another.
  auto stream = call::command_stream(*client_->service(), client_->credentials());
  constexpr int kMessages = 500;
  auto handed = run([](auto s) -> async::Task<int> {
    int n = 0;
    for (; n < kMessages; ++n) {
      quillmar::CommandResult result;
      result.set_command_id("r" + std::to_string(n));
      result.set_output(std::string(static_cast<size_t>(n % 7) * 300, 'x'));
      if (!co_await s.write_behind(std::move(result), /*more_follow=*/n + 1 < kMessages)) break;
    }
    co_return n;
  }(stream));
  ASSERT_EQ(handed, kMessages);
  EXPECT_TRUE(run(stream.flushed()));
  EXPECT_EQ(stream.writes_completed(), static_cast<uint64_t>(kMessages));
  ASSERT_TRUE(server_->wait_until([&] { return server_->results().size() == kMessages; }));
  auto results = server_->results();
  for (int n = 0; n < kMessages; ++n) {
    ASSERT_EQ(results[static_cast<size_t>(n)].message.command_id(), "r" + std::to_string(n));
    ASSERT_EQ(results[static_cast<size_t>(n)].message.output().size(), static_cast<size_t>(n % 7) * 300);
  }

  server_->end_command_streams(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "restarting"));
  ASSERT_FALSE(run(stream.read()));
  quillmar::CommandResult late;
  late.set_command_id("late");
  EXPECT_FALSE(run(stream.write_behind(late))) << "nothing is handed over after the end";
  EXPECT_TRUE(run(stream.flushed())) << "what was handed over had all gone out";
  EXPECT_EQ(stream.writes_completed(), static_cast<uint64_t>(kMessages));
}

TEST_F(CallTest, AServerThatEndsTheCallWhileWritesWaitBehindLeavesNoWriterWaiting) {
  auto stream = call::command_stream(*client_->service(), client_->credentials());
  ASSERT_TRUE(server_->wait_until([&] { return server_->open_command_streams() == 1; }));
  // A writer that keeps handing over while the server ends the call under it.
  auto writer = async::spawn(rt_.executor(), [](auto s) -> async::Task<int> {
    int n = 0;
    for (; n < 100000; ++n) {
      quillmar::CommandResult result;
      result.set_command_id("r" + std::to_string(n));
      result.set_output(std::string(16 * 1024, 'x'));
      if (!co_await s.write_behind(std::move(result), /*more_follow=*/true)) break;
    }
    co_return n;
  }(stream));
  ASSERT_TRUE(server_->wait_until([&] { return server_->result_count() >= 50; }));
  server_->end_command_streams(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "restarting"));
  auto handed = run(writer.join());
  ASSERT_TRUE(handed);
  EXPECT_LT(*handed, 100000) << "the writer never learnt that the call had ended";
  (void)run(stream.flushed());  // returns: nothing waits behind a call that has ended
  EXPECT_LE(stream.writes_completed(), static_cast<uint64_t>(*handed));
}

TEST_F(CallTest, AbortingAReaderOrDroppingTheHandleCancelsTheStream) {
  {
    // The reader owns the only handle, so nothing but the abort can end the call.
    std::atomic<bool> reading{false};
    auto reader = async::spawn(rt_.executor(), [](auto s, std::atomic<bool>& reading) -> async::Task<void> {
      reading = true;
      auto r = co_await s.read();
      (void)r;
    }(call::command_stream(*client_->service(), client_->credentials()), reading));
    ASSERT_TRUE(server_->wait_until([&] { return reading.load() && server_->open_command_streams() == 1; }));
    reader.abort();
    auto joined = run(reader.join());
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().find<async::JoinError>()->kind, async::JoinError::Kind::Cancelled);
    ASSERT_TRUE(server_->wait_until([&] { return server_->open_command_streams() == 0; }))
        << "the abort did not cancel the call";
  }
  {
    auto stream = std::make_optional(call::command_stream(*client_->service(), client_->credentials()));
    ASSERT_TRUE(server_->wait_until([&] { return server_->open_command_streams() == 1; }));
    stream.reset();
    ASSERT_TRUE(server_->wait_until([&] { return server_->open_command_streams() == 0; }));
  }
  EXPECT_EQ(server_->command_streams().size(), 2u);
}

TEST(CommandStreamWaitTest, PicksBothQueuesFairlyAndLosesNothing) {
  async::Runtime rt(async::Runtime::Options{.threads = 2});
  auto [results_tx, results] = async::bounded<quillmar::CommandResult>(64);
  auto [requests_tx, requests] = async::bounded<quillmar::CommandRequest>(64);
  for (int i = 0; i < 64; ++i) {
    quillmar::CommandResult r;
    r.set_command_id("r" + std::to_string(i));
    ASSERT_TRUE(results_tx.try_send(std::move(r)));
    quillmar::CommandRequest q;
    q.set_command_id("q" + std::to_string(i));
    ASSERT_TRUE(requests_tx.try_send(std::move(q)));
  }
  auto picked = rt.block_on([](auto& results, auto& requests) -> async::Task<std::vector<std::string>> {
    std::mt19937_64 rng(7);
    std::vector<std::string> order;
    for (int i = 0; i < 64; ++i) {
      auto event = co_await client::command_stream_wait(results, requests, rng);
      if (event.index() == 0) order.push_back(std::get<0>(event)->command_id());
      else order.push_back(std::get<1>(event)->command_id());
    }
    co_return order;
  }(results, requests));
  size_t from_results = std::count_if(picked.begin(), picked.end(), [](auto& s) { return s[0] == 'r'; });
  EXPECT_GT(from_results, 16u);
  EXPECT_LT(from_results, 48u);
  // What was not picked is still there, in order.
  size_t next_result = from_results, next_request = picked.size() - from_results;
  while (auto r = results.try_receive()) EXPECT_EQ(r->command_id(), "r" + std::to_string(next_result++));
  while (auto q = requests.try_receive()) EXPECT_EQ(q->command_id(), "q" + std::to_string(next_request++));
  EXPECT_EQ(next_result, 64u);
  EXPECT_EQ(next_request, 64u);

  // A closed queue counts as ready.
  auto [tx2, closed_results] = async::bounded<quillmar::CommandResult>(1);
  { auto gone = std::move(tx2); }
  auto [keep_tx, empty_requests] = async::bounded<quillmar::CommandRequest>(1);
  auto event = rt.block_on([](auto& a, auto& b) -> async::Task<client::CommandStreamEvent> {
    std::mt19937_64 rng(1);
    co_return co_await client::command_stream_wait(a, b, rng);
  }(closed_results, empty_requests));
  ASSERT_EQ(event.index(), 0u);
  EXPECT_FALSE(std::get<0>(event).has_value());
}

}  // namespace
}  // namespace korvan::grpc
