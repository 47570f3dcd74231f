#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/spawn_defaults.h"
#include "platform/systemctl.h"

extern char** environ;

namespace korvan::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "/usr/bin/systemctl";

std::mutex& override_mutex() {
  static std::mutex mu;
  return mu;
}

std::optional<fs::path>& program_override() {
  static std::optional<fs::path> p;
  return p;
}

std::string_view verb_text(Systemctl::Verb verb) {
  switch (verb) {
    case Systemctl::Verb::start:
      return "start";
    case Systemctl::Verb::stop:
      return "stop";
    case Systemctl::Verb::restart:
      return "restart";
  }
  return "start";
}

bool usable_user_name(std::string_view name) {
  if (name.empty() || name.front() == '-') return false;
  for (char c : name) {
    if (c == '@' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0') return false;
  }
  return true;
}

}  // namespace

Systemctl::Systemctl() {
  std::lock_guard lock(override_mutex());
  program_ = program_override().value_or(fs::path(kProgram));
}

Systemctl::Systemctl(fs::path program) : program_(std::move(program)) {}

Status Systemctl::restart(std::string_view unit) const { return run({"restart", std::string(unit)}); }

Status Systemctl::daemon_reload() const { return run({"daemon-reload"}); }

Status Systemctl::user(std::string_view user, Verb verb, std::string_view unit) const {
  if (!usable_user_name(user)) return failf("not a user name systemctl can be given: {}", user);
  return run({"--user", fmt::format("--machine={}@.host", user), std::string(verb_text(verb)), std::string(unit)});
}

Status Systemctl::run(const std::vector<std::string>& args) const {
  std::vector<char*> argv;
  std::string arg0 = program_.string();
  argv.push_back(arg0.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const SpawnDefaults defaults;
  int rc = ::posix_spawn(&pid, arg0.c_str(), &actions, defaults.get(), argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(os_error(rc).context(fmt::format("could not run {}", arg0)));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(os_error(errno).context(fmt::format("could not wait for {}", arg0)));
  }
  const std::string shown = fmt::format("{} {}", arg0, fmt::join(args, " "));
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return failf("{} ended with status {}", shown, WEXITSTATUS(status));
  }
  return failf("{} was ended by signal {}", shown, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

namespace testing {

ScopedSystemctl::ScopedSystemctl(fs::path program) {
  std::lock_guard lock(override_mutex());
  program_override() = std::move(program);
}

ScopedSystemctl::~ScopedSystemctl() {
  std::lock_guard lock(override_mutex());
  program_override().reset();
}

}  // namespace testing
}  // namespace korvan::platform
