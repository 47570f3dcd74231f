#include "screen/x11_stream_capture.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "screen/display_id.h"
#include "screen/picture.h"
#include "screen/x11.h"

namespace korvan::screen::x11 {
namespace {

using capture::CapturedFrame;
using capture::FramePlan;
using capture::Measured;
using capture::Rect;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Only the first lock-screen detection in the process lists the windows.
std::atomic<bool> lock_windows_listed{false};

constexpr uint8_t kLockedCap = 50;
constexpr uint32_t kWholesaleRun = 4;

int64_t whole_seconds(Clock::SteadyPoint::duration d) { return std::chrono::duration_cast<seconds>(d).count(); }
int64_t whole_ms(Clock::SteadyPoint::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }
double seconds_of(Clock::SteadyPoint::duration d) { return std::chrono::duration<double>(d).count(); }

template <class R>
std::string rects_text(const std::vector<R>& rects) {
  std::string out;
  for (size_t i = 0; i < rects.size() && i < 4; ++i) {
    if (i) out += ' ';
    out += fmt::format("{}x{}@{},{}", rects[i].width, rects[i].height, rects[i].x, rects[i].y);
  }
  if (rects.size() > 4) out += fmt::format(" and {} more", rects.size() - 4);
  return out;
}

std::string cursor_text(const std::optional<std::pair<int32_t, int32_t>>& cursor) {
  return cursor ? fmt::format("({}, {})", cursor->first, cursor->second) : "none";
}

// Band i of the rolling refresh: a tenth of the rows (rounded up) over the whole width.
std::optional<Rect> band_of(uint32_t i, int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return std::nullopt;
  const int64_t bh = (height + 9) / 10;
  const int64_t top = int64_t{i} * bh;
  if (top >= height) return std::nullopt;
  return Rect{0, static_cast<uint32_t>(top), static_cast<uint32_t>(width),
              static_cast<uint32_t>(std::min(top + bh, height) - top)};
}

FramePlan whole_plan() { return FramePlan::whole_picture(); }

}  // namespace

bool LockFlag::locked(Desktop& desktop, const Clock& clock) {
  const Clock::SteadyPoint now = clock.steady_now();
  if (last_checked_ && whole_seconds(now - *last_checked_) == 0) return locked_;
  locked_ = desktop.screen_locked();
  last_checked_ = now;
  if (locked_ && !lock_windows_listed.exchange(true)) {
    Result<std::vector<WindowFacts>> windows = desktop.windows();
    if (!windows) {
      spdlog::info("x11 windows at the lock screen: the X server would not list them: {:#}", windows.error());
    } else {
      std::vector<const WindowFacts*> order;
      for (const auto& w : *windows) {
        if (w.viewable) order.push_back(&w);
      }
      const size_t on_screen = order.size();
      for (const auto& w : *windows) {
        if (!w.viewable) order.push_back(&w);
      }
      if (order.size() > 40) order.resize(40);
      std::string lines;
      for (const WindowFacts* w : order) {
        if (!lines.empty()) lines += "; ";
        lines += fmt::format("{} window {} layer {} {}x{}@{},{} {}", w->wm_class, w->xid, w->layer, w->width,
                             w->height, w->x, w->y, w->viewable ? "on screen" : "off screen");
      }
      spdlog::info("x11 windows at the lock screen: {} listed, {} on screen, {} shown, on screen first: {}",
                   windows->size(), on_screen, order.size(), lines.empty() ? "none" : lines);
    }
  }
  return locked_;
}

Result<std::unique_ptr<StreamCapture>> StreamCapture::open(uint32_t display, XDesktop::Options options) {
  KORVAN_TRY_STATUS(refuse_wayland());
  const char* env = std::getenv("DISPLAY");
  if (!env || !*env) return fail(Error("DISPLAY is not set").context("could not connect to X display (DISPLAY unset)"));
  auto desktop = std::make_unique<XDesktop>(env, options);
  KORVAN_TRY(std::unique_ptr<Stream> stream, desktop->open_stream(display));
  return std::make_unique<StreamCapture>(std::move(desktop), std::move(stream), *options.clock);
}

StreamCapture::StreamCapture(std::unique_ptr<Desktop> desktop, std::unique_ptr<Stream> stream, const Clock& clock)
    : desktop_(std::move(desktop)), clock_(clock) {
  const Instant now = clock_.steady_now();
  created_ = last_returned_ = last_delivery_ = last_sweep_ = last_stale_check_ = last_change_sent_ = now;
  last_press_ = now;
  display_id_ = stream->display();
  stream_ = std::move(stream);
}

StreamCapture::~StreamCapture() {
  const auto p50 = latency_.percentile(50);
  const auto p90 = latency_.percentile(90);
  spdlog::info(
      "x11 capture of display {} closing after {}s: {} whole frames ({} KB), {} deltas ({} KB), {} polls held a "
      "frame back as ambient motion over {} spells of it; {} pictures kept from an idle sample; {}",
      display_id_, seconds_of(clock_.steady_now() - created_), tally_.whole, tally_.whole_bytes >> 10, tally_.deltas,
      tally_.delta_bytes >> 10, tally_.held_polls, tally_.spells, kept_from_idle_,
      p50 && p90 ? fmt::format("input to frame p50 {}ms, p90 {}ms, max {}ms", *p50, *p90, latency_.largest())
                 : std::string("no input measured"));
  stream_.reset();
}

std::vector<capture::DisplayInfo> StreamCapture::displays() const {
  Result<std::vector<capture::DisplayInfo>> list = desktop_->displays();
  if (!list) {
    spdlog::warn("X11 could not list displays: {:#}", list.error());
    return {};
  }
  return std::move(*list);
}

bool StreamCapture::set_display(std::string_view id) {
  const std::optional<uint32_t> number = capture::parse_display_id(id);
  if (!number) return false;
  if (*number == display_id_ && stream_) return true;
  Result<std::unique_ptr<Stream>> stream = desktop_->open_stream(*number);
  if (!stream) {
    spdlog::warn("could not switch X11 capture to display {}: {:#}", *number, stream.error());
    return false;
  }
  take_stream(std::move(*stream));
  display_id_ = *number;
  current_.clear();
  baseline_.clear();
  baseline_w_ = baseline_h_ = 0;
  width_ = height_ = 0;
  unsent_ = capture::RowSpans();
  chain_broken_ = false;
  return true;
}

void StreamCapture::take_stream(std::unique_ptr<Stream> stream) {
  stream_ = std::move(stream);
  last_seen_delivered_.reset();
  last_seen_settled_.reset();
  last_delivery_ = clock_.steady_now();
}

bool StreamCapture::locked_with_run() {
  return hold_.wholesale_run >= kWholesaleRun && lock_.locked(*desktop_, clock_);
}

void StreamCapture::end_ambient(std::string_view why) {
  hold_.ambient = false;
  hold_.held = false;
  last_change_sent_ = clock_.steady_now();
  stale_checks_ = 0;
  spdlog::debug("no longer ambient motion: {}", why);
}

Result<std::optional<CapturedFrame>> StreamCapture::next_frame(bool keyframe) {
  Result<Frame> frame = poll(keyframe);
  if (frame && *frame) {
    const CapturedFrame& f = **frame;
    if (f.damage.empty()) {
      ++tally_.whole;
      tally_.whole_bytes += f.payload.size();
    } else {
      ++tally_.deltas;
      tally_.delta_bytes += f.payload.size();
    }
    last_returned_ = clock_.steady_now();
    if (f.keyframe && hold_.ambient) hold_.held = true;
  }
  return frame;
}

Result<StreamCapture::Frame> StreamCapture::poll(bool keyframe) {
  const Instant start = clock_.steady_now();
  if (!stream_) {
    KORVAN_TRY(std::unique_ptr<Stream> stream, desktop_->open_stream(display_id_));
    take_stream(std::move(stream));
  }
  if (std::optional<std::string> error = stream_->slot().take_error()) {
    stream_.reset();
    return failf("the X11 capture stream stopped: {}", *error);
  }
  if (const uint64_t delivered = stream_->slot().delivered(); delivered != last_seen_delivered_) {
    last_seen_delivered_ = delivered;
    last_delivery_ = clock_.steady_now();
  }
  // Input the stream saw and waited out answers for the stream like a delivery: what it changed
  // has been delivered by now, so keys typed on a still screen do not make it look stalled.
  if (const uint64_t settled = stream_->slot().inputs_settled(); settled != last_seen_settled_) {
    last_seen_settled_ = settled;
    last_delivery_ = clock_.steady_now();
  }

  // Input: when the person last did anything, and their last press.
  const Instant before = clock_.steady_now();
  const std::optional<double> idle = desktop_->idle_seconds();
  const std::optional<Instant> press = stream_->slot().last_press();
  const Instant mid = before + (clock_.steady_now() - before) / 2;
  std::optional<Instant> input;
  if (idle && std::isfinite(*idle) && *idle >= 0 && *idle < 1e9) {
    input = mid - std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(*idle));
  }
  if (pending_input_ && mid - *pending_input_ > seconds(5)) pending_input_.reset();
  if (press) {
    const bool fresh = *press > last_press_ + milliseconds(5);
    last_press_ = std::max(last_press_, *press);
    if (fresh && !pending_input_) pending_input_ = *press;
  }

