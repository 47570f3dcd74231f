// The pseudo-terminal side of an interactive terminal: the shell started on a new terminal, the
// handles on its master, the reader that turns its output into records, and the wait for the
// shell's exit.
//
//   Result<OpenedPty> pty = open_pty("bash", 80, 24, false);
//   std::thread([&] { read_output(id, closed_flag, std::move(pty->reader), out, exit_cell); });
//   int32_t code = ShellExit::wait(std::move(pty->process));
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.h"
#include "base/fd.h"
#include "shell/output.h"

namespace korvan::shell::session {

// The program a shell type starts: "sh", "bash" and "zsh" their /bin programs, "cmd" "cmd.exe"
// and "powershell" "pwsh" (bare names, looked up in PATH); anything else, other letter cases
// and the empty text included, "/bin/bash".
std::string_view program_for(std::string_view shell_type);

// The directory a shell starts in (and its HOME): the first of $HOME, $USERPROFILE and the
// temporary directory that is an existing directory which can be listed, else "/".
std::filesystem::path working_directory();

// The shell's process id as long as it stands for the shell: shared by the waiter, which reaps
// it, and the killer, which signals it. A reaped id may belong to another process at once, so
// the reaping and every signal happen under one lock and nothing is signalled once it is reaped.
// Thread-safe.
class ShellChild {
 public:
  explicit ShellChild(pid_t pid) : pid_(pid) {}

  pid_t pid() const { return pid_; }
  // Runs `signal_it(pid)` under the lock while the shell is not reaped; false (nothing run)
  // once it is.
  template <class F>
  bool while_unreaped(F&& signal_it) {
    std::lock_guard lock(mu_);
    if (reaped_) return false;
    signal_it(pid_);
    return true;
  }
  // Waits (without reaping) until the shell has ended, then reaps it under the lock: its wait
  // status, or nullopt when waiting failed (then it counts as reaped too: nothing is signalled).
  std::optional<int> reap();

 private:
  const pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;
};

// The started shell, until its exit has been waited for. Dropping one that was not waited for
// leaves the child to be reaped by whoever waits for it next; the manager always hands it to the
// exit watcher.
struct ShellProcess {
  std::shared_ptr<ShellChild> child;
};

// The terminal's master and the handle that kills the shell, kept while the terminal is open.
class PtyBackend {
 public:
  PtyBackend(Fd master, std::shared_ptr<ShellChild> child) : master_(std::move(master)), child_(std::move(child)) {}
  PtyBackend(PtyBackend&&) noexcept = default;
  PtyBackend& operator=(PtyBackend&&) noexcept = default;

  // Sets the terminal size (pixel sizes 0); the failure reads "resize failed: {error}".
  Status resize(uint16_t rows, uint16_t cols) const;
  // Kills the shell's process group and the terminal's foreground group, as long as the shell
  // has not been reaped; fails (for the caller to ignore) when it has or the kill fails.
  Status kill() const;

  int master() const { return master_.get(); }

 private:
  Fd master_;
  std::shared_ptr<ShellChild> child_;
};

// What opening a terminal yields.
struct OpenedPty {
  Fd writer;  // the terminal's input
  Fd reader;  // its output: an independent handle on the master
  PtyBackend backend;
  ShellProcess process;
};

// Starts the shell of `shell_type` on a new terminal of `cols` x `rows`, as the leader of a new
// session with the terminal as its controlling terminal, in working_directory(), with the
// service's environment less the pairing token (a secret of the service) and with
// TERM=xterm-256color, HOME, SHELL, PATH (the service's when set and valid UTF-8, else a
// standard one) and USER only when the service has it. `user_mode` is
// accepted and changes nothing: the shell runs under the service's account. A program that
// cannot be found or started fails the open (the child's exec error is reported back).
Result<OpenedPty> open_pty(std::string_view shell_type, uint16_t cols, uint16_t rows, bool user_mode);

// The shell's exit code, written once by the exit watcher and polled by the output reader.
class ExitCell {
 public:
  // Keeps the first code written.
  void set(int32_t code);
  std::optional<int32_t> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<int32_t> code_;
};

struct ShellExit {
  // Blocks until the shell ends: its exit code, 128 + the signal number when a signal ended it,
  // -1 when waiting fails.
  static int32_t wait(ShellProcess process);
};

// Cuts the bytes of one read into the text to send now and the start of a UTF-8 character split
// by the read, kept in `carry` for the next read (at most 3 bytes). Invalid sequences become
// U+FFFD.
std::string take_text(std::string& carry, std::string_view bytes);

// The output reader of one terminal; runs on a blocking thread until end of output, a read
// error, or a close (`closed` set). Sends each read as one record (waiting while the channel's
// budget is spent), and a closing record with the exit code at end of output, or after a read
// error that was not caused by a close.
void read_output(const std::string& id, const std::shared_ptr<std::atomic<bool>>& closed, Fd reader,
                 OutputSender output, const std::shared_ptr<ExitCell>& exit);

}  // namespace korvan::shell::session
