#include "join/flow.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/spawn_defaults.h"
#include "base/text.h"
#include "join/code.h"
#include "join/command.h"
#include "join/messages.h"
#include "layout/layout.h"
#include "layout/units.h"
#include "update/release.h"

extern char** environ;

namespace korvan::join {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxCodeLine = 256;

std::optional<std::string> g_restart_program;

// One line of at most kMaxCodeLine bytes, read a byte at a time so nothing past its end is
// taken from the input (a later step may read the next line).
JoinResult<std::string> read_code_line(int fd) {
  std::string line;
  while (line.size() < kMaxCodeLine) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(JoinError::local_failure(fmt::format("Could not read the code: {}", os_error_text(errno))));
    }
    if (n == 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  if (!text::is_valid_utf8(line)) {
    return failed(JoinError::local_failure("Could not read the code: stream did not contain valid UTF-8"));
  }
  return line;
}

std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status: {}", status);
}

}  // namespace

testing::ScopedRestartProgram::ScopedRestartProgram(std::string program) { g_restart_program = std::move(program); }
testing::ScopedRestartProgram::~ScopedRestartProgram() { g_restart_program.reset(); }

JoinResult<std::unique_ptr<async::Runtime>> runtime() {
  try {
    async::Runtime::Options options;
    options.threads = 1;
    return std::make_unique<async::Runtime>(options);
  } catch (const std::exception& e) {
    return failed(JoinError::local_failure(fmt::format("Could not start: {}", e.what())));
  }
}

std::optional<RestartFailure> restart_service() {
  const std::string unit = layout::unit_name(layout::Layout::current().service_label(), layout::UnitKind::service);
  RestartFailure failure{"", fmt::format("sudo systemctl restart {}", unit)};
  const std::string program = g_restart_program.value_or("/bin/systemctl");

  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    failure.reason = fmt::format("could not run it: {}", os_error_text(errno));
    return failure;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::string arg_restart = "restart";
  std::vector<char*> argv{const_cast<char*>(program.c_str()), arg_restart.data(), const_cast<char*>(unit.c_str()),
                          nullptr};
  pid_t pid = 0;
  const SpawnDefaults defaults;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, defaults.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(err_pipe[0]);
    failure.reason = fmt::format("could not run it: {}", os_error_text(spawned));
    return failure;
  }
  std::string err;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Only the start is shown; the rest is drained so the program never blocks on a full pipe.
    if (err.size() < 65536) err.append(buf, static_cast<size_t>(n));
  }
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  const std::string err_text = text::lossy_utf8(err);
  std::string joined;
  for (std::string_view line : text::split(err_text, '\n')) {
    line = text::trim(line);
    if (line.empty()) continue;
    if (!joined.empty()) joined += "; ";
    joined += line;
  }
  std::string reason = update::release::printable(joined, 300);
  failure.reason = reason.empty() ? "it " + wait_status_text(status) : std::move(reason);
  return failure;
}

int report_joined(const Joined& joined, const Streams& streams) {
  streams.out << joined.message() << "\n" << std::flush;
  if (joined.restart) {
    streams.err << fmt::format("The Korvan agent could not be restarted to connect ({}). Restart it with:\n",
                               joined.restart->reason)
                << "  " << joined.restart->hint << "\n"
                << std::flush;
    return 1;
  }
  return 0;
}

void report_failure(const JoinError& error, const Streams& streams) {
  streams.err << error.message() << "\n";
  if (error.kind() != JoinError::Kind::NotSaved) streams.err << "Nothing was changed on this computer.\n";
  streams.err << std::flush;
}