  // The locked screen moving with nobody at it.
  if (!idle || *idle < 3.0 || hold_.wholesale_run < kWholesaleRun) {
    if (hold_.ambient) end_ambient("frames paced by the budget again");
  } else {
    const bool locked = lock_.locked(*desktop_, clock_);
    if (locked != hold_.ambient) {
      hold_.ambient = locked;
      hold_.held = false;
      if (!locked) {
        end_ambient("frames paced by the budget again");
      } else {
        ++tally_.spells;
        spdlog::debug(
            "the lock screen is moving with nobody at it ({}s since input): one whole frame at quality {} or less, "
            "then held, sent again every {}s",
            *idle, kLockedCap, 10);
      }
    }
  }

  // The newest sample.
  uint8_t mode = capture::AmbientHold::kNormal;
  std::optional<Sample> sample;
  const bool held_back = stream_->slot().with_latest([&](std::optional<Sample>& latest) {
    if (!latest) return false;
    if (is_content(latest->status)) {
      hold_.still_polls = 0;
      if (!keyframe && hold_.ambient) {
        if (hold_.held && whole_seconds(clock_.steady_now() - last_returned_) <= 9) return true;
        mode = capture::AmbientHold::kSpellInForce;
      }
    }
    sample = std::move(latest);
    latest.reset();
    return false;
  });
  if (held_back) {
    ++tally_.held_polls;
    return Frame();
  }

