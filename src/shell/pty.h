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

// The started shell, until its exit has been waited for. Dropping one that was not waited for
// leaves the child to be reaped by whoever waits for it next; the manager always hands it to the
// exit watcher.
struct ShellProcess {
  pid_t pid = -1;
};

// The terminal's master and the handle that kills the shell, kept while the terminal is open.
class PtyBackend {
 public:
  PtyBackend(Fd master, pid_t pid) : master_(std::move(master)), pid_(pid) {}
  PtyBackend(PtyBackend&&) noexcept = default;
  PtyBackend& operator=(PtyBackend&&) noexcept = default;

  // Sets the terminal size (pixel sizes 0); the failure reads "resize failed: {error}".
  Status resize(uint16_t rows, uint16_t cols) const;
  // Kills the shell's process group. The shell has not been waited for while its backend
  // lives (the exit watcher waits, and the manager kills only through a backend it still
  // holds), but it may have ended: the error is for the caller to ignore.
  Status kill() const;

  int master() const { return master_.get(); }

 private:
  Fd master_;
  pid_t pid_;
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
// service's environment and TERM=xterm-256color, HOME, SHELL, PATH (the service's when set and
// valid UTF-8, else a standard one) and USER only when the service has it. `user_mode` is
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
