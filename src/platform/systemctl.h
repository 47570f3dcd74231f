// systemctl, the service manager's command-line client: restarting the service's units and
// reaching the units of the user at the computer.
//
// The program is "/usr/bin/systemctl"; tests put a fake in its place with
// testing::ScopedSystemctl (a script that records its arguments), and every Systemctl built
// while that lives runs the fake. Calls are synchronous: each runs the program with standard
// input on /dev/null, standard output and error inherited, and waits for it to end. Unit names
// come from layout/units.h.
//
//   platform::Systemctl().restart(layout::unit_name(layout.service_label(), layout::UnitKind::service));
//   platform::Systemctl().user(user->name, platform::Systemctl::Verb::restart, helper_unit);
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvan::platform {

class Systemctl {
 public:
  enum class Verb { start, stop, restart };

  // The program in force: "/usr/bin/systemctl", or the test's fake.
  Systemctl();
  explicit Systemctl(std::filesystem::path program);

  const std::filesystem::path& program() const { return program_; }

  // "restart {unit}" of the system manager.
  Status restart(std::string_view unit) const;
  // "daemon-reload": the system manager reads changed unit files.
  Status daemon_reload() const;
  // "--user --machine={user}@.host {verb} {unit}": the unit of that user's service manager.
  // A user name that is empty, begins with "-" or holds "@" or white space is refused without
  // running anything: "not a user name systemctl can be given: {user}".
  Status user(std::string_view user, Verb verb, std::string_view unit) const;

  // Runs the program with `args` and waits. Errors: "could not run {program}" with the system
  // error; "{program} {args} ended with status {n}"; "{program} {args} was ended by signal {n}".
  Status run(const std::vector<std::string>& args) const;

 private:
  std::filesystem::path program_;
};

namespace testing {

// Makes Systemctl() run `program` while it lives. Not nestable.
class ScopedSystemctl {
 public:
  explicit ScopedSystemctl(std::filesystem::path program);
  ~ScopedSystemctl();
  ScopedSystemctl(const ScopedSystemctl&) = delete;
  ScopedSystemctl& operator=(const ScopedSystemctl&) = delete;
};

}  // namespace testing
}  // namespace korvan::platform