  std::optional<std::vector<DirtyRect>> dirty;
  if (sample) {
    ++samples_;
    if (sample->idle_seen && is_content(sample->status)) ++kept_from_idle_;
    dirty = sample->dirty;
    Stream& stream = *stream_;
    const int64_t age = whole_ms(clock_.steady_now() - stream.opened_at());
    if (stream.attachment_logs == 0 || (stream.attachment_logs == 1 && age > 2000)) {
      ++stream.attachment_logs;
      spdlog::info("x11 attachments (stream age {}ms, dirty rects {}): {}", age,
                   dirty ? std::to_string(dirty->size()) : std::string("none"),
                   dirty ? fmt::format("status {}, damage [{}]",
                                       sample->status ? status_name(*sample->status) : "none", rects_text(*dirty))
                         : std::string("(no attachments)"));
    }
    if (samples_ == 1) {
      spdlog::info(
          "x11 first sample: status {}, content_rect {}x{}@0,0, screen_rect {}x{}@0,0, scale_factor 1, "
          "content_scale 1, dirty rects {}",
          sample->status ? status_name(*sample->status) : "none", sample->width, sample->height, stream.width(),
          stream.height(), dirty ? std::to_string(dirty->size()) : std::string("none"));
    }
  }

  if (!sample || sample->status == FrameStatus::kIdle) {
    if (sample) drop_pixels(*sample);
    return still_screen(keyframe, input, start);
  }
  if (sample->status == FrameStatus::kStopped) {
    stream_.reset();
    return fail("the X11 capture stream reports the stream has stopped");
  }
  if (sample->status == FrameStatus::kBlank || sample->status == FrameStatus::kSuspended) {
    drop_pixels(*sample);
    KORVAN_TRY(Frame recovered, recover_if_stale(keyframe));
    if (recovered) return recovered;
    return keyframe_from_retained(keyframe, start);
  }

  // The picture.
  const uint32_t w = sample->width;
  const uint32_t h = sample->height;
  const uint64_t need = uint64_t{w} * h * 4;
  if (!sample->patches && (w == 0 || h == 0 || sample->rgba.size() < need)) {
    const size_t length = sample->rgba.size();
    drop_pixels(*sample);
    return failf("picture {}x{} with stride {} and {} bytes is not a usable RGBA image", w, h, uint64_t{w} * 4,
                 length);
  }
  if (samples_ == 1 && !sample->patches) {
    spdlog::info("x11 pixel buffer: {}x{}, stride {} ({} bytes, MIT-SHM: {})", w, h, uint64_t{w} * 4,
                 sample->rgba.size(), sample->used_shm);
  }
  if (!take_picture(*sample)) return Frame();
  const auto convert_ms = whole_ms(clock_.steady_now() - start);

