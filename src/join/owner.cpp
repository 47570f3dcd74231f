#include "join/owner.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>

namespace korvan::join::owner {

Result<Become> Become::account(uint32_t uid, uint32_t gid) {
  const int count = ::getgroups(0, nullptr);
  if (count < 0) return fail(os_error(errno));
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int read = ::getgroups(count, groups.data());
  if (read < 0) return fail(os_error(errno));
  groups.resize(std::min(static_cast<size_t>(read), groups.size()));
  const gid_t egid = ::getegid();
  const gid_t target_gid = gid;
  if (::setgroups(1, &target_gid) != 0) return fail(os_error(errno));
  if (::setegid(gid) != 0) {
    Error e = os_error(errno);
    ::setgroups(groups.size(), groups.data());
    return fail(std::move(e));
  }
  if (::seteuid(uid) != 0) {
    Error e = os_error(errno);
    ::setegid(egid);
    ::setgroups(groups.size(), groups.data());
    return fail(std::move(e));
  }
  return Become(std::move(groups), egid);
}

Become::Become(Become&& other) noexcept : groups_(std::move(other.groups_)), egid_(other.egid_) {
  other.active_ = false;
}

Become::~Become() {
  if (!active_) return;
  if (::seteuid(0) != 0) {
    std::fprintf(stderr, "Could not become root again: %s\n", std::strerror(errno));
    std::abort();
  }
  (void)::setegid(egid_);
  (void)::setgroups(groups_.size(), groups_.data());
}

}  // namespace korvan::join::owner
