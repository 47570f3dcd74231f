// A private X server for tests: Xvfb on a display number it picks itself (-displayfd), so test
// programs run in parallel, with no TCP listener. Stopped by its own pid when dropped; it also
// dies with the thread that started it (the parent-death signal), so a crashed test leaves none
// behind.
//
//   auto xvfb = testing::Xvfb::start({.width = 1600, .height = 700});
//   ASSERT_TRUE(xvfb) << fmt::format("{:#}", xvfb.error());
//   ScopedEnv display("DISPLAY", (*xvfb)->display().c_str());
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvan::testing {

struct XvfbOptions {
  int width = 1024;
  int height = 768;
  int depth = 24;
  // Extensions turned off with "-extension NAME"; the start check does not ask for them.
  std::vector<std::string> disabled_extensions;
  // A display number of the test's choosing (to bring a display back after it went away);
  // Xvfb picks a free one when absent. Starting fails when the number is taken.
  std::optional<int> number;
  // A 16-byte MIT-MAGIC-COOKIE-1 that clients must show: the server gets an authority file
  // holding it (-auth) and refuses clients without it. Absent: any local client is let in.
  std::optional<std::string> cookie;
  // More arguments for Xvfb, after the others (for example "-auth" and a file).
  std::vector<std::string> extra_args;
};

class Xvfb {
 public:
  // Starts Xvfb with one screen of the given size and depth and waits (at most 20 s) until it
  // accepts connections. Then checks that DAMAGE, XFIXES, MIT-SHM, RANDR 1.5, XTEST,
  // MIT-SCREEN-SAVER and XInputExtension 2 are there (those not disabled), failing with "Xvfb on
  // {} lacks {}" and the missing one's name. (Xvfb has no DPMS: its screens cannot sleep.)
  // Fails with Xvfb's own error output when it ends before it is ready.
  // Without a number, the server gets one drawn from a range far above the lowest free ones.
  static Result<std::unique_ptr<Xvfb>> start(XvfbOptions options = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N".
  const std::string& display() const { return display_; }
  int number() const { return number_; }
  pid_t pid() const { return pid_; }

  // Kills the server at once (SIGKILL) and reaps it: the display goes away under its clients.
  void kill_now();
  // Asks the server to end (SIGTERM), waits up to 5 s, then kills it. Idempotent.
  void stop();

 private:
  static Result<std::unique_ptr<Xvfb>> start_once(XvfbOptions options);
  Xvfb() = default;
  pid_t pid_ = -1;
  int number_ = -1;
  std::string display_;
  std::optional<std::filesystem::path> auth_dir_;  // holds the server's authority file
};

// Writes an X authority file with one MIT-MAGIC-COOKIE-1 entry for display `number` on any host
// (the file Xvfb takes with "-auth" and clients find through XAUTHORITY). `cookie` is 16 bytes.
void write_xauthority(const std::filesystem::path& path, int number, std::string_view cookie);

}  // namespace korvan::testing
