// The interactive terminals of one connection: opening them (after asking the person at the
// computer when the host settings say so), typing into them, resizing and closing them, closing
// those left without input for too long, and closing them all when the connection ends.
//
//   auto [out, out_rx] = shell::session::output_channel();
//   auto shells = shell::session::ShellManager::create(out);
//   shells->ask = approval::AskFirst{policy, approval::global(), std::chrono::seconds(20)};
//   tasks.spawn(shells->run_cleanup(shutdown));
//   Result<std::string> said = co_await shells->handle_command("__QUILLMAR_SHELL_OPEN__|t1|sh|80|24");
//   ...
//   co_await shells->close_all();               // when the connection ends
//
// Output never travels in command results: terminal output and every notice of the manager are
// ShellOutput records on the output channel, which the shell output forwarder sends.
//
// Thread-safety: every operation may run from any task at once, and nothing one terminal does
// waits for another. The table's read-write lock is held only to look up, add or remove entries,
// never while a session's mutex is awaited or a terminal is written to. A session's mutex orders
// the inputs and resizes of that terminal and its close; an input waiting for a terminal that
// takes nothing gives way to a close within a moment (the close marks the session closed before
// it waits for the mutex). The waiting map has a plain mutex held for single lookups only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "approval/ask_first.h"
#include "async/flags.h"
#include "async/runtime.h"
#include "async/rwlock.h"
#include "async/sync.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "presence/presence.h"
#include "shell/output.h"
#include "shell/pty.h"

namespace korvan::shell::session {

// One open terminal.
struct ShellSession {
  async::Mutex mu;
  // Set at open and on every input and resize; output does not touch it. Atomic so that the
  // idle check reads it without waiting for an input under way.
  std::atomic<Clock::SteadyPoint> last_activity{};
  // The terminal's input; closed (invalid) after a close.
  Fd writer;
  // Set when the session is closed (before its mutex is awaited). Shared with the output reader,
  // which stops silently once it is set, and with an input's write, which stops early.
  std::shared_ptr<std::atomic<bool>> closed_flag = std::make_shared<std::atomic<bool>>(false);
  // The terminal's registration as a remote session in progress; released with the session.
  std::optional<presence::Held> presence;
  // Set by the output reader when it returns.
  async::WatchedBool reader_done;
  // Empty after a close.
  std::optional<PtyBackend> pty;
  // Under mu.
  bool closed = false;
};

// The open terminals by session id (the server's text, used as given).
struct SessionTable {
  // Read for lookups, written to add or remove an entry; held for nothing else.
  async::RwLock mu;
  std::map<std::string, std::shared_ptr<ShellSession>> sessions;
};

// Removes and closes the open session `id`: marks it closed, kills its shell, closes its
// terminal and waits up to 2 s for its output reader. True when it was open.
async::Task<bool> close_session(std::shared_ptr<SessionTable> table, std::string id);

class ShellManager : public std::enable_shared_from_this<ShellManager> {
 public:
  static constexpr std::string_view kOpen = "__QUILLMAR_SHELL_OPEN__|";
  static constexpr std::string_view kInput = "__QUILLMAR_SHELL_INPUT__|";
  static constexpr std::string_view kResize = "__QUILLMAR_SHELL_RESIZE__|";
  static constexpr std::string_view kClose = "__QUILLMAR_SHELL_CLOSE__|";

  // A manager with no ask gate, sending its records on `output`, registering terminals in
  // `presence` and measuring idleness and the clean-up ticks on `clock` (which must outlive it).
  static std::shared_ptr<ShellManager> create(OutputSender output, Clock& clock = real_clock(),
                                              std::shared_ptr<presence::Presence> presence = presence::global());

  // Asks the person at the computer before a terminal opens, when set and its policy asks.
  std::optional<approval::AskFirst> ask;
  // The most terminals open at once; terminals waiting for an answer do not count.
  size_t max_sessions = 5;
  // A terminal without input or resize for strictly longer than this is closed.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(1800);
  // How long one input waits for a terminal that takes nothing (its program stopped reading);
  // then it fails, saying how many of its bytes went in.
  std::chrono::nanoseconds input_wait = std::chrono::seconds(10);
  // How often the clean-up loop looks for idle terminals.
  std::chrono::nanoseconds cleanup_interval = std::chrono::seconds(60);
  // Opens a terminal and starts its shell (open_pty). It forks and waits for the shell's exec,
  // so it runs on the blocking pool; tests hold it there.
  std::function<Result<OpenedPty>(std::string_view, uint16_t, uint16_t, bool)> open_terminal = open_pty;

  // Carries out one terminal command (the four markers): the success text, or the error.
  async::Task<Result<std::string>> handle_command(std::string text);

  async::Task<Result<std::string>> handle_open(std::string_view rest);
  async::Task<Result<std::string>> handle_input(std::string_view rest);
  async::Task<Result<std::string>> handle_resize(std::string_view rest);
  // Always a text: "Session {id} closed", "... closed before it opened" or "... not found".
  async::Task<std::string> handle_close(std::string id);

  // The end action of terminal `id` for presence::Held::with_end, callable from any thread: it
  // posts the end onto the executor given and returns at once; a manager gone by then is left
  // alone.
  presence::EndAction ender(const async::Executor& ex, std::string id);

  // Closes idle terminals every cleanup_interval until `stop` is set, then closes them all.
  async::Task<void> run_cleanup(ShutdownFlag stop);
  async::Task<void> cleanup_idle_sessions();
  // Closes every open terminal (not those waiting for an answer) without records of its own.
  async::Task<void> close_all();
  // Open terminals (waiting ones not counted).
  async::Task<size_t> session_count();

  // Ids waiting for the person's answer (tests wait on it).
  size_t waiting_count();

  // Use create(); public for make_shared.
  ShellManager(OutputSender output, Clock& clock, std::shared_ptr<presence::Presence> presence);

 private:
  class Waiting;
  class Opening;
  // Waits while an open of `id` starts its shell: what the server sends for a terminal after its
  // open finds the terminal open, as it did when the open took the io thread until it was.
  async::Task<void> until_started(const std::string& id);
  // The open session under `id`, looked up under the table's read lock; nullptr when none.
  async::Task<std::shared_ptr<ShellSession>> find(const std::string& id);
  // The consent step of an open: nothing when the open may go on, else its result.
  async::Task<std::optional<Result<std::string>>> allowed_at_the_computer(const std::string& id,
                                                                          std::optional<std::string> who);

  OutputSender output_;
  Clock& clock_;
  std::shared_ptr<presence::Presence> presence_;
  std::shared_ptr<SessionTable> table_ = std::make_shared<SessionTable>();
  std::mutex waiting_mu_;
  std::map<std::string, async::OneshotSender<bool>> waiting_;
  // Opens starting their shell, by id (under waiting_mu_): set once the open is through.
  std::map<std::string, async::WatchedBool> starting_;
};

// A field of a terminal marker read as an unsigned 16-bit decimal: an optional "+" and one or
// more ASCII digits, at most 65535; anything else gives `fallback`.
uint16_t parse_u16(std::string_view field, uint16_t fallback);

}  // namespace korvan::shell::session
