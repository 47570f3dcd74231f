// A child-process runner for scheduler tests: it starts nothing, records each command, and
// answers "ran {command}" with exit status 0 at once, or when released while held.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "async/sync.h"
#include "process/runner.h"

namespace korvan::testing {

class FakeRunner final : public process::Runner {
 public:
  async::Task<Result<process::Output>> run(process::Command cmd) override {
    {
      std::lock_guard lock(mu_);
      commands_.push_back(cmd.args.size() > 1 ? cmd.args[1] : cmd.program);
      seen_.push_back(cmd);
    }
    co_await open_.wait_for(true);
    process::Output out;
    out.status.code = 0;
    out.stdout_bytes = "ran " + (cmd.args.size() > 1 ? cmd.args[1] : cmd.program);
    co_return out;
  }

  // Runs wait until release() from now on.
  void hold() { open_.set(false); }
  void release() { open_.set(true); }

  std::vector<std::string> commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }
  std::vector<process::Command> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
  std::vector<process::Command> seen_;
  async::WatchedBool open_{true};
};

}  // namespace korvan::testing
