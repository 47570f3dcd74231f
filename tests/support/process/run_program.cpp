#include "support/process/run_program.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <atomic>
#include <fstream>
#include <iostream>
#include <system_error>

#include <gtest/gtest.h>

#include "async/runtime.h"

extern char** environ;

namespace korvan::testing {

namespace {

std::vector<std::string> child_environment(const ProgramOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// In the child after fork: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(const std::vector<char*>& argv, const std::vector<char*>& envp, int out_fd, int err_fd,
                             const std::optional<std::pair<uid_t, gid_t>>& account, const char* cwd,
                             const std::vector<int>& pending, const std::optional<uint64_t>& max_file_bytes) {
  int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(126);
  if (cwd && ::chdir(cwd) != 0) ::_exit(126);
  if (account) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(account->second) != 0 || ::setuid(account->first) != 0) ::_exit(126);
  }
  ::signal(SIGINT, SIG_DFL);
  if (max_file_bytes) {
    ::signal(SIGXFSZ, SIG_DFL);
    const struct rlimit limit{*max_file_bytes, *max_file_bytes};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
  }
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int sig : pending) sigaddset(&blocked, sig);
  ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
  for (int sig : pending) ::kill(::getpid(), sig);
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

}  // namespace

RunningProgram::RunningProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                               const ProgramOptions& options)
    : program_(program.filename().string()) {
  std::vector<std::string> arg_texts{program.string()};
  arg_texts.insert(arg_texts.end(), args.begin(), args.end());
  ProgramOptions with_guard = options;
  if (async::kIoGuard && !options.env.contains(async::kIoGuardReportsVariable)) {
    static std::atomic<unsigned> made{0};
    io_guard_file_ = (std::filesystem::temp_directory_path() /
                      ("korvan-io-guard-" + std::to_string(::getpid()) + "-" + std::to_string(made++)))
                         .string();
    std::error_code ignored;
    std::filesystem::remove(io_guard_file_, ignored);
    with_guard.env[async::kIoGuardReportsVariable] = io_guard_file_;
  }
  std::vector<std::string> env_texts = child_environment(with_guard);
  std::vector<char*> argv, envp;
  for (auto& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::optional<std::pair<uid_t, gid_t>> account;
  if (options.user) {
    struct passwd* pw = ::getpwnam(options.user->c_str());
    if (!pw) {
      ADD_FAILURE() << "no account " << *options.user;
      return;
    }
    account = std::pair(pw->pw_uid, pw->pw_gid);
  }
  std::string cwd = options.cwd.string();

  if (options.output_file) {
    const int file = ::open(options.output_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (file < 0) {
      ADD_FAILURE() << "open " << *options.output_file << ": " << std::strerror(errno);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      exec_child(argv, envp, file, file, account, cwd.empty() ? nullptr : cwd.c_str(), options.pending_signals,
                 options.max_file_bytes);
    }
    ::close(file);
    if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    exec_child(argv, envp, out_pipe[1], err_pipe[1], account, cwd.empty() ? nullptr : cwd.c_str(),
               options.pending_signals, options.max_file_bytes);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
}

RunningProgram::~RunningProgram() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // What it wrote before it was killed; a child of its own may hold the pipes open, so only
    // what is there already.
    for (size_t before = std::string::npos; before != result_.out.size() + result_.err.size();) {
      before = result_.out.size() + result_.err.size();
      read_available(0);
    }
    list_io_guard_reports();
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void RunningProgram::signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

void RunningProgram::read_available(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int n = ::poll(fds, 2, timeout_ms);
  if (n <= 0) return;
  char buf[4096];
  std::string* sinks[2] = {&result_.out, &result_.err};
  int* fd_slots[2] = {&out_fd_, &err_fd_};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents == 0 || *fd_slots[i] < 0) continue;
    ssize_t got = ::read(*fd_slots[i], buf, sizeof buf);
    if (got > 0) {
      sinks[i]->append(buf, static_cast<size_t>(got));
    } else if (got == 0 || (got < 0 && errno != EINTR)) {
      ::close(*fd_slots[i]);
      *fd_slots[i] = -1;
    }
  }
}

bool RunningProgram::wait_for_output(const std::string& text, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (result_.out.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return false;
    read_available(static_cast<int>(left.count()));
  }
  return true;
}

ProgramResult RunningProgram::wait() {
  // poll() passes over a descriptor already closed (-1), so one loop drains both pipes.
  while (out_fd_ >= 0 || err_fd_ >= 0) read_available(-1);
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    list_io_guard_reports();
  }
  return result_;
}

void RunningProgram::list_io_guard_reports() {
  if (io_guard_file_.empty()) return;
  std::ifstream in(io_guard_file_);
  // Listed, not failed, while a fully loaded machine still gives the sanitizer build steps of 50
  // to 80 ms: mostly CPU in the download relay's, the screen stream's and the session helper's
  // steps, or waits on the sanitizer allocator's own locks.
  for (std::string line; std::getline(in, line);) {
    std::cerr << "[ io guard ] " << program_ << " (or a program it started): " << line << '\n';
  }
  in.close();
  std::error_code ignored;
  std::filesystem::remove(io_guard_file_, ignored);
  io_guard_file_.clear();
}

ProgramResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const ProgramOptions& options) {
  RunningProgram child(program, args, options);
  return child.wait();
}

std::filesystem::path copy_program(const std::filesystem::path& program, const std::filesystem::path& dir,
                                   const std::string& name) {
  auto target = dir / name;
  std::error_code ec;
  std::filesystem::remove(target, ec);
  std::filesystem::create_hard_link(program, target, ec);
  if (ec) std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(target, std::filesystem::perms(0755));
  return target;
}

}  // namespace korvan::testing
