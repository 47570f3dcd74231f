#include "command/shell.h"

#include <spdlog/spdlog.h>

#include "base/text.h"

namespace korvan::command {
namespace {

// A character of UTF-8 is at most four bytes: keeping three more than the cap is enough to see
// whether the byte at the cap continues a character.
constexpr size_t kKeptPerStream = kOutputCap + 3;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The captured text of one stream: cut back to a character boundary at the cap when more was
// written, with the note added; an error when what is kept is not valid UTF-8.
Result<std::string> captured_text(std::string bytes, uint64_t total, std::string_view name) {
  const bool cut = total > kOutputCap;
  if (cut) {
    size_t end = std::min(bytes.size(), kOutputCap);
    for (int i = 0; i < 3 && end > 0 && end < bytes.size() && is_continuation(bytes[end]); ++i) {
      --end;
    }
    bytes.resize(end);
  }
  if (!text::is_valid_utf8(bytes)) return failf("{} is not valid UTF-8", name);
  if (cut) bytes.append(kOutputCutNote);
  return bytes;
}

}  // namespace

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
                {process::Limit::AddressSpace, limits.max_memory}};
  cmd.stdout_cap = kKeptPerStream;
  cmd.stderr_cap = kKeptPerStream;
  return cmd;
}

async::Task<Result<ShellOutput>> run_shell(process::Runner& runner, std::string command,
                                           std::chrono::nanoseconds timeout,
                                           std::string working_directory,
                                           std::map<std::string, std::string> environment,
                                           ShellLimits limits) {
  auto ran = co_await runner.run(
      shell_command(command, timeout, working_directory, environment, limits));
  if (!ran) {
    if (ran.error().has<process::TimedOut>()) {
      const std::string limit = timeout_text(timeout);
      spdlog::warn("Command timed out after {}, killing process", limit);
      co_return failf("Command timed out after {}", limit);
    }
    co_return std::unexpected(std::move(ran.error()));
  }
  auto out = captured_text(std::move(ran->stdout_bytes), ran->stdout_total, "standard output");
  if (!out) co_return std::unexpected(std::move(out.error()));
  auto err = captured_text(std::move(ran->stderr_bytes), ran->stderr_total, "standard error");
  if (!err) co_return std::unexpected(std::move(err.error()));
  ShellOutput result;
  result.exit_code = ran->status.code_or_minus_one();
  result.out = std::move(*out);
  result.err = std::move(*err);
  co_return result;
}

}  // namespace korvan::command
