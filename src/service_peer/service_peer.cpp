#include "service_peer/service_peer.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "layout/layout.h"

namespace korvan::service_peer {

namespace {

// The peer's effective user id as the kernel recorded it when the connection was made (the
// getpeereid contract). A socket without a peer has no credentials: the kernel then answers
// with a zero pid and the overflow uid, which must not pass for a user.
Result<uid_t> peer_euid(int fd) {
#if defined(SO_PEERCRED)
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(os_error(errno));
  if (len != sizeof cred || cred.pid == 0) return fail(os_error(ENOTCONN));
  return cred.uid;
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (getpeereid(fd, &uid, &gid) != 0) return fail(os_error(errno));
  return uid;
#endif
}

// The account's uid, nullopt when the name is not in the user database.
Result<std::optional<uid_t>> account_uid(const std::string& name) {
  std::vector<char> buffer(16'384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int rc = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0) return fail(os_error(rc));
  if (found == nullptr) return std::optional<uid_t>{};
  return std::optional<uid_t>(found->pw_uid);
}

}  // namespace

Status socket_is_the_service(int fd, std::string_view service_account) {
  auto peer = peer_euid(fd);
  if (!peer) return failf("could not tell who is answering: {}", peer.error());
  std::string account(service_account);
  auto service_uid = account_uid(account);
  if (!service_uid) return failf("could not look up the {} account: {}", account, service_uid.error());
  uid_t own = geteuid();
  bool accepted = *peer == 0 || (service_uid->has_value() ? *peer == **service_uid : *peer == own);
  if (!accepted) return fail(std::string(kRefusal));
  return {};
}

Status socket_is_the_service(int fd) {
  return socket_is_the_service(fd, layout::Layout::current().service_account());
}

bool is_refusal(const Error& error) {
  for (const auto& link : error.chain()) {
    if (link.message == kRefusal) return true;
  }
  return false;
}

}  // namespace korvan::service_peer
