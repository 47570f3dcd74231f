#include "shell/pty.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "base/text.h"
#include "process/command.h"
#include "process/vfork_child.h"

extern char** environ;

namespace korvan::shell::session {
namespace {

constexpr std::string_view kFallbackPath = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool listable_directory(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::is_directory(p, ec)) return false;
  std::filesystem::directory_iterator it(p, ec);
  return !ec;
}

// What the shell's child reads and writes between clone and exec (it shares this memory).
struct ShellStart {
  const char* secondary;
  const char* dir;
  char* const* candidates;  // the paths to exec in turn, nullptr-terminated
  char* const* argv;
  char* const* envp;
  volatile int failed_errno;
};

// The child's side of the start, between clone and exec (process/vfork_child.h): raw system
// calls only. A failure leaves its errno in `failed_errno` and ends the child.
__attribute__((no_sanitize("address", "undefined", "thread"))) int start_child(void* raw) {
  auto* a = static_cast<ShellStart*>(raw);
  process::reset_signal_handlers();
  long fd = -1;
  int tried = ENOENT;
  if (::syscall(SYS_setsid) < 0) goto failed;
  fd = ::syscall(SYS_openat, AT_FDCWD, a->secondary, O_RDWR);  // the first terminal a session leader opens is its own
  if (fd < 0) goto failed;
  if (::syscall(SYS_ioctl, fd, TIOCSCTTY, 0) < 0) goto failed;
  for (int target = 0; target < 3; ++target) {
    if (fd != target && ::syscall(SYS_dup3, fd, target, 0) < 0) goto failed;
  }
  if (fd > 2) ::syscall(SYS_close, fd);
  if (::syscall(SYS_chdir, a->dir) < 0) goto failed;
  {
    uint64_t none = 0;  // signals the service blocks are not the shell's business
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  }
  // As execvp searches: a program that is not there or not for us lets the next one try; a
  // refused one is reported when nothing else runs.
  for (char* const* path = a->candidates; *path != nullptr; ++path) {
    ::syscall(SYS_execve, *path, a->argv, a->envp);
    if (errno == EACCES) {
      tried = EACCES;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      tried = errno;
      break;
    }
  }
  errno = tried;
failed:
  a->failed_errno = errno;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

// Where the start looks for `program`: itself when it names a path, else each folder of the
// service's PATH (as execvp does).
std::vector<std::string> program_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  std::vector<std::string> out;
  const std::string path = env("PATH").value_or(std::string(kFallbackPath));
  size_t from = 0;
  for (;;) {
    const size_t colon = path.find(':', from);
    std::string dir = path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return out;
}

// Length of the start of a UTF-8 character at the end of `b` that more bytes could complete;
// 0 when the end is complete or hopelessly invalid.
size_t incomplete_tail(std::string_view b) {
  const size_t n = b.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(b[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t need = 0;
    if (c >= 0xC2 && c <= 0xDF) need = 2;
    else if (c >= 0xE0 && c <= 0xEF) need = 3;
    else if (c >= 0xF0 && c <= 0xF4) need = 4;
    else return 0;
    if (back >= need) return 0;  // complete (or too long: not ours to keep)
    if (back >= 2) {
      // The second byte must fit the lead, or the sequence can never become valid.
      const auto s = static_cast<unsigned char>(b[n - back + 1]);
      if (c == 0xE0 && s < 0xA0) return 0;
      if (c == 0xED && s > 0x9F) return 0;
      if (c == 0xF0 && s < 0x90) return 0;
      if (c == 0xF4 && s > 0x8F) return 0;
    }
    return back;
  }
  return 0;
}

// Waits for the exit code: looks at the cell every 20 ms, at most 50 times.
std::optional<int32_t> wait_code(const ExitCell& exit) {
  for (int i = 0; i < 50; ++i) {
    if (auto code = exit.get()) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return exit.get();
}

}  // namespace

std::string_view program_for(std::string_view shell_type) {
  if (shell_type == "sh") return "/bin/sh";
  if (shell_type == "bash") return "/bin/bash";
  if (shell_type == "zsh") return "/bin/zsh";
  if (shell_type == "cmd") return "cmd.exe";
  if (shell_type == "powershell") return "pwsh";
  return "/bin/bash";
}

std::filesystem::path working_directory() {
  std::vector<std::filesystem::path> candidates;
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto v = env(name)) candidates.emplace_back(*v);
  }
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (!ec) candidates.push_back(tmp);
  for (const auto& c : candidates) {
    if (!c.empty() && listable_directory(c)) return c;
  }
  return "/";
}

Status PtyBackend::resize(uint16_t rows, uint16_t cols) const {
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(master_.get(), TIOCSWINSZ, &ws) < 0) {
    return fail(os_error(errno).context("resize failed"));
  }
  return {};
}

