// X11 display access through XCB: connections, extension checks, the monitor list and reading
// a monitor's picture from the root window.
//
//   KORVAN_TRY(x11::Connection conn, x11::Connection::open());   // DISPLAY, XAUTHORITY
//   KORVAN_TRY(auto list, x11::displays(conn));
//   x11::Grabber grabber(conn);
//   KORVAN_TRY(x11::Picture picture, grabber.grab_rgba(primary_id));
//
// Threads: XCB is thread-safe and needs no global lock, but this module keeps one connection
// per user of it. A Connection (and a Grabber bound to it) is used by one thread at a time and
// may move between threads. Wayland sessions are refused before any connection is made, since
// the root window of XWayland does not show Wayland windows.
#pragma once

#include <signal.h>
#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <compare>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <string>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "screen/capture.h"

namespace korvan::screen::x11 {

// The refusal of a Wayland session, carried in the error chain (find<WaylandSession>()).
struct WaylandSession {};
inline constexpr std::string_view kWaylandRefusal =
    "this desktop session runs Wayland, which this build can neither capture nor control";

// Fails with kWaylandRefusal (typed WaylandSession) when XDG_SESSION_TYPE is "wayland" or
// WAYLAND_DISPLAY is set to a non-empty value.
Status refuse_wayland();

// A display name as messages show it: as it is when it is printable ASCII, quoted otherwise
// (DISPLAY can hold anything).
std::string printable_display(std::string_view display);

// Blocks SIGPIPE on this thread while it lives: libxcb writes with writev, and a server that
// died between two requests would otherwise end the process at the next write (the programs
// ignore the signal; a test program or another host process may not). The connection then
// reports the failure (EPIPE) instead; a SIGPIPE raised meanwhile is taken off. Nests.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
  bool nested_ = false;  // inside another block on this thread, which does the work
};

// The extensions this build checks for.
enum class Extension { kRandr, kShm, kDpms, kDamage, kXfixes, kXtest, kScreenSaver, kXinput, kSync };
// The name the X server knows the extension by: "RANDR", "MIT-SHM", "DPMS", "DAMAGE", "XFIXES",
// "XTEST", "MIT-SCREEN-SAVER", "XInputExtension", "SYNC".
std::string_view extension_name(Extension extension);

struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  auto operator<=>(const Version&) const = default;
};

// An XCB reply (or error), freed with free().
struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// One open connection to an X server and its default screen. Move-only; disconnects when
// dropped. When the server goes away, requests fail with "lost the connection to X display {}"
// and broken() turns true for good: the owner opens a new connection.
class Connection {
 public:
  // Refuses Wayland sessions (refuse_wayland), then connects to the display DISPLAY names, with
  // the credentials XAUTHORITY names (libxcb reads both). Fails with "could not connect to X
  // display {}" and the cause: DISPLAY unset or empty, not a display name, no server there or
  // access refused, or no such screen. Connecting has no deadline of its own (libxcb reads the
  // server's greeting before it returns): a display on another host may block while TCP gives
  // up, and a server that accepts but never greets blocks it. Requests have a deadline.
  static Result<Connection> open();
  // Connects to `display` (written as DISPLAY is) without the Wayland check.
  static Result<Connection> open_display(const std::string& display);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  // The display name as DISPLAY gave it, through printable_display.
  const std::string& display() const { return display_; }
  xcb_connection_t* get() const { return conn_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }
  bool broken() const { return given_up_ || xcb_connection_has_error(conn_) != 0; }
  // Whether the connection runs over a local socket, the only kind that can pass a shared
  // memory segment's descriptor to the server.
  bool is_local() const;

  // The server's version of `extension`, asked once per connection. Fails with "X display {}
  // has no {} extension" (the display and the extension's name), or with the lost connection.
  Result<Version> extension(Extension extension);
  // As extension(), and fails with "X display {} has {} {}.{}, older than the {}.{} this build
  // needs" when the server's version is below `least`.
  Status require(Extension extension, Version least);

  // The failure of a request: the lost connection when that is why, else the X error's code
  // (`error` may be null when the reply is missing).
  Error request_failure(std::string_view request, const xcb_generic_error_t* error) const;

  // How long a request waits for the server's answer. A server that is stopped or hung must not
  // hold its caller (a capture loop) for ever: past the deadline the connection is shut down.
  static constexpr std::chrono::milliseconds kAnswerDeadline{5000};
  void set_answer_deadline(std::chrono::milliseconds deadline) { deadline_ = deadline; }

  // The reply of the request numbered `sequence` (named `request` in messages), flushing what
  // is queued and waiting at most the answer deadline. Fails with request_failure, or with "X
  // display {} did not answer {} within {} ms", after which the connection is broken.
  Result<Reply<void>> answer(unsigned sequence, std::string_view request);
  template <class T>
  Result<Reply<T>> answer_as(unsigned sequence, std::string_view request) {
    Result<Reply<void>> reply = answer(sequence, request);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return Reply<T>(static_cast<T*>(reply->release()));
  }
  // The root window's size now (GetGeometry): the size in the connection set-up is the one at
  // connect time, and a RandR resize changes the root window afterwards.
  Result<std::pair<uint16_t, uint16_t>> root_size();

  // Waits (as answer does) until the server has handled the checked request `cookie`, and
  // fails with its X error when it had one.
  Status check(xcb_void_cookie_t cookie, std::string_view request);