async::Task<JoinResult<Joined>> join_installation_with(Installation installation, Credential credential,
                                                       std::optional<std::string> server) {
  std::optional<std::string> code;
  if (const auto* c = std::get_if<Code>(&credential)) {
    auto checked = check_code(c->text);
    if (!checked) co_return failed(std::move(checked.error()));
    code = std::move(*checked);
  }
  auto ready = Ready::prepare(installation, server);
  if (!ready) co_return failed(std::move(ready.error()));
  if (!code) {
    // An approved phone claim: its completion takes the place of the agent-join request.
    auto completed = co_await complete_claim(*ready, std::get<ClaimSecret>(credential).poll_secret);
    if (!completed) co_return failed(std::move(completed.error()));
    co_return Ready::finish(std::move(*ready), std::move(*completed));
  }
  JoinRequest request{*code, ready->agent_id, ready->host_name, text::base64_encode(ready->key.public_key),
                      !ready->shared_certificate};
  update::url::Url base = ready->base;
  auto answer = co_await post<JoinAnswer>(std::move(base), "/api/v1/agent-join", 30s, request, "a join answer");
  if (!answer) co_return failed(std::move(answer.error()));
  co_return Ready::finish(std::move(*ready), std::move(*answer));
}

async::Task<JoinResult<JoinAnswer>> complete_claim(const Ready& ready, std::string poll_secret) {
  // Named, not temporaries: g++ 12 destroys a temporary of a co_await expression twice.
  const CompleteRequest request{std::move(poll_secret), ready.agent_id, text::base64_encode(ready.key.public_key),
                                !ready.shared_certificate};
  co_return co_await post<JoinAnswer>(ready.base, "/api/v1/agent-claims/complete", 30s, request, "a join answer");
}

JoinResult<Joined> join_then(Credential credential, const std::optional<std::string>& server,
                             const std::function<void()>& notify) {
  if (::geteuid() != 0) return failed(JoinError::not_root());
  Installation installation = Installation::this_computer();
  auto rt = runtime();
  if (!rt) return failed(std::move(rt.error()));
  JoinResult<Joined> joined = (*rt)->block_on(join_installation_with(std::move(installation), credential, server));
  rt->reset();
  if (!joined) return joined;
  if (notify) notify();
  return restart_after(std::move(*joined), [] { return restart_service(); });
}

JoinResult<Joined> join(std::string code, const std::optional<std::string>& server) {
  return join_then(Code{std::move(code)}, server, {});
}

int run(std::span<const std::string> args, const Streams& streams, const PhoneClaim& phone_claim) {
  const std::string_view program = layout::Layout::current().agent_program();
  const Parsed parsed = parse_args(args);
  if (std::holds_alternative<HelpRequest>(parsed)) {
    streams.out << help_text() << std::flush;
    return 0;
  }
  if (const auto* refused = std::get_if<Refused>(&parsed)) {
    streams.err << fmt::format("{} join: {}\nTry '{} join --help'.\n", program, refused->sentence, program)
                << std::flush;
    return 2;
  }
  const Options& options = std::get<Options>(parsed);
  if (::geteuid() != 0) {
    report_failure(JoinError::not_root(), streams);
    return 1;
  }
  if (!options.code_stdin) {
    if (!::isatty(streams.input)) {
      report_failure(JoinError::code_entry("There is no terminal to ask for the code at. Run this in one, or give the "
                                           "code on standard input with --code-stdin."),
                     streams);
      return 1;
    }
    streams.out << "Code from Add a computer (or press Return for a QR code to scan with your phone): " << std::flush;
    streams.out.clear();
  }
  auto line = read_code_line(streams.input);
  if (!line) {
    report_failure(line.error(), streams);
    return 1;
  }
  if (!options.code_stdin && !line->empty() && line->back() == '\n' && text::trim(*line).empty()) {
    return phone_claim(options.server, streams);
  }
  if (auto code = check_code(*line)) {
    const std::string shown = display_code(*code);
    streams.out << fmt::format("Joining with the code that begins {}...\n", shown.substr(0, shown.find('-')))
                << std::flush;
  }
  auto joined = join(*line, options.server);
  if (!joined) {
    report_failure(joined.error(), streams);
    return 1;
  }
  return report_joined(*joined, streams);
}

}  // namespace korvan::join