std::optional<int> ShellChild::reap() {
  if (pid_ <= 0) return std::nullopt;
  // Waiting without reaping keeps the id (and the group of the same number) the shell's while
  // a kill may still be on its way; the reaping itself waits for that kill.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  std::lock_guard lock(mu_);
  reaped_ = true;
  if (r < 0) return std::nullopt;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::nullopt;
  return status;
}

Status PtyBackend::kill() const {
  if (!child_ || child_->pid() <= 0) return fail("no shell process");
  int err = 0;
  const bool signalled = child_->while_unreaped([&](pid_t pid) {
    // A shell with job control runs its commands in process groups of their own: the one in
    // the foreground of the terminal goes too, when it still belongs to this shell's session
    // (while the shell is unreaped its session id cannot name anyone else's).
    if (pid_t fg = ::tcgetpgrp(master_.get()); fg > 0 && fg != pid && ::getsid(fg) == pid) ::kill(-fg, SIGKILL);
    if (::kill(-pid, SIGKILL) < 0 && ::kill(pid, SIGKILL) < 0) err = errno;
  });
  if (!signalled) return fail("the shell has already exited");
  if (err != 0) return fail(os_error(err).context("killing the shell"));
  return {};
}

Result<OpenedPty> open_pty(std::string_view shell_type, uint16_t cols, uint16_t rows, bool /*user_mode*/) {
  const std::string program(program_for(shell_type));

  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.ok()) return fail(errno_error("opening a pseudo-terminal"));
  if (::grantpt(master.get()) < 0 || ::unlockpt(master.get()) < 0) {
    return fail(errno_error("preparing the pseudo-terminal"));
  }
  char name[128];
  if (int e = ::ptsname_r(master.get(), name, sizeof name); e != 0) {
    return fail(os_error(e).context("naming the pseudo-terminal"));
  }
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) < 0) return fail(errno_error("sizing the pseudo-terminal"));

  // The environment, made before the start: the child may only make raw system calls.
  const std::filesystem::path dir = working_directory();
  const std::string home = working_directory().string();
  std::vector<std::string> vars;
  const std::string secret = std::string(process::kPairingTokenVariable) + "=";
  auto overridden = [&secret](std::string_view entry) {
    if (entry.starts_with(secret)) return true;  // a secret of the service
    for (std::string_view key : {"TERM=", "HOME=", "SHELL=", "PATH=", "USER="}) {
      if (entry.starts_with(key)) return true;
    }
    return false;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!overridden(*e)) vars.emplace_back(*e);
  }
  vars.push_back("TERM=xterm-256color");
  vars.push_back("HOME=" + home);
  vars.push_back("SHELL=" + program);
  auto path = env("PATH");
  vars.push_back("PATH=" + (path && text::is_valid_utf8(*path) ? *path : std::string(kFallbackPath)));
  if (auto user = env("USER")) vars.push_back("USER=" + *user);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  const std::string dir_text = dir.string();

  std::vector<std::string> candidates = program_candidates(program);
  std::vector<char*> candidate_ptrs;
  for (auto& c : candidates) candidate_ptrs.push_back(c.data());
  candidate_ptrs.push_back(nullptr);
  std::string arg0 = program;
  char* const argv[] = {arg0.data(), nullptr};

  // Started with vfork semantics: a fork would copy the service's page tables, holding up every
  // thread of it that touches its memory map meanwhile.
  ShellStart start{name, dir_text.c_str(), candidate_ptrs.data(), argv, envp.data(), 0};
  pid_t pid = process::clone_vfork(start_child, &start);
  if (pid < 0) return fail(errno_error("starting the shell"));
  if (start.failed_errno != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error(start.failed_errno).context(fmt::format("starting {}", program)));
  }

  Fd writer(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  Fd reader(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  if (!writer.ok() || !reader.ok()) {
    Error err = errno_error("taking the terminal's handles");
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(std::move(err));
  }
  // Input never blocks a thread for good: a shell that stops reading fills the terminal's
  // buffer, and the writer then waits a bounded time for room (the flag is shared by every
  // handle on the master).
  if (int fl = ::fcntl(master.get(), F_GETFL); fl < 0 || ::fcntl(master.get(), F_SETFL, fl | O_NONBLOCK) < 0) {
    Error err = errno_error("preparing the terminal's handles");
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(std::move(err));
  }
  auto child = std::make_shared<ShellChild>(pid);
  return OpenedPty{std::move(writer), std::move(reader), PtyBackend(std::move(master), child), ShellProcess{child}};
}

void ExitCell::set(int32_t code) {
  std::lock_guard lock(mu_);
  if (!code_) code_ = code;
}

std::optional<int32_t> ExitCell::get() const {
  std::lock_guard lock(mu_);
  return code_;
}

int32_t ShellExit::wait(ShellProcess process) {
  if (!process.child) return -1;
  std::optional<int> reaped = process.child->reap();
  if (!reaped) return -1;
  const int status = *reaped;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string take_text(std::string& carry, std::string_view bytes) {
  std::string joined = std::move(carry);
  carry.clear();
  joined.append(bytes);
  const size_t keep = incomplete_tail(joined);
  carry.assign(joined, joined.size() - keep, keep);
  joined.resize(joined.size() - keep);
  return text::lossy_utf8(joined);
}

void read_output(const std::string& id, const std::shared_ptr<std::atomic<bool>>& closed, Fd reader,
                 OutputSender output, const std::shared_ptr<ExitCell>& exit) {
  char buffer[4096];
  std::string carry;
  auto finish = [&](int32_t code) {
    ShellOutput last{id, "", true, code, std::nullopt};
    if (!carry.empty()) {
      // A character cut short by the end of output is what it is: a replacement character.
      output.send(ShellOutput{id, text::lossy_utf8(carry), false, 0, std::nullopt});
    }
    output.send(std::move(last));
  };
  for (;;) {
    if (closed->load()) return;
    // Waiting in poll rather than read lets a close stop the reader even when a child of the
    // shell still holds the terminal open.
    struct pollfd p {reader.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    if (closed->load()) return;
    ssize_t n = ready < 0 ? -1 : ::read(reader.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n > 0) {
      std::string data = take_text(carry, std::string_view(buffer, static_cast<size_t>(n)));
      if (data.empty()) continue;  // only the start of a character so far
      if (!output.send_waiting(ShellOutput{id, std::move(data), false, 0, std::nullopt}, closed.get())) return;
      continue;
    }
    // On Linux the master reads EIO once the shell and every other holder of the terminal are
    // gone: that is the end of output, like a read of 0 bytes.
    if (n == 0 || errno == EIO) {
      finish(wait_code(*exit).value_or(0));
      return;
    }
    const int e = errno;
    if (closed->load()) return;
    auto code = wait_code(*exit);
    if (!code) {
      spdlog::warn("Shell reader error for session {}: {}", text::printable(id, 256), os_error(e).message());
    }
    finish(code.value_or(-1));
    return;
  }
}

}  // namespace korvan::shell::session
