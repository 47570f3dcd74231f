#include "approval/ask_first.h"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

namespace korvan::approval {

namespace {

bool read_ask(const policy::PolicyHandle& policy) {
  if (!policy) return true;
  try {
    return policy->read().ask;
  } catch (const std::exception&) {
    // A lock or copy that fails leaves the switch unknown; the computer then asks.
    return true;
  }
}

async::Task<Status> gate(policy::PolicyHandle policy, std::shared_ptr<Approvals> approvals,
                         std::chrono::nanoseconds wait, presence::Activity activity,
                         std::optional<std::string> who, std::optional<uint32_t> user) {
  if (!read_ask(policy)) co_return Status{};
  std::string sentence = Asking{.activity = activity, .who = who}.sentence();
  if (!approvals) {
    // A gate built without a registry can see no window: it refuses, never a silent yes.
    spdlog::info("Not allowed at the computer ({}): {}", debug_name(Refused::NobodyThere), sentence);
    co_return std::unexpected(to_error(Refused::NobodyThere));
  }
  Status outcome = co_await approvals->ask(activity, std::move(who), user, wait);
  if (outcome) {
    spdlog::info("Allowed at the computer: {}", sentence);
  } else if (const Refused* why = outcome.error().find<Refused>()) {
    spdlog::info("Not allowed at the computer ({}): {}", debug_name(*why), sentence);
  }
  co_return outcome;
}

}  // namespace

bool AskFirst::asks() const { return read_ask(policy); }

async::Task<Status> AskFirst::allow(presence::Activity activity, std::optional<std::string> who,
                                    std::optional<uint32_t> user) const {
  return gate(policy, approvals, wait, activity, std::move(who), user);
}

}  // namespace korvan::approval
