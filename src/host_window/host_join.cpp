#include "host_window/host_join.h"

#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "claim/claim.h"
#include "host_window/apply.h"
#include "service_peer/service_peer.h"

namespace korvan::host_ui::apply {

int join_status(const join::JoinError& error) {
  const unsigned kind = error.index();
  return kind <= 16 ? 20 + static_cast<int>(kind) : 39 + static_cast<int>(kind - 17);
}

int host_join(std::string_view argument, std::ostream& out, std::ostream& err, const HostJoinSeams& seams) {
  Result<uint32_t> pid = parse_pid(argument);
  if (!pid) {
    err << "The window argument is not a process id.\n";
    return 38;
  }
  const uid_t euid = seams.euid ? seams.euid() : ::geteuid();
  if (euid != 0) {
    err << one_line(join::JoinError::not_root().message()) << '\n';
    return 20;
  }
  Result<protocol::Response> reply = client::ask(protocol::request::TakeJoin{*pid}, seams.service);
  if (!reply) {
    err << one_line(fmt::format("{:#}", reply.error())) << '\n';
    return service_peer::is_refusal(reply.error()) ? 5 : 38;
  }
  join::Credential credential = join::Code{};
  if (const auto* code = std::get_if<protocol::response::Join>(&*reply)) {
    credential = join::Code{code->code.text};
  } else if (const auto* claimed = std::get_if<protocol::response::JoinClaim>(&*reply)) {
    std::optional<claim::PollSecret> secret = claim::PollSecret::checked(claimed->poll_secret);
    if (!secret) {
      err << "Unexpected reply from the service.\n";
      return 38;
    }
    credential = join::ClaimSecret{secret->text()};
  } else if (const auto* e = std::get_if<protocol::response::Error>(&*reply)) {
    err << one_line(e->message) << '\n';
    return 38;
  } else {
    err << "Unexpected reply from the service.\n";
    return 38;
  }

  const client::Options service = seams.service;
  auto notify = [service] {
    if (auto told = client::ask(protocol::request::JoinRestarting{}, service); !told) {
      spdlog::debug("could not tell the service a restart is coming: {:#}", told.error());
    }
  };
  join::JoinResult<join::Joined> joined =
      seams.join ? seams.join(credential, notify) : join::join_then(credential, std::nullopt, notify);
  if (!joined) {
    err << one_line(joined.error().message()) << '\n';
    return join_status(joined.error());
  }
  out << joined->message() << '\n';
  if (joined->restart) {
    err << one_line(fmt::format(
               "This computer has joined, but the agent could not be restarted to connect ({}). Restart the "
               "computer, or run: {}",
               joined->restart->reason, joined->restart->hint))
        << '\n';
    return 37;
  }
  return 0;
}

}  // namespace korvan::host_ui::apply
