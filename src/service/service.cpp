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
#include "grpc/connect.h"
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
  // A new identity is written during the start-up pause (Service::start_identity_save). Reading
  // the settings reads files (the identity, the settings file): on the blocking pool.
  config::Config config =
      co_await async::blocking([] { return config::Config::from_env(config::Config::IdentitySaving::deferred); });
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
    if (co_await async::blocking([&config] { return config.retry_identity(); })) {
      spdlog::info("The agent identity can be read again");
    }
  }
  co_return config;
}

// Opens the offline buffer on the blocking pool. The job owns copies of what it uses: it runs to
// its end even when the awaiting task is aborted. A function of its own rather than a coroutine
// lambda with captures: g++ 12 destroyed such a lambda's captured path twice.
async::Task<Result<storage::sqlite::MetricsBuffer>> open_buffer(fs::path path, size_t cap, Clock* clock) {
  auto job = [path = std::move(path), cap, clock] { return storage::sqlite::MetricsBuffer::open(path, cap, *clock); };
  auto opened = co_await async::blocking(std::move(job));
  co_return opened;
}

// Writes a new agent identity on the blocking pool, with a copy of it.
async::Task<Status> save_identity(config::identity::AgentIdentity identity, fs::path data_dir) {
  auto job = [identity = std::move(identity), data_dir = std::move(data_dir)] { return identity.save(data_dir); };
  auto saved = co_await async::blocking(std::move(job));
  co_return saved;
}

// The service body: what start-up builds, the registration loop, and serving one registered
// connection. One object per run_agent; it lives on the service's own task and owns everything
// it does not hand out as a shared handle.
class Service {
 public:
  // Start-up steps up to the scheduler loop (no step looks at the ShutdownFlag); `arm` does the
  // rest after the start-up pause.
  Service(async::Executor ex, ShutdownFlag shutdown, const ServiceSettings& settings, config::Config config)
      : settings_(settings),
        clock_(settings.clock != nullptr ? *settings.clock : real_clock()),
        ex_(std::move(ex)),
        shutdown_(std::move(shutdown)),
        is_service_(platform::started_as_service()),
        config_(std::move(config)),
        store_(policy::PolicyStore::open(config_.data_dir)),
        protected_paths_(filetransfer::protected_::for_config(config_)),
        identity_(config_.identity),
        connection_(connection::registration::RegistrationRetry(clock_, uniform_random, config_.pairing_token),
                    settings.first_reconnect_delay, settings.longest_reconnect_delay),
        update_wait_(clock_) {
    policy::spawn_watcher(store_, ex_, clock_, on_policy_change(ex_, screen_slot_));
    log_identity();
    check_update_address();
    read_system_names();
    status_ = host_ui::SharedStatus::create(hostname_, config_.agent_id, std::string(build::kVersion),
                                            config_.server_url);
    status_->set_enrolled(identity_.enrolled);
    status_->set_claim_source(config_.update_url, config_.data_dir);
    async::spawn(ex_, host_ui::server_unix::serve(status_, store_));
    start_identity_save();
    start_buffer_open();
    results_ = std::make_shared<tasks::results::ResultQueue>(clock_);
    scheduler_ = tasks::scheduler::TaskScheduler::create(config_.agent_id, results_, clock_);
    scheduler_->set_policy(store_->record());
    async::spawn(ex_, tasks::scheduler::run(scheduler_, shutdown_));
  }

  // The start-up steps after the pause: the liveness stamp with its watchdog and the machine
  // identity.
  void arm() {
    liveness_.emplace(clock_);
    watchdog::spawn(ex_, *liveness_, clock_);
    machine_.emplace(config::machine_key::MachineIdentity(config_.data_dir, config_.tls.enabled)
                         .trusting_ca_file(config_.tls.ca_cert));
    machine_->set_shared_available(config_.tls.has_shared_certificate());
  }

  // The registration loop: until shutdown, an update restart or a registration error.
  async::Task<Status> run() {
    for (;;) {
      if (shutdown_.is_set()) {
        spdlog::info("Korvan Agent shutdown complete");
        co_return Status();
      }
      liveness_->stamp(clock_);
      if (at_loop_top(is_service_, update_restart_, update_wait_, pending_work()) == UpdateStep::Restart) {
        co_return Status();
      }
      register_::Pass pass = registration_pass();
      auto outcome = co_await register_::attempt(pass);
      if (!outcome) co_return std::unexpected(std::move(outcome.error()));
      if (!*outcome) continue;
      if (co_await serve(std::move(**outcome)) == Served::Restart) co_return Status();
    }
  }

 private:
  enum class Served { Reconnect, Shutdown, Restart };

  PendingWorkFn pending_work() const {
    return [scheduler = scheduler_, results = results_] {
      return PendingWork{scheduler->running(), static_cast<uint64_t>(results->undelivered())};
    };
  }

