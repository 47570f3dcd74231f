#include "screen/x11.h"

#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/dpms.h>
#include <xcb/randr.h>
#include <xcb/screensaver.h>
#include <xcb/sync.h>
#include <xcb/shm.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace korvan::screen::x11 {
namespace {

// The class a pointer to member belongs to.
template <class M>
struct MemberOwner;
template <class T, class C>
struct MemberOwner<T C::*> {
  using type = C;
};

constexpr std::string_view kAsleep =
    "the display is asleep, so there is nothing to capture - it wakes on the next input sent to this host";

std::string connect_failure(int code, std::string_view display) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "no X server answers there, or it refused this process (XAUTHORITY)";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return fmt::format("{} is not an X display name", printable_display(display));
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the X server has no such screen";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    default:
      return fmt::format("the connection failed (xcb error {})", code);
  }
}

xcb_extension_t* extension_id(Extension extension) {
  switch (extension) {
    case Extension::kRandr: return &xcb_randr_id;
    case Extension::kShm: return &xcb_shm_id;
    case Extension::kDpms: return &xcb_dpms_id;
    case Extension::kDamage: return &xcb_damage_id;
    case Extension::kXfixes: return &xcb_xfixes_id;
    case Extension::kXtest: return &xcb_test_id;
    case Extension::kScreenSaver: return &xcb_screensaver_id;
    case Extension::kXinput: return &xcb_input_id;
    case Extension::kSync: return &xcb_sync_id;
  }
  return nullptr;
}

// Asks the server for its version of a present extension, offering the newest this build knows
// (some extensions refuse their other requests until a client has done so).
Result<Version> query_version(Connection& conn, Extension extension) {
  xcb_connection_t* c = conn.get();
  const std::string what = fmt::format("the version query of {}", extension_name(extension));
  auto take = [&](auto cookie, auto major, auto minor) -> Result<Version> {
    using R = typename MemberOwner<decltype(major)>::type;
    KORVAN_TRY(Reply<R> reply, conn.answer_as<R>(cookie.sequence, what));
    return Version{static_cast<uint32_t>(reply.get()->*major), static_cast<uint32_t>(reply.get()->*minor)};
  };
  switch (extension) {
    case Extension::kRandr:
      return take(xcb_randr_query_version(c, 1, 6), &xcb_randr_query_version_reply_t::major_version,
                  &xcb_randr_query_version_reply_t::minor_version);
    case Extension::kShm:
      return take(xcb_shm_query_version(c), &xcb_shm_query_version_reply_t::major_version,
                  &xcb_shm_query_version_reply_t::minor_version);
    case Extension::kDpms:
      return take(xcb_dpms_get_version(c, 1, 2), &xcb_dpms_get_version_reply_t::server_major_version,
                  &xcb_dpms_get_version_reply_t::server_minor_version);
    case Extension::kDamage:
      return take(xcb_damage_query_version(c, 1, 1), &xcb_damage_query_version_reply_t::major_version,
                  &xcb_damage_query_version_reply_t::minor_version);
    case Extension::kXfixes:
      return take(xcb_xfixes_query_version(c, 6, 0), &xcb_xfixes_query_version_reply_t::major_version,
                  &xcb_xfixes_query_version_reply_t::minor_version);
    case Extension::kXtest:
      return take(xcb_test_get_version(c, 2, 2), &xcb_test_get_version_reply_t::major_version,
                  &xcb_test_get_version_reply_t::minor_version);
    case Extension::kScreenSaver:
      return take(xcb_screensaver_query_version(c, 1, 1), &xcb_screensaver_query_version_reply_t::server_major_version,
                  &xcb_screensaver_query_version_reply_t::server_minor_version);
    case Extension::kXinput:
      return take(xcb_input_xi_query_version(c, 2, 4), &xcb_input_xi_query_version_reply_t::major_version,
                  &xcb_input_xi_query_version_reply_t::minor_version);
    case Extension::kSync:
      return take(xcb_sync_initialize(c, 3, 1), &xcb_sync_initialize_reply_t::major_version,
                  &xcb_sync_initialize_reply_t::minor_version);
  }
  return failf("no version query for {}", extension_name(extension));
}

}  // namespace

