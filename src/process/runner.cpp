#include "process/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "process/spawn.h"
#include "process/vfork_child.h"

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
    case Limit::DataSize: return {RLIMIT_DATA, "Warning: Failed to set RLIMIT_DATA\n"};
    case Limit::OpenFiles: return {RLIMIT_NOFILE, "Warning: Failed to set RLIMIT_NOFILE\n"};
    case Limit::CpuSeconds: return {RLIMIT_CPU, "Warning: Failed to set RLIMIT_CPU\n"};
    case Limit::CoreSize: return {RLIMIT_CORE, "Warning: Failed to set RLIMIT_CORE\n"};
  }
  return {RLIMIT_CORE, "Warning: Failed to set a resource limit\n"};
}

// Everything the child needs, built before it starts so that it only makes system calls.
struct Prepared {
  std::string path;  // resolved program
  std::vector<std::string> argv;
  std::vector<std::string> envp;
  std::string cwd;
  bool own_group = true;
  std::vector<ResourceLimit> limits;
  std::chrono::nanoseconds timeout{};
  std::optional<size_t> stdout_cap, stderr_cap;
  std::optional<std::chrono::nanoseconds> exit_grace;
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
  p.exit_grace = cmd.exit_grace;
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

// What the child reads and writes. The child shares the parent's memory (CLONE_VM) while the
// parent's spawning thread is suspended (CLONE_VFORK), so it reads these through plain pointers
// and reports a failure by writing `failed_stage` and `failed_errno` before it exits.
struct ChildLimit {
  int resource;
  struct {
    uint64_t cur, max;
  } value;  // the kernel's struct rlimit64
  const char* warning;
  size_t warning_len;
};

struct ChildArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // nullptr: stay in the service's working directory
  bool own_group;
  const ChildLimit* limits;
  size_t limit_count;
  int devnull, out, err;
  volatile int failed_stage;
  volatile int failed_errno;
};

// The child between clone and exec. It runs on the parent's memory with the spawning thread
// suspended, so it makes raw system calls only: no allocation, no locks, no library state (not
// even the sanitizers' interceptors), and it never returns into the parent's frames.
__attribute__((no_sanitize("address", "undefined", "thread"))) int child_main(void* raw) {
  auto* a = static_cast<ChildArgs*>(raw);
  reset_signal_handlers();
  if (a->own_group) ::syscall(SYS_setpgid, 0, 0);
  ::syscall(SYS_dup3, a->devnull, 0, 0);
  ::syscall(SYS_dup3, a->out, 1, 0);
  ::syscall(SYS_dup3, a->err, 2, 0);
  for (size_t i = 0; i < a->limit_count; ++i) {
    const ChildLimit& l = a->limits[i];
    if (::syscall(SYS_prlimit64, 0, l.resource, &l.value, nullptr) != 0) {
      ::syscall(SYS_write, 2, l.warning, l.warning_len);
    }
  }
  if (a->cwd != nullptr && ::syscall(SYS_chdir, a->cwd) != 0) {
    a->failed_errno = errno;
    a->failed_stage = kChdir;
    ::syscall(SYS_exit_group, 127);
  }
  // Every descriptor above standard error closes at exec (the pipes' other ends and whatever
  // the service holds without close-on-exec).
  if (::syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
  }
  uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::syscall(SYS_execve, a->path, a->argv, a->envp);
  a->failed_errno = errno;
  a->failed_stage = kExec;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

void reap_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Runs in a blocking-pool thread: start the child with vfork semantics (clone with CLONE_VM and
// CLONE_VFORK, as posix_spawn does), so starting costs no copy of the service's page tables
// however many threads and how much memory it has; this thread resumes once the child has
// called exec or failed.
Result<Spawned> spawn_child(const Prepared& p) {
  std::vector<char*> argv, envp;
  for (const auto& a : p.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : p.envp) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<ChildLimit> limits;
  for (const auto& l : p.limits) {
    auto info = limit_info(l.which);
    limits.push_back({info.resource, {l.value, l.value}, info.warning, std::strlen(info.warning)});
  }

  int null_raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_raw < 0) return fail(errno_error("opening /dev/null"));
  KORVAN_TRY(Fd devnull, above_stdio(Fd(null_raw)));
  KORVAN_TRY(auto out, make_pipe());
  KORVAN_TRY(auto err, make_pipe());

  ChildArgs args{};
  args.path = p.path.c_str();
  args.argv = argv.data();
  args.envp = envp.data();
  args.cwd = p.cwd.empty() ? nullptr : p.cwd.c_str();
  args.own_group = p.own_group;
  args.limits = limits.data();
  args.limit_count = limits.size();
  args.devnull = devnull.get();
  args.out = out.second.get();
  args.err = err.second.get();
  args.failed_stage = 0;
  args.failed_errno = 0;

  pid_t pid = clone_vfork(child_main, &args);
  const int clone_errno = errno;
  if (pid < 0) return fail(os_error(clone_errno).context(fmt::format("starting {}", p.argv[0])));

  if (args.failed_stage != 0) {
    reap_blocking(pid);
    Error e = os_error(args.failed_errno);
    if (args.failed_stage == kChdir) {
      e = std::move(e).context(fmt::format("changing to the working directory {}", p.cwd));
    }
    return fail(std::move(e).context(fmt::format("starting {}", p.argv[0])));
  }
  if (p.own_group) ::setpgid(pid, pid);  // the child did it already; harmless after its exec
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int e = errno;
    if (p.own_group) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    reap_blocking(pid);
    return fail(os_error(e).context("watching the started program"));
  }
  Spawned s;
  s.pid = pid;
  s.out = std::move(out.first);
  s.err = std::move(err.first);
  s.pidfd = Fd(pidfd);
  return s;
}

}  // namespace

