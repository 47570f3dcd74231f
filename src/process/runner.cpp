#include "process/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "async/sync.h"
#include "async/task.h"
#include "async/time.h"
#include "base/fd.h"

extern char** environ;

namespace korvan::process {

std::string ExitStatus::display() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) return fmt::format("signal: {}", *signal);
  return "unknown status";
}

namespace {

struct LimitInfo {
  int resource;
  const char* warning;  // written to the child's stderr when the limit cannot be set
};

LimitInfo limit_info(Limit l) {
  switch (l) {
    case Limit::FileSize: return {RLIMIT_FSIZE, "Warning: Failed to set RLIMIT_FSIZE\n"};
    case Limit::AddressSpace: return {RLIMIT_AS, "Warning: Failed to set RLIMIT_AS\n"};
    case Limit::OpenFiles: return {RLIMIT_NOFILE, "Warning: Failed to set RLIMIT_NOFILE\n"};
    case Limit::CpuSeconds: return {RLIMIT_CPU, "Warning: Failed to set RLIMIT_CPU\n"};
    case Limit::CoreSize: return {RLIMIT_CORE, "Warning: Failed to set RLIMIT_CORE\n"};
  }
  return {RLIMIT_CORE, "Warning: Failed to set a resource limit\n"};
}

// Everything the child needs, built before fork so the child only makes system calls.
struct Prepared {
  std::string path;  // resolved program
  std::vector<std::string> argv;
  std::vector<std::string> envp;
  std::string cwd;
  bool own_group = true;
  std::vector<ResourceLimit> limits;
  std::chrono::nanoseconds timeout{};
  std::optional<size_t> stdout_cap, stderr_cap;
};

Error invalid(std::string message) { return Error::typed(InvalidCommand{}, std::move(message)); }

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

Result<Prepared> prepare(const Command& cmd) {
  Prepared p;
  if (cmd.program.empty()) return fail(invalid("the program name is empty"));
  if (has_nul(cmd.program) || has_nul(cmd.cwd)) {
    return fail(invalid("the program name or working directory holds a NUL byte"));
  }
  for (const auto& a : cmd.args) {
    if (has_nul(a)) return fail(invalid("an argument holds a NUL byte"));
  }
  // The environment: ordered, later settings replacing earlier ones.
  std::vector<std::pair<std::string, std::string>> env;
  std::map<std::string, size_t> index;
  auto set = [&](std::string name, std::string value) {
    auto it = index.find(name);
    if (it != index.end()) {
      env[it->second].second = std::move(value);
    } else {
      index.emplace(name, env.size());
      env.emplace_back(std::move(name), std::move(value));
    }
  };
  if (!cmd.clear_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      set(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : cmd.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name)) {
      return fail(invalid("an environment variable name is empty or holds \"=\" or a NUL byte"));
    }
    if (has_nul(value)) {
      return fail(invalid(fmt::format("the value of the environment variable {} holds a NUL byte",
                                      name)));
    }
    set(name, value);
  }
  std::string path_var = "/usr/bin:/bin";
  for (auto& [name, value] : env) {
    if (name == kPairingTokenVariable) continue;  // a secret of the service
    if (name == "PATH") path_var = value;
    p.envp.push_back(name + "=" + value);
  }
  // The program: a path as given, else the first executable file of that name on PATH.
  if (cmd.program.find('/') != std::string::npos) {
    p.path = cmd.program;
  } else {
    size_t start = 0;
    for (;;) {
      size_t end = path_var.find(':', start);
      std::string dir = path_var.substr(start, end == std::string::npos ? end : end - start);
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + cmd.program;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        p.path = candidate;
        break;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (p.path.empty()) {
      return fail(os_error(ENOENT).context(fmt::format("starting {}", cmd.program)));
    }
  }
  p.argv.push_back(cmd.program);
  p.argv.insert(p.argv.end(), cmd.args.begin(), cmd.args.end());
  p.cwd = cmd.cwd;
  p.own_group = cmd.own_process_group;
  p.limits = cmd.limits;
  p.timeout = cmd.timeout;
  p.stdout_cap = cmd.stdout_cap;
  p.stderr_cap = cmd.stderr_cap;
  return p;
}

// Moves a descriptor above 2 so that the child's dup2 onto 0..2 never clobbers another one.
Result<Fd> above_stdio(Fd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(errno_error("moving a pipe descriptor"));
  return Fd(moved);
}

Result<std::pair<Fd, Fd>> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno_error("creating a pipe"));
  KORVAN_TRY(Fd r, above_stdio(Fd(p[0])));
  KORVAN_TRY(Fd w, above_stdio(Fd(p[1])));
  return std::pair<Fd, Fd>(std::move(r), std::move(w));
}

