#include "service/service.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "async/task.h"
#include "async/time.h"
#include "base/text.h"
#include "build_config.h"
#include "config/config.h"
#include "config/identity.h"
#include "config/machine_key.h"
#include "connection/registration.h"
#include "connection/state.h"
#include "filetransfer/protected.h"
#include "grpc/client.h"
#include "host_ui/server_unix.h"
#include "host_ui/status.h"
#include "metrics/collector.h"
#include "metrics/system_info.h"
#include "pass/runtime.h"
#include "platform/service_manager.h"
#include "policy/store.h"
#include "policy/watcher.h"
#include "register/attempt.h"
#include "screen/manager.h"
#include "screen/manager_slot.h"
#include "service/heartbeat.h"
#include "storage/sqlite.h"
#include "tasks/results.h"
#include "tasks/scheduler.h"
#include "tasks/scheduler_loop.h"
#include "update/agent_secret.h"
#include "update/restart_hold.h"
#include "update/transport.h"
#include "update/updater.h"
#include "watchdog/task.h"
#include "watchdog/watchdog.h"

// g++ 12 pairs the aligned_alloc inside asio's frame allocator with the frame's class-specific
// operator delete and warns about a mismatch; that delete hands the memory to free(), which is
// right. The warning only appears for coroutine frames as large as run_agent's.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvan {

namespace {

namespace fs = std::filesystem;

double uniform_random() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

std::string or_unknown(std::optional<std::string_view> value) {
  return value ? std::string(*value) : std::string("unknown");
}

// The policy-change callback: switching remote access or screen sharing off at the computer
// stops every screen session of the runtime that is running now. The closing runs on a task of
// its own, so the caller reporting the change is not held up.
policy::PolicyStore::Callback on_policy_change(async::Executor ex, ScreenManagerSlot slot) {
  return [ex = std::move(ex), slot = std::move(slot)](policy::HostPolicy policy) {
    if (policy.remote_access && policy.screen) return;
    auto manager = slot.current();
    if (!manager) return;
    async::spawn(ex, [manager]() -> async::Task<void> { co_await manager->close_all(); });
  };
}

// How often an identity file that exists but cannot be read is tried again.
constexpr std::chrono::seconds kIdentityRetry{10};

// The configuration, once its identity file can be read. An identity.json that exists but
// cannot be read is never replaced by a new identity (the computer would silently become a new
// agent): the service says why at ERROR, once per cause, and tries again every 10 s until it can
// or until shutdown, when the configuration is returned with identity_unreadable still set.
asio::awaitable<config::Config> readable_config(const ShutdownFlag& shutdown, Clock& clock) {
  config::Config config = config::Config::from_env();
  std::string said;
  while (config.identity_unreadable) {
    std::string why = fmt::format("{:#}", *config.identity_unreadable);
    if (why != said) {
      spdlog::error(
          "The agent identity cannot be read ({}); not starting as a new agent in its place. Make the file readable "
          "by this service; trying again every {} s",
          why, kIdentityRetry.count());
      said = std::move(why);
    }
    if (!co_await async::sleep_in_steps(clock, kIdentityRetry, shutdown)) co_return config;
    if (config.retry_identity()) spdlog::info("The agent identity can be read again");
  }
  co_return config;
}

}  // namespace

asio::awaitable<Status> run_agent(ShutdownFlag shutdown) { return run_agent(std::move(shutdown), ServiceSettings{}); }

