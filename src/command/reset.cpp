#include "command/reset.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

#include "base/text.h"
#include "config/identity.h"
#include "config/machine_key.h"

namespace korvan::command {

std::optional<std::string> reset_to_base_state(
    const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) return "reset unavailable: agent data directory not configured";

  auto cleared = [&]() -> Status {
    KORVAN_TRY(auto identity, config::identity::AgentIdentity::load_or_create(*data_dir, std::nullopt));
    return identity.reset_enrolment(*data_dir);
  }();
  if (!cleared) {
    spdlog::error("Reset failed to clear enrolment: {:#}", cleared.error());
    return fmt::format("failed to clear enrolment: {}", cleared.error());
  }

  if (auto forgot = config::machine_key::forget_files(*data_dir); !forgot) {
    spdlog::warn("Reset could not remove this computer's own key: {:#}", forgot.error());
  }

  if (const char* env = std::getenv("QUILLMAR_PAIRING_TOKEN_FILE")) {
    std::string path(text::trim(env));
    if (!path.empty()) {
      std::error_code ec;
      bool removed = std::filesystem::remove(path, ec);
      if (ec) {
        spdlog::warn("Could not clear pairing token file {}: {}", path, ec.message());
      } else if (removed) {
        spdlog::info("Cleared pairing token file at {}", path);
      }
    }
  }

  spdlog::warn("Reset to base state: enrolment and pairing token cleared; relaunching unenrolled");
  return std::nullopt;
}

std::shared_ptr<ResetExit> ResetExit::create(const Clock& clock, ExitHook hook) {
  return std::make_shared<ResetExit>(clock, std::move(hook));
}

ResetExit::ResetExit(const Clock& clock, ExitHook hook)
    : clock_(&clock), hook_(hook ? std::move(hook) : ExitHook([](int status) {
        std::_Exit(status);
      })) {}

void ResetExit::arm(std::string command_id) {
  {
    std::lock_guard lock(mu_);
    if (armed_id_) return;
    armed_id_ = std::move(command_id);
    deadline_ = clock_->steady_now() + kLongestWait;
  }
  std::thread([self = shared_from_this()] { self->wait_and_exit(); }).detach();
}

void ResetExit::handed_over(const std::string& command_id) {
  std::lock_guard lock(mu_);
  if (!armed_id_ || *armed_id_ != command_id) return;
  handed_over_ = true;
  cv_.notify_all();
}

bool ResetExit::exited() const {
  std::lock_guard lock(mu_);
  return exited_;
}

void ResetExit::wait_and_exit() {
  {
    std::unique_lock lock(mu_);
    // The clock may be a manual one in tests, so its reading is checked in short steps rather
    // than slept on.
    while (!handed_over_ && clock_->steady_now() < deadline_) {
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
  hook_(0);
  std::lock_guard lock(mu_);
  exited_ = true;
}

}  // namespace korvan::command