struct Spawned {
  pid_t pid = -1;
  Fd out, err, pidfd;
};

enum Stage : int { kChdir = 1, kExec = 2 };

[[noreturn]] void child_fail(int report_fd, int stage) {
  int msg[2] = {stage, errno};
  ssize_t ignored = ::write(report_fd, msg, sizeof msg);
  (void)ignored;
  ::_exit(127);
}

void mark_all_cloexec_from(int first) {
  if (::syscall(SYS_close_range, first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  struct rlimit rl {};
  int max = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    max = static_cast<int>(rl.rlim_cur);
  }
  for (int fd = first; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Runs in a blocking-pool thread: fork, set the child up, exec, and learn whether exec worked.
Result<Spawned> spawn_child(const Prepared& p) {
  std::vector<char*> argv, envp;
  for (const auto& a : p.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : p.envp) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  struct ChildLimit {
    int resource;
    rlimit value;
    const char* warning;
    size_t warning_len;
  };
  std::vector<ChildLimit> limits;
  for (const auto& l : p.limits) {
    auto info = limit_info(l.which);
    rlim_t v = static_cast<rlim_t>(l.value);
    limits.push_back({info.resource, rlimit{v, v}, info.warning, std::strlen(info.warning)});
  }

  int null_raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_raw < 0) return fail(errno_error("opening /dev/null"));
  KORVAN_TRY(Fd devnull, above_stdio(Fd(null_raw)));
  KORVAN_TRY(auto out, make_pipe());
  KORVAN_TRY(auto err, make_pipe());
  KORVAN_TRY(auto report, make_pipe());

  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child: only async-signal-safe calls from here to exec.
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
    if (p.own_group) ::setpgid(0, 0);
    ::dup2(devnull.get(), 0);
    ::dup2(out.second.get(), 1);
    ::dup2(err.second.get(), 2);
    for (const auto& l : limits) {
      if (::setrlimit(l.resource, &l.value) != 0) {
        ssize_t ignored = ::write(2, l.warning, l.warning_len);
        (void)ignored;
      }
    }
    if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) != 0) child_fail(report.second.get(), kChdir);
    mark_all_cloexec_from(3);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(p.path.c_str(), argv.data(), envp.data());
    child_fail(report.second.get(), kExec);
  }
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail(os_error(fork_errno).context(fmt::format("starting {}", p.argv[0])));
  if (p.own_group) ::setpgid(pid, pid);  // also here, so the group exists before any kill

  out.second.reset();
  err.second.reset();
  report.second.reset();
  devnull.reset();
  int msg[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(report.first.get(), msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof msg)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Error e = os_error(msg[1]);
    if (msg[0] == kChdir) e = std::move(e).context(fmt::format("changing to the working directory {}", p.cwd));
    return fail(std::move(e).context(fmt::format("starting {}", p.argv[0])));
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error(e).context("watching the started program"));
  }
  Spawned s;
  s.pid = pid;
  s.out = std::move(out.first);
  s.err = std::move(err.first);
  s.pidfd = Fd(pidfd);
  return s;
}

// Kills and reaps a child that was not reaped by the time its supervisor goes away.
struct ChildGuard {
  pid_t pid;
  bool own_group;
  std::shared_ptr<std::atomic<bool>> reaped = std::make_shared<std::atomic<bool>>(false);