Result<StartedChild> start_child(const Command& cmd) {
  KORVAN_TRY(Prepared p, prepare(cmd));
  KORVAN_TRY(Spawned s, spawn_child(p));
  StartedChild out;
  out.pid = s.pid;
  out.out = std::move(s.out);
  out.err = std::move(s.err);
  return out;
}

namespace {

// Kills and reaps a child that was not reaped by the time its supervisor goes away.
struct ChildGuard {
  pid_t pid;
  bool own_group;
  bool reaped = false;

  void kill_all() const {
    if (reaped) return;  // the id may belong to another process now
    if (own_group) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  // The child has exited (or been killed): collect it.
  void reap() {
    if (reaped) return;
    reap_blocking(pid);
    reaped = true;
  }
  ~ChildGuard() {
    kill_all();
    reap();
  }
};

struct Capture {
  std::string kept;
  bool truncated = false;
  uint64_t total = 0;
};

// Reads `raw_fd` to its end into `c` (shared, so that what was read survives an abort).
async::Task<void> read_all(int raw_fd, std::optional<size_t> cap, std::shared_ptr<Capture> c) {
  asio::posix::stream_descriptor d(co_await asio::this_coro::executor, raw_fd);
  std::vector<char> buf(65536);
  for (;;) {
    size_t n = 0;
    try {
      n = co_await d.async_read_some(asio::buffer(buf), asio::use_awaitable);
    } catch (const asio::system_error& e) {
      if (e.code() == asio::error::eof) break;
      throw;
    }
    c->total += n;
    size_t keep = n;
    if (cap) keep = std::min(n, *cap - std::min(*cap, c->kept.size()));
    c->kept.append(buf.data(), keep);
    if (keep < n) c->truncated = true;
  }
}

struct ExitWait {
  std::optional<ExitStatus> status;
  int error = 0;  // errno of a failed wait
};

// Waits for the child's exit without reaping it (WNOWAIT): the supervisor decides when the
// process id may go.
async::Task<ExitWait> wait_exit(int raw_pidfd, pid_t pid) {
  asio::posix::stream_descriptor d(co_await asio::this_coro::executor, raw_pidfd);
  for (;;) {
    co_await d.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid) {
      ExitStatus s;
      if (info.si_code == CLD_EXITED) {
        s.code = info.si_status;
      } else {
        s.signal = info.si_status;
      }
      co_return ExitWait{s, 0};
    }
    if (r < 0 && errno != EINTR) co_return ExitWait{std::nullopt, errno};
  }
}

Clock::SteadyPoint after(Clock::SteadyPoint from, std::chrono::nanoseconds d) {
  if (d >= Clock::SteadyPoint::max() - from) return Clock::SteadyPoint::max();
  return from + std::chrono::duration_cast<Clock::SteadyPoint::duration>(d);
}

// `started`, when given, hears whether the program was loaded as soon as that is known.
async::Task<void> supervise(Clock& clock, Prepared p,
                            async::OneshotSender<Result<Output>> tx,
                            std::optional<async::OneshotSender<Status>> started = std::nullopt) {
  const auto deadline = after(clock.steady_now(), p.timeout);
  auto spawned = co_await async::blocking([&p] { return spawn_child(p); });
  if (!spawned) {
    if (started) started->send(std::unexpected(spawned.error()));
    tx.send(std::unexpected(std::move(spawned.error())));
    co_return;
  }
  if (started) started->send(Status{});
  ChildGuard guard{spawned->pid, p.own_group};
  auto ex = co_await asio::this_coro::executor;
  auto out_c = std::make_shared<Capture>();
  auto err_c = std::make_shared<Capture>();
  auto out = async::spawn(ex, read_all(spawned->out.release(), p.stdout_cap, out_c));
  auto err = async::spawn(ex, read_all(spawned->err.release(), p.stderr_cap, err_c));
  auto exit = async::spawn(ex, wait_exit(spawned->pidfd.release(), spawned->pid));

  auto time_out = [&]() -> async::Task<void> {
    guard.kill_all();
    out.abort();
    err.abort();
    (void)co_await exit.join();  // the killed child ends at once
    guard.reap();
    tx.send(std::unexpected(Error::typed(TimedOut{p.timeout},
                                         "it did not finish in time and was killed")));
  };

  // The child's exit, or the deadline.
  auto first = co_await async::race(exit.join(), async::sleep_until(clock, deadline));
  if (first.index() == 1) {
    co_await time_out();
    co_return;
  }
  Result<ExitWait> waited = std::move(std::get<0>(first));
  if (!waited || !waited->status) {
    // ECHILD: something else reaped it, and its id is no longer ours to signal.
    if (waited && waited->error == ECHILD) guard.reaped = true;
    Error e = waited ? os_error(waited->error) : std::move(waited.error());
    tx.send(std::unexpected(std::move(e).context("waiting for the program")));
    co_return;  // the guard kills and reaps what is left
  }

  // Then both pipes to their end: under the deadline, and within the exit grace when one is set.
  std::optional<Result<void>> out_r, err_r;
  auto collect = [&]() -> async::Task<void> {
    if (!out_r) out_r = co_await out.join();
    if (!err_r) err_r = co_await err.join();
  };
  bool grace_over = false;
  const auto grace_end = p.exit_grace ? after(clock.steady_now(), *p.exit_grace)
                                      : Clock::SteadyPoint::max();
  if (grace_end < deadline) {
    auto drained = co_await async::race(
        collect(), async::race(async::sleep_until(clock, deadline),
                               async::sleep_until(clock, grace_end)));
    if (drained.index() == 1) {
      if (std::get<1>(drained).index() == 0) {
        co_await time_out();
        co_return;
      }
      grace_over = true;
    }
  } else {
    auto drained = co_await async::race(collect(), async::sleep_until(clock, deadline));
    if (drained.index() == 1) {
      co_await time_out();
      co_return;
    }
  }
  if (grace_over) {
    // A descendant holds a pipe: stop reading and answer with what was read. The readers end
    // before their captures are looked at.
    out.abort();
    err.abort();
    (void)co_await out.join();
    (void)co_await err.join();
    out_r = Result<void>{};
    err_r = Result<void>{};
  } else {
    guard.reap();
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
  o.status = *waited->status;
  o.stdout_bytes = std::move(out_c->kept);
  o.stdout_truncated = out_c->truncated;
  o.stdout_total = out_c->total;
  o.stderr_bytes = std::move(err_c->kept);
  o.stderr_truncated = err_c->truncated;
  o.stderr_total = err_c->total;
  o.pipes_left_open = grace_over;
  tx.send(std::move(o));
  if (grace_over) {
    // The descendants run on in the process group until the time-out; the unreaped child keeps
    // the group's id from being reused meanwhile. Then the guard kills the group and reaps.
    co_await async::sleep_until(clock, deadline);
  }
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

async::Task<Status> SystemRunner::start(Command cmd) {
  // Nobody reads the output: keep none of it, so a flood costs nothing.
  cmd.stdout_cap = 0;
  cmd.stderr_cap = 0;
  auto prepared = prepare(cmd);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto [started_tx, started_rx] = async::oneshot<Status>();
  // The outcome's receiver is dropped at once: the supervisor's final send finds nobody, which
  // is all it needs to know.
  auto outcome = async::oneshot<Result<Output>>();
  auto ex = co_await asio::this_coro::executor;
  async::spawn(ex, supervise(clock_, std::move(*prepared), std::move(outcome.first),
                             std::move(started_tx)));
  auto r = co_await started_rx.receive();
  if (!r) co_return fail("the child-process supervisor ended without a result");
  co_return std::move(*r);
}

async::Task<Status> Runner::start(Command cmd) {
  auto out = co_await run(std::move(cmd));
  if (!out && !out.error().has<TimedOut>()) {
    co_return std::unexpected(std::move(out.error()));
  }
  co_return Status{};
}

}  // namespace korvan::process
