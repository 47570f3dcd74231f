#include "update/child.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "process/spawn.h"

namespace korvan::update::child {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kPoll{25};
constexpr size_t kReadSize = 8192;
constexpr int kBusyRetries = 10;
constexpr milliseconds kBusyPause{50};

// Reads `fd` to its end, keeping the first kMaxKeptOutput bytes, and hands them over once.
void drain(Fd fd, std::promise<std::string> channel) {
  std::string kept;
  char buf[kReadSize];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t room = kMaxKeptOutput - kept.size();
    kept.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  fd = Fd();
  channel.set_value(std::move(kept));
}

Result<std::future<std::string>> start_drain(Fd fd) {
  std::promise<std::string> channel;
  auto received = channel.get_future();
  try {
    std::thread t([fd = std::move(fd), channel = std::move(channel)]() mutable {
      pthread_setname_np(pthread_self(), "update-child");
      drain(std::move(fd), std::move(channel));
    });
    t.detach();
  } catch (const std::system_error& e) {
    return fail(os_error(e.code().value()).context("starting an output thread"));
  }
  return received;
}

// The bytes, or nothing when the deadline passes first.
std::optional<std::string> collect(std::future<std::string>& received, Steady::time_point deadline) {
  if (received.wait_until(deadline) != std::future_status::ready) return std::nullopt;
  return received.get();
}

void reap(pid_t pid, int* status = nullptr) {
  int ignored = 0;
  while (::waitpid(pid, status ? status : &ignored, 0) < 0 && errno == EINTR) {
  }
}

// The group, then the child, then reaping it. Only while the child is unreaped does its id
// (and with it the group's) name it.
void kill_child(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  reap(pid);
}

process::ExitStatus status_of(int raw) {
  process::ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

}  // namespace

int ChildError::os_code() const {
  if (!error_) return 0;
  const OsError* e = error_->find<OsError>();
  return e ? e->code : 0;
}

std::string ChildError::to_string() const {
  if (kind_ == TimedOut) return "it did not finish in time and was killed";
  return fmt::format("could not run it: {:#}", *error_);
}

std::expected<RunOutput, ChildError> run_restricted(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args,
                                                    std::chrono::nanoseconds limit) {
  const Steady::time_point deadline = Steady::now() + std::max(limit, std::chrono::nanoseconds::zero());
  process::Command cmd;
  cmd.program = program.string();
  cmd.args = args;
  cmd.cwd = "/";
  cmd.clear_env = true;
  cmd.env = {{"PATH", "/usr/bin:/bin"}};
  cmd.own_process_group = true;
  auto started = process::start_child(cmd);
  if (!started) return std::unexpected(ChildError::io(std::move(started.error())));
  const pid_t pid = started->pid;

  auto out = start_drain(std::move(started->out));
  if (!out) {
    kill_child(pid);
    return std::unexpected(ChildError::io(std::move(out.error())));
  }
  auto err = start_drain(std::move(started->err));
  if (!err) {
    kill_child(pid);
    return std::unexpected(ChildError::io(std::move(err.error())));
  }

  for (;;) {
    // WNOWAIT leaves an exited child unreaped: its id, and the group id with it, stay its own
    // while the output is collected, so the kill below can never reach another process group.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      Error e = os_error(errno);
      kill_child(pid);
      return std::unexpected(ChildError::io(std::move(e)));
    }
    if (info.si_pid == pid) {
      auto out_bytes = collect(*out, deadline);
      auto err_bytes = out_bytes ? collect(*err, deadline) : std::nullopt;
      if (!out_bytes || !err_bytes) {
        // A process of the group still holds a pipe.
        kill_child(pid);
        return std::unexpected(ChildError::timed_out());
      }
      int raw = 0;
      reap(pid, &raw);
      return RunOutput{status_of(raw), std::move(*out_bytes), std::move(*err_bytes)};
    }
    auto now = Steady::now();
    if (now >= deadline) {
      kill_child(pid);
      return std::unexpected(ChildError::timed_out());
    }
    std::this_thread::sleep_for(std::min<Steady::duration>(deadline - now, kPoll));
  }
}

std::expected<void, release::Refusal> run_candidate_version(const std::filesystem::path& candidate,
                                                            const release::Version& expected,
                                                            std::chrono::nanoseconds limit) {
  using release::Refusal;
  const Steady::time_point deadline = Steady::now() + std::max(limit, std::chrono::nanoseconds::zero());
  auto left = [&] { return std::max<std::chrono::nanoseconds>(deadline - Steady::now(), {}); };
  auto run = run_restricted(candidate, {"--version"}, left());
  for (int retry = 0; retry < kBusyRetries && !run && run.error().kind() == ChildError::Io &&
                      run.error().os_code() == ETXTBSY;
       ++retry) {
    std::this_thread::sleep_for(kBusyPause);
    run = run_restricted(candidate, {"--version"}, left());
  }
  if (!run) {
    if (run.error().kind() == ChildError::TimedOut) return std::unexpected(Refusal(Refusal::CandidateTimeout));
    return std::unexpected(
        Refusal(Refusal::CandidateSpawn, fmt::format("{}: {:#}", candidate.string(), *run.error().error())));
  }
  if (!run->status.success()) {
    std::string output = release::printable(text::trim(text::lossy_utf8(run->stderr_bytes)), 300);
    return std::unexpected(
        Refusal(Refusal::CandidateFailed, fmt::format("exited with {}: {}", run->status.display(), output)));
  }
  return release::check_version_output(run->stdout_bytes, expected);
}

}  // namespace korvan::update::child