std::string printable_display(std::string_view display) {
  const bool plain = !display.empty() && std::all_of(display.begin(), display.end(), [](char c) {
    return c >= 0x20 && c < 0x7f;
  });
  return plain ? std::string(display) : text::debug_quoted(display);
}

Status refuse_wayland() {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((session && std::string_view(session) == "wayland") || (wayland && *wayland)) {
    return std::unexpected(Error::typed(WaylandSession{}, std::string(kWaylandRefusal)));
  }
  return {};
}

std::string_view extension_name(Extension extension) {
  switch (extension) {
    case Extension::kRandr: return "RANDR";
    case Extension::kShm: return "MIT-SHM";
    case Extension::kDpms: return "DPMS";
    case Extension::kDamage: return "DAMAGE";
    case Extension::kXfixes: return "XFIXES";
    case Extension::kXtest: return "XTEST";
    case Extension::kScreenSaver: return "MIT-SCREEN-SAVER";
    case Extension::kXinput: return "XInputExtension";
    case Extension::kSync: return "SYNC";
  }
  return "?";
}

Result<Connection> Connection::open() {
  KORVAN_TRY_STATUS(refuse_wayland());
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    return fail(Error("DISPLAY is not set").context("could not connect to X display (DISPLAY unset)"));
  }
  return open_display(display);
}

Result<Connection> Connection::open_display(const std::string& display) {
  const std::string name = printable_display(display);
  // An empty name would make libxcb fall back to DISPLAY, which is not what was asked for.
  if (display.empty()) {
    return fail(Error(fmt::format("{} is not an X display name", name))
                    .context(fmt::format("could not connect to X display {}", name)));
  }
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(display.c_str(), &screen_number);
  if (int code = xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return fail(Error(connect_failure(code, display)).context(fmt::format("could not connect to X display {}", name)));
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; it.rem > 0 && i < screen_number; ++i) xcb_screen_next(&it);
  if (it.rem <= 0) {
    xcb_disconnect(conn);
    return fail(
        Error("the X server has no such screen").context(fmt::format("could not connect to X display {}", name)));
  }
  return Connection(conn, it.data, name);
}

Connection::Connection(xcb_connection_t* conn, xcb_screen_t* screen, std::string display)
    : conn_(conn), screen_(screen), display_(std::move(display)) {}

Connection::Connection(Connection&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      screen_(std::exchange(other.screen_, nullptr)),
      display_(std::move(other.display_)),
      deadline_(other.deadline_),
      given_up_(other.given_up_),
      extensions_(other.extensions_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    reset();
    conn_ = std::exchange(other.conn_, nullptr);
    screen_ = std::exchange(other.screen_, nullptr);
    display_ = std::move(other.display_);
    deadline_ = other.deadline_;
    given_up_ = other.given_up_;
    extensions_ = other.extensions_;
  }
  return *this;
}

Connection::~Connection() { reset(); }

void Connection::reset() {
  if (conn_) xcb_disconnect(std::exchange(conn_, nullptr));
  screen_ = nullptr;
}

bool Connection::is_local() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(xcb_get_file_descriptor(conn_), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return false;
  }
  return address.ss_family == AF_UNIX;
}

Error Connection::request_failure(std::string_view request, const xcb_generic_error_t* error) const {
  if (broken()) return Error(fmt::format("lost the connection to X display {}", display_));
  if (error) {
    return Error(fmt::format("X display {} refused {} (X error {})", display_, request, int{error->error_code}));
  }
  return Error(fmt::format("X display {} gave no answer to {}", display_, request));
}

