#include "screen/x11_capture.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "screen/display_id.h"

namespace korvan::screen::x11 {

struct PollCapture::Live {
  Live(Connection c, const Options& options) : conn(std::move(c)), grabber(conn, options.path) {
    conn.set_answer_deadline(options.answer_deadline);
  }
  Connection conn;
  Grabber grabber;  // bound to conn, so declared after it and dropped before it
};

namespace {

// The connection of a capture source, or the failure that says there is no X session to read.
Result<Connection> connect_for_capture(const std::string& display) {
  const std::string shown = display.empty() ? "(DISPLAY unset)" : printable_display(display);
  Result<Connection> conn = display.empty() ? Result<Connection>(fail("DISPLAY is not set"))
                                            : Connection::open_display(display);
  if (!conn) {
    return fail(std::move(conn.error())
                    .context(fmt::format("could not read the screen of X display {} - the process is not in a "
                                         "graphical X session (DISPLAY and XAUTHORITY), or the session is Wayland",
                                         shown)));
  }
  return conn;
}

// The id of the primary display of a list that x11::displays() made (never empty).
uint32_t primary_of(const std::vector<capture::DisplayInfo>& list) {
  auto primary = std::find_if(list.begin(), list.end(), [](const auto& d) { return d.is_primary; });
  const auto& chosen = primary != list.end() ? *primary : list.front();
  return capture::parse_display_id(chosen.display_id).value_or(0);
}

}  // namespace

Result<std::unique_ptr<PollCapture>> PollCapture::open(Options options) {
  KORVAN_TRY_STATUS(refuse_wayland());
  const char* env = std::getenv("DISPLAY");
  std::string display = env ? env : "";
  KORVAN_TRY(Connection conn, connect_for_capture(display));
  auto live = std::make_unique<Live>(std::move(conn), options);
  Result<std::vector<capture::DisplayInfo>> list = x11::displays(live->conn);
  if (!list) return fail(std::move(list.error()).context("listing the displays of the X session"));
  std::unique_ptr<PollCapture> source(new PollCapture(std::move(display), options, std::move(live)));
  source->display_ = primary_of(*list);
  return source;
}

std::unique_ptr<PollCapture> PollCapture::open_later(Options options) {
  const char* env = std::getenv("DISPLAY");
  return std::unique_ptr<PollCapture>(new PollCapture(env ? env : "", options, nullptr));
}

PollCapture::PollCapture(std::string display, Options options, std::unique_ptr<Live> live)
    : display_name_(std::move(display)), options_(options), live_(std::move(live)), connected_(live_ != nullptr) {}

PollCapture::~PollCapture() = default;

Result<PollCapture::Live*> PollCapture::live() const {
  if (live_ && !live_->conn.broken()) return live_.get();
  live_.reset();
  KORVAN_TRY_STATUS(refuse_wayland());
  KORVAN_TRY(Connection conn, connect_for_capture(display_name_));
  live_ = std::make_unique<Live>(std::move(conn), options_);
  reconnected_ = true;
  if (std::exchange(connected_, true)) spdlog::info("connected to X display {} again", live_->conn.display());
  return live_.get();
}

bool PollCapture::used_shm() const { return live_ && live_->grabber.used_shm(); }

std::vector<capture::DisplayInfo> PollCapture::displays() const {
  Result<Live*> live = this->live();
  if (!live) return {};
  Result<std::vector<capture::DisplayInfo>> list = x11::displays((*live)->conn);
  if (!list) {
    spdlog::debug("listing the displays of the X session: {:#}", list.error());
    return {};
  }
  return std::move(*list);
}

bool PollCapture::set_display(std::string_view display_id) {
  const std::optional<uint32_t> id = capture::parse_display_id(display_id);
  if (!id) return false;
  const std::string wanted = std::to_string(*id);
  const std::vector<capture::DisplayInfo> list = displays();
  if (std::none_of(list.begin(), list.end(), [&](const auto& d) { return d.display_id == wanted; })) return false;
  display_ = *id;
  return true;
}

Result<std::optional<capture::CapturedFrame>> PollCapture::next_frame(bool /*keyframe: every picture is whole*/) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto start = std::chrono::steady_clock::now();
  KORVAN_TRY(Live* live, this->live());
  if (std::exchange(reconnected_, false)) {
    // A new server names its monitors with new atoms: keep the display only if it is still there.
    KORVAN_TRY(std::vector<capture::DisplayInfo> list, x11::displays(live->conn));
    const std::string current = std::to_string(display_);
    if (std::none_of(list.begin(), list.end(), [&](const auto& d) { return d.display_id == current; })) {
      display_ = primary_of(list);
    }
  }
  KORVAN_TRY(Picture picture, live->grabber.grab_rgba(display_));
  const auto grabbed = std::chrono::steady_clock::now() - start;
  Result<std::string> jpeg = capture::encode_jpeg_at(picture.rgba, static_cast<int32_t>(picture.width),
                                                     static_cast<int32_t>(picture.height), 80);
  if (!jpeg) return fail(std::move(jpeg.error()).context("encoding the captured frame to JPEG"));
  const auto total = std::chrono::steady_clock::now() - start;
  ++frames_;
  if (frames_ == 1 || frames_ % 25 == 0) {
    spdlog::info("capture timing {}x{}: grab and scale {}ms, encode {}ms, total {}ms, {} KB", picture.width,
                 picture.height, duration_cast<milliseconds>(grabbed).count(),
                 duration_cast<milliseconds>(total).count() - duration_cast<milliseconds>(grabbed).count(),
                 duration_cast<milliseconds>(total).count(), jpeg->size() / 1024);
  }
  return capture::CapturedFrame{.damage = {},
                                .payload = std::move(*jpeg),
                                .cursor = std::nullopt,
                                .width = picture.width,
                                .height = picture.height,
                                .keyframe = true};
}

}  // namespace korvan::screen::x11