  std::optional<Measured> measured;
  if (!keyframe) measured = capture::measure(baseline_, baseline_w_, baseline_h_, current_, w, h, &unsent_);
  const uint8_t ambient = hold_.measured(mode, measured);
  if (ambient == capture::AmbientHold::kEnded) {
    spdlog::debug("no longer ambient motion: the lock screen's picture has stopped moving wholesale");
  }
  const bool whole = ambient == capture::AmbientHold::kAmbient || keyframe;
  std::optional<std::vector<Rect>> rects;
  if (measured && ambient != capture::AmbientHold::kAmbient) rects = measured->plan_rects();
  bool unchanged = false;
  if (keyframe && baseline_w_ == w && baseline_h_ == h && baseline_.size() == need) {
    const std::optional<std::vector<Rect>> bands = capture::changed_bands(baseline_, current_, w, h, &unsent_);
    unchanged = bands && bands->empty();
  }
  last_cursor_ = sample->cursor;

  std::optional<Rect> band;
  if (!whole) band = due_refresh_band(static_cast<int32_t>(w), static_cast<int32_t>(h));
  const FramePlan plan = FramePlan::make(rects, band, whole, static_cast<int32_t>(w), static_cast<int32_t>(h));
  if (measured && measured->kind == Measured::Kind::Blocks && measured->rects) tolerance_pending_ = true;

  bool change_sent = false;
  if (plan.kind == FramePlan::Kind::Nothing || (keyframe && unchanged)) {
    KORVAN_TRY(Frame recovered, recover_if_stale(keyframe));
    if (recovered) return recovered;
    if (plan.kind == FramePlan::Kind::Nothing) {
      adaptive_.observe_still();
      return settle(false);
    }
  } else {
    change_sent = keyframe || !rects || !rects->empty();
  }

  const Pace pace = pace_for_picture(ambient == capture::AmbientHold::kAmbient, keyframe);
  const uint8_t q = pace.cap ? std::min(*pace.cap, adaptive_.quality) : adaptive_.quality;
  const Instant send_start = clock_.steady_now();
  KORVAN_TRY(CapturedFrame frame, send(plan, last_cursor_, pace));
  const auto encode_ms = whole_ms(clock_.steady_now() - send_start);
  if (change_sent) note_change_sent();

  const auto level = pace.cap ? spdlog::level::debug : spdlog::level::info;
  ++returned_;
  if (returned_ == 1 || returned_ % 25 == 0) {
    spdlog::log(level,
                "x11 frame {}x{} (stream {}x{}): status {}, compositor reported {} dirty rects, measured {}, "
                "cursor {}, sent {} as {}, quality {}, convert {}ms, encode {}ms, total {}ms, {} KB, {} delivered",
                w, h, stream_->width(), stream_->height(),
                sample->status ? status_name(*sample->status) : std::string_view("none"),
                dirty ? std::to_string(dirty->size()) : std::string("none"),
                rects ? std::to_string(rects->size()) : std::string("none"), cursor_text(last_cursor_),
                frame.damage.size(),
                !frame.damage.empty()                            ? "a delta"
                : ambient == capture::AmbientHold::kAmbient ? "the lock screen's held picture"
                                                                 : "a whole frame",
                q, convert_ms, encode_ms, whole_ms(clock_.steady_now() - start), frame.payload.size() >> 10,
                stream_->slot().delivered());
  }

  const Instant now = clock_.steady_now();
  const bool due = !last_decision_log_ || now - *last_decision_log_ >= seconds(2);
  if (due && (change_sent || (dirty && !dirty->empty()))) {
    std::string decision;
    if (ambient == capture::AmbientHold::kAmbient) {
      decision = "whole (the lock screen's held picture)";
    } else if (!measured) {
      decision = "whole (a keyframe was asked for)";
    } else if (measured->kind == Measured::Kind::NoBaseline) {
      decision = "whole (nothing of this size to compare against)";
    } else if (!measured->rects) {
      decision = "whole (too much changed, even allowing for motion)";
    } else {
      decision = fmt::format("[{}]{}", rects_text(*measured->rects),
                             measured->kind == Measured::Kind::Blocks ? " beyond the motion tolerance" : "");
      if (plan.kind == FramePlan::Kind::Whole) {
        decision = fmt::format("whole ({} is not worth a delta once the sweep band is added)", decision);
      }
    }
    spdlog::log(level, "x11 rects: compositor {}, measured {}", dirty ? rects_text(*dirty) : "none attached",
                decision);
    last_decision_log_ = now;
  }
  return Frame(std::move(frame));
}

