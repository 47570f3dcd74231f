// One host window per user: the first window listens on "host-window.sock" in the user's
// runtime folder ($XDG_RUNTIME_DIR/korvan, else $HOME/.local/state/korvan, made 0700); a later
// start finds it listening, asks it to come forward with "show\n" (when `announce`) and leaves.
// The folder must be the caller's own and not a link (it is refused otherwise: root keeps a
// user's XDG_RUNTIME_DIR after `su` without `-`), and everything in it is done through one
// handle on it.
//
//   auto claimed = platform::claim_single_instance(!from_service);
//   if (!claimed) return fail(claimed.error());
//   if (!*claimed) return {};                         // another window runs
//   bool asked = (*claimed)->show_request().exchange(false);
//
// The listener thread serves one connection at a time: one read of at most 8 bytes within 1 s;
// when the first four bytes are "show" the show request is set. The socket file stays when the
// process ends; the next start finds nobody listening, removes it and binds anew.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "base/error.h"

namespace korvan::host_ui::platform {

// The folder of the window's socket, from the environment: "no HOME to keep the window's socket
// in" when neither XDG_RUNTIME_DIR nor HOME is set.
Result<std::filesystem::path> instance_dir();

class Instance {
 public:
  // Takes over a listening socket; `wake` (may be empty) is called after a show request is set.
  Instance(int listen_fd, std::filesystem::path path, std::function<void()> wake);
  // Stops the listener (the window keeps it for its whole life; tests drop it).
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  std::atomic<bool>& show_request() { return *show_; }
  const std::shared_ptr<std::atomic<bool>>& show_flag() const { return show_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  void listen();

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::filesystem::path path_;
  std::function<void()> wake_;
  std::shared_ptr<std::atomic<bool>> show_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

// Null when another window of this user runs. Errors: "no HOME to keep the window's socket in";
// "creating {folder}" over the refusal or the system error (files::open_own_dir); "binding
// {path}" over the system error.
Result<std::unique_ptr<Instance>> claim_single_instance(bool announce, std::function<void()> wake = {});

struct Point {
  float x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
struct Area {
  float x = 0, y = 0, width = 0, height = 0;
};

// Where the window first shows when started from the service: 16 points in from the right edge
// and 34 down of the primary monitor's work area when it is over 472 points wide, else (40, 40)
// from its corner; (40, 40) when the work area is not known.
Point first_position(std::optional<Area> work_area);

}  // namespace korvan::host_ui::platform
