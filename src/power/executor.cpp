#include "power/executor.h"

#include <uuid/uuid.h>

#include <limits>
#include <utility>

#include <asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "async/task.h"
#include "async/time.h"
#include "base/error.h"
#include "base/text.h"

namespace korvan::power::executor {
namespace {

constexpr std::string_view kPowerMarker = "__QUILLMAR_POWER__";
constexpr std::string_view kCancelMarker = "__QUILLMAR_POWER_CANCEL__";

constexpr PowerAction kActions[] = {PowerAction::Shutdown, PowerAction::Restart,
                                    PowerAction::Sleep,    PowerAction::Hibernate,
                                    PowerAction::Lock,     PowerAction::Logout};

std::string new_request_id() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// An unsigned 32-bit decimal with one optional leading "+"; anything else is 0 (run now).
uint32_t read_delay(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return 0;
  uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return 0;
  }
  return static_cast<uint32_t>(value);
}

// The system's own words for a launch error: the innermost operating-system error of the
// chain when there is one, else the whole chain.
std::string launch_error_text(const Error& error) {
  for (auto it = error.chain().rbegin(); it != error.chain().rend(); ++it) {
    if (it->value.has_value() && std::any_cast<OsError>(&it->value) != nullptr) return it->message;
  }
  return error.full();
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

// What a program that failed said about it: its standard error, else its standard output, on
// one line and cleaned for the answer and the log; else how it ended.
std::string failure_text(std::string_view program, const process::Output& out) {
  std::string said;
  for (const std::string& stream : {out.stderr_bytes, out.stdout_bytes}) {
    for (std::string_view line : text::split(stream, '\n')) {
      line = text::trim(line);
      if (line.empty()) continue;
      if (!said.empty()) said += ' ';
      said += line;
    }
    if (!said.empty()) return text::printable(said, kProgramMessageChars);
  }
  return fmt::format("{} ended with {}", program, out.status.display());
}

}  // namespace

struct PowerExecutor::Table {
  std::shared_ptr<process::Runner> runner;
  Clock* clock;
  std::optional<std::string> search_path;

  mutable std::mutex mu;
  std::unordered_map<std::string, ScheduledAction> entries;

