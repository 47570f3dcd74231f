// Acting for a while as the account that owns the agent's data directory, so that files a join
// run as root creates there belong to the service account.
#pragma once

#include <sys/types.h>

#include <vector>

#include "base/error.h"

namespace korvan::join::owner {

// Proof that the process acts as another account. The ids change for the whole process (every
// thread), so a guard is held only around one synchronous call, never across a suspension.
// Dropping it makes the process root again; when that fails the process ends at once.
class Become {
 public:
  // Supplementary groups become the one group, then the effective group, then the effective
  // user. A failure puts back what was changed and is the system's error.
  static Result<Become> account(uint32_t uid, uint32_t gid);

  Become(Become&& other) noexcept;
  Become& operator=(Become&&) = delete;
  Become(const Become&) = delete;
  ~Become();

 private:
  Become(std::vector<gid_t> groups, gid_t egid) : groups_(std::move(groups)), egid_(egid) {}
  std::vector<gid_t> groups_;
  gid_t egid_;
  bool active_ = true;
};

}  // namespace korvan::join::owner
