// One 200 KB frame through the helper socket: send_with_payload on one end of a Unix stream
// socket pair and next_message on the other, both on one async runtime (goal under 1 ms).
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <string>

#include "async/runtime.h"
#include "async/task.h"
#include "screen/ipc.h"

namespace {

using namespace korvan;
using namespace korvan::screen;

void BM_HelperFrameRoundTrip(benchmark::State& state) {
  async::Runtime rt;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  ipc::Channel::Socket a(rt.executor()), b(rt.executor());
  a.assign(asio::local::stream_protocol(), fds[0]);
  b.assign(asio::local::stream_protocol(), fds[1]);
  ipc::Channel writer(std::move(a)), reader(std::move(b));
  const std::string payload(200 * 1024, '\x5a');
  ipc::to_agent::Frame frame;
  frame.session_id = "helper";
  frame.width = 1920;
  frame.height = 1080;
  frame.keyframe = true;
  frame.payload_len = payload.size();
  const ipc::HelperToAgent message{frame};
  for (auto _ : state) {
    bool ok = rt.block_on([&]() -> async::Task<bool> {
      auto ex = co_await asio::this_coro::executor;
      auto sent = async::spawn(ex, writer.send_with_payload(message, payload));
      auto in = co_await reader.next_message<ipc::HelperToAgent>();
      auto done = co_await sent.join();
      co_return in.has_value() && done.has_value() && done->has_value() && in->payload->size() == payload.size();
    }());
    if (!ok) {
      state.SkipWithError("the frame did not arrive");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}
BENCHMARK(BM_HelperFrameRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