Result<Version> Connection::extension(Extension extension) {
  auto& known = extensions_[static_cast<size_t>(extension)];
  if (!known) {
    // xcb_get_extension_data would wait for its answer without a deadline: ask ahead, let a
    // round trip with a deadline bring the answer in, and only then read it.
    xcb_prefetch_extension_data(conn_, extension_id(extension));
    KORVAN_TRY_STATUS(answer(xcb_get_input_focus(conn_).sequence, fmt::format("QueryExtension {}",
                                                                              extension_name(extension))));
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(conn_, extension_id(extension));
    if (!data) return fail(request_failure(fmt::format("QueryExtension {}", extension_name(extension)), nullptr));
    if (!data->present) {
      known.emplace(std::nullopt);
    } else {
      KORVAN_TRY(Version version, query_version(*this, extension));
      known.emplace(version);
    }
  }
  if (!*known) return failf("X display {} has no {} extension", display_, extension_name(extension));
  return **known;
}

namespace {
// Blocks alive on this thread: only the outermost changes the signal mask, so a request made
// inside a long-lived block (a capture thread's) costs no system calls for it.
thread_local int sigpipe_blocks = 0;
}  // namespace

SigpipeBlock::SigpipeBlock() {
  if (sigpipe_blocks++ > 0) {
    nested_ = true;
    return;
  }
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  sigset_t pending;
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeBlock::~SigpipeBlock() {
  --sigpipe_blocks;
  if (nested_) return;
  if (!was_pending_) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{};
      (void)sigtimedwait(&pipe_, nullptr, &now);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

Result<Reply<void>> Connection::answer(unsigned sequence, std::string_view request) {
  SigpipeBlock block;  // the flush below, and what libxcb writes while it waits
  if (xcb_flush(conn_) <= 0) return fail(request_failure(request, nullptr));
  const auto until = std::chrono::steady_clock::now() + deadline_;
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    // Reads what the socket holds without blocking; 1 once the answer (or the loss) is known.
    if (xcb_poll_for_reply(conn_, sequence, &reply, &error)) {
      Reply<xcb_generic_error_t> failure(error);
      if (reply) return Reply<void>(reply);
      return fail(request_failure(request, failure.get()));
    }
    if (broken()) return fail(request_failure(request, nullptr));
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      // Answers to later requests would be taken for this one's: the connection is done.
      ::shutdown(xcb_get_file_descriptor(conn_), SHUT_RDWR);
      given_up_ = true;
      return failf("X display {} did not answer {} within {} ms", display_, request, deadline_.count());
    }
    pollfd ready{xcb_get_file_descriptor(conn_), POLLIN, 0};
    ::poll(&ready, 1, static_cast<int>(left));
  }
}

Status Connection::check(xcb_void_cookie_t cookie, std::string_view request) {
  // A round trip after the request settles it, so xcb_request_check then answers at once.
  KORVAN_TRY_STATUS(answer(xcb_get_input_focus(conn_).sequence, request));
  Reply<xcb_generic_error_t> error(xcb_request_check(conn_, cookie));
  if (error || broken()) return fail(request_failure(request, error.get()));
  return {};
}

Result<std::pair<uint16_t, uint16_t>> Connection::root_size() {
  KORVAN_TRY(Reply<xcb_get_geometry_reply_t> root,
             answer_as<xcb_get_geometry_reply_t>(xcb_get_geometry(conn_, root()).sequence, "GetGeometry"));
  return std::pair{root->width, root->height};
}

Status Connection::require(Extension extension, Version least) {
  KORVAN_TRY(Version version, this->extension(extension));
  if (version < least) {
    return failf("X display {} has {} {}.{}, older than the {}.{} this build needs", display_,
                 extension_name(extension), version.major, version.minor, least.major, least.minor);
  }
  return {};
}