 private:
  Connection(xcb_connection_t* conn, xcb_screen_t* screen, std::string display);
  void reset();

  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  std::string display_;
  std::chrono::milliseconds deadline_ = kAnswerDeadline;
  bool given_up_ = false;  // shut down after a missed deadline (libxcb notices only on its next read)
  // What extension() found, by Extension: unasked, absent (nullopt inside), or a version.
  std::array<std::optional<std::optional<Version>>, 9> extensions_;
};

// The capture displays of `conn`: the RandR 1.5 monitors in the server's order. display_id is
// the decimal of the monitor's name atom, name "Display {}" with the monitor's own name (DP-1),
// position and size in root-window pixels, scale factor 1.0, is_primary on the RandR primary
// or else on the first. Without RandR 1.5, or when the server lists no monitor, the whole root
// window as display "0" ("Display 0"). Fails only on a request failure (the lost connection).
Result<std::vector<capture::DisplayInfo>> displays(Connection& conn);

// What DPMS says of the monitors: fails with "the display is asleep, so there is nothing to
// capture - it wakes on the next input sent to this host" when DPMS is enabled and its power
// level (XCB_DPMS_DPMS_MODE_*) is not On.
Status awake_by_dpms(bool enabled, uint16_t power_level);

// A picture as 8-bit RGBA rows, packed, origin top left, alpha 255.
struct Picture {
  std::string rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Reads monitors' pictures from the root window of one connection, through MIT-SHM when it can
// (a memfd segment handed to the server with ShmAttachFd, kept and reused, grown when a picture
// needs more), else through GetImage (no MIT-SHM 1.2, a connection that is not local, or an
// attach the server refused). The connection must outlive the Grabber.
class Grabber {
 public:
  enum class Path { kAuto, kGetImage };  // kGetImage: never MIT-SHM (a test seam)
  explicit Grabber(Connection& conn, Path path = Path::kAuto);
  ~Grabber();
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  // The picture of display `display_id` (as displays() numbers them), cut to the root window.
  // Fails with:
  // - "the display is asleep, so there is nothing to capture - it wakes on the next input sent
  //   to this host" when DPMS is enabled and the monitor is not On;
  // - "the X server's picture format ({} bits per pixel) is not one this build reads" unless
  //   the root window is 32-bit little-endian TrueColor with masks ff0000, ff00, ff;
  // - "display {} is not one X display {} shows now" for an id displays() does not list, or a
  //   monitor wholly outside the root window;
  // - the request's failure: the lost connection, an X error, or the missed answer deadline.
  Result<Picture> grab_rgba(uint32_t display_id);

  // Whether rows [top, top + n) of display `display_id` are `rgba` (n packed RGBA rows, alpha
  // 255), read from the server and compared as they come, without a picture of their own;
  // none when the display (cut to the root window) is not width x height now or the rows do
  // not lie inside it. Fails as grab_rgba does.
  Result<std::optional<bool>> rows_match(uint32_t display_id, uint32_t width, uint32_t height, uint32_t top,
                                         std::string_view rgba);

  // The root-window rectangle (inside the root window) read into `rgba`, which is resized to
  // width x height x 4 bytes of RGBA rows (alpha 255) and so reused without a new allocation
  // when it is large enough. Through MIT-SHM when it can, else GetImage; it makes none of the
  // checks of grab_rgba (the caller has made check_format and knows the rectangle). Fails with
  // the request's failure.
  Status grab_area(int16_t x, int16_t y, uint16_t width, uint16_t height, std::string& rgba);

  // Several rectangles of the root window, each given relative to (x, y) and lying inside it,
  // read into `rgba` one after the other as packed RGBA rows (resized to the sum of their
  // sizes). The requests go out together and their answers are read after, so a few
  // rectangles cost one round trip. As grab_area otherwise.
  Status grab_areas(int16_t x, int16_t y, const std::vector<capture::Rect>& rects, std::string& rgba);

  // Fails with "the X server's picture format ({} bits per pixel) is not one this build reads"
  // unless the root window is 32-bit little-endian TrueColor with masks ff0000, ff00, ff.
  Status check_format();

  // Whether the last successful grab went through MIT-SHM.
  bool used_shm() const { return used_shm_; }

 private:
  Status check_awake();
  // The display's rectangle cut to the root window as it is now, after the checks of grab_rgba.
  struct Place {
    int16_t x = 0, y = 0;
    uint16_t width = 0, height = 0;
  };
  Result<Place> place_of(uint32_t display_id);
  // Makes sure a segment of at least `bytes` is attached; false when MIT-SHM cannot be used.
  bool ensure_segment(size_t bytes);
  void drop_segment();
  // One place of `rgba`: the rectangle and where its rows begin.
  struct Piece {
    int16_t x = 0, y = 0;
    uint16_t width = 0, height = 0;
    size_t at = 0;
  };
  Status grab_shm(const std::vector<Piece>& pieces, std::string& rgba);
  Status grab_get_image(const std::vector<Piece>& pieces, std::string& rgba);
  Status grab_pieces(const std::vector<Piece>& pieces, size_t bytes, std::string& rgba);

  Connection& conn_;
  Path path_;
  bool shm_refused_ = false;  // MIT-SHM tried and found unusable on this connection
  bool used_shm_ = false;
  uint32_t segment_ = 0;  // the server's id of the attached segment, 0 when none
  void* map_ = nullptr;
  size_t map_size_ = 0;
};

}  // namespace korvan::screen::x11