void StreamCapture::break_chain() {
  chain_broken_ = true;
  if (stream_) stream_->slot().want_whole();
}

void StreamCapture::drop_pixels(Sample& sample) {
  if (!stream_) return;
  if (sample.has_pixels()) break_chain();
  stream_->slot().recycle(std::move(sample.rgba));
  if (sample.patches) stream_->slot().recycle(std::move(sample.patches->rgba));
  sample.patches.reset();
}

bool StreamCapture::take_picture(Sample& sample) {
  const uint32_t w = sample.width;
  const uint32_t h = sample.height;
  const uint64_t need = uint64_t{w} * h * 4;
  if (sample.patches) {
    if (chain_broken_ || w != width_ || h != height_ || w == 0 || h == 0 || current_.size() < need ||
        !sample.patches->fit(w, h)) {
      spdlog::debug("x11 changes to a {}x{} picture came without the picture they change; asking for a whole one", w,
                    h);
      drop_pixels(sample);
      return false;
    }
    sample.patches->lay_on(current_, w);
    for (const Rect& r : sample.patches->rects) unsent_.add(r);
    stream_->slot().recycle(std::move(sample.patches->rgba));
    sample.patches.reset();
    return true;
  }
  stream_->slot().recycle(std::move(scratch_));
  scratch_ = std::move(sample.rgba);
  scratch_.resize(need);
  std::swap(scratch_, current_);
  width_ = w;
  height_ = h;
  unsent_.fill(w, h);
  chain_broken_ = false;
  return true;
}

Pace StreamCapture::pace_for_picture(bool ambient, bool keyframe) {
  if (ambient) return Pace{kLockedCap, true};
  if (hold_.wholesale_run < kWholesaleRun || keyframe) return Pace{};
  return Pace{lock_.locked(*desktop_, clock_) ? std::optional<uint8_t>(kLockedCap) : std::nullopt, false};
}

