#include "command/shell.h"

#include <spdlog/spdlog.h>

#include "base/text.h"

namespace korvan::command {
namespace {

// A character of UTF-8 is at most four bytes: keeping three more than the cap is enough to see
// whether the byte at the cap continues a character.
constexpr size_t kKeptPerStream = kOutputCap + 3;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string captured_text(std::string_view bytes, uint64_t total) {
  // Replacement never shortens: a byte at or past the cap in `bytes` (where the runner's cap may
  // have cut a character in two) stays at or past the cap in the text, so the cut removes it.
  std::string text = text::lossy_utf8(bytes);
  if (total <= kOutputCap && text.size() <= kOutputCap) return text;
  size_t end = std::min(text.size(), kOutputCap);
  while (end > 0 && end < text.size() && is_continuation(text[end])) --end;
  text.resize(end);
  text.append(kOutputCutNote);
  return text;
}

std::string timeout_text(std::chrono::nanoseconds timeout) {
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
}

process::Command shell_command(std::string_view command, std::chrono::nanoseconds timeout,
                               const std::string& working_directory,
                               const std::map<std::string, std::string>& environment,
                               const ShellLimits& limits) {
  process::Command cmd;
  cmd.program = "sh";
  cmd.args = {"-c", std::string(command)};
  cmd.cwd = working_directory;
  cmd.env.assign(environment.begin(), environment.end());
  cmd.timeout = timeout;
  cmd.own_process_group = true;
  cmd.limits = {{process::Limit::FileSize, limits.max_file_size},
                {process::Limit::DataSize, limits.max_memory}};
  cmd.stdout_cap = kKeptPerStream;
  cmd.stderr_cap = kKeptPerStream;
  cmd.exit_grace = kExitGrace;
  return cmd;
}

async::Task<Result<ShellOutput>> run_shell(process::Runner& runner, std::string command,
                                           std::chrono::nanoseconds timeout,
                                           std::string working_directory,
                                           std::map<std::string, std::string> environment,
                                           ShellLimits limits,
                                           std::optional<std::chrono::nanoseconds> time_left) {
  process::Command cmd = shell_command(command, timeout, working_directory, environment, limits);
  if (time_left) cmd.timeout = std::max(std::chrono::nanoseconds::zero(), *time_left);
  auto ran = co_await runner.run(std::move(cmd));
  if (!ran) {
    if (ran.error().has<process::TimedOut>()) {
      const std::string limit = timeout_text(timeout);
      spdlog::warn("Command timed out after {}, killing process", limit);
      co_return failf("Command timed out after {}", limit);
    }
    co_return std::unexpected(std::move(ran.error()));
  }
  ShellOutput result;
  result.exit_code = ran->status.code_or_minus_one();
  result.out = captured_text(ran->stdout_bytes, ran->stdout_total);
  result.err = captured_text(ran->stderr_bytes, ran->stderr_total);
  co_return result;
}

}  // namespace korvan::command
