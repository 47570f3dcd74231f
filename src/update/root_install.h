// Putting one verified program into the binary directory during the root promotion step, and the
// step's time budget.
//
// The bytes handed to Installer::install have already been checked against the signed release
// statement. The installer writes them as "{name}.incoming" (a new file, synced), verifies its
// code signature when the promotion asks for it, runs the new agent's "--version" once, and then
// swaps it in: the installed program gets the second name "{name}.old" (a hard link), then
// "{name}.incoming" is renamed over {name}. The installed name therefore never goes missing and
// always holds a whole program, the old one or the new one, wherever the step is stopped; a step
// killed before the swap leaves "{name}.incoming", which the next install replaces. A name with
// nothing installed under it yet is simply given the new program. Whenever a check after the
// write refuses, "{name}.incoming" is removed.
//
//   unix::Installer installer{layout, bin_fd.get(), budget, verify, signing};
//   auto done = installer.install("korvan-agent", bytes, release::Role::Agent, version);
//
// Synchronous, on the step's one thread; borrows everything it is given for one promotion.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "update/release.h"
#include "update/root_files.h"
#include "update/root_signing.h"

namespace korvan::update::root::unix {

// The promotion's time: checked before each stage begins; a stage that began in time runs to its
// own limit.
struct Budget {
  static constexpr std::chrono::seconds kLimit{40};

  std::chrono::steady_clock::time_point started;
  std::chrono::nanoseconds limit = kLimit;

  static Budget start_now() { return Budget{std::chrono::steady_clock::now(), kLimit}; }

  std::chrono::nanoseconds elapsed() const;
  // The limit minus the elapsed time, zero when it is spent.
  std::chrono::nanoseconds remaining() const;
  // Nothing while time is left, else "budget-exceeded" "{elapsed} s of the {limit} s allowed had
  // gone before {what}" (seconds with one decimal place).
  std::expected<void, release::Refusal> check(std::string_view what) const;
};

// The longest the new agent's "--version" may run.
inline constexpr std::chrono::seconds kTrialLimit{15};

// Told of each change the promotion makes in the staging or binary directory, just after it is
// made ("renamed korvan-agent.incoming to korvan-agent"). The product passes none; the tests stop
// the step at each one to see what a step killed there leaves behind.
class FileSteps {
 public:
  virtual ~FileSteps() = default;
  virtual void done(std::string_view step) = 0;
};

inline void step_done(FileSteps* steps, std::string_view step) {
  if (steps) steps->done(step);
}

struct Installer {
  const RootLayout& layout;
  int bin_fd;
  const Budget& budget;
  bool verify_signature;
  const CodeSigning& signing;
  FileSteps* steps = nullptr;

  // Installs `bytes` as `name` (a file name in the binary directory). With `expected` the new
  // program is run with "--version" first and must print that version. Refusals:
  // "budget-exceeded", "io" (writing, moving aside, moving into place), the signature check's,
  // and the trial run's ("candidate-spawn", "candidate-failed", "candidate-timeout",
  // "wrong-version-output"; a time-out cut short by the budget is "budget-exceeded").
  std::expected<void, release::Refusal> install(std::string_view name, std::string_view bytes, release::Role role,
                                                const std::optional<release::Version>& expected) const;

 private:
  // "{name}.old" made a second name of the installed program, then `incoming` renamed over it.
  std::expected<void, release::Refusal> swap(std::string_view name, std::string_view incoming) const;
};

// The file name installed programs keep while they are checked, and the name the previous
// program keeps after a swap.
std::string incoming_name(std::string_view name);
std::string old_name(std::string_view name);

}  // namespace korvan::update::root::unix