Result<CapturedFrame> StreamCapture::send(const FramePlan& plan, std::optional<std::pair<int32_t, int32_t>> cursor,
                                          Pace pace) {
  const uint8_t entry = adaptive_.quality;
  const uint8_t q = pace.cap ? std::min(*pace.cap, entry) : entry;
  const auto w = static_cast<int32_t>(width_);
  const auto h = static_cast<int32_t>(height_);
  std::string payload;
  std::vector<Rect> damage;
  switch (plan.kind) {
    case FramePlan::Kind::Nothing:
      return fail("a frame with nothing in it was about to be sent");
    case FramePlan::Kind::Whole: {
      const uint32_t scale = adaptive_.scale;
      if (scale <= 1) {
        KORVAN_TRY(payload, with_context(capture::encode_jpeg_at(current_, w, h, q), "encoding the frame to JPEG"));
      } else {
        Result<capture::Picture> small = capture::downscale(current_, width_, height_, scale);
        Result<std::string> jpeg = small ? capture::encode_jpeg_at(small->rgba, static_cast<int32_t>(small->width),
                                                                    static_cast<int32_t>(small->height), q)
                                         : Result<std::string>(std::unexpected(std::move(small.error())));
        if (!jpeg) {
          return fail(std::move(jpeg.error()).context("JPEG encoding failed").context("encoding the frame to JPEG"));
        }
        payload = std::move(*jpeg);
      }
      break;
    }
    case FramePlan::Kind::Regions: {
      Result<std::string> jpeg;
      const Rect* only = plan.regions.size() == 1 ? &plan.regions.front() : nullptr;
      if (only && only->x == 0 && only->width == width_ && only->height > 0 &&
          only->y + uint64_t{only->height} <= height_ && width_ <= static_cast<uint64_t>(capture::kMaxStackedRows) &&
          current_.size() >= width_ * height_ * 4) {
        // One region as wide as the picture (a refresh band) is its own stack: its rows lie
        // back to back in the held picture already.
        const size_t stride = size_t{width_} * 4;
        jpeg = capture::encode_jpeg_at(std::string_view(current_).substr(only->y * stride, only->height * stride), w,
                                       static_cast<int32_t>(only->height), q);
      } else if (Status stacked = capture::stack_regions_into(current_, width_, height_, plan.regions, stacked_);
                 !stacked) {
        jpeg = std::unexpected(std::move(stacked.error()));
      } else {
        jpeg = capture::encode_jpeg_at(stacked_.rgba, static_cast<int32_t>(stacked_.width),
                                       static_cast<int32_t>(stacked_.height), q);
      }
      if (!jpeg) return fail(std::move(jpeg.error()).context("encoding the changed regions to JPEG"));
      payload = std::move(*jpeg);
      damage = plan.regions;
      break;
    }
  }
  const bool whole = plan.kind == FramePlan::Kind::Whole;
  if (!pace.skip_controller) adaptive_.observe(payload.size(), whole);
  if (adaptive_.restored) {
    adaptive_.restored = false;
    quality_debt_ = true;
  }

  // The baseline is always what the viewer has been sent, at full resolution.
  const uint64_t need = width_ * height_ * 4;
  if (whole) {
    if (current_.size() >= need) {
      baseline_.assign(current_, 0, need);
      baseline_w_ = width_;
      baseline_h_ = height_;
    } else {
      baseline_.clear();
      baseline_w_ = baseline_h_ = 0;
    }
  } else if (!baseline_.empty() && baseline_w_ == width_ && baseline_h_ == height_ && current_.size() >= need) {
    for (const Rect& r : capture::clamp_damage(plan.regions, w, h)) {
      for (uint32_t y = r.y; y < r.y + r.height; ++y) {
        const size_t at = (size_t{y} * width_ + r.x) * 4;
        std::memcpy(baseline_.data() + at, current_.data() + at, size_t{r.width} * 4);
      }
      unsent_.remove(r);
    }
  }
  if (whole && !baseline_.empty()) unsent_.clear(static_cast<uint32_t>(width_), static_cast<uint32_t>(height_));
  if (whole) {
    sweep_band_ = 0;
    last_sweep_ = clock_.steady_now();
    tolerance_pending_ = false;
  }
  if (q < entry) {
    quality_debt_ = true;
  } else if (whole) {
    quality_debt_ = false;
  }
  const bool keyframe = damage.empty();
  return CapturedFrame{.damage = std::move(damage),
                       .payload = std::move(payload),
                       .cursor = cursor,
                       .width = static_cast<uint32_t>(width_),
                       .height = static_cast<uint32_t>(height_),
                       .keyframe = keyframe};
}

void StreamCapture::note_change_sent() {
  const Instant now = clock_.steady_now();
  last_change_sent_ = now;
  stale_checks_ = 0;
  if (pending_input_) {
    const auto age = now - *pending_input_;
    pending_input_.reset();
    if (age <= seconds(5)) {
      const auto ms = static_cast<uint64_t>(std::max<int64_t>(whole_ms(age), 0));
      latency_.record(ms);
      spdlog::debug("x11 input to frame {}ms", ms);
    }
  }
}

std::optional<Rect> StreamCapture::due_refresh_band(int32_t width, int32_t height) {
  const Instant now = clock_.steady_now();
  if (whole_seconds(now - last_sweep_) < 1) return std::nullopt;
  std::optional<Rect> band = band_of(sweep_band_, width, height);
  sweep_band_ = (sweep_band_ + 1) % 10;
  last_sweep_ = now;
  return band;
}

Result<StreamCapture::Frame> StreamCapture::still_screen(bool keyframe, std::optional<Instant> input, Instant start) {
  if (hold_.still_polls != std::numeric_limits<uint32_t>::max()) ++hold_.still_polls;
  bool kept = false;
  if (hold_.still_polls == 1 && hold_.wholesale_run >= kWholesaleRun && lock_.locked(*desktop_, clock_)) {
    kept = true;
  } else {
    hold_.wholesale_run = 0;
    if (hold_.ambient) spdlog::debug("no longer ambient motion: the lock screen has gone still");
    hold_.ambient = false;
    hold_.held = false;
  }

  KORVAN_TRY(Frame recovered, recover_if_stale(keyframe));
  if (recovered) return recovered;

  const Instant now = clock_.steady_now();
  if (whole_seconds(now - last_delivery_) >= 2) {
    const double age = seconds_of(now - last_delivery_);
    const double since_input = input ? seconds_of(now - *input) : std::numeric_limits<double>::infinity();
    std::string reason;
    if (age > since_input) {
      spdlog::debug("stalled with input {:.1f}s ago", since_input);
      reason = fmt::format("no frame for {:.1f}s although input arrived in that time", age);
    } else if (whole_seconds(now - last_delivery_) >= 30) {
      reason = fmt::format("no frame for {:.1f}s", age);
    }
    if (!reason.empty()) {
      spdlog::warn("restarting the X11 capture stream: {}", reason);
      Result<std::unique_ptr<Stream>> stream = desktop_->open_stream(display_id_);
      if (!stream) return fail(std::move(stream.error()).context("restarting a stalled X11 capture stream"));
      take_stream(std::move(*stream));
      return Frame();
    }
  }

  if (keyframe) return keyframe_from_retained(true, start);
  if (kept) return Frame();
  adaptive_.observe_still();
  KORVAN_TRY(Frame settled, settle(true));
  if (settled) return settled;
  return refresh_from_retained(start);
}