  void log_identity() const {
    spdlog::info("Agent ID: {}", config_.agent_id);
    if (identity_.enrolled) {
      spdlog::info("Agent is enrolled{}",
                   identity_.tenant_id ? fmt::format(" in tenant {}", text::printable(*identity_.tenant_id, 256)) : "");
    } else if (config_.pairing_token) {
      spdlog::info("Pairing token present; will enrol on registration");
    }
    spdlog::info("Server address: {}", config_.server_url);
    spdlog::info("TLS enabled: {}", config_.tls.enabled);
  }

  void check_update_address() {
    if (config_.update_url.empty()) return;
    if (auto checked = update::transport::check_base_url(config_.update_url); checked) {
      updates_on_ = true;
    } else {
      spdlog::error("Agent updates and share codes are off: {}", checked.error());
    }
  }

  void read_system_names() {
    auto system = metrics::make_system_info();
    hostname_ = or_unknown(system->host_name());
    os_name_ = or_unknown(system->os_name());
    os_version_ = or_unknown(system->os_version());
  }

  // Creating a new buffer file syncs it to disk several times, which took longer than all the
  // rest of start-up together. It is opened on the blocking pool while the start-up pause runs
  // and taken in by finish_start_up_writes right after the pause, before anything can be buffered or
  // flushed.
  // A new identity (the first start, or a changed agent-id setting) is written, with its syncs,
  // while the start-up pause runs; finish_start_up_writes waits for it after the pause, before
  // the agent id is sent anywhere. Killed before it is on disk, the agent simply starts as a new
  // agent next time: the server never saw this id.
  void start_identity_save() {
    if (!config_.identity_unsaved) return;
    identity_saving_ = async::spawn(ex_, save_identity(identity_, config_.data_dir));
  }

  void start_buffer_open() {
    std::error_code ignored;
    fs::create_directories(config_.data_dir, ignored);
    buffer_opening_ = async::spawn(ex_, open_buffer(buffer_path(), config_.max_buffered_metrics, &clock_));
  }

 public:
  async::Task<void> finish_start_up_writes() {
    if (identity_saving_.valid()) {
      auto saved = co_await identity_saving_.join();
      if (saved && !*saved) spdlog::warn("Could not persist agent identity: {}", saved->error());
      if (!saved) spdlog::warn("Could not persist agent identity: {}", saved.error());
    }
    auto opened = co_await buffer_opening_.join();
    if (opened && *opened) {
      buffer_.emplace(std::move(**opened));
      spdlog::info("Metrics buffer initialized at {}", text::debug_quoted(buffer_path().string()));
    } else {
      const Error& why = opened ? opened->error() : opened.error();
      spdlog::warn("Failed to initialize metrics buffer: {:#}. Offline buffering disabled.", why);
    }
  }

 private:
  fs::path buffer_path() const { return config_.data_dir / "metrics_buffer.db"; }

  register_::Pass registration_pass() {
    register_::Pass pass{
        .config = config_,
        .identity = identity_,
        .connection = connection_,
        .machine = *machine_,
        .status = status_,
        .scheduler = scheduler_,
        .results = results_,
        .liveness = *liveness_,
        .shutdown = shutdown_,
        .update_restart = update_restart_,
        .restart_held = [this] { return update_wait_.would_hold(pending_work()()); },
        .hostname = hostname_,
        .os_name = os_name_,
        .os_version = os_version_,
        .clock = clock_,
    };
    pass.connect_options.timeout = settings_.connect_timeout;
    return pass;
  }

  heartbeat::Timings timings() const {
    heartbeat::Timings t;
    t.limit = settings_.heartbeat_limit;
    t.flush_limit = settings_.flush_limit;
    t.flush_spacing = settings_.flush_spacing;
    t.wait_step = settings_.wait_step;
    t.flush_batch = settings_.flush_batch;
    return t;
  }

  // What follows each successful registration, up to the start of the per-connection runtime.
  pass::PassRuntime start_runtime(const grpc::client::AgentClient& client) {
    if (results_->last_backend_acknowledged() != std::optional<bool>(true)) {
      if (size_t removed = scheduler_->clear(); removed > 0) {
        spdlog::info(
            "This server does not keep the agent's tasks up to date across an outage; taking the list afresh from "
            "it ({} task(s) until it sends them)",
            removed);
      }
    }
    return pass::PassRuntime::start(ex_, pass::StartArgs{
                                             .agent_id = config_.agent_id,
                                             .data_dir = config_.data_dir,
                                             .protected_paths = protected_paths_,
                                             .client = client,
                                             .policy = store_->record(),
                                             .screen_slot = screen_slot_,
                                             .scheduler = scheduler_,
                                             .results = results_,
                                             .shutdown = shutdown_,
                                         });
  }

  // The share credentials, the agent secret and, on the first registration, the update loop.
  void hand_out_credentials() {
    status_->set_share_credentials(updates_on_ ? config_.update_url : std::string(), config_.agent_id,
                                   identity_.agent_secret);
    secret_cell_.replace(identity_.agent_secret);
    if (config_.update_url.empty() || update_loop_started_) return;
    auto updater = std::make_shared<update::Updater>(
        config_.update_url, config_.agent_id, secret_cell_,
        update::UpdaterOptions{.clock = &clock_, .ca_pem = settings_.update.ca_pem});
    updater->set_data_dir(config_.data_dir);
    if (settings_.update.release_keys) updater->set_release_keys(*settings_.update.release_keys);
    if (settings_.update.layout_source) updater->set_layout_source(settings_.update.layout_source);
    async::spawn(ex_, update::run(std::move(updater), shutdown_, update_restart_));
    update_loop_started_ = true;
  }