Result<std::vector<capture::DisplayInfo>> displays(Connection& conn) {
  xcb_connection_t* c = conn.get();
  KORVAN_TRY(auto root, conn.root_size());
  const capture::DisplayInfo whole{.display_id = "0",
                                   .name = "Display 0",
                                   .width = root.first,
                                   .height = root.second,
                                   .x = 0,
                                   .y = 0,
                                   .is_primary = true,
                                   .scale_factor = 1.0};
  if (!conn.require(Extension::kRandr, {1, 5})) {
    if (conn.broken()) return fail(conn.request_failure("QueryExtension RANDR", nullptr));
    return std::vector{whole};
  }
  KORVAN_TRY(Reply<xcb_randr_get_monitors_reply_t> reply,
             conn.answer_as<xcb_randr_get_monitors_reply_t>(xcb_randr_get_monitors(c, conn.root(), 1).sequence,
                                                             "RRGetMonitors"));

  std::vector<xcb_randr_monitor_info_t> monitors;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
    monitors.push_back(*it.data);
  }
  if (monitors.empty()) return std::vector{whole};

  // Every name in one round trip: send all the requests, then read the answers.
  std::vector<xcb_get_atom_name_cookie_t> cookies;
  for (const auto& m : monitors) cookies.push_back(xcb_get_atom_name(c, m.name));
  std::vector<capture::DisplayInfo> list;
  bool primary_seen = false;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    Result<Reply<xcb_get_atom_name_reply_t>> name =
        conn.answer_as<xcb_get_atom_name_reply_t>(cookies[i].sequence, "GetAtomName");
    if (!name && conn.broken()) return fail(std::move(name.error()));
    std::string own = name ? std::string(xcb_get_atom_name_name(name->get()),
                                         static_cast<size_t>(xcb_get_atom_name_name_length(name->get())))
                           : std::to_string(m.name);
    const bool primary = m.primary != 0 && !primary_seen;
    primary_seen = primary_seen || primary;
    list.push_back(capture::DisplayInfo{.display_id = std::to_string(m.name),
                                        .name = fmt::format("Display {}", text::lossy_utf8(own)),
                                        .width = m.width,
                                        .height = m.height,
                                        .x = m.x,
                                        .y = m.y,
                                        .is_primary = primary,
                                        .scale_factor = 1.0});
  }
  if (!primary_seen) list.front().is_primary = true;
  return list;
}

Status awake_by_dpms(bool enabled, uint16_t power_level) {
  if (enabled && power_level != XCB_DPMS_DPMS_MODE_ON) return fail(std::string(kAsleep));
  return {};
}

Grabber::Grabber(Connection& conn, Path path) : conn_(conn), path_(path) {}

Grabber::~Grabber() { drop_segment(); }

Status Grabber::check_awake() {
  if (!conn_.extension(Extension::kDpms)) {
    if (conn_.broken()) return fail(conn_.request_failure("QueryExtension DPMS", nullptr));
    return {};  // no DPMS: the server never turns its monitors off
  }
  KORVAN_TRY(Reply<xcb_dpms_info_reply_t> info,
             conn_.answer_as<xcb_dpms_info_reply_t>(xcb_dpms_info(conn_.get()).sequence, "DPMSInfo"));
  return awake_by_dpms(info->state != 0, info->power_level);
}

Status Grabber::check_format() {
  const xcb_setup_t* setup = xcb_get_setup(conn_.get());
  const xcb_screen_t* screen = conn_.screen();
  unsigned bits = 0;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == screen->root_depth) bits = it.data->bits_per_pixel;
  }
  const xcb_visualtype_t* visual = nullptr;
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem > 0 && !visual;
       xcb_depth_next(&depths)) {
    for (auto v = xcb_depth_visuals_iterator(depths.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen->root_visual) {
        visual = v.data;
        break;
      }
    }
  }
  const bool readable = bits == 32 && setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST && visual &&
                        visual->_class == XCB_VISUAL_CLASS_TRUE_COLOR && visual->red_mask == 0xff0000 &&
                        visual->green_mask == 0xff00 && visual->blue_mask == 0xff;
  if (!readable) return failf("the X server's picture format ({} bits per pixel) is not one this build reads", bits);
  return {};
}