Result<StreamCapture::Frame> StreamCapture::settle(bool still) {
  if (adaptive_.restored) {
    adaptive_.restored = false;
    quality_debt_ = true;
  }
  if (current_.empty()) return Frame();
  const bool locked = locked_with_run();
  if (adaptive_.saved) return Frame();
  if (quality_debt_ && !locked) {
    KORVAN_TRY(CapturedFrame frame, send(whole_plan(), last_cursor_, Pace{}));
    spdlog::debug("x11 sent {}: {} ({} KB)", "the screen again at the quality a run of whole frames gave back", "whole",
                  frame.payload.size() >> 10);
    return Frame(std::move(frame));
  }
  if (still && tolerance_pending_) {
    tolerance_pending_ = false;
    std::optional<std::vector<Rect>> rects;
    if (!baseline_.empty() && baseline_w_ == width_ && baseline_h_ == height_) {
      rects = capture::changed_bands(baseline_, current_, static_cast<uint32_t>(width_),
                                     static_cast<uint32_t>(height_), &unsent_);
      if (rects && rects->empty()) return Frame();
    }
    const FramePlan plan = FramePlan::make(rects, std::nullopt, false, static_cast<int32_t>(width_),
                                           static_cast<int32_t>(height_));
    if (plan.kind != FramePlan::Kind::Nothing) {
      KORVAN_TRY(CapturedFrame frame,
                 send(plan, last_cursor_, Pace{locked ? std::optional<uint8_t>(kLockedCap) : std::nullopt, false}));
      spdlog::debug("x11 sent {}: {} ({} KB)", "what the motion tolerance let stand, now the screen is still",
                    plan.kind == FramePlan::Kind::Whole ? std::string("whole")
                                                        : fmt::format("{} regions", plan.regions.size()),
                    frame.payload.size() >> 10);
      return Frame(std::move(frame));
    }
  }
  return Frame();
}

Result<StreamCapture::Frame> StreamCapture::refresh_from_retained(Instant start) {
  if (current_.empty() || width_ == 0 || height_ == 0) return Frame();
  const Instant now = clock_.steady_now();
  if (whole_seconds(now - last_sweep_) < 1) return Frame();
  const std::optional<Rect> band = band_of(sweep_band_, static_cast<int64_t>(width_), static_cast<int64_t>(height_));
  sweep_band_ = (sweep_band_ + 1) % 10;
  last_sweep_ = now;
  if (!band) return Frame();
  std::vector<Rect> clipped =
      capture::clamp_damage({*band}, static_cast<int32_t>(width_), static_cast<int32_t>(height_));
  if (clipped.empty()) return Frame();
  const bool locked = locked_with_run();
  const Rect shown = clipped.front();
  Result<CapturedFrame> frame = send(FramePlan{FramePlan::Kind::Regions, std::move(clipped)}, last_cursor_,
                                     Pace{locked ? std::optional<uint8_t>(kLockedCap) : std::nullopt, false});
  if (!frame) return fail(std::move(frame.error()).context("encoding a band of the rolling refresh"));
  spdlog::debug("x11 refresh band {}x{}@{},{} from the held frame: {} KB in {}ms", shown.width, shown.height, shown.x,
                shown.y, frame->payload.size() >> 10, whole_ms(clock_.steady_now() - start));
  return Frame(std::move(*frame));
}

