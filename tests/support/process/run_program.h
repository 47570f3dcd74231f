// Runs a program as a child process and collects what it wrote, for tests of whole programs.
//
//   auto r = korvan::testing::run_program(agent, {"--version"});
//   EXPECT_EQ(r.status, 0);
//   EXPECT_EQ(r.out, "korvan-agent 0.1.129\n");
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::testing {

struct ProgramOptions {
  // Environment changes on top of this process's environment: a value sets the variable,
  // nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  // Drop to this account (its primary group, no supplementary groups) before the program runs.
  std::optional<std::string> user;
  // Working directory of the child; this process's when empty.
  std::filesystem::path cwd;
  // Signals blocked and sent to the child just before it executes the program: it starts with
  // them pending, as if they had come before its first instruction.
  std::vector<int> pending_signals;
  // The largest file the child may write (RLIMIT_FSIZE, soft and hard), with SIGXFSZ at its
  // default action: a write past it ends the child unless the program ignores the signal.
  std::optional<uint64_t> max_file_bytes;
  // Standard output and error appended to this file as the child writes them, instead of being
  // collected (a program that logs for a long time would otherwise fill the pipe and stall, or
  // the test's memory): the result's texts stay empty and wait_for_output finds nothing.
  std::optional<std::filesystem::path> output_file;
};

struct ProgramResult {
  // The exit status, or 128 + the signal number when a signal ended the child.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args` (argv[0] is the program's path), standard input empty, and waits
// for it. Fails the test when the child cannot be started.
ProgramResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const ProgramOptions& options = {});

// A child that keeps running while the test talks to it. Its output is read when it is waited
// for; it is killed when the handle is dropped without waiting. In builds with the io thread's
// guard, each handler that held the io thread of the program (or of a program it started) too
// long is listed on standard error when the child has been waited for or dropped.
class RunningProgram {
 public:
  RunningProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const ProgramOptions& options = {});
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }
  // Sends a signal to the child.
  void signal(int number) const;
  // Reads the standard output written so far until `text` appears in it or `timeout_ms` pass;
  // returns whether it appeared.
  bool wait_for_output(const std::string& text, int timeout_ms);
  // Waits for the child to end and returns what it wrote.
  ProgramResult wait();

 private:
  void read_available(int timeout_ms);
  void list_io_guard_reports();
  std::string program_;
  // Where the child's runtimes write the guard's findings (empty: not watched).
  std::string io_guard_file_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  ProgramResult result_;
};

// Puts `program` at `dir / name` with mode 0755 and returns the new path (for running the same
// build under another file name): a hard link when the file system allows one, else a copy.
std::filesystem::path copy_program(const std::filesystem::path& program, const std::filesystem::path& dir,
                                   const std::string& name);

}  // namespace korvan::testing
