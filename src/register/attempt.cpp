#include "register/attempt.h"

// g++ 12 pairs asio's aligned coroutine-frame allocation with its matching delete wrongly once it
// inlines the blocking-pool awaits into this file's coroutine, and warns about a mismatch that
// is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include <spdlog/spdlog.h>

#include "async/time.h"
#include "base/text.h"
#include "connection/registration.h"
#include "connection/wait.h"
#include "watchdog/task.h"

namespace korvan::register_ {

namespace {

using connection::registration::Refusal;
using grpc::client::AgentClient;
using grpc::client::Enrolment;
using Kind = Refusal::Kind;

// The connection attempt, made on the blocking pool. The job gets copies of everything it
// reads, so a cancelled pass stops waiting at once while the job runs on to its time-out.
// `cancel` ends it early.
auto connect_job(const Pass& p, std::optional<grpc::client::ClientIdentity> own,
                 const grpc::client::CallCancel& cancel) {
  grpc::client::ConnectOptions options = p.connect_options;
  options.cancel = cancel;
  return [url = p.config.server_url, agent_id = p.config.agent_id, secret = p.identity.agent_secret,
          tls = p.config.tls, own = std::move(own), roots = p.machine.roots(), options = std::move(options)]() {
    return AgentClient::connect(url, agent_id, secret, tls, own, roots, options);
  };
}

// The Register call, made on the blocking pool on a copy of the client; gives back the interval
// the answer sets with the outcome. `cancel` ends it early.
auto register_job(const Pass& p, const AgentClient& client, grpc::client::RegisterInput input,
                  const grpc::client::CallCancel& cancel) {
  return [copy = client, input = std::move(input), timeout = p.register_timeout, cancel]() mutable {
    auto outcome = copy.register_(input, timeout, &cancel);
    return std::pair<Result<Enrolment>, int32_t>(std::move(outcome), copy.heartbeat_interval());
  };
}

// Whether the enrolment an answer brings is what the identity already holds; saving it again
// would only rewrite identity.json with a new enrolment time.
bool already_held(const config::identity::AgentIdentity& identity, const Enrolment& e) {
  return identity.enrolled && identity.tenant_id == e.tenant_id &&
         (!e.agent_secret || identity.agent_secret == e.agent_secret);
}

// The pairing token to send: none for an enrolled identity that holds a secret (the token file
// is not read then); otherwise the held token, after taking a new one from the token file. A
// token file that cannot be read is ignored.
std::optional<std::string> choose_token(Pass& p) {
  if (p.identity.enrolled && p.identity.agent_secret) return std::nullopt;
  auto& retry = p.connection.retry();
  if (p.config.pairing_token_file) {
    auto read = config::read_token_file(*p.config.pairing_token_file);
    if (read && *read) retry.take_token(std::move(**read));
  }
  return retry.token();
}

bool refusal_wait_stops(const Pass& p) {
  if (p.shutdown.is_set()) return true;
  return p.update_restart.is_set() && !(p.restart_held && p.restart_held());
}

// Stores what a successful answer brings: the enrolment (identity.json), the server's roots and
// the certificate issued, each written and synced. True when the next connection should present
// the certificate just issued.
bool store_enrolment(Pass& p, AgentClient& client, const Enrolment& e) {
  if (e.enrolled && already_held(p.identity, e)) {
    if (e.agent_secret) client.set_agent_secret(e.agent_secret);
  } else if (e.enrolled) {
    if (e.agent_secret) client.set_agent_secret(e.agent_secret);
    auto saved = p.identity.mark_enrolled(p.config.data_dir, e.tenant_id, e.agent_secret);
    if (!saved) spdlog::warn("Enrolled, but could not persist enrolment state: {}", saved.error());
  }
  if (e.server_roots) (void)p.machine.adopt_server_roots(e.server_roots->first, e.server_roots->second);
  p.machine.registered(client.own_certificate());
  return e.certificate && p.machine.adopt(*e.certificate, client.own_certificate());
}

// Keeps what a successful answer brings, the files on the blocking pool (the attempt waits for
// them, so nothing else touches the identity meanwhile). True when the client is to be returned;
// false when the next connection should present the certificate just issued.
async::Task<bool> keep_enrolment(Pass& p, AgentClient& client, const Enrolment& e) {
  if (co_await async::blocking([&p, &client, &e] { return store_enrolment(p, client, e); })) {
    spdlog::info("Connecting again to present this computer's own certificate");
    p.connection.reset();
    p.status->set_refusal(std::nullopt);
    co_return false;
  }
  p.connection.reset();
  p.status->set_refusal(std::nullopt);
  p.status->set_connected(true);
  // The host windows show the enrolment this answer may just have made.
  p.status->set_enrolled(p.identity.enrolled);
  co_return true;
}

// Loads or makes this computer's own key and reads its certificate and the kept roots: key
// generation and file reads and writes, on the blocking pool.
async::Task<void> prepare_machine(Pass& p) {
  config::machine_key::MachineIdentity& machine = p.machine;
  co_await async::blocking([&machine] { machine.prepare(); });
}

// The server no longer accepts the credential of an enrolled computer that holds a pairing
// token: forget the enrolment and this computer's own key so that the next request enrols
// afresh with the token and a new key.
async::Task<void> discard_credential(Pass& p, AgentClient& client) {
  spdlog::warn(
      "The backend no longer accepts this agent's credential; discarding it and enrolling again with the pairing "
      "token");
  auto cleared = co_await async::blocking([&p] { return p.identity.reset_enrolment(p.config.data_dir); });
  if (!cleared) spdlog::warn("Could not clear the stale enrolment: {}", cleared.error());
  client.set_agent_secret(std::nullopt);
  config::machine_key::MachineIdentity& machine = p.machine;
  co_await async::blocking([&machine] { machine.forget(); });
  co_await prepare_machine(p);
  if (size_t dropped = p.results->clear(); dropped > 0) {
    spdlog::warn("Discarded {} result(s) of scheduled runs made before enrolling afresh", dropped);
  }
}

}  // namespace

async::Task<Result<std::optional<AgentClient>>> attempt(Pass& p) {
  auto shutdown_seen = [&p] {
    spdlog::info("Shutdown requested during connection");
    return std::nullopt;
  };
  // The last connection was lost before a heartbeat went through: wait the grown back-off
  // before asking the server again.
  if (auto owed = p.connection.delay_before_connecting()) {
    spdlog::info("Retrying in {}...", text::debug_duration(*owed));
    if (!co_await watchdog::stamped_sleep(p.clock, p.liveness, p.shutdown, *owed)) co_return shutdown_seen();
  }
  co_await prepare_machine(p);
  p.connection.start_connecting();

  std::optional<AgentClient> client;
  for (;;) {
    if (p.shutdown.is_set()) co_return shutdown_seen();
    p.liveness.stamp(p.clock);
    auto own = p.machine.own_pair();
    const bool offered = own.has_value();
    const grpc::client::CallCancel cancel;
    auto connected = co_await async::unless_set(p.shutdown, async::blocking(connect_job(p, std::move(own), cancel)));
    if (!connected) {
      cancel.cancel();
      co_return shutdown_seen();
    }
    if (*connected) {
      client.emplace(std::move(**connected));
      break;
    }
    spdlog::error("Failed to connect to backend: {}", text::printable(connected->error().message(), text::kLoggedErrorChars));
    p.machine.attempt_failed(offered, connected->error().has<grpc::client::ServerReached>());
    auto delay = p.connection.start_reconnecting();
    spdlog::info("Retrying in {}...", text::debug_duration(delay));
    if (!co_await watchdog::stamped_sleep(p.clock, p.liveness, p.shutdown, delay)) co_return shutdown_seen();
  }
  p.connection.mark_connected();
  p.status->set_enrolled(p.identity.enrolled);

  for (;;) {
    if (p.shutdown.is_set()) {
      spdlog::info("Shutdown requested during registration");
      co_return std::nullopt;
    }
    grpc::client::RegisterInput input;
    // The token file is read there.
    input.pairing_token = co_await async::blocking([&p] { return choose_token(p); });
    input.public_key = p.machine.public_key();
    input.roots_version = p.machine.roots_version();
    input.hostname = p.hostname;
    input.os_name = p.os_name;
    input.os_version = p.os_version;
    if (input.pairing_token) {
      spdlog::info("Registering agent {} ({}) with a pairing token", client->agent_id(), p.hostname);
    } else {
      spdlog::info("Registering agent {} ({})", client->agent_id(), p.hostname);
    }

    const grpc::client::CallCancel cancel;
    auto answered =
        co_await async::unless_set(p.shutdown, async::blocking(register_job(p, *client, std::move(input), cancel)));
    if (!answered) {
      cancel.cancel();
      spdlog::info("Shutdown requested during registration");
      co_return std::nullopt;
    }
    auto [outcome, interval] = std::move(*answered);
    client->set_heartbeat_interval(interval);
    if (outcome) {
      if (!co_await keep_enrolment(p, *client, *outcome)) co_return std::nullopt;
      co_return std::move(client);
    }

    const Refusal refusal = Refusal::from_error(outcome.error());
    if (refusal.kind() == Kind::CallFailed) p.machine.attempt_failed(client->own_certificate());
    if (refusal.kind() == Kind::NotAccepted || refusal.kind() == Kind::NoAccount) {
      if (size_t dropped = p.scheduler->clear(); dropped > 0) {
        spdlog::warn("Stopped {} scheduled task(s): the server no longer accepts this computer", dropped);
      }
    }
    auto backoff = p.connection.retry().refused(refusal, p.identity.enrolled);
    if (!backoff) {
      co_await discard_credential(p, *client);
      continue;  // on the same connection, with the token and without credentials
    }

    // The refusal back-off paces the next attempt; the reconnect back-off starts afresh.
    p.connection.settled();
    connection::registration::announce(refusal, backoff->delay, backoff->announce, backoff->repeats,
                                       p.config.pairing_token_file);
    p.status->set_refusal(refusal.for_the_person());
    p.connection.mark_disconnected();
    p.status->set_connected(false);
    client.reset();
    auto tick = [&p] { p.liveness.stamp(p.clock); };
    auto stop = [&p] { return refusal_wait_stops(p); };
    (void)co_await connection::registration::wait_out(p.connection.retry(), p.clock, p.config.pairing_token_file,
                                                      tick, stop, p.shutdown);
    co_return std::nullopt;
  }
}

}  // namespace korvan::register_
