#include "async/signal.h"

#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace korvan::async {

Task<int> wait_for_signal(std::vector<int> signals) {
  asio::signal_set set(co_await asio::this_coro::executor);
  for (int s : signals) set.add(s);
  co_return co_await set.async_wait(asio::use_awaitable);
}

}  // namespace korvan::async
