#include "service/heartbeat.h"

#include <spdlog/spdlog.h>

#include "async/time.h"
#include "grpc/wire.h"
#include "quillmar.pb.h"
#include "server_clock/server_clock.h"

namespace korvan::heartbeat {

namespace {

using Roots = std::optional<std::pair<std::string, std::string>>;

// The abandoned call's own gRPC deadline comes this long after the round's limit, so that the
// limit is what ends the round and the call still frees its thread soon after.
constexpr std::chrono::seconds kCallGrace{1};

// Puts `snapshots` back into the buffer in their order and logs what it holds then.
void put_back(storage::sqlite::MetricsBuffer& buffer, std::span<const quillmar::SystemMetrics> snapshots) {
  for (const auto& snapshot : snapshots) {
    if (auto kept = buffer.buffer_metrics(snapshot); !kept) {
      spdlog::warn("Failed to buffer metrics: {:#}", kept.error());
      return;
    }
  }
  auto count = buffer.buffered_count();
  spdlog::info("Metrics buffered locally ({} total)", count ? *count : 0);
}

}  // namespace

quillmar::HostPolicySnapshot host_settings_snapshot(const policy::HostPolicy& settings) {
  quillmar::HostPolicySnapshot snapshot;
  snapshot.set_remote_access(settings.remote_access);
  snapshot.set_screen(settings.screen);
  snapshot.set_control(settings.control);
  snapshot.set_commands(settings.commands);
  snapshot.set_files(settings.files);
  snapshot.set_power(settings.power);
  snapshot.set_updated_at(settings.updated_at);
  snapshot.set_updated_by(grpc::wire_text(settings.updated_by));
  snapshot.set_ask(settings.ask);
  return snapshot;
}

async::Task<Result<Roots>> send(Link& link, const quillmar::SystemMetrics& snapshot, std::chrono::nanoseconds limit) {
  const auto call_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit) + kCallGrace;
  // The call runs on a copy of the client (copies share the channel), so an abandoned call
  // touches nothing of the service body; the interval it may take is carried back.
  std::optional<quillmar::HostPolicySnapshot> settings;
  if (link.policy) settings = host_settings_snapshot(link.policy->read());
  auto call = [copy = link.client, snapshot = snapshot, settings = std::move(settings),
               version = link.machine.roots_version(), call_timeout]() mutable {
    const grpc::client::ServerTimeReport to_server_clock = [](int64_t server_ms, int64_t sent_ms, int64_t arrived_ms) {
      server_clock::SHARED.observe(server_ms, sent_ms, arrived_ms);
    };
    auto outcome = copy.heartbeat(snapshot, settings ? &*settings : nullptr, version, to_server_clock, call_timeout);
    return std::pair<Result<Roots>, int32_t>(std::move(outcome), copy.heartbeat_interval());
  };
  auto blocking_call = async::blocking(std::move(call));
  auto answered = co_await async::with_timeout(link.clock, limit, std::move(blocking_call));
  if (!answered) {
    co_return failf("no answer within {}s", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  }
  link.client.set_heartbeat_interval(answered->second);
  co_return std::move(answered->first);
}

void connection_lost(Link& link) {
  spdlog::warn("Connection lost, initiating reconnection...");
  link.connection.mark_disconnected();
  link.status.set_connected(false);
}

async::Task<FlushEnd> flush(Link& link) {
  if (!link.buffer) co_return FlushEnd::Complete;
  auto drained = link.buffer->drain_buffered();
  if (!drained) {
    spdlog::warn("Failed to drain buffered metrics: {:#}", drained.error());
    co_return FlushEnd::Complete;
  }
  const std::vector<quillmar::SystemMetrics> snapshots = std::move(*drained);
  if (snapshots.empty()) co_return FlushEnd::Complete;
  spdlog::info("Flushing {} buffered metrics...", snapshots.size());
  for (size_t i = 0; i < snapshots.size(); ++i) {
    auto sent = co_await send(link, snapshots[i], link.timings.flush_limit);
    if (!sent) {
      spdlog::warn("Failed to flush buffered metric: {:#}", sent.error());
      // The drain removed them from the file: the failed one and the rest go back, so that a
      // lost connection costs no snapshot.
      put_back(*link.buffer, std::span(snapshots).subspan(i));
      connection_lost(link);
      co_return FlushEnd::ConnectionLost;
    }
    if (*sent) link.machine.adopt_server_roots((*sent)->first, (*sent)->second);
    co_await async::sleep(link.clock, link.timings.flush_spacing);
  }
  spdlog::info("Buffered metrics flush complete");
  co_return FlushEnd::Complete;
}

async::Task<LoopEnd> run_loop(Link& link, RestartCheck restart_now) {
  for (;;) {
    if (link.shutdown.is_set()) co_return LoopEnd::Shutdown;
    if (restart_now && co_await restart_now()) co_return LoopEnd::Restart;
    link.liveness.stamp(link.clock);

    const quillmar::SystemMetrics snapshot = link.collector.collect();
    spdlog::info("Sending heartbeat - CPU: {:.1f}%, Memory: {:.1f}%, Uptime: {}s", snapshot.cpu().usage_percent(),
                 snapshot.memory().usage_percent(), snapshot.uptime_seconds());
    auto sent = co_await send(link, snapshot, link.timings.limit);
    if (!sent) {
      spdlog::error("Heartbeat failed: {:#}", sent.error());
      if (link.buffer) {
        if (auto kept = link.buffer->buffer_metrics(snapshot); !kept) {
          spdlog::warn("Failed to buffer metrics: {:#}", kept.error());
        } else {
          auto count = link.buffer->buffered_count();
          spdlog::info("Metrics buffered locally ({} total)", count ? *count : 0);
        }
      }
      connection_lost(link);
      co_return LoopEnd::Failed;
    }
    if (*sent) link.machine.adopt_server_roots((*sent)->first, (*sent)->second);

    // The interval is read now, so a new one from this answer governs this very wait.
    const auto steps = static_cast<uint64_t>(link.client.heartbeat_wait().count());
    for (uint64_t counter = 0; counter < steps; ++counter) {
      if (link.shutdown.is_set()) co_return LoopEnd::Shutdown;
      co_await async::sleep(link.clock, link.timings.wait_step);
    }
  }
}

}  // namespace korvan::heartbeat
