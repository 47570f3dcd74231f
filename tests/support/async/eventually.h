// Polls `done` in real time, in small steps, until it holds or `limit` has passed; for states
// another thread reaches with no event a test could wait on. Never used for time rules, which
// go through the clock seam.
#pragma once

#include <chrono>
#include <thread>

namespace korvan::testing {

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace korvan::testing
