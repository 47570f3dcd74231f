// `--host-join PID`: the root step of a join started in the host window. The window has staged a
// join code or an approved phone claim with the service; this step, run as root behind the
// administrator prompt, takes it back for that window's process id, joins with it and restarts
// the service. Each failure is one line on standard error (the window shows the last line the
// prompt's step wrote) and an exit status that tells the kinds apart:
//
//   0 joined and restarted; 5 something other than the service answered; 20 + kind for the join
//   error kinds 0 to 16 (20 not root, 27 code not valid, 34 unreachable, ...); 37 joined but the
//   service could not be restarted; 38 a bad process id, no service, or an error or unexpected
//   answer from it; 39, 40, 41 for the phone-claim kinds 17, 18 and 19.
#pragma once

#include <sys/types.h>

#include <functional>
#include <ostream>
#include <string_view>

#include "host_window/client.h"
#include "join/error.h"
#include "join/flow.h"

namespace korvan::host_ui::apply {

struct HostJoinSeams {
  // The effective user id; empty: geteuid().
  std::function<uid_t()> euid;
  // The join and the service's restart, calling `notify` in between; empty: join::join_then.
  std::function<join::JoinResult<join::Joined>(const join::Credential&, const std::function<void()>& notify)> join;
  client::Options service;
};

// The exit status of a join error.
int join_status(const join::JoinError& error);

int host_join(std::string_view argument, std::ostream& out, std::ostream& err, const HostJoinSeams& seams = {});

}  // namespace korvan::host_ui::apply