Result<StreamCapture::Frame> StreamCapture::keyframe_from_retained(bool keyframe, Instant start) {
  if (!keyframe || current_.empty()) return Frame();
  KORVAN_TRY(CapturedFrame frame, send(whole_plan(), last_cursor_, Pace{}));
  spdlog::info("x11 keyframe served from the retained frame: {} KB in {}ms", frame.payload.size() >> 10,
               whole_ms(clock_.steady_now() - start));
  return Frame(std::move(frame));
}

Result<StreamCapture::Frame> StreamCapture::recover_if_stale(bool keyframe) {
  const Instant now = clock_.steady_now();
  if (hold_.ambient || now - last_change_sent_ < milliseconds(1500) || whole_seconds(now - last_stale_check_) < 2) {
    return Frame();
  }
  last_stale_check_ = now;
  ++stale_checks_;
  const double quiet = seconds_of(now - last_change_sent_);
  auto grab_failed = [&](const Error& error) {
    spdlog::warn("a fresh X11 grab failed, so a picture stuck for {:.1f}s cannot be told from a still screen: {:#}",
                 quiet, error);
    return Frame();
  };

  // The held picture is what DAMAGE reported. What it missed shows where a fresh read of the
  // screen differs from the held picture: the first check of a quiet spell reads all of it,
  // later ones a tenth each in turn, and on a difference the screen is read whole afresh.
  std::optional<capture::Picture> fresh;
  bool held_is_true = false;
  const auto w = static_cast<uint32_t>(width_);
  const auto h = static_cast<uint32_t>(height_);
  if (!current_.empty() && w > 0 && h > 0 && current_.size() >= uint64_t{w} * h * 4) {
    const std::optional<Rect> part =
        stale_checks_ == 1 ? std::optional<Rect>(Rect{0, 0, w, h}) : band_of((stale_checks_ - 2) % 10, w, h);
    if (part) {
      const std::string_view held =
          std::string_view(current_).substr(size_t{part->y} * w * 4, size_t{part->height} * w * 4);
      Result<std::optional<bool>> matched = desktop_->rows_match(display_id_, w, h, part->y, held);
      if (!matched) return grab_failed(matched.error());
      held_is_true = matched->value_or(false);
    }
  }
  if (!held_is_true && !fresh) {
    Result<capture::Picture> grab = desktop_->grab_rgba(display_id_);
    if (!grab) return grab_failed(grab.error());
    fresh = std::move(*grab);
  }

  const std::string& seen = fresh ? fresh->rgba : current_;
  const uint64_t seen_w = fresh ? fresh->width : width_;
  const uint64_t seen_h = fresh ? fresh->height : height_;
  const bool same_size =
      seen_w == baseline_w_ && seen_h == baseline_h_ && !seen.empty() && !baseline_.empty();
  // Outside unsent_ the held picture is the baseline; a fresh picture is read everywhere.
  const double fraction =
      same_size ? capture::differing_tile_fraction(seen, baseline_, static_cast<uint32_t>(seen_w),
                                                   static_cast<uint32_t>(seen_h), fresh ? nullptr : &unsent_)
                : 1.0;
  if (same_size && fraction < 0.01) {
    if (stale_checks_ % 5 == 0) {
      spdlog::info(
          "nothing sent for {:.1f}s and a fresh X11 grab agrees the screen still looks like what the viewer has "
          "({:.1f}% differs, {} checks)",
          quiet, fraction * 100, stale_checks_);
    }
    return Frame();
  }
  spdlog::warn(
      "the viewer's picture is {:.1f}% different from the screen after {:.1f}s with nothing sent; serving the fresh "
      "X11 grab and restarting the stream",
      fraction * 100, quiet);
  if (fresh) {
    current_ = std::move(fresh->rgba);
    width_ = fresh->width;
    height_ = fresh->height;
    unsent_.fill(static_cast<uint32_t>(width_), static_cast<uint32_t>(height_));
  }
  scratch_.clear();
  const bool locked = !keyframe && locked_with_run();
  KORVAN_TRY(CapturedFrame frame,
             send(whole_plan(), last_cursor_, Pace{locked ? std::optional<uint8_t>(kLockedCap) : std::nullopt, false}));
  note_change_sent();
  Result<std::unique_ptr<Stream>> stream = desktop_->open_stream(display_id_);
  if (!stream) {
    spdlog::warn("could not restart the X11 capture stream: {:#}", stream.error());
    stream_.reset();
  } else {
    take_stream(std::move(*stream));
  }
  return Frame(std::move(frame));
}

}  // namespace korvan::screen::x11