void Grabber::drop_segment() {
  if (segment_ != 0) {
    if (!conn_.broken()) xcb_shm_detach(conn_.get(), segment_);
    segment_ = 0;
  }
  if (map_) {
    ::munmap(map_, map_size_);
    map_ = nullptr;
    map_size_ = 0;
  }
}

bool Grabber::ensure_segment(size_t bytes) {
  if (path_ == Path::kGetImage || shm_refused_) return false;
  if (map_ && map_size_ >= bytes) return true;
  // A descriptor can only travel over a local socket, and ShmAttachFd came with MIT-SHM 1.2.
  if (!conn_.is_local() || !conn_.require(Extension::kShm, {1, 2})) {
    shm_refused_ = true;
    return false;
  }
  drop_segment();
  Fd fd(::memfd_create("korvan-x11-capture", MFD_CLOEXEC));
  if (!fd.ok() || ::ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) {
    shm_refused_ = true;
    return false;
  }
  // Mapped in one go: touching a few thousand pages one fault at a time costs far more.
  void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED | MAP_POPULATE, fd.get(), 0);
  if (map == MAP_FAILED) {
    shm_refused_ = true;
    return false;
  }
  const uint32_t segment = xcb_generate_id(conn_.get());
  // libxcb closes the descriptor once it has sent it; the mapping stays ours.
  xcb_void_cookie_t cookie = xcb_shm_attach_fd_checked(conn_.get(), segment, fd.release(), 0);
  if (!conn_.check(cookie, "ShmAttachFd")) {
    ::munmap(map, bytes);
    shm_refused_ = true;  // the server cannot take our memory (another host or namespace)
    return false;
  }
  segment_ = segment;
  map_ = map;
  map_size_ = bytes;
  return true;
}

namespace {

// Z-pixmap rows of 32-bit little-endian pixels (blue, green, red, unused) to RGBA.
void to_rgba(const uint8_t* data, size_t pixels, char* rgba) {
  auto* out = reinterpret_cast<uint8_t*>(rgba);
  // Whole pixels as little-endian words (0xXXRRGGBB in, 0xFFBBGGRR out), which the compiler
  // turns into vector shuffles: a byte loop costs ten times the grab itself.
  for (size_t px = 0; px < pixels; ++px) {
    uint32_t p;
    std::memcpy(&p, data + px * 4, 4);
    const uint32_t q = 0xff000000u | ((p & 0xffu) << 16) | (p & 0xff00u) | ((p >> 16) & 0xffu);
    std::memcpy(out + px * 4, &q, 4);
  }
}

size_t bytes_of(uint16_t width, uint16_t height) { return size_t{width} * height * 4; }

// Whether Z-pixmap pixels are, converted, the RGBA pixels `rgba`; read a few thousand pixels at
// a time without a branch, so the loop runs at the speed of memory.
bool same_as_rgba(const uint8_t* data, std::string_view rgba) {
  const size_t pixels = rgba.size() / 4;
  constexpr size_t kStep = 4096;
  for (size_t start = 0; start < pixels; start += kStep) {
    const size_t end = std::min(pixels, start + kStep);
    uint32_t differ = 0;
    for (size_t px = start; px < end; ++px) {
      uint32_t p, q;
      std::memcpy(&p, data + px * 4, 4);
      std::memcpy(&q, rgba.data() + px * 4, 4);
      differ |= q ^ (0xff000000u | ((p & 0xffu) << 16) | (p & 0xff00u) | ((p >> 16) & 0xffu));
    }
    if (differ != 0) return false;
  }
  return true;
}

// Answers that will not be read, from `from` on: libxcb would otherwise keep them.
void discard_answers(xcb_connection_t* c, const std::vector<unsigned>& asked, size_t from) {
  for (size_t i = from; i < asked.size(); ++i) xcb_discard_reply(c, asked[i]);
}

}  // namespace

