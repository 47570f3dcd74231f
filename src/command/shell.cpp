#include "command/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/text.h"

extern char** environ;

namespace korvan::command {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

Result<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_error("could not make a pipe"));
  return std::pair<Fd, Fd>{Fd(fds[0]), Fd(fds[1])};
}

std::optional<std::string> find_on_path(std::string_view program) {
  const char* path = ::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  for (std::string_view dir : text::split(dirs, ':')) {
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(program);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

void write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    len -= static_cast<size_t>(n);
  }
}

// One captured stream: keeps up to the cap (plus a few bytes to find a character boundary).
struct Stream {
  Fd fd;
  std::string kept;
  bool cut = false;
  bool open = true;
  std::optional<Error> error;

  void take(const char* data, size_t n) {
    constexpr size_t kKeep = kOutputCap + 4;
    if (kept.size() < kKeep) {
      size_t room = kKeep - kept.size();
      kept.append(data, std::min(room, n));
      if (n > room) cut = true;
    } else {
      cut = true;
    }
  }

  // The captured text, or the read's error.
  Result<std::string> finish(std::string_view name) {
    if (error) return std::unexpected(*error);
    if (kept.size() > kOutputCap) cut = true;
    if (cut) {
      size_t end = std::min(kept.size(), kOutputCap);
      // Back off to the start of a character: never more than three continuation bytes.
      for (int i = 0; i < 3 && end > 0 && end < kept.size() &&
                      (static_cast<unsigned char>(kept[end]) & 0xC0) == 0x80;
           ++i) {
        --end;
      }
      kept.resize(end);
    }
    if (!text::is_valid_utf8(kept)) return failf("{} is not valid UTF-8", name);
    if (cut) kept.append(kOutputCutNote);
    return std::move(kept);
  }
};

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

std::string timeout_text(std::chrono::nanoseconds timeout) {
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
}

void apply_unix_limits(uint64_t max_file_size, uint64_t max_memory) {
  (void)::setpgid(0, 0);
  struct rlimit fsize {
    static_cast<rlim_t>(max_file_size), static_cast<rlim_t>(max_file_size)
  };
  if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0) {
    static constexpr char kMsg[] = "Warning: Failed to set RLIMIT_FSIZE\n";
    write_all(STDERR_FILENO, kMsg, sizeof kMsg - 1);
  }
  struct rlimit as {
    static_cast<rlim_t>(max_memory), static_cast<rlim_t>(max_memory)
  };
  if (::setrlimit(RLIMIT_AS, &as) != 0) {
    static constexpr char kMsg[] = "Warning: Failed to set RLIMIT_AS\n";
    write_all(STDERR_FILENO, kMsg, sizeof kMsg - 1);
  }
}

