// korvan-grpc-timer-cycles: gRPC started and ended again and again in one process, with the lean
// channel timers installed as the agent installs them. Each round starts gRPC (an alarm's
// completion queue holds it), sets a timer an hour away and one due shortly, waits for the near
// one, checks that gRPC's timer thread then sleeps on the far one, and ends gRPC again (its timer
// thread and timer list too). A test runs it as a child: a fresh process is the only place
// where gRPC is not already held for good.
//
//   korvan-grpc-timer-cycles ROUNDS
//
// Prints "round N: ok" per round and exits 0; on the first failure prints why and exits 1.
#include <grpc/grpc.h>
#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "grpc/lean_timers.h"

namespace {

gpr_timespec in_ms(long ms) {
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(ms, GPR_TIMESPAN));
}

int fail(int round, const char* why) {
  std::printf("round %d: %s\n", round, why);
  return 1;
}

// Polls the layer for up to ten seconds until gRPC's timer thread sleeps more than ten minutes.
bool sleeps_long() {
  for (int i = 0; i < 5000; ++i) {
    auto state = korvan::grpc::lean_timers_state();
    if (state.next_check_in && *state.next_check_in > std::chrono::minutes(10)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (!korvan::grpc::use_lean_timers()) return fail(0, "the lean timers are not in place");
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  for (int round = 1; round <= rounds; ++round) {
    if (grpc_is_initialized()) return fail(round, "gRPC is still running from the round before");
    {
      grpc::CompletionQueue queue;
      grpc::Alarm far;
      grpc::Alarm near;
      far.Set(&queue, in_ms(3'600'000), reinterpret_cast<void*>(1));
      gpr_timespec near_deadline = in_ms(100);
      near.Set(&queue, near_deadline, reinterpret_cast<void*>(2));
      void* tag = nullptr;
      bool ok = false;
      if (queue.AsyncNext(&tag, &ok, in_ms(10'000)) != grpc::CompletionQueue::GOT_EVENT) {
        return fail(round, "the near timer did not fire");
      }
      if (tag != reinterpret_cast<void*>(2) || !ok) return fail(round, "another completion came first");
      if (gpr_time_cmp(gpr_now(GPR_CLOCK_MONOTONIC), near_deadline) < 0) return fail(round, "fired early");
      if (!sleeps_long()) return fail(round, "the timer thread does not sleep on the far timer");
      far.Cancel();
      if (queue.AsyncNext(&tag, &ok, in_ms(10'000)) != grpc::CompletionQueue::GOT_EVENT || ok) {
        return fail(round, "the far timer was not cancelled");
      }
      queue.Shutdown();
      while (queue.Next(&tag, &ok)) {
      }
    }
    // The queue and the alarms were gRPC's last users: it ends here, synchronously.
    std::printf("round %d: ok\n", round);
  }
  return 0;
}