Status Grabber::grab_shm(const std::vector<Piece>& pieces, std::string& rgba) {
  xcb_connection_t* c = conn_.get();
  // Every piece has its own place in the segment, so all requests can be out at once.
  std::vector<unsigned> asked;
  asked.reserve(pieces.size());
  for (const Piece& p : pieces) {
    asked.push_back(xcb_shm_get_image(c, conn_.root(), p.x, p.y, p.width, p.height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                      segment_, static_cast<uint32_t>(p.at))
                        .sequence);
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    Result<Reply<xcb_shm_get_image_reply_t>> reply = conn_.answer_as<xcb_shm_get_image_reply_t>(asked[i], "ShmGetImage");
    if (!reply) {
      discard_answers(c, asked, i + 1);
      return fail(std::move(reply.error()));
    }
    if ((*reply)->size < bytes_of(p.width, p.height)) {
      discard_answers(c, asked, i + 1);
      return failf("X display {} wrote {} bytes of a {}x{} picture (need {})", conn_.display(), (*reply)->size, p.width,
                   p.height, bytes_of(p.width, p.height));
    }
  }
  for (const Piece& p : pieces) {
    to_rgba(static_cast<const uint8_t*>(map_) + p.at, size_t{p.width} * p.height, rgba.data() + p.at);
  }
  return {};
}

Status Grabber::grab_get_image(const std::vector<Piece>& pieces, std::string& rgba) {
  xcb_connection_t* c = conn_.get();
  std::vector<unsigned> asked;
  asked.reserve(pieces.size());
  for (const Piece& p : pieces) {
    asked.push_back(xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, conn_.root(), p.x, p.y, p.width, p.height, ~0u).sequence);
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    Result<Reply<xcb_get_image_reply_t>> reply = conn_.answer_as<xcb_get_image_reply_t>(asked[i], "GetImage");
    if (!reply) {
      discard_answers(c, asked, i + 1);
      return fail(std::move(reply.error()));
    }
    const int length = xcb_get_image_data_length(reply->get());
    const size_t need = bytes_of(p.width, p.height);
    if (length < 0 || static_cast<size_t>(length) < need) {
      discard_answers(c, asked, i + 1);
      return failf("X display {} sent {} bytes of a {}x{} picture (need {})", conn_.display(), length, p.width,
                   p.height, need);
    }
    to_rgba(xcb_get_image_data(reply->get()), size_t{p.width} * p.height, rgba.data() + p.at);
  }
  return {};
}

Status Grabber::grab_pieces(const std::vector<Piece>& pieces, size_t bytes, std::string& rgba) {
  if (conn_.broken()) return fail(conn_.request_failure("", nullptr));
  rgba.resize(bytes);
  if (pieces.empty()) return {};
  if (ensure_segment(bytes)) {
    Status grabbed = grab_shm(pieces, rgba);
    used_shm_ = grabbed.has_value();
    return grabbed;
  }
  used_shm_ = false;
  return grab_get_image(pieces, rgba);
}

Status Grabber::grab_area(int16_t x, int16_t y, uint16_t width, uint16_t height, std::string& rgba) {
  return grab_pieces({Piece{x, y, width, height, 0}}, bytes_of(width, height), rgba);
}

Status Grabber::grab_areas(int16_t x, int16_t y, const std::vector<capture::Rect>& rects, std::string& rgba) {
  std::vector<Piece> pieces;
  pieces.reserve(rects.size());
  size_t bytes = 0;
  for (const capture::Rect& r : rects) {
    if (r.width == 0 || r.height == 0) continue;
    pieces.push_back(Piece{static_cast<int16_t>(x + static_cast<int32_t>(r.x)),
                           static_cast<int16_t>(y + static_cast<int32_t>(r.y)), static_cast<uint16_t>(r.width),
                           static_cast<uint16_t>(r.height), bytes});
    bytes += bytes_of(pieces.back().width, pieces.back().height);
  }
  return grab_pieces(pieces, bytes, rgba);
}