  // One registered connection: the per-connection runtime, the flush and the heartbeat loop,
  // until the connection is lost, shutdown or an update restart.
  async::Task<Served> serve(grpc::client::AgentClient client) {
    pass::PassRuntime runtime = start_runtime(client);
    hand_out_credentials();

    heartbeat::Link link{
        .client = client,
        .machine = *machine_,
        .buffer = buffer_,
        .connection = connection_,
        .status = *status_,
        .collector = collector_,
        .liveness = *liveness_,
        .shutdown = shutdown_,
        .clock = clock_,
        .timings = timings(),
        .policy = store_->record(),
    };
    switch (co_await heartbeat::flush(link)) {
      case heartbeat::FlushEnd::Complete:
      case heartbeat::FlushEnd::Pending:
        break;
      case heartbeat::FlushEnd::ConnectionLost:
        co_await std::move(runtime).end();
        co_return Served::Reconnect;
      case heartbeat::FlushEnd::Shutdown:
        co_await std::move(runtime).end();
        co_return Served::Shutdown;
    }

    spdlog::info("Starting heartbeat loop");
    const PendingWorkFn pending = pending_work();
    const heartbeat::RestartCheck restart_now = [&]() -> async::Task<bool> {
      if (!is_service_ || !update_restart_.is_set()) co_return false;
      const uint64_t sessions = co_await runtime.sessions_open();
      co_return at_heartbeat_round(update_restart_, update_wait_, sessions, pending) == UpdateStep::Restart;
    };
    switch (co_await heartbeat::run_loop(link, restart_now)) {
      case heartbeat::LoopEnd::Shutdown:
        spdlog::info("Shutdown requested, exiting heartbeat loop");
        co_await std::move(runtime).end();
        co_return Served::Shutdown;
      case heartbeat::LoopEnd::Failed:
        co_await std::move(runtime).end();
        co_return Served::Reconnect;
      case heartbeat::LoopEnd::Restart:
        // No session is open: the runtime and the client are dropped without the orderly end.
        co_return Served::Restart;
    }
    co_return Served::Reconnect;
  }

  const ServiceSettings settings_;
  Clock& clock_;
  const async::Executor ex_;
  const ShutdownFlag shutdown_;
  UpdateRestartFlag update_restart_;
  AgentSecretCell secret_cell_;
  const bool is_service_;
  const config::Config config_;
  std::shared_ptr<policy::PolicyStore> store_;
  const std::vector<fs::path> protected_paths_;
  ScreenManagerSlot screen_slot_;
  config::identity::AgentIdentity identity_;
  bool updates_on_ = false;
  std::string hostname_;
  std::string os_name_;
  std::string os_version_;
  std::shared_ptr<host_ui::SharedStatus> status_;
  connection::state::ConnectionManager connection_;
  metrics::collector::MetricsCollector collector_;
  std::optional<storage::sqlite::MetricsBuffer> buffer_;
  async::JoinHandle<Result<storage::sqlite::MetricsBuffer>> buffer_opening_;
  async::JoinHandle<Status> identity_saving_;
  std::shared_ptr<tasks::results::ResultQueue> results_;
  std::shared_ptr<tasks::scheduler::TaskScheduler> scheduler_;
  std::optional<watchdog::Liveness> liveness_;
  std::optional<config::machine_key::MachineIdentity> machine_;
  UpdateWait update_wait_;
  bool update_loop_started_ = false;
};

}  // namespace

asio::awaitable<Status> run_agent(ShutdownFlag shutdown) { return run_agent(std::move(shutdown), ServiceSettings{}); }

asio::awaitable<Status> run_agent(ShutdownFlag shutdown, ServiceSettings settings) {
  const async::Executor ex = co_await asio::this_coro::executor;
  Clock& clock = settings.clock != nullptr ? *settings.clock : real_clock();
  spdlog::info("Starting Korvan Agent v{}", build::kVersion);
  config::Config config = co_await readable_config(shutdown, clock);
  if (config.identity_unreadable) {
    spdlog::info("Korvan Agent shutdown complete");
    co_return Status();
  }
  // Start-up opens the policy store, resolves the protected paths, reads the system's names and
  // figures and creates the shared status: files all of it, so it runs on the blocking pool. The
  // tasks it starts run on the io thread as soon as they are spawned.
  auto service = co_await async::blocking([&] {
    return std::make_unique<Service>(ex, std::move(shutdown), settings, std::move(config));
  });
  // The transport starts during the pause, so that the first connection after it finds gRPC
  // running.
  grpc::client::prepare_transport();
  co_await async::sleep(clock, settings.startup_pause);
  co_await service->finish_start_up_writes();
  service->arm();
  co_return co_await service->run();
}

}  // namespace korvan
