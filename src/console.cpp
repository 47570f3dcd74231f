#include "console.h"

#include <algorithm>
#include <exception>
#include <future>
#include <system_error>
#include <iostream>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "interrupt.h"
#include "layout/layout.h"
#include "screen/helper_args.h"
#include "service.h"
#include "service_peer/service_peer.h"

namespace korvan {

namespace {

bool has(std::span<const std::string> args, std::string_view option) {
  return std::find(args.begin(), args.end(), option) != args.end();
}

// A role whose subsystem this program does not carry.
Error not_in_this_build(std::string_view what) {
  return Error(fmt::format("{} is not part of this build of {}", what, layout::Layout::current().agent_program()));
}

asio::awaitable<Result<int>> console_main(std::vector<std::string> args) {
  const Role role = choose_role(args);
  switch (role.kind) {
    case Role::HelperPipe:
      co_return fail("the session helper is only used on Windows");
    case Role::HostWindow:
      std::cerr << fmt::format("the host window could not run: {:#}\n", not_in_this_build("the host window"));
      co_return 1;
    case Role::ApplyPolicy: {
      Error error = not_in_this_build("changing the host settings");
      std::cerr << fmt::format("{:#}\n", error);
      co_return service_peer::is_refusal(error) ? 5 : 1;
    }
    case Role::CheckSessionHelper:
      co_return std::unexpected(not_in_this_build("the session diagnostic"));
    case Role::CheckCapture:
      co_return std::unexpected(not_in_this_build("screen capture"));
    case Role::Service:
      break;
  }
  ShutdownFlag shutdown;
  spawn_interrupt_task(co_await asio::this_coro::executor, shutdown);
  Status status = co_await run_agent(shutdown);
  if (!status) co_return std::unexpected(status.error());
  co_return 0;
}

}  // namespace

Role choose_role(std::span<const std::string> args) {
  std::vector<std::string> whole{std::string()};
  whole.insert(whole.end(), args.begin(), args.end());
  if (screen::helper::helper_pipe_from_args(whole)) return Role{.kind = Role::HelperPipe};
  if (has(args, "--host-ui")) return Role{.kind = Role::HostWindow, .from_service = has(args, "--from-service")};
  if (auto it = std::find(args.begin(), args.end(), "--apply-policy"); it != args.end()) {
    return Role{.kind = Role::ApplyPolicy, .policy = it + 1 != args.end() ? *(it + 1) : std::string()};
  }
  if (has(args, "--check-session-helper")) return Role{.kind = Role::CheckSessionHelper};
  if (has(args, "--check-capture")) return Role{.kind = Role::CheckCapture};
  return Role{};
}

Result<int> run_console(std::span<const std::string> args) {
  // One context served by a pool of worker threads, one per hardware thread.
  asio::io_context context;
  auto work = asio::make_work_guard(context);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  workers.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&context] { context.run(); });
  } catch (const std::system_error& e) {
    work.reset();
    context.stop();
    for (auto& worker : workers) worker.join();
    return std::unexpected(Error(e.what()).context("building the async runtime"));
  }

  std::promise<Result<int>> done;
  asio::co_spawn(context, console_main(std::vector<std::string>(args.begin(), args.end())),
                 [&done](std::exception_ptr exception, Result<int> result) {
                   if (exception) {
                     done.set_exception(exception);
                   } else {
                     done.set_value(std::move(result));
                   }
                 });
  std::future<Result<int>> outcome = done.get_future();
  outcome.wait();

  // Shut down: no new work runs, the workers return, and the tasks still spawned are dropped
  // with the context.
  work.reset();
  context.stop();
  for (auto& worker : workers) worker.join();
  return outcome.get();
}

}  // namespace korvan