Result<Grabber::Place> Grabber::place_of(uint32_t display_id) {
  if (conn_.broken()) return fail(conn_.request_failure("", nullptr));
  KORVAN_TRY_STATUS(check_awake());
  KORVAN_TRY_STATUS(check_format());
  KORVAN_TRY(std::vector<capture::DisplayInfo> list, displays(conn_));
  const std::string id = std::to_string(display_id);
  auto found = std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.display_id == id; });
  // The monitor's rectangle cut to the root window as it is now (GetImage refuses anything
  // outside it; the root window changes size with the screen).
  KORVAN_TRY(auto root, conn_.root_size());
  const int64_t root_w = root.first;
  const int64_t root_h = root.second;
  int64_t left = 0, top = 0, right = 0, bottom = 0;
  if (found != list.end()) {
    left = std::max<int64_t>(found->x, 0);
    top = std::max<int64_t>(found->y, 0);
    right = std::min<int64_t>(int64_t{found->x} + found->width, root_w);
    bottom = std::min<int64_t>(int64_t{found->y} + found->height, root_h);
  }
  if (found == list.end() || right <= left || bottom <= top) {
    return failf("display {} is not one X display {} shows now", display_id, conn_.display());
  }
  return Place{static_cast<int16_t>(left), static_cast<int16_t>(top), static_cast<uint16_t>(right - left),
               static_cast<uint16_t>(bottom - top)};
}

Result<Picture> Grabber::grab_rgba(uint32_t display_id) {
  KORVAN_TRY(Place place, place_of(display_id));
  Picture picture;
  picture.width = place.width;
  picture.height = place.height;
  KORVAN_TRY_STATUS(grab_area(place.x, place.y, place.width, place.height, picture.rgba));
  return picture;
}

Result<std::optional<bool>> Grabber::rows_match(uint32_t display_id, uint32_t width, uint32_t height, uint32_t top,
                                                std::string_view rgba) {
  KORVAN_TRY(Place place, place_of(display_id));
  const size_t stride = size_t{width} * 4;
  const size_t count = stride == 0 ? 0 : rgba.size() / stride;
  if (place.width != width || place.height != height || count == 0 || count * stride != rgba.size() ||
      uint64_t{top} + count > height) {
    return std::optional<bool>();
  }
  const Piece piece{place.x, static_cast<int16_t>(place.y + static_cast<int32_t>(top)), place.width,
                    static_cast<uint16_t>(count), 0};
  const size_t bytes = rgba.size();
  xcb_connection_t* c = conn_.get();
  if (ensure_segment(bytes)) {
    KORVAN_TRY(Reply<xcb_shm_get_image_reply_t> reply,
               conn_.answer_as<xcb_shm_get_image_reply_t>(
                   xcb_shm_get_image(c, conn_.root(), piece.x, piece.y, piece.width, piece.height, ~0u,
                                     XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0)
                       .sequence,
                   "ShmGetImage"));
    if (reply->size < bytes) {
      return failf("X display {} wrote {} bytes of a {}x{} picture (need {})", conn_.display(), reply->size,
                   piece.width, piece.height, bytes);
    }
    return std::optional<bool>(same_as_rgba(static_cast<const uint8_t*>(map_), rgba));
  }
  KORVAN_TRY(Reply<xcb_get_image_reply_t> reply,
             conn_.answer_as<xcb_get_image_reply_t>(
                 xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, conn_.root(), piece.x, piece.y, piece.width, piece.height,
                               ~0u)
                     .sequence,
                 "GetImage"));
  const int length = xcb_get_image_data_length(reply.get());
  if (length < 0 || static_cast<size_t>(length) < bytes) {
    return failf("X display {} sent {} bytes of a {}x{} picture (need {})", conn_.display(), length, piece.width,
                 piece.height, bytes);
  }
  return std::optional<bool>(same_as_rgba(xcb_get_image_data(reply.get()), rgba));
}

}  // namespace korvan::screen::x11
