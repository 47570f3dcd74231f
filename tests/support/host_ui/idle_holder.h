// Another local account holding many idle connections to a Unix socket: a child that drops to
// `user`, connects `count` times, sends nothing, and reconnects each connection the server
// closes (at once, a flood, or after `redial`: connections that come back), until it is stopped (or its lifetime, 120 s unless given, has passed, so a lost test
// never leaves it running).
//
//   korvan::testing::IdleHolder flood("daemon", path, 1'000);
//   ASSERT_TRUE(flood.wait_ready());
//   ...                                   // the server is under load
//   std::string report = flood.stop();    // "held 1000, reopened 52311"
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "support/privilege/as_user.h"

namespace korvan::testing {

class IdleHolder {
 public:
  IdleHolder(const std::string& user, const std::filesystem::path& path, int count,
             std::chrono::seconds lifetime = std::chrono::seconds(120),
             std::chrono::milliseconds redial = std::chrono::milliseconds(0));
  ~IdleHolder();  // stop()
  IdleHolder(const IdleHolder&) = delete;
  IdleHolder& operator=(const IdleHolder&) = delete;

  // True once every connection has been made, within `limit` of real time.
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Ends the child: "held {count}, reopened {n}", or what went wrong ("child failed: ...",
  // "could not connect: ...").
  std::string stop();

 private:
  int ready_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  std::unique_ptr<ChildAsUser> child_;
  std::string report_;
  bool stopped_ = false;
};

}  // namespace korvan::testing