asio::awaitable<Status> run_agent(ShutdownFlag shutdown, ServiceSettings settings) {
  Clock& clock = settings.clock != nullptr ? *settings.clock : real_clock();
  const async::Executor ex = co_await asio::this_coro::executor;

  // --- Start-up; no step looks at the ShutdownFlag.
  spdlog::info("Starting Korvan Agent v{}", build::kVersion);
  UpdateRestartFlag update_restart;
  AgentSecretCell secret_cell;
  const bool is_service = platform::started_as_service();
  const config::Config config = co_await readable_config(shutdown, clock);
  if (config.identity_unreadable) {
    spdlog::info("Korvan Agent shutdown complete");
    co_return Status();
  }
  std::shared_ptr<policy::PolicyStore> store = policy::PolicyStore::open(config.data_dir);
  const std::vector<fs::path> protected_paths = filetransfer::protected_::for_config(config);
  ScreenManagerSlot screen_slot;
  policy::spawn_watcher(store, ex, clock, on_policy_change(ex, screen_slot));
  config::identity::AgentIdentity identity = config.identity;

  spdlog::info("Agent ID: {}", config.agent_id);
  if (identity.enrolled) {
    spdlog::info("Agent is enrolled{}", identity.tenant_id ? fmt::format(" in tenant {}", *identity.tenant_id) : "");
  } else if (config.pairing_token) {
    spdlog::info("Pairing token present; will enrol on registration");
  }
  spdlog::info("Server address: {}", config.server_url);
  spdlog::info("TLS enabled: {}", config.tls.enabled);

  bool updates_on = false;
  if (!config.update_url.empty()) {
    if (auto checked = update::transport::check_base_url(config.update_url); checked) {
      updates_on = true;
    } else {
      spdlog::error("Agent updates and share codes are off: {}", checked.error());
    }
  }

  std::string hostname;
  std::string os_name;
  std::string os_version;
  {
    auto system = metrics::make_system_info();
    hostname = or_unknown(system->host_name());
    os_name = or_unknown(system->os_name());
    os_version = or_unknown(system->os_version());
  }

  std::shared_ptr<host_ui::SharedStatus> status =
      host_ui::SharedStatus::create(hostname, config.agent_id, std::string(build::kVersion), config.server_url);
  status->set_enrolled(identity.enrolled);
  status->set_claim_source(config.update_url, config.data_dir);
  async::spawn(ex, host_ui::server_unix::serve(status, store));

  connection::state::ConnectionManager connection(
      connection::registration::RegistrationRetry(clock, uniform_random, config.pairing_token),
      settings.first_reconnect_delay, settings.longest_reconnect_delay);
  metrics::collector::MetricsCollector collector;

  {
    std::error_code ignored;
    fs::create_directories(config.data_dir, ignored);
  }
  std::optional<storage::sqlite::MetricsBuffer> buffer;
  {
    const fs::path path = config.data_dir / "metrics_buffer.db";
    auto opened = storage::sqlite::MetricsBuffer::open(path, config.max_buffered_metrics, clock);
    if (opened) {
      buffer.emplace(std::move(*opened));
      spdlog::info("Metrics buffer initialized at {}", text::debug_quoted(path.string()));
    } else {
      spdlog::warn("Failed to initialize metrics buffer: {:#}. Offline buffering disabled.", opened.error());
    }
  }

  auto results = std::make_shared<tasks::results::ResultQueue>(clock);
  std::shared_ptr<tasks::scheduler::TaskScheduler> scheduler =
      tasks::scheduler::TaskScheduler::create(config.agent_id, results);
  async::spawn(ex, tasks::scheduler::run(scheduler, shutdown));

  co_await async::sleep(clock, settings.startup_pause);

  watchdog::Liveness liveness(clock);
  watchdog::spawn(ex, liveness, clock);

  config::machine_key::MachineIdentity machine =
      config::machine_key::MachineIdentity(config.data_dir, config.tls.enabled).trusting_ca_file(config.tls.ca_cert);
  machine.set_shared_available(config.tls.has_shared_certificate());

  // --- The registration loop.
  UpdateWait update_wait(clock);
  const PendingWorkFn pending = [&scheduler, &results] {
    return PendingWork{scheduler->running(), static_cast<uint64_t>(results->undelivered())};
  };
  bool update_loop_started = false;
  heartbeat::Timings timings;
  timings.limit = settings.heartbeat_limit;
  timings.flush_limit = settings.flush_limit;
  timings.flush_spacing = settings.flush_spacing;
  timings.wait_step = settings.wait_step;

  for (;;) {
    if (shutdown.is_set()) {
      spdlog::info("Korvan Agent shutdown complete");
      co_return Status();
    }
    liveness.stamp(clock);
    if (at_loop_top(is_service, update_restart, update_wait, pending) == UpdateStep::Restart) co_return Status();

    register_::Pass pass{
        .config = config,
        .identity = identity,
        .connection = connection,
        .machine = machine,
        .status = status,
        .scheduler = scheduler,
        .results = results,
        .liveness = liveness,
        .shutdown = shutdown,
        .update_restart = update_restart,
        .restart_held = [&update_wait, &pending] { return update_wait.would_hold(pending()); },
        .hostname = hostname,
        .os_name = os_name,
        .os_version = os_version,
        .clock = clock,
    };
    pass.connect_options.timeout = settings.connect_timeout;
    auto outcome = co_await register_::attempt(pass);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    if (!*outcome) continue;
    grpc::client::AgentClient client = std::move(**outcome);

    // --- After each successful registration.
    if (results->last_backend_acknowledged() != std::optional<bool>(true)) {
      if (size_t removed = scheduler->clear(); removed > 0) {
        spdlog::info(
            "This server does not keep the agent's tasks up to date across an outage; taking the list afresh from "
            "it ({} task(s) until it sends them)",
            removed);
      }
    }
    pass::PassRuntime runtime = pass::PassRuntime::start(ex, pass::StartArgs{
                                                                 .agent_id = config.agent_id,
                                                                 .data_dir = config.data_dir,
                                                                 .protected_paths = protected_paths,
                                                                 .client = client,
                                                                 .policy = store->record(),
                                                                 .screen_slot = screen_slot,
                                                                 .scheduler = scheduler,
                                                                 .results = results,
                                                                 .shutdown = shutdown,
                                                             });
    status->set_share_credentials(updates_on ? config.update_url : std::string(), config.agent_id,
                                  identity.agent_secret);
    secret_cell.replace(identity.agent_secret);
    if (!config.update_url.empty() && !update_loop_started) {
      auto updater = std::make_shared<update::Updater>(config.update_url, config.agent_id, secret_cell);
      updater->set_data_dir(config.data_dir);
      async::spawn(ex, update::run(std::move(updater), shutdown, update_restart));
      update_loop_started = true;
    }

    heartbeat::Link link{
        .client = client,
        .machine = machine,
        .buffer = buffer,
        .connection = connection,
        .status = *status,
        .collector = collector,
        .liveness = liveness,
        .shutdown = shutdown,
        .clock = clock,
        .timings = timings,
        .policy = store->record(),
    };
    const heartbeat::FlushEnd flushed = co_await heartbeat::flush(link);
    if (flushed == heartbeat::FlushEnd::ConnectionLost) {
      co_await std::move(runtime).end();
      continue;
    }

    spdlog::info("Starting heartbeat loop");
    const heartbeat::RestartCheck restart_now = [&]() -> async::Task<bool> {
      if (!is_service || !update_restart.is_set()) co_return false;
      const uint64_t sessions = co_await runtime.sessions_open();
      co_return at_heartbeat_round(update_restart, update_wait, sessions, pending) == UpdateStep::Restart;
    };
    const heartbeat::LoopEnd ended = co_await heartbeat::run_loop(link, restart_now);
    switch (ended) {
      case heartbeat::LoopEnd::Shutdown:
        spdlog::info("Shutdown requested, exiting heartbeat loop");
        co_await std::move(runtime).end();
        break;
      case heartbeat::LoopEnd::Failed:
        co_await std::move(runtime).end();
        break;
      case heartbeat::LoopEnd::Restart:
        // No session is open: the runtime and the client are dropped without the orderly end.
        co_return Status();
    }
  }
}

}  // namespace korvan