Result<ShellOutput> run_shell(std::string_view command, std::chrono::nanoseconds timeout,
                              const std::string& working_directory,
                              const std::map<std::string, std::string>& environment,
                              const ShellLimits& limits) {
  auto start_error = [](std::string detail) {
    return failf("could not start sh: {}", detail);
  };
  std::optional<std::string> sh = find_on_path("sh");
  if (!sh) return start_error("not found on the search path");

  // Everything the child needs is built before fork: between fork and exec only
  // async-signal-safe calls are made.
  std::vector<std::string> env_strings;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string key(entry.substr(0, eq));
    if (environment.contains(key)) continue;
    env_strings.emplace_back(entry);
  }
  for (const auto& [key, value] : environment) env_strings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string command_text(command);
  std::string arg0 = "sh", arg1 = "-c";
  char* argv[] = {arg0.data(), arg1.data(), command_text.data(), nullptr};

  KORVAN_TRY(auto out_pipe, make_pipe());
  KORVAN_TRY(auto err_pipe, make_pipe());
  KORVAN_TRY(auto status_pipe, make_pipe());  // the child writes errno here when exec fails
  Fd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_fd.get() < 0) return std::unexpected(errno_error("could not open /dev/null"));

  const char* dir = working_directory.empty() ? nullptr : working_directory.c_str();
  pid_t pid = ::fork();
  if (pid < 0) return start_error(std::strerror(errno));
  if (pid == 0) {
    ::dup2(null_fd.get(), STDIN_FILENO);
    ::dup2(out_pipe.second.get(), STDOUT_FILENO);
    ::dup2(err_pipe.second.get(), STDERR_FILENO);
    apply_unix_limits(limits.max_file_size, limits.max_memory);
    int err = 0;
    if (dir && ::chdir(dir) != 0) {
      err = errno;
    } else {
      ::execve(sh->c_str(), argv, envp.data());
      err = errno;
    }
    write_all(status_pipe.second.get(), reinterpret_cast<const char*>(&err), sizeof err);
    ::_exit(127);
  }

  out_pipe.second.reset();
  err_pipe.second.reset();
  status_pipe.second.reset();
  null_fd.reset();

  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(status_pipe.first.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int ignored;
    ::waitpid(pid, &ignored, 0);
    if (dir) {
      return start_error(fmt::format("working directory {}: {}", working_directory,
                                     std::strerror(child_errno)));
    }
    return start_error(std::strerror(child_errno));
  }

  Stream streams[2] = {{std::move(out_pipe.first)}, {std::move(err_pipe.first)}};
  Fd pidfd(pidfd_open(pid));
  std::optional<int> status;
  std::optional<Error> wait_error;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<char> buffer(64 * 1024);

  auto try_reap = [&]() {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      status = st;
    } else if (r < 0) {
      wait_error = errno_error("could not wait for the shell");
    }
  };

  while (streams[0].open || streams[1].open || (!status && !wait_error)) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      std::string limit = timeout_text(timeout);
      spdlog::warn("Command timed out after {}, killing process", limit);
      if (!status) {
        // The shell leads its own group: this reaches everything it started.
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        int ignored;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
      } else {
        // The shell is gone but something it started still holds a pipe open.
        ::kill(-pid, SIGKILL);
      }
      return failf("Command timed out after {}", limit);
    }
    pollfd fds[3];
    int n = 0;
    int index[3];
    for (int i = 0; i < 2; ++i) {
      if (!streams[i].open) continue;
      fds[n] = {streams[i].fd.get(), POLLIN, 0};
      index[n++] = i;
    }
    bool watch_child = !status && !wait_error && pidfd.get() >= 0;
    if (watch_child) {
      fds[n] = {pidfd.get(), POLLIN, 0};
      index[n++] = 2;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    int wait_ms = static_cast<int>(std::min<int64_t>(left, 60'000));
    // Without a process descriptor the exit is checked every 20 ms.
    if (!status && !wait_error && pidfd.get() < 0) wait_ms = std::min(wait_ms, 20);
    int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      wait_error = errno_error("could not wait for the shell");
      break;
    }
    for (int k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      if (index[k] == 2) continue;
      Stream& s = streams[index[k]];
      ssize_t r = ::read(s.fd.get(), buffer.data(), buffer.size());
      if (r > 0) {
        s.take(buffer.data(), static_cast<size_t>(r));
      } else if (r == 0) {
        s.open = false;
        s.fd.reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        s.error = errno_error(index[k] == 0 ? "could not read standard output"
                                            : "could not read standard error");
        s.open = false;
        s.fd.reset();
      }
    }
    if (!status && !wait_error) try_reap();
  }

  auto out = streams[0].finish("standard output");
  if (!out) return std::unexpected(out.error());
  auto err = streams[1].finish("standard error");
  if (!err) return std::unexpected(err.error());
  if (wait_error) {
    ::kill(pid, SIGKILL);
    return std::unexpected(*wait_error);
  }
  ShellOutput result;
  result.exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  result.out = std::move(*out);
  result.err = std::move(*err);
  return result;
}

}  // namespace korvan::command
