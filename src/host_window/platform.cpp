#include "host_window/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/fd.h"
#include "base/spawn_defaults.h"
#include "base/text.h"
#include "host_window/apply.h"
#include "layout/layout.h"

extern char** environ;

namespace korvan::host_ui::platform {

namespace {

struct Finished {
  int status = 0;  // the exit code, or -1 when a signal ended it
  std::string out;
  std::string err;
};

// Starts `argv` with standard input empty, collects both outputs and waits for it.
Result<Finished> run_collecting(const std::vector<std::string>& argv) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(errno_error("making a pipe"));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(errno_error("making a pipe"));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  ::posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const SpawnDefaults defaults;
  int rc = ::posix_spawn(&pid, args[0], &actions, defaults.get(), args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(os_error(rc));
  out_w.reset();
  err_w.reset();

  Finished done;
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  std::string* sinks[2] = {&done.out, &done.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;  // reading stops; the child is still waited for below
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[8192];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(n));
    }
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return fail(errno_error("waiting for the administrator step"));
  }
  done.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return done;
}

// The last line of `text` that is not blank, trimmed; lines end at a carriage return or a
// line feed.
std::string last_line(std::string_view text) {
  std::string found;
  for (std::string_view rest = text; !rest.empty();) {
    size_t end = rest.find_first_of("\r\n");
    std::string_view line = text::trim(rest.substr(0, end));
    if (!line.empty()) found = std::string(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return found;
}

Result<std::filesystem::path> executable_of(const Elevation& elevation) {
  if (!elevation.executable.empty()) return elevation.executable;
  std::optional<std::filesystem::path> self = layout::running_executable();
  if (!self)
    return fail(Error("the path of the running program could not be found").context("locating the agent executable"));
  return *self;
}

}  // namespace

Result<std::string> run_as_administrator(std::string_view option, std::string_view argument, std::string_view cancelled,
                                         std::string_view failed, const Elevation& elevation) {
  KORVAN_TRY(std::filesystem::path self, executable_of(elevation));
  std::vector<std::string> argv{elevation.pkexec.string(), "--disable-internal-agent", text::lossy_utf8(self.native()),
                                std::string(option), std::string(argument)};
  Result<Finished> done = run_collecting(argv);
  // The window shows this message alone: it says what did not happen, then why.
  if (!done) {
    return failf("{} The system could not be asked for an administrator: {}: {}", failed, elevation.pkexec.string(),
                 done.error().full());
  }
  if (done->status == 0) return text::lossy_utf8(done->out);
  if (done->status == kDismissed) return fail(std::string(cancelled));
  if (done->status == kNotAuthorised) return fail(std::string(failed));
  std::string line = last_line(text::lossy_utf8(done->err));
  return fail(line.empty() ? std::string(failed) : line);
}

Status run_elevated_apply(const policy::HostPolicy& policy, const Elevation& elevation) {
  KORVAN_TRY(std::string payload, apply::encode(policy));
  KORVAN_TRY_STATUS(run_as_administrator("--apply-policy", payload, "Cancelled. The changes were not applied.",
                                         "The change was not applied.", elevation));
  return {};
}

Result<std::string> run_join_helper(const Elevation& elevation) {
  KORVAN_TRY(std::string out, run_as_administrator("--host-join", std::to_string(::getpid()),
                                                   "Cancelled. This computer did not join.",
                                                   "This computer did not join.", elevation));
  std::string_view last;
  for (std::string_view line : text::split(out, '\n')) {
    if (!text::trim(line).empty()) last = text::trim(line);
  }
  if (last.empty()) return std::string("This computer has joined. It will appear in Korvan within a minute.");
  return std::string(last);
}

Result<protocol::ShareInfo> share(std::string_view role, const Elevation& elevation) {
  KORVAN_TRY(std::string out, run_as_administrator("--host-share", role, "Cancelled. Nothing was shared.",
                                                   "Nothing was shared.", elevation));
  size_t first = out.find('{');
  size_t last = out.rfind('}');
  if (first == std::string::npos || last == std::string::npos || first >= last) {
    return fail("The share code did not come back from the administrator step.");
  }
  KORVAN_TRY(json::Document doc, with_context(json::parse(std::string_view(out).substr(first, last - first + 1)),
                                              "The share code that came back could not be read"));
  return with_context(protocol::ShareInfo::read(doc, doc.root()), "The share code that came back could not be read");
}

}  // namespace korvan::host_ui::platform
