// The check that the process answering a local socket really is the agent's service: a process
// running as root or as the installation's service account. A client makes it before sending
// anything, so that an ordinary user's process that took the socket's name receives nothing.
//
//   KORVAN_TRY_STATUS(service_peer::socket_is_the_service(fd));
//   ...
//   if (service_peer::is_refusal(err)) return 5;  // command-line modes
#pragma once

#include <string_view>

#include "base/error.h"

namespace korvan::service_peer {

// The refusal's whole message.
inline constexpr std::string_view kRefusal =
    "Something other than the Korvan service is answering on this computer, so nothing was sent to it.";

// Checks the peer of a connected Unix-domain stream socket; sends and reads nothing. The peer's
// effective user id comes from the kernel. Accepted: root; else, when `service_account` exists
// in the user database, exactly that account's uid; when it does not exist (a development
// machine), exactly this process's effective uid. Anything else is the refusal. Errors that are
// not refusals: "could not tell who is answering: {os error}" and "could not look up the
// {account} account: {os error}".
Status socket_is_the_service(int fd, std::string_view service_account);

// The same with the service account of the running program's installation layout
// (layout::Layout::current().service_account()).
Status socket_is_the_service(int fd);

// True when some link of the error's chain, taken on its own, is exactly the refusal text.
bool is_refusal(const Error& error);

}  // namespace korvan::service_peer