  // Removes the entry under `id`; its cancel flag when there was one.
  std::optional<async::WatchedBool> take(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = entries.find(id);
    if (it == entries.end()) return std::nullopt;
    async::WatchedBool flag = it->second.cancel;
    entries.erase(it);
    return flag;
  }
};

std::string_view action_word(PowerAction action) {
  switch (action) {
    case PowerAction::Shutdown: return "shutdown";
    case PowerAction::Restart: return "restart";
    case PowerAction::Sleep: return "sleep";
    case PowerAction::Hibernate: return "hibernate";
    case PowerAction::Lock: return "lock";
    case PowerAction::Logout: return "logout";
  }
  return "shutdown";
}

std::string_view action_name(PowerAction action) {
  switch (action) {
    case PowerAction::Shutdown: return "Shutdown";
    case PowerAction::Restart: return "Restart";
    case PowerAction::Sleep: return "Sleep";
    case PowerAction::Hibernate: return "Hibernate";
    case PowerAction::Lock: return "Lock";
    case PowerAction::Logout: return "Logout";
  }
  return "Shutdown";
}

ActionProgram program_for(PowerAction action) {
  switch (action) {
    case PowerAction::Shutdown: return {"shutdown", {"-h", "now"}, "Shutdown initiated"};
    case PowerAction::Restart: return {"shutdown", {"-r", "now"}, "Restart initiated"};
    case PowerAction::Sleep: return {"systemctl", {"suspend"}, "Sleep initiated"};
    case PowerAction::Hibernate: return {"systemctl", {"hibernate"}, "Hibernate initiated"};
    case PowerAction::Lock: return {"loginctl", {"lock-sessions"}, "Screen locked"};
    case PowerAction::Logout: return {"loginctl", {"terminate-seat", "seat0"}, "Logout initiated"};
  }
  return {"shutdown", {"-h", "now"}, "Shutdown initiated"};
}

PowerExecutor::PowerExecutor(std::shared_ptr<process::Runner> runner, Clock& clock,
                             std::optional<std::string> search_path)
    : table_(std::make_shared<Table>()) {
  table_->runner = std::move(runner);
  table_->clock = &clock;
  table_->search_path = std::move(search_path);
}

std::optional<PowerRequest> PowerExecutor::parse_power_command(std::string_view text) {
  if (!text.starts_with(kPowerMarker)) return std::nullopt;
  std::vector<std::string_view> pieces = text::split(text, '|');
  if (pieces.size() != 4) return std::nullopt;
  // Unicode lower-casing of a word that must end up ASCII: only ASCII letters can get there
  // (no other character lower-cases to one, bar the Kelvin sign, which no action word holds).
  const std::string word = text::ascii_lower(pieces[1]);
  std::optional<PowerAction> action;
  for (PowerAction a : kActions) {
    if (word == action_word(a)) action = a;
  }
  if (!action) return std::nullopt;
  PowerRequest request;
  request.action = *action;
  request.delay = read_delay(pieces[2]);
  request.force = pieces[3] == "true";
  request.request_id = new_request_id();
  return request;
}

std::optional<std::string> PowerExecutor::parse_cancel_command(std::string_view text) {
  if (!text.starts_with(kCancelMarker)) return std::nullopt;
  std::vector<std::string_view> pieces = text::split(text, '|');
  if (pieces.size() != 2) return std::nullopt;
  return std::string(pieces[1]);
}

async::Task<Outcome> PowerExecutor::execute(PowerRequest request) {
  spdlog::info("Power action requested: {}, delay: {}s, force: {}, request_id: {}",
               action_name(request.action), request.delay, bool_text(request.force),
               request.request_id);
  if (request.delay == 0) co_return co_await execute_action(request.action, request.force);
  co_return co_await schedule_action(std::move(request));
}

async::Task<Outcome> PowerExecutor::schedule_action(PowerRequest request) {
  async::WatchedBool cancelled(false);
  {
    std::lock_guard lock(table_->mu);
    // Ids are fresh random UUIDs; one already waiting is refused rather than replaced, so that
    // no task ever removes another's entry.
    if (!table_->entries.try_emplace(request.request_id, ScheduledAction{cancelled}).second) {
      co_return std::unexpected(
          fmt::format("Power action {} is already scheduled", request.request_id));
    }
  }
  auto ex = co_await asio::this_coro::executor;
  async::spawn(ex, wait_then_act(table_, request.request_id, request.delay, request.action,
                                 request.force, cancelled));
  co_return fmt::format("Power action {} scheduled for {} seconds", action_name(request.action),
                        request.delay);
}

async::Task<void> PowerExecutor::wait_then_act(std::shared_ptr<Table> table, std::string id,
                                               uint32_t delay, PowerAction action, bool force,
                                               async::WatchedBool cancelled) {
  const std::string_view name = action_name(action);
  spdlog::info("Power action {} scheduled for {} seconds from now", name, delay);
  auto first = co_await async::race(async::sleep(*table->clock, std::chrono::seconds(delay)),
                                    cancelled.wait_for(true));
  // Only the one that removes the entry may decide: a cancel that took it first has already
  // answered "cancelled", so the action must not run even though the delay is over.
  const bool still_ours = table->take(id).has_value();
  if (first.index() == 1 || !still_ours) {
    spdlog::info("Power action {} was cancelled", id);
    co_return;
  }
  spdlog::info("Executing scheduled power action: {}", name);
  (void)force;  // the programs are the same with and without it
  // Nobody waits for an answer here: the program's end, however late, decides what is logged.
  Outcome done = co_await run_program(table, action, std::nullopt);
  if (!done) spdlog::error("Scheduled power action failed: {}", done.error());
}

async::Task<Outcome> PowerExecutor::cancel(std::string id) {
  std::optional<async::WatchedBool> flag = table_->take(id);
  if (!flag) {
    spdlog::warn("Power action not found for cancellation: {}", text::printable(id, 256));
    co_return std::unexpected(fmt::format("Power action {} not found", id));
  }
  flag->set(true);
  spdlog::info("Cancelled power action: {}", text::printable(id, 256));
  co_return fmt::format("Power action {} cancelled", id);
}

async::Task<Outcome> PowerExecutor::execute_action(PowerAction action, bool force) {
  (void)force;  // the programs are the same with and without it
  co_return co_await run_program(table_, action, kAnswerWait);
}

async::Task<Outcome> PowerExecutor::run_program(std::shared_ptr<Table> table, PowerAction action,
                                                std::optional<std::chrono::nanoseconds> answer_within) {
  ActionProgram program = program_for(action);
  process::Command cmd;
  cmd.program = program.program;
  cmd.args = std::move(program.args);
  if (table->search_path) cmd.env.emplace_back("PATH", *table->search_path);
  // Never killed: the system's own programs decide how long they take.
  cmd.timeout = std::chrono::nanoseconds::max();
  cmd.stdout_cap = kProgramOutputBytes;
  cmd.stderr_cap = kProgramOutputBytes;
  // The run goes on in a task of its own, so that an answer given before the program ends leaves
  // it running; the runner reaps it whenever it ends.
  auto [tx, rx] = async::oneshot<Result<process::Output>>();
  auto ex = co_await asio::this_coro::executor;
  async::spawn(ex, [runner = table->runner, cmd = std::move(cmd), tx = std::move(tx)]() mutable -> async::Task<void> {
    tx.send(co_await runner->run(std::move(cmd)));
  });
  std::optional<std::optional<Result<process::Output>>> ended;
  if (answer_within) {
    ended = co_await async::with_timeout(*table->clock, *answer_within, rx.receive());
    // Still running when the answer is due: it was started, which is what "initiated" says.
    if (!ended) co_return std::move(program.success);
  } else {
    ended = co_await rx.receive();
  }
  if (!*ended) co_return std::unexpected(std::string("the program's supervisor ended without a result"));
  Result<process::Output>& out = **ended;
  if (!out) co_return std::unexpected(launch_error_text(out.error()));
  if (!out->status.success()) co_return std::unexpected(failure_text(program.program, *out));
  co_return std::move(program.success);
}

size_t PowerExecutor::waiting() const {
  std::lock_guard lock(table_->mu);
  return table_->entries.size();
}

}  // namespace korvan::power::executor