  void kill_all() const {
    if (own_group) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  ~ChildGuard() {
    if (reaped->load()) return;
    kill_all();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
};

struct Capture {
  std::string kept;
  bool truncated = false;
  uint64_t total = 0;
};

async::Task<Capture> read_all(int raw_fd, std::optional<size_t> cap) {
  asio::posix::stream_descriptor d(co_await asio::this_coro::executor, raw_fd);
  Capture c;
  std::vector<char> buf(65536);
  for (;;) {
    size_t n = 0;
    try {
      n = co_await d.async_read_some(asio::buffer(buf), asio::use_awaitable);
    } catch (const asio::system_error& e) {
      if (e.code() == asio::error::eof) break;
      throw;
    }
    c.total += n;
    size_t keep = n;
    if (cap) keep = std::min(n, *cap - std::min(*cap, c.kept.size()));
    c.kept.append(buf.data(), keep);
    if (keep < n) c.truncated = true;
  }
  co_return c;
}

async::Task<ExitStatus> wait_exit(int raw_pidfd, pid_t pid, std::shared_ptr<std::atomic<bool>> reaped) {
  asio::posix::stream_descriptor d(co_await asio::this_coro::executor, raw_pidfd);
  for (;;) {
    co_await d.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      reaped->store(true);
      ExitStatus s;
      if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
      co_return s;
    }
    if (r < 0 && errno != EINTR) {
      reaped->store(errno == ECHILD);
      throw asio::system_error(std::error_code(errno, std::generic_category()), "waitpid");
    }
  }
}

async::Task<void> supervise(Clock& clock, Prepared p,
                            async::OneshotSender<Result<Output>> tx) {
  auto started = clock.steady_now();
  auto left_max = Clock::SteadyPoint::max() - started;
  auto deadline = p.timeout >= left_max ? Clock::SteadyPoint::max()
                                        : started + std::chrono::duration_cast<Clock::SteadyPoint::duration>(p.timeout);
  auto spawned = co_await async::blocking([&p] { return spawn_child(p); });
  if (!spawned) {
    tx.send(std::unexpected(std::move(spawned.error())));
    co_return;
  }
  ChildGuard guard{spawned->pid, p.own_group};
  auto ex = co_await asio::this_coro::executor;
  auto out = async::spawn(ex, read_all(spawned->out.release(), p.stdout_cap));
  auto err = async::spawn(ex, read_all(spawned->err.release(), p.stderr_cap));
  auto exit = async::spawn(ex, wait_exit(spawned->pidfd.release(), spawned->pid, guard.reaped));

  std::optional<Result<Capture>> out_r, err_r;
  std::optional<Result<ExitStatus>> exit_r;
  auto collect = [&]() -> async::Task<void> {
    if (!out_r) out_r = co_await out.join();
    if (!err_r) err_r = co_await err.join();
    if (!exit_r) exit_r = co_await exit.join();
  };
  auto first = co_await async::race(collect(), async::sleep_until(clock, deadline));
  if (first.index() == 1) {
    guard.kill_all();
    out.abort();
    err.abort();
    (void)co_await exit.join();  // the killed child ends at once; this reaps it
    tx.send(std::unexpected(Error::typed(TimedOut{p.timeout},
                                         "it did not finish in time and was killed")));
    co_return;
  }
  if (!*exit_r) {
    tx.send(std::unexpected(std::move(exit_r->error()).context("waiting for the program")));
    co_return;
  }
  if (!*out_r) {
    tx.send(std::unexpected(std::move(out_r->error()).context("reading the standard output")));
    co_return;
  }
  if (!*err_r) {
    tx.send(std::unexpected(std::move(err_r->error()).context("reading the standard error")));
    co_return;
  }
  Output o;
  o.status = **exit_r;
  o.stdout_bytes = std::move((*out_r)->kept);
  o.stdout_truncated = (*out_r)->truncated;
  o.stdout_total = (*out_r)->total;
  o.stderr_bytes = std::move((*err_r)->kept);
  o.stderr_truncated = (*err_r)->truncated;
  o.stderr_total = (*err_r)->total;
  tx.send(std::move(o));
}

}  // namespace

async::Task<Result<Output>> SystemRunner::run(Command cmd) {
  auto prepared = prepare(cmd);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto channel = async::oneshot<Result<Output>>();
  auto rx = std::move(channel.second);
  auto ex = co_await asio::this_coro::executor;
  // Detached: the supervisor outlives a cancelled await and still kills and reaps the child.
  async::spawn(ex, supervise(clock_, std::move(*prepared), std::move(channel.first)));
  auto r = co_await rx.receive();
  if (!r) co_return fail("the child-process supervisor ended without a result");
  co_return std::move(*r);
}

}  // namespace korvan::process
