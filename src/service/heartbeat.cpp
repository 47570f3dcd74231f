#include "service/heartbeat.h"

#include <malloc.h>

#include <algorithm>
#include <limits>
#include <atomic>

#include <spdlog/spdlog.h>

#include "async/runtime.h"
#include "async/sync.h"
#include "async/time.h"
#include "grpc/wire.h"
#include "platform/idle_memory.h"
#include "quillmar.pb.h"
#include "server_clock/server_clock.h"
#include "watchdog/task.h"
#include "base/text.h"

namespace korvan::heartbeat {

namespace {

using Roots = std::optional<std::pair<std::string, std::string>>;

// The abandoned call's own gRPC deadline comes this long after the round's limit, so that the
// limit is what ends the round and the call still frees its thread soon after.
constexpr std::chrono::seconds kCallGrace{1};

// The offline buffer is a SQLite file: every call into it reads or writes the disk, and syncs it
// on every change, so each runs on the blocking pool while the loop waits for it. The loop is the
// buffer's one user and awaits each call before the next, so the calls stay in order.
template <class F>
async::Task<std::invoke_result_t<F, storage::sqlite::MetricsBuffer&>> on_buffer(storage::sqlite::MetricsBuffer& buffer,
                                                                                 F op) {
  co_return co_await async::blocking([&buffer, op = std::move(op)]() mutable { return op(buffer); });
}

async::Task<void> log_buffered_total(storage::sqlite::MetricsBuffer& buffer) {
  auto count = co_await on_buffer(buffer, [](auto& b) { return b.buffered_count(); });
  spdlog::info("Metrics buffered locally ({} total)", count ? *count : 0);
}

// Taking the server's roots checks them with TLS and stores them, with syncs.
async::Task<void> adopt_roots(Link& link, std::pair<std::string, std::string> roots) {
  config::machine_key::MachineIdentity& machine = link.machine;
  // The job refers to the roots this frame keeps, and holds nothing that needs destroying: g++ 12
  // destroyed temporaries of a co_await's expression twice.
  const std::pair<std::string, std::string>* kept = &roots;
  co_await async::blocking([&machine, kept] { return machine.adopt_server_roots(kept->first, kept->second); });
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

async::Task<std::optional<Result<Roots>>> send(Link& link, const quillmar::SystemMetrics& snapshot,
                                               std::chrono::nanoseconds limit) {
  const auto call_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit) + kCallGrace;
  // The call runs on a copy of the client (copies share the channel), so an abandoned call
  // touches nothing of the service body; the interval it may take is carried back.
  std::optional<quillmar::HostPolicySnapshot> settings;
  if (link.policy) settings = host_settings_snapshot(link.policy->read());
  const grpc::client::CallCancel cancel;
  auto call = [copy = link.client, snapshot = snapshot, settings = std::move(settings),
               version = link.machine.roots_version(), call_timeout, cancel]() mutable {
    const grpc::client::ServerTimeReport to_server_clock = [](int64_t server_ms, int64_t sent_ms, int64_t arrived_ms) {
      server_clock::SHARED.observe(server_ms, sent_ms, arrived_ms);
    };
    auto outcome =
        copy.heartbeat(snapshot, settings ? &*settings : nullptr, version, to_server_clock, call_timeout, &cancel);
    return std::pair<Result<Roots>, int32_t>(std::move(outcome), copy.heartbeat_interval());
  };
  if (link.shutdown.is_set()) co_return std::nullopt;
  // The answer, shutdown and the limit are waited for in one wait: a round ends without
  // cancelling anything when the answer comes first.
  const auto deadline = async::deadline_after(link.clock, limit);
  const async::Executor ex = co_await asio::this_coro::executor;
  auto started = async::start_blocking(ex, std::move(call));
  const int first =
      co_await async::WatchedBool::first_true_until(started->ended, link.shutdown.watched(), link.clock, deadline);
  if (first != 0) {
    // Shutdown or the limit came first: the pool thread leaves the call now rather than at
    // the call's own deadline.
    cancel.cancel();
    if (first == 1) co_return std::nullopt;
    co_return failf("no answer within {}s", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  }
  auto answered = started->take();
  link.client.set_heartbeat_interval(answered.second);
  if (answered.first) link.connection.settled();
  co_return std::move(answered.first);
}

void connection_lost(Link& link) {
  spdlog::warn("Connection lost, initiating reconnection...");
  link.connection.mark_disconnected();
  // A link lost before any heartbeat went through on it proves nothing: the next connection
  // waits the reconnect back-off, so a server that registers but refuses heartbeats is not
  // asked again and again at once.
  if (!link.proven) link.connection.link_failed();
  link.status.set_connected(false);
}

namespace {

// Sends buffered snapshots, oldest first, one batch read at a time, until the buffer is empty,
// `max_rows` rows have gone, or `until` has passed (looked at before each send). Each row is
// deleted only once the server has taken its snapshot, so a stop at any point (a failed send,
// shutdown, the process killed) loses nothing; at most the one snapshot whose answer came just
// before the stop is sent again next time. Logs "Buffered metrics flush complete" when the
// buffer has been emptied.
async::Task<FlushEnd> send_buffered(Link& link, size_t max_rows, std::optional<Clock::SteadyPoint> until) {
  storage::sqlite::MetricsBuffer& buffer = *link.buffer;
  size_t done = 0;
  for (;;) {
    auto batch = co_await on_buffer(buffer, [n = link.timings.flush_batch](auto& b) { return b.oldest(n); });
    if (!batch) {
      spdlog::warn("Failed to drain buffered metrics: {:#}", batch.error());
      link.flush_pending = false;
      co_return FlushEnd::Complete;
    }
    if (batch->empty()) {
      spdlog::info("Buffered metrics flush complete");
      link.flush_pending = false;
      co_return FlushEnd::Complete;
    }
    for (const auto& row : *batch) {
      if (link.shutdown.is_set()) co_return FlushEnd::Shutdown;
      if (done >= max_rows || (until && link.clock.steady_now() >= *until)) co_return FlushEnd::Pending;
      if (row.snapshot) {
        link.liveness.stamp(link.clock);
        auto sent = co_await send(link, *row.snapshot, link.timings.flush_limit);
        if (!sent) co_return FlushEnd::Shutdown;
        if (!*sent) {
          spdlog::warn("Failed to flush buffered metric: {:#}", sent->error());
          co_await log_buffered_total(buffer);
          connection_lost(link);
          co_return FlushEnd::ConnectionLost;
        }
        link.proven = true;
        if (**sent) co_await adopt_roots(link, std::move(***sent));
      }
      if (auto removed = co_await on_buffer(buffer, [row_id = row.id](auto& b) { return b.remove(row_id); }); !removed) {
        // The row would come back in the next batch and be sent again and again: leave the
        // rest for the next connection instead.
        spdlog::warn("Failed to flush buffered metric: {:#}", removed.error().context("removing the sent snapshot"));
        link.flush_pending = false;
        co_return FlushEnd::Complete;
      }
      ++done;
      if (row.snapshot && link.timings.flush_spacing > std::chrono::nanoseconds::zero() &&
          !co_await async::sleep_unless(link.clock, link.timings.flush_spacing, link.shutdown)) {
        co_return FlushEnd::Shutdown;
      }
    }
  }
}

// The pages of code and read-only data that starting up touched go back to the system after the
// first round and again after the second, twice a process: the first round ends while the
// command stream, the task scheduler and the watchers are still taking their first steps, and
// what those touch once is not needed again either. A reconnect touches little the heartbeats
// do not. Reclaiming is the kernel's work of some milliseconds: it runs off the runtime's threads.
async::Task<void> hand_back_pages() {
  static std::atomic<int> handed_back{0};
  if (handed_back.fetch_add(1) >= 2) co_return;
  auto handed = co_await async::blocking([] { return platform::hand_back_start_up_pages(); });
  if (!handed) {
    spdlog::debug("Start-up pages kept: {}", handed.error());
  } else {
    spdlog::debug("Start-up pages handed back to the system ({} kB of mappings to reclaim, {} kB unmapped)",
                  handed->reclaimable / 1024, handed->unmapped / 1024);
  }
}

}  // namespace

async::Task<FlushEnd> flush(Link& link) {
  link.flush_pending = false;
  if (!link.buffer) co_return FlushEnd::Complete;
  auto count = co_await on_buffer(*link.buffer, [](auto& b) { return b.buffered_count(); });
  if (!count) {
    spdlog::warn("Failed to drain buffered metrics: {:#}", count.error());
    co_return FlushEnd::Complete;
  }
  if (*count == 0) co_return FlushEnd::Complete;
  spdlog::info("Flushing {} buffered metrics...", *count);
  link.flush_pending = true;
  co_return co_await send_buffered(link, link.timings.flush_batch, std::nullopt);
}

std::chrono::seconds wait_between_rounds(int32_t interval) {
  if (interval <= 0) return kDefaultWait;
  return std::min<std::chrono::seconds>(std::chrono::seconds(interval), kLongestWait);
}

async::Task<LoopEnd> run_loop(Link& link, RestartCheck restart_now) {
  int rounds = 0;
  for (;;) {
    if (link.shutdown.is_set()) co_return LoopEnd::Shutdown;
    if (restart_now && co_await restart_now()) co_return LoopEnd::Restart;
    link.liveness.stamp(link.clock);

    // Collecting reads many files of /proc and /sys and asks the file systems for their usage.
    metrics::collector::MetricsCollector& collector = link.collector;
    const quillmar::SystemMetrics snapshot = co_await async::blocking([&collector] { return collector.collect(); });
    spdlog::info("Sending heartbeat - CPU: {:.1f}%, Memory: {:.1f}%, Uptime: {}s", snapshot.cpu().usage_percent(),
                 snapshot.memory().usage_percent(), snapshot.uptime_seconds());
    auto sent = co_await send(link, snapshot, link.timings.limit);
    if (!sent) co_return LoopEnd::Shutdown;
    if (!*sent) {
      spdlog::error("Heartbeat failed: {}", text::printable(fmt::format("{:#}", sent->error()), text::kLoggedErrorChars));
      if (link.buffer) {
        auto kept = co_await on_buffer(*link.buffer, [&snapshot](auto& b) { return b.buffer_metrics(snapshot); });
        if (!kept) {
          spdlog::warn("Failed to buffer metrics: {:#}", kept.error());
        } else {
          co_await log_buffered_total(*link.buffer);
        }
      }
      connection_lost(link);
      co_return LoopEnd::Failed;
    }
    link.proven = true;
    if (**sent) co_await adopt_roots(link, std::move(***sent));

    // The interval is read now, so a new one from this answer governs this very wait. The
    // liveness value is stamped as often as an armed watchdog needs (a long interval is the loop
    // working as meant); the ShutdownFlag ends the wait the moment it is set, so the wait
    // wakes for nothing else.
    const auto steps = static_cast<uint64_t>(wait_between_rounds(link.client.heartbeat_interval()).count());
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(link.timings.wait_step) *
                static_cast<int64_t>(steps);
    if (link.flush_pending) {
      // What is left of the buffer goes out in the wait, up to the time of the next round.
      const auto next_round = link.clock.steady_now() + wait;
      switch (co_await send_buffered(link, std::numeric_limits<size_t>::max(), next_round)) {
        case FlushEnd::ConnectionLost:
          co_return LoopEnd::Failed;
        case FlushEnd::Shutdown:
          co_return LoopEnd::Shutdown;
        case FlushEnd::Complete:
        case FlushEnd::Pending:
          break;
      }
      wait = std::max(std::chrono::nanoseconds::zero(), next_round - link.clock.steady_now());
    }
    ++rounds;
    if (rounds <= 2) {
      // Connecting (TLS, registration, the first rounds, the other tasks' first steps) leaves
      // the allocator holding freed memory the agent standing still never uses again: it goes
      // back to the system after each of a connection's first two rounds. Trimming a busy heap
      // can take seconds: it comes out of the wait, so the next round keeps its time.
      const auto next_round = link.clock.steady_now() + wait;
      co_await async::blocking([] { malloc_trim(0); });
      co_await hand_back_pages();
      wait = std::max(std::chrono::nanoseconds::zero(), next_round - link.clock.steady_now());
    }
    if (!co_await watchdog::stamped_sleep(link.clock, link.liveness, link.shutdown, wait,
                                          link.liveness.stamp_step())) {
      co_return LoopEnd::Shutdown;
    }
  }
}

}  // namespace korvan::heartbeat
