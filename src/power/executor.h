// Power actions: shut down, restart, sleep, hibernate, lock or log out, at once or after a delay
// that can be cancelled.
//
//   power::executor::PowerExecutor power(runner);          // one per connection
//   auto request = PowerExecutor::parse_power_command("__QUILLMAR_POWER__|restart|60|false");
//   auto said = co_await power.execute(*request);           // "Power action Restart scheduled for 60 seconds"
//   auto gone = co_await power.cancel(request->request_id); // "Power action {id} cancelled"
//
// An action is carried out by a system program found on the search path (the agent's own PATH,
// or `search_path` when set). The answer waits for the program's end, up to kAnswerWait on the
// executor's clock: a program that fails (exits non-zero or is killed, as shutdown does without
// the rights it needs) is a failure with what it said; one that succeeds, or still runs when the
// wait is over, is a success ("initiated" means started and not failed). On Linux:
//
//   Shutdown   shutdown -h now               "Shutdown initiated"
//   Restart    shutdown -r now               "Restart initiated"
//   Sleep      systemctl suspend             "Sleep initiated"
//   Hibernate  systemctl hibernate           "Hibernate initiated"
//   Lock       loginctl lock-sessions        "Screen locked"
//   Logout     loginctl terminate-seat seat0 "Logout initiated"
//
// The program is never killed and is reaped whenever it ends, also after the answer. Its output
// is read off the io thread's loop like any child's; only its first kProgramOutputBytes of each
// stream are kept.
//
// The service account may run these programs only under the polkit rule shipped in
// dist/etc/polkit-1/rules.d/ (see the README).
//
// Delayed actions: each waits in a detached task of its own, outside any connection's task
// set, so it still runs after the connection that asked for it has ended. Its program is
// awaited to its end without a limit (nothing holds a lock meanwhile), and a failure is logged. The table of waiting
// actions is shared by the executor and its waiting tasks and lives as long as any of them.
// Whoever removes an entry from the table decides its fate: cancel() removes it and the action
// never runs; a waiting task whose delay ran out runs the action only when it could still remove
// its own entry. So a "cancelled" answer is never followed by the action, even when the cancel
// arrives at the moment the delay runs out.
//
// Thread-safety: every member may be called from any task at any time; the table's own mutex is
// held for one insert or removal only, never across a wait. The command executor serialises
// power commands under a lock of its own, taken before the table's and never after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "async/runtime.h"
#include "async/sync.h"
#include "base/clock.h"
#include "process/runner.h"

namespace korvan::power::executor {

enum class PowerAction { Shutdown, Restart, Sleep, Hibernate, Lock, Logout };

// How long an immediate action's answer waits for its program to end. The command executor's
// power lock is held meanwhile, so a cancel waits at most this long.
inline constexpr std::chrono::seconds kAnswerWait{30};
// The most of each of the program's output streams kept for a failure text.
inline constexpr size_t kProgramOutputBytes = 4096;
// The most characters of a program's message put into a failure text.
inline constexpr size_t kProgramMessageChars = 512;

// The word that selects the action in a command ("restart") and the name logs and answers
// show ("Restart").
std::string_view action_word(PowerAction action);
std::string_view action_name(PowerAction action);

// One parsed power command.
struct PowerRequest {
  std::string request_id;  // a random version-4 UUID, lower-case: the id a cancel names
  uint32_t delay = 0;      // seconds; 0 runs the action now
  PowerAction action = PowerAction::Shutdown;
  bool force = false;      // parsed and logged; the programs are the same either way
};

// What carries an action out on this system.
struct ActionProgram {
  std::string program;  // a plain name, looked up on the search path
  std::vector<std::string> args;
  std::string success;  // the answer once it has started
};
ActionProgram program_for(PowerAction action);

// A success text, or a failure text; both go to the server as they are.
using Outcome = std::expected<std::string, std::string>;

// One waiting action as the table keeps it: the sending side of its cancel flag, which the
// waiting task watches.
struct ScheduledAction {
  async::WatchedBool cancel;
};

class PowerExecutor {
 public:
  // `runner` starts the programs; `clock` measures the delays and must outlive every waiting
  // task; `search_path`, when set, is the PATH the programs are looked up on and run with.
  explicit PowerExecutor(std::shared_ptr<process::Runner> runner, Clock& clock = real_clock(),
                         std::optional<std::string> search_path = std::nullopt);

  // "__QUILLMAR_POWER__|{action}|{delay}|{force}": exactly four "|"-separated pieces, the
  // action word in any letter case, the delay an unsigned 32-bit decimal with an optional "+"
  // (anything else, or a value that does not fit, reads as 0), force only when exactly "true".
  // Each parse draws a new request id.
  static std::optional<PowerRequest> parse_power_command(std::string_view text);
  // "__QUILLMAR_POWER_CANCEL__|{id}": exactly two pieces; the id as given, possibly empty.
  static std::optional<std::string> parse_cancel_command(std::string_view text);

  // A delay of 0 runs the action now (execute_action); any other schedules it.
  async::Task<Outcome> execute(PowerRequest request);
  // Records the action, starts its waiting task and answers
  // "Power action {name} scheduled for {delay} seconds".
  async::Task<Outcome> schedule_action(PowerRequest request);
  // "Power action {id} cancelled" when it was waiting, else the failure
  // "Power action {id} not found".
  async::Task<Outcome> cancel(std::string id);
  // Runs the action's program: its success text once the program has ended well or is still
  // running after kAnswerWait; else the system's text of the launch error, or what the failed
  // program said (its standard error, else its standard output, else
  // "{program} ended with exit status: {n}").
  async::Task<Outcome> execute_action(PowerAction action, bool force);

  // Actions waiting now.
  size_t waiting() const;

 private:
  struct Table;
  static async::Task<void> wait_then_act(std::shared_ptr<Table> table, std::string id,
                                         uint32_t delay, PowerAction action, bool force,
                                         async::WatchedBool cancelled);
  // `answer_within`: how long to wait for the program's end before answering success; none
  // waits for the end.
  static async::Task<Outcome> run_program(std::shared_ptr<Table> table, PowerAction action,
                                          std::optional<std::chrono::nanoseconds> answer_within);

  std::shared_ptr<Table> table_;
};

}  // namespace korvan::power::executor
