// Signals held from the top of a program until its watcher takes them over. Every case runs in a
// child process of its own (a death test): a signal that slipped through ends that child, and the
// test says how, instead of ending the test program.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/signal.h"
#include "support/async/run.h"

namespace korvan::async {
namespace {

using namespace std::chrono_literals;

// Ends the child: 0 when `ok`, else 1 after saying why on standard error.
[[noreturn]] void finish(bool ok, const std::string& why) {
  if (!ok) std::fprintf(stderr, "%s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

int wait_once(Runtime& rt, std::vector<int> signals) {
  try {
    return korvan::testing::run_task(rt, wait_for_signal(std::move(signals)), 10s);
  } catch (const std::exception& e) {
    finish(false, e.what());
  }
}

// A signal that comes before any watcher, or that was pending and blocked when the program
// started (a parent that left it so), is the first watcher's signal; the process goes on.
TEST(SignalHoldDeathTest, AnEarlySignalIsTheFirstWatchersAndEndsNothing) {
  struct Case {
    const char* name;
    bool pending_at_start;
    int sent;
  };
  for (const Case c : {Case{"raised while held, SIGTERM", false, SIGTERM}, Case{"raised while held, SIGINT", false, SIGINT},
                       Case{"pending and blocked at the start, SIGTERM", true, SIGTERM},
                       Case{"pending and blocked at the start, SIGINT", true, SIGINT}}) {
    EXPECT_EXIT(
        {
          if (c.pending_at_start) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, c.sent);
            ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
            ::kill(::getpid(), c.sent);
          }
          SignalHold hold;
          if (!c.pending_at_start) ::raise(c.sent);
          Runtime rt;
          const int got = wait_once(rt, {SIGINT, SIGTERM});
          // Taken once: a second wait sees only what comes after it began.
          std::optional<int> again = take_held_signal(std::array{SIGINT, SIGTERM});
          rt.shutdown();
          finish(got == c.sent && !again, "wait returned " + std::to_string(got));
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

// A signal sent from another thread at any moment around the watcher's start reaches the
// watcher exactly once: before its set is in place through the note, after through the set, and
// in the instant of the change through whichever looked last. Each round holds anew (the wait's
// set puts the default action back when it ends).
TEST(SignalHoldDeathTest, ASignalRacingTheWatchersStartIsNeverLostNorFatal) {
  EXPECT_EXIT(
      {
        Runtime rt;
        std::mt19937 random(12345);
        for (int round = 0; round < 400; ++round) {
          SignalHold hold;
          const int spins = static_cast<int>(random() % 20'000);
          std::atomic<bool> go{false};
          std::thread sender([&] {
            while (!go.load()) {
            }
            for (volatile int i = 0; i < spins; ++i) {
            }
            ::kill(::getpid(), SIGTERM);
          });
          go = true;
          const int got = wait_once(rt, {SIGTERM});
          sender.join();
          if (got != SIGTERM) finish(false, "round " + std::to_string(round) + ": " + std::to_string(got));
        }
        rt.shutdown();
        finish(true, "");
      },
      ::testing::ExitedWithCode(0), "");
}

// Letting go puts the default action back: a signal noted and not taken ends the process by it
// then, and one that comes afterwards ends it too.
TEST(SignalHoldDeathTest, ReleaseGivesBackTheDefaultActionAndRaisesWhatWasNoted) {
  EXPECT_EXIT(
      {
        SignalHold hold;
        ::raise(SIGINT);
        ::fprintf(stderr, "still here\n");
        release_held_signals();
        finish(false, "lived on after the release");
      },
      ::testing::KilledBySignal(SIGINT), "still here");
  EXPECT_EXIT(
      {
        {
          SignalHold hold;
        }
        ::raise(SIGTERM);
        finish(false, "lived on after the hold ended");
      },
      ::testing::KilledBySignal(SIGTERM), "");
  // Without a hold, letting go and taking do nothing.
  release_held_signals();
  EXPECT_FALSE(take_held_signal(std::array{SIGINT, SIGTERM}));
}

}  // namespace
}  // namespace korvan::async
