#include "screen/x11_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/dpms.h>
#include <xcb/randr.h>
#include <xcb/screensaver.h>
#include <xcb/sync.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/fd.h"
#include "base/text.h"
#include "screen/x11.h"

namespace korvan::screen::x11 {

std::string_view status_name(FrameStatus status) {
  switch (status) {
    case FrameStatus::kComplete: return "complete";
    case FrameStatus::kIdle: return "idle";
    case FrameStatus::kBlank: return "blank";
    case FrameStatus::kSuspended: return "suspended";
    case FrameStatus::kStarted: return "started";
    case FrameStatus::kStopped: return "stopped";
  }
  return "?";
}

bool is_content(const std::optional<FrameStatus>& status) {
  return !status || *status == FrameStatus::kComplete || *status == FrameStatus::kStarted;
}

// --- Slot -------------------------------------------------------------------------------------

namespace {

uint64_t area_of(const std::vector<capture::Rect>& rects) {
  uint64_t sum = 0;
  for (const capture::Rect& r : rects) sum += uint64_t{r.width} * r.height;
  return sum;
}

}  // namespace

bool Patches::fit(uint32_t width, uint32_t height) const {
  for (const capture::Rect& r : rects) {
    if (uint64_t{r.x} + r.width > width || uint64_t{r.y} + r.height > height) return false;
  }
  return rgba.size() == area_of(rects) * 4;
}

void Patches::lay_on(std::string& picture, uint32_t width) const {
  size_t from = 0;
  for (const capture::Rect& r : rects) {
    const size_t row = size_t{r.width} * 4;
    for (uint32_t y = r.y; y < r.y + r.height; ++y) {
      std::memcpy(picture.data() + (size_t{y} * width + r.x) * 4, rgba.data() + from, row);
      from += row;
    }
  }
}

void Slot::deliver(Sample sample) {
  std::vector<std::string> spent;
  auto spend = [&](Sample& s) {
    spent.push_back(std::move(s.rgba));
    if (s.patches) spent.push_back(std::move(s.patches->rgba));
    s.patches.reset();
  };
  {
    std::lock_guard lock(latest_mu_);
    if (sample.status == FrameStatus::kIdle) {
      if (latest_) latest_->idle_seen = true;
      spend(sample);
    } else {
      if (latest_ && latest_->has_pixels()) {
        Sample& waiting = *latest_;
        const bool same_size = waiting.width == sample.width && waiting.height == sample.height;
        const uint64_t picture = uint64_t{sample.width} * sample.height;
        if (!sample.rgba.empty()) {
          spend(waiting);  // a whole picture makes the waiting one needless
        } else if (sample.patches && same_size && sample.patches->fit(sample.width, sample.height) &&
                   waiting.rgba.size() >= picture * 4 && waiting.rgba.size() > 0) {
          // Laid on the waiting whole picture, the sample is a whole picture again.
          sample.patches->lay_on(waiting.rgba, sample.width);
          spent.push_back(std::move(sample.patches->rgba));
          sample.patches.reset();
          sample.rgba = std::move(waiting.rgba);
        } else if (sample.patches && same_size && waiting.patches) {
          Patches& joined = *waiting.patches;
          joined.rects.insert(joined.rects.end(), sample.patches->rects.begin(), sample.patches->rects.end());
          joined.rgba += sample.patches->rgba;
          spent.push_back(std::move(sample.patches->rgba));
          sample.patches = std::move(joined);
          waiting.patches.reset();
          // Joined patches grow while nobody takes them: past the picture a whole grab is cheaper.
          if (area_of(sample.patches->rects) > picture) want_whole();
        } else {
          // The waiting pixels cannot be carried on: the patches that follow would have nothing
          // to be laid on, so the chain starts again from a whole picture.
          spend(waiting);
          want_whole();
        }
      } else if (latest_) {
        spend(*latest_);
      }
      latest_ = std::move(sample);
    }
    // Counted once the sample is in place: whoever sees the count sees the sample.
    delivered_.fetch_add(1, std::memory_order_release);
  }
  for (std::string& buffer : spent) recycle(std::move(buffer));
}

void Slot::fail(std::string why) {
  std::lock_guard lock(error_mu_);
  error_ = std::move(why);
}

void Slot::stop(std::string why) {
  std::lock_guard lock(error_mu_);
  if (!error_) error_ = std::move(why);
}

std::optional<std::string> Slot::take_error() {
  std::lock_guard lock(error_mu_);
  return std::exchange(error_, std::nullopt);
}

bool Slot::has_error() const {
  std::lock_guard lock(error_mu_);
  return error_.has_value();
}

void Slot::note_press(Clock::SteadyPoint at) {
  const int64_t ticks = std::max<int64_t>(at.time_since_epoch().count(), 1);
  int64_t seen = last_press_.load(std::memory_order_relaxed);
  while (seen < ticks && !last_press_.compare_exchange_weak(seen, ticks, std::memory_order_relaxed)) {
  }
}

std::optional<Clock::SteadyPoint> Slot::last_press() const {
  const int64_t ticks = last_press_.load(std::memory_order_relaxed);
  if (ticks == 0) return std::nullopt;
  return Clock::SteadyPoint(Clock::SteadyPoint::duration(ticks));
}

std::string Slot::buffer() {
  std::lock_guard lock(pool_mu_);
  if (pool_.empty()) return {};
  std::string b = std::move(pool_.back());
  pool_.pop_back();
  return b;
}

void Slot::recycle(std::string buffer) {
  if (buffer.capacity() == 0) return;
  std::lock_guard lock(pool_mu_);
  // Two spares cover the buffer being filled and the one the poller is about to hand back.
  if (pool_.size() < 2) pool_.push_back(std::move(buffer));
}

size_t Slot::spare_buffers() const {
  std::lock_guard lock(pool_mu_);
  return pool_.size();
}

// --- The delivery thread ----------------------------------------------------------------------

namespace {

constexpr std::chrono::milliseconds kGrabSpacing(50);  // at most 20 grabs a second
constexpr std::chrono::seconds kDpmsEvery(1);
// How long key and button input must rest before it counts as settled, and the longest a run of
// it waits. The rest lies well beyond the millisecond the server's idle time is counted in, so the
// poller never sees input newer than the settling it is told of.
constexpr std::chrono::milliseconds kInputRest(20);
constexpr std::chrono::milliseconds kInputLongest(250);
// Past this many damaged rectangles one grab of their bounds costs less than a request each.
constexpr size_t kMostPatches = 32;

// The damaged rectangles cut to a width x height monitor, in monitor pixels.
std::vector<capture::Rect> inside(const std::vector<DirtyRect>& dirty, uint16_t width, uint16_t height) {
  std::vector<capture::Rect> out;
  for (const DirtyRect& d : dirty) {
    const int64_t x0 = std::max<int64_t>(d.x, 0), y0 = std::max<int64_t>(d.y, 0);
    const int64_t x1 = std::min<int64_t>(int64_t{d.x} + d.width, width);
    const int64_t y1 = std::min<int64_t>(int64_t{d.y} + d.height, height);
    if (x1 > x0 && y1 > y0) {
      out.push_back(capture::Rect{static_cast<uint32_t>(x0), static_cast<uint32_t>(y0), static_cast<uint32_t>(x1 - x0),
                                  static_cast<uint32_t>(y1 - y0)});
    }
  }
  return out;
}

capture::Rect bounds_of(const std::vector<capture::Rect>& rects) {
  uint32_t x0 = UINT32_MAX, y0 = UINT32_MAX, x1 = 0, y1 = 0;
  for (const capture::Rect& r : rects) {
    x0 = std::min(x0, r.x);
    y0 = std::min(y0, r.y);
    x1 = std::max(x1, r.x + r.width);
    y1 = std::max(y1, r.y + r.height);
  }
  return capture::Rect{x0, y0, x1 - x0, y1 - y0};
}

// A monitor's rectangle cut to the root window.
struct Area {
  int16_t x = 0, y = 0;
  uint16_t width = 0, height = 0;
};

// Questions sent now whose answers are read later; those never read are discarded when it
// goes, so libxcb does not keep them.
class Unanswered {
 public:
  explicit Unanswered(xcb_connection_t* c) : c_(c) {}
  ~Unanswered() {
    for (unsigned sequence : open_) xcb_discard_reply(c_, sequence);
  }
  Unanswered(const Unanswered&) = delete;
  Unanswered& operator=(const Unanswered&) = delete;
  unsigned add(unsigned sequence) {
    open_.push_back(sequence);
    return sequence;
  }
  // The answer is to be read: no longer this object's to discard.
  unsigned take(unsigned sequence) {
    open_.erase(std::remove(open_.begin(), open_.end(), sequence), open_.end());
    return sequence;
  }

 private:
  xcb_connection_t* c_;
  std::vector<unsigned> open_;
};

// The questions whose answers place a monitor: the root window's size and RandR 1.5's monitors.
struct PlaceAsked {
  unsigned geometry = 0;
  std::optional<unsigned> monitors;
};

Result<PlaceAsked> ask_place(Connection& conn) {
  // The version is asked once per connection; afterwards this sends nothing.
  const bool randr = conn.require(Extension::kRandr, {1, 5}).has_value();
  if (!randr && conn.broken()) return fail(conn.request_failure("QueryExtension RANDR", nullptr));
  PlaceAsked asked;
  asked.geometry = xcb_get_geometry(conn.get(), conn.root()).sequence;
  if (randr) asked.monitors = xcb_randr_get_monitors(conn.get(), conn.root(), 1).sequence;
  return asked;
}

// A monitor's rectangle cut to the root window, from the answers to ask_place (all of which it
// reads or discards). As displays() lists them: the RandR monitors by their name atoms, or the
// whole root window as display 0 when there are none.
Result<Area> place_from(Connection& conn, const PlaceAsked& asked, uint32_t display) {
  Result<Reply<xcb_get_geometry_reply_t>> root = conn.answer_as<xcb_get_geometry_reply_t>(asked.geometry, "GetGeometry");
  if (!root) {
    if (asked.monitors) xcb_discard_reply(conn.get(), *asked.monitors);
    return fail(std::move(root.error()));
  }
  bool found = false, listed = false;
  int64_t x = 0, y = 0, width = (*root)->width, height = (*root)->height;
  if (asked.monitors) {
    KORVAN_TRY(Reply<xcb_randr_get_monitors_reply_t> reply,
               conn.answer_as<xcb_randr_get_monitors_reply_t>(*asked.monitors, "RRGetMonitors"));
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
      listed = true;
      if (!found && it.data->name == display) {
        found = true;
        x = it.data->x;
        y = it.data->y;
        width = it.data->width;
        height = it.data->height;
      }
    }
  }
  if (!listed) found = display == 0;
  if (!found) return failf("display {} is not one X display {} shows now", display, conn.display());
  const int64_t left = std::max<int64_t>(x, 0);
  const int64_t top = std::max<int64_t>(y, 0);
  const int64_t right = std::min<int64_t>(x + width, (*root)->width);
  const int64_t bottom = std::min<int64_t>(y + height, (*root)->height);
  if (width <= 0 || height <= 0) return failf("X11 reports display {} as {}x{}", display, width, height);
  if (right <= left || bottom <= top) {
    return failf("display {} is not one X display {} shows now", display, conn.display());
  }
  return Area{static_cast<int16_t>(left), static_cast<int16_t>(top), static_cast<uint16_t>(right - left),
              static_cast<uint16_t>(bottom - top)};
}

Result<Area> monitor_area(Connection& conn, uint32_t display) {
  KORVAN_TRY(PlaceAsked asked, ask_place(conn));
  return place_from(conn, asked, display);
}

class DeliveryThread final : public Stream::Runner {
 public:
  struct Setup {
    uint32_t display = 0;
    Area area;
    uint32_t damage = 0;
    uint32_t region = 0;
    uint8_t damage_event = 0;
    uint8_t xi_opcode = 0;
    bool ignore_damage = false;
  };

  DeliveryThread(Connection conn, Setup setup, std::shared_ptr<Slot> slot, const Clock& clock, Fd wake_read,
                 Fd wake_write)
      : conn_(std::move(conn)),
        s_(setup),
        grabber_(conn_),
        slot_(std::move(slot)),
        clock_(clock),
        wake_read_(std::move(wake_read)),
        wake_write_(std::move(wake_write)) {
    thread_ = std::thread([this] { run(); });
  }

  ~DeliveryThread() override {
    stopping_.store(true);
    const char byte = 1;
    (void)!::write(wake_write_.get(), &byte, 1);
    // A thread waiting for an answer of a stopped or hung server would wait out the answer
    // deadline: shutting the socket down ends that wait at once.
    ::shutdown(xcb_get_file_descriptor(conn_.get()), SHUT_RDWR);
    thread_.join();
  }

 private:
  void run();
  bool drain_events();
  void grab();
  // Ends the deliveries: the thread then only waits to be woken.
  void give_up(std::string why, bool replace) {
    if (stopping_.load()) {
      dead_ = true;
      return;
    }
    spdlog::warn("the X11 capture stream stopped: {}", why);
    if (replace) {
      slot_->fail(std::move(why));
    } else {
      slot_->stop(std::move(why));
    }
    dead_ = true;
  }

  Connection conn_;
  Setup s_;
  Grabber grabber_;  // bound to conn_
  std::shared_ptr<Slot> slot_;
  const Clock& clock_;
  Fd wake_read_, wake_write_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  bool first_ = true;
  bool damaged_ = false;
  bool moved_ = false;
  bool dead_ = false;
  // Key and button input not yet counted as settled: when the first and the last of it came.
  std::optional<Clock::SteadyPoint> input_first_, input_last_;
  std::optional<Clock::SteadyPoint> last_grab_;
  std::optional<Clock::SteadyPoint> dpms_checked_;
  bool dpms_on_ = true;
};

bool DeliveryThread::drain_events() {
  xcb_connection_t* c = conn_.get();
  while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
    Reply<xcb_generic_event_t> event(raw);
    const uint8_t type = event->response_type & 0x7f;
    if (type == 0) {
      spdlog::debug("X11 capture stream: X error {}", int{reinterpret_cast<xcb_generic_error_t*>(raw)->error_code});
    } else if (type == s_.damage_event) {
      damaged_ = damaged_ || !s_.ignore_damage;
    } else if (type == XCB_GE_GENERIC) {
      const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(raw);
      if (ge->extension != s_.xi_opcode) continue;
      if (ge->event_type == XCB_INPUT_RAW_MOTION) {
        moved_ = true;
        continue;
      }
      const Clock::SteadyPoint now = clock_.steady_now();
      if (ge->event_type == XCB_INPUT_RAW_KEY_PRESS || ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS) {
        slot_->note_press(now);
      }
      if (!input_first_) input_first_ = now;
      input_last_ = now;
    }
  }
  return !conn_.broken();
}

void DeliveryThread::grab() {
  xcb_connection_t* c = conn_.get();
  const bool first = std::exchange(first_, false);
  const bool moved = std::exchange(moved_, false);
  const bool damaged = std::exchange(damaged_, false);
  const Clock::SteadyPoint now = clock_.steady_now();
  const bool dpms_due = !dpms_checked_ || now - *dpms_checked_ >= kDpmsEvery;
  const bool has_dpms = dpms_due && conn_.extension(Extension::kDpms).has_value();

  // A grab that ends without delivering a picture may have taken damage away unread: the
  // next one then reads the whole picture.
  struct Loss {
    Slot& slot;
    bool possible = true;
    ~Loss() {
      if (possible) slot.want_whole();
    }
  } loss{*slot_};

  // Every question but the picture's goes out at once: their answers come in one wait.
  Unanswered pending(c);
  std::optional<unsigned> region_asked, dpms_asked;
  if (damaged) {
    // Taking the damage away re-arms the notice: the server says nothing more until there is
    // new damage, so a flood of drawing is one notice per grab.
    xcb_damage_subtract(c, s_.damage, XCB_NONE, s_.region);
    region_asked = pending.add(xcb_xfixes_fetch_region(c, s_.region).sequence);
  }
  if (has_dpms) dpms_asked = pending.add(xcb_dpms_info(c).sequence);
  Result<PlaceAsked> place = ask_place(conn_);
  if (!place) return;  // the loss shows in the loop
  pending.add(place->geometry);
  if (place->monitors) pending.add(*place->monitors);
  const unsigned pointer_asked = pending.add(xcb_query_pointer(c, conn_.root()).sequence);

  std::optional<std::vector<DirtyRect>> dirty;
  if (region_asked) {
    Result<Reply<xcb_xfixes_fetch_region_reply_t>> region =
        conn_.answer_as<xcb_xfixes_fetch_region_reply_t>(pending.take(*region_asked), "XFixesFetchRegion");
    if (!region) return;  // the loss shows in the loop
    dirty.emplace();
    bool inside = false;
    const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(region->get());
    const int n = xcb_xfixes_fetch_region_rectangles_length(region->get());
    for (int i = 0; i < n; ++i) {
      const DirtyRect r{rects[i].x - s_.area.x, rects[i].y - s_.area.y, rects[i].width, rects[i].height};
      dirty->push_back(r);
      inside = inside || (r.x < s_.area.width && r.y < s_.area.height && r.x + r.width > 0 && r.y + r.height > 0);
    }
    if (!inside && !first && !moved) {
      loss.possible = false;  // nothing of the monitor was damaged
      return;
    }
  }

  if (dpms_due) {
    dpms_checked_ = now;
    dpms_on_ = true;
    if (dpms_asked) {
      Result<Reply<xcb_dpms_info_reply_t>> info =
          conn_.answer_as<xcb_dpms_info_reply_t>(pending.take(*dpms_asked), "DPMSInfo");
      if (!info) return;
      dpms_on_ = !(*info)->state || (*info)->power_level == XCB_DPMS_DPMS_MODE_ON;
    }
  }
  if (!dpms_on_) {
    slot_->deliver(Sample{.status = FrameStatus::kBlank, .dirty = std::move(dirty)});
    return;
  }

  // The monitor may have moved, changed size or gone since the last grab.
  pending.take(place->geometry);
  if (place->monitors) pending.take(*place->monitors);
  Result<Area> area = place_from(conn_, *place, s_.display);
  if (!area) {
    if (!conn_.broken()) give_up(fmt::format("{:#}", area.error()), false);
    return;
  }
  const bool same_place = area->x == s_.area.x && area->y == s_.area.y && area->width == s_.area.width &&
                          area->height == s_.area.height;
  s_.area = *area;
  // Only what the damage covers changed since the grab before, unless the chain of patches
  // has to start again.
  const bool wanted = slot_->take_whole_wanted();
  bool whole = first || !same_place || wanted;
  std::vector<capture::Rect> rects;
  if (!whole && dirty) rects = inside(*dirty, area->width, area->height);
  const uint64_t picture = uint64_t{area->width} * area->height;
  if (!whole && rects.size() > kMostPatches) rects = {bounds_of(rects)};
  // The rectangles of a damage region do not overlap: their area is the picture's only when
  // they cover it.
  whole = whole || area_of(rects) >= picture;
  Sample sample{.width = area->width,
                .height = area->height,
                .status = first ? FrameStatus::kStarted : FrameStatus::kComplete,
                .dirty = std::move(dirty)};
  Status grabbed;
  if (whole) {
    sample.rgba = slot_->buffer();
    grabbed = grabber_.grab_area(area->x, area->y, area->width, area->height, sample.rgba);
    if (grabbed) slot_->note_grabbed(picture);
  } else {
    Patches& patches = sample.patches.emplace();
    patches.rects = std::move(rects);
    if (!patches.rects.empty()) {
      patches.rgba = slot_->buffer();
      grabbed = grabber_.grab_areas(area->x, area->y, patches.rects, patches.rgba);
      if (grabbed) slot_->note_grabbed(area_of(patches.rects));
    }
  }
  if (!grabbed) {
    // The picture this grab was to carry is lost; so is the chain of patches.
    if (!conn_.broken()) give_up(fmt::format("{:#}", grabbed.error()), true);
    return;
  }
  sample.used_shm = grabber_.used_shm();
  Result<Reply<xcb_query_pointer_reply_t>> pointer =
      conn_.answer_as<xcb_query_pointer_reply_t>(pending.take(pointer_asked), "QueryPointer");
  if (!pointer) return;
  const int32_t px = (*pointer)->root_x - area->x;
  const int32_t py = (*pointer)->root_y - area->y;
  if ((*pointer)->same_screen && px >= 0 && py >= 0 && px < area->width && py < area->height) {
    sample.cursor = std::pair(px, py);
  }
  loss.possible = false;
  slot_->deliver(std::move(sample));
}

void DeliveryThread::run() {
  // The thread's every write goes to a server that may die at any moment.
  SigpipeBlock block;
  for (;;) {
    int timeout = -1;
    if (!dead_) {
      if (!drain_events()) {
        give_up("the X server closed the connection", true);
        continue;
      }
      if (input_last_) {
        const Clock::SteadyPoint now = clock_.steady_now();
        const Clock::SteadyPoint due = std::min(*input_last_ + kInputRest, *input_first_ + kInputLongest);
        if (now >= due) {
          input_first_.reset();
          input_last_.reset();
          slot_->note_input_settled();
        } else {
          // A clock moved by hand is looked at again every few milliseconds.
          timeout = static_cast<int>(
              std::clamp<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count(), 1, 50));
        }
      }
      if (first_ || damaged_ || moved_) {
        const Clock::SteadyPoint now = clock_.steady_now();
        if (!last_grab_ || now - *last_grab_ >= kGrabSpacing) {
          last_grab_ = now;
          grab();
          continue;  // read what came in meanwhile before waiting
        }
        // A clock moved by hand is looked at again every few milliseconds.
        const int wait = static_cast<int>(std::clamp<int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(*last_grab_ + kGrabSpacing - now).count(), 1, 50));
        timeout = timeout < 0 ? wait : std::min(timeout, wait);
      }
    }
    pollfd fds[2] = {{wake_read_.get(), POLLIN, 0}, {dead_ ? -1 : xcb_get_file_descriptor(conn_.get()), POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
  }
}

}  // namespace

// --- XDesktop ---------------------------------------------------------------------------------

namespace {

// The id of the SYNC system counter IDLETIME (the time since the last input of any device, the
// one MIT-SCREEN-SAVER reports), none when the server lists none. Read from the raw reply:
// libxcb's iterator over the list misplaces the names (it pads the fixed part to 16 bytes).
Result<std::optional<uint32_t>> idle_counter(Connection& conn) {
  KORVAN_TRY(Reply<xcb_sync_list_system_counters_reply_t> list,
             conn.answer_as<xcb_sync_list_system_counters_reply_t>(
                 xcb_sync_list_system_counters(conn.get()).sequence, "SyncListSystemCounters"));
  const auto* at = reinterpret_cast<const uint8_t*>(list.get() + 1);
  const uint8_t* end = at + size_t{list->length} * 4;
  // Each: counter (4 bytes), resolution (8), name length (2), name, padded to 4 bytes.
  for (uint32_t i = 0; i < list->counters_len && end - at >= 14; ++i) {
    uint32_t counter = 0;
    uint16_t length = 0;
    std::memcpy(&counter, at, 4);
    std::memcpy(&length, at + 12, 2);
    if (end - at < 14 + length) break;
    if (std::string_view(reinterpret_cast<const char*>(at) + 14, length) == "IDLETIME") return counter;
    const size_t step = (size_t{14} + length + 3) & ~size_t{3};
    if (static_cast<size_t>(end - at) < step) break;
    at += step;
  }
  return std::optional<uint32_t>();
}

}  // namespace

// The last idle-time answer and whether it still holds. After an answer of at least half a
// second a one-shot SYNC alarm is set on IDLETIME falling below it, which only input (or a
// screen-saver reset) does: until the alarm's notice comes, the idle time is the last answer
// plus the time since, with no request. The notice goes out as the server next goes round its
// loop after the input (within a millisecond on a server that is not swamped): a question in
// that moment gets the answer of one asked just before the input. Shorter answers are not
// carried forward: the server compares the idle time with the alarm's only after it has handled
// the input, by when a small idle time may have grown past a small limit again. Without SYNC or
// IDLETIME every answer is asked for.
struct IdleWatch {
  static constexpr uint32_t kCarriedFromMs = 500;
  // Past this the answer is asked for again even without a notice, should a server's alarm
  // ever stay silent.
  static constexpr std::chrono::seconds kRecheck{5};

  bool unusable = false;
  uint32_t counter = 0, alarm = 0;  // alarm 0: not made yet
  uint8_t notify = 0;               // the AlarmNotify event code
  uint8_t sync_opcode = 0;          // SYNC's major opcode, which its errors carry
  std::optional<uint32_t> answer_ms;
  std::chrono::steady_clock::time_point answered_at;

  // The answer that holds now, after reading the notices that came; none when one must be asked.
  std::optional<double> held(Connection& conn) {
    if (!answer_ms) return std::nullopt;
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn.get())) {
      if ((event->response_type & 0x7f) == notify &&
          reinterpret_cast<const xcb_sync_alarm_notify_event_t*>(event)->alarm == alarm) {
        answer_ms.reset();
      } else if (event->response_type == 0 &&
                 reinterpret_cast<const xcb_generic_error_t*>(event)->major_code == sync_opcode) {
        // The server refused the alarm: no notice would ever come.
        unusable = true;
        answer_ms.reset();
      }
      std::free(event);
    }
    if (conn.broken()) answer_ms.reset();
    const auto age = std::chrono::steady_clock::now() - answered_at;
    if (age >= kRecheck) answer_ms.reset();
    if (!answer_ms) return std::nullopt;
    return static_cast<double>(*answer_ms) / 1000.0 + std::chrono::duration<double>(age).count();
  }

  // Keeps `ms`, answered at `at`, and sets the alarm on the idle time falling below it.
  void keep(Connection& conn, uint32_t ms, std::chrono::steady_clock::time_point at) {
    answer_ms.reset();
    if (unusable || ms < kCarriedFromMs) return;
    xcb_connection_t* c = conn.get();
    if (alarm == 0) {
      Result<std::optional<uint32_t>> found =
          conn.extension(Extension::kSync) ? idle_counter(conn) : Result<std::optional<uint32_t>>(std::nullopt);
      if (!found || !*found) {
        unusable = true;
        return;
      }
      counter = **found;
      const xcb_query_extension_reply_t* sync = xcb_get_extension_data(c, &xcb_sync_id);
      notify = static_cast<uint8_t>(sync->first_event + XCB_SYNC_ALARM_NOTIFY);
      sync_opcode = sync->major_opcode;
    }
    // Below the answer, so that the idle time as it stands does not meet it.
    const uint32_t below = ms - 1;
    if (alarm == 0) {
      alarm = xcb_generate_id(c);
      const uint32_t values[] = {counter, XCB_SYNC_VALUETYPE_ABSOLUTE, 0, below,
                                 XCB_SYNC_TESTTYPE_NEGATIVE_COMPARISON, 0, 0, 1};
      xcb_sync_create_alarm(c, alarm,
                            XCB_SYNC_CA_COUNTER | XCB_SYNC_CA_VALUE_TYPE | XCB_SYNC_CA_VALUE |
                                XCB_SYNC_CA_TEST_TYPE | XCB_SYNC_CA_DELTA | XCB_SYNC_CA_EVENTS,
                            values);
    } else {
      // A comparison alarm with no delta turns inactive once it fires: setting it again arms it.
      const uint32_t values[] = {0, below, 1};
      xcb_sync_change_alarm(c, alarm, XCB_SYNC_CA_VALUE | XCB_SYNC_CA_EVENTS, values);
    }
    if (xcb_flush(c) <= 0 || conn.broken()) return;
    answer_ms = ms;
    answered_at = at;
  }
};

struct XDesktop::Live {
  Live(Connection c, std::chrono::milliseconds deadline) : conn(std::move(c)), grabber(conn) {
    conn.set_answer_deadline(deadline);
  }
  Connection conn;
  Grabber grabber;  // bound to conn
  IdleWatch idle;
};

XDesktop::XDesktop(std::string display, Options options) : display_(std::move(display)), options_(options) {}

XDesktop::~XDesktop() = default;

Result<XDesktop::Live*> XDesktop::live() {
  if (live_ && !live_->conn.broken()) return live_.get();
  live_.reset();
  KORVAN_TRY(Connection conn, Connection::open_display(display_));
  live_ = std::make_unique<Live>(std::move(conn), options_.answer_deadline);
  return live_.get();
}

Result<std::unique_ptr<Stream>> XDesktop::open_stream(uint32_t display) {
  auto open = [&]() -> Result<std::unique_ptr<Stream>> {
    KORVAN_TRY(Connection conn, Connection::open_display(display_));
    conn.set_answer_deadline(options_.answer_deadline);
    KORVAN_TRY_STATUS(conn.require(Extension::kDamage, {1, 1}));
    KORVAN_TRY_STATUS(conn.require(Extension::kXfixes, {2, 0}));
    KORVAN_TRY_STATUS(conn.require(Extension::kXinput, {2, 2}));
    {
      Grabber probe(conn);
      KORVAN_TRY_STATUS(probe.check_format());
    }
    KORVAN_TRY(Area area, monitor_area(conn, display));

    xcb_connection_t* c = conn.get();
    DeliveryThread::Setup setup{.display = display, .area = area};
    setup.damage = xcb_generate_id(c);
    setup.region = xcb_generate_id(c);
    setup.damage_event = static_cast<uint8_t>(xcb_get_extension_data(c, &xcb_damage_id)->first_event +
                                              XCB_DAMAGE_NOTIFY);
    setup.xi_opcode = xcb_get_extension_data(c, &xcb_input_id)->major_opcode;
    setup.ignore_damage = options_.ignore_damage;
    xcb_xfixes_create_region(c, setup.region, 0, nullptr);
    xcb_damage_create(c, setup.damage, conn.root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    // Key releases are not asked for: what typing changes on screen follows the press, and the
    // server writes every raw event to this connection the moment it happens, so during a burst
    // of remote keys the releases alone would cost the server and this thread a socket write
    // and read each. Button releases are asked for: a click acts on the release.
    struct {
      xcb_input_event_mask_t head;
      uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
           XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS |
               XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE | XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
    KORVAN_TRY_STATUS(conn.check(xcb_input_xi_select_events_checked(c, conn.root(), 1, &mask.head),
                                 "XISelectEvents"));

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(errno_error("making the wake-up pipe"));
    Fd wake_read(pipe_fds[0]), wake_write(pipe_fds[1]);
    auto slot = std::make_shared<Slot>();
    const Clock::SteadyPoint opened = options_.clock->steady_now();
    auto runner = std::make_unique<DeliveryThread>(std::move(conn), setup, slot, *options_.clock, std::move(wake_read),
                                                   std::move(wake_write));
    return std::make_unique<Stream>(std::move(slot), display, area.width, area.height, opened, std::move(runner));
  };
  return with_context(open(), "starting the X11 capture stream");
}

Result<std::vector<capture::DisplayInfo>> XDesktop::displays() {
  KORVAN_TRY(Live * live, this->live());
  return x11::displays(live->conn);
}

Result<capture::Picture> XDesktop::grab_rgba(uint32_t display) {
  KORVAN_TRY(Live * live, this->live());
  KORVAN_TRY(Picture picture, live->grabber.grab_rgba(display));
  return capture::Picture{std::move(picture.rgba), picture.width, picture.height};
}

Result<std::optional<bool>> XDesktop::rows_match(uint32_t display, uint32_t width, uint32_t height, uint32_t top,
                                                 std::string_view rgba) {
  KORVAN_TRY(Live * live, this->live());
  return live->grabber.rows_match(display, width, height, top, rgba);
}

Result<std::optional<bool>> Desktop::rows_match(uint32_t display, uint32_t width, uint32_t height, uint32_t top,
                                                std::string_view rgba) {
  KORVAN_TRY(capture::Picture picture, grab_rgba(display));
  const size_t at = size_t{top} * width * 4;
  if (picture.width != width || picture.height != height || at + rgba.size() > picture.rgba.size()) {
    return std::optional<bool>();
  }
  return std::optional<bool>(std::string_view(picture.rgba).substr(at, rgba.size()) == rgba);
}

std::optional<double> XDesktop::idle_seconds() {
  Result<Live*> live = this->live();
  if (!live || !(*live)->conn.extension(Extension::kScreenSaver)) return std::nullopt;
  Connection& conn = (*live)->conn;
  IdleWatch& watch = (*live)->idle;
  if (std::optional<double> held = watch.held(conn)) return held;
  Result<Reply<xcb_screensaver_query_info_reply_t>> info = conn.answer_as<xcb_screensaver_query_info_reply_t>(
      xcb_screensaver_query_info(conn.get(), conn.root()).sequence, "ScreenSaverQueryInfo");
  if (!info) return std::nullopt;
  const uint32_t ms = (*info)->ms_since_user_input;
  // The server measured it before it answered: counted from the answer, the idle time carried
  // forward is never more than a fresh answer would give.
  watch.keep(conn, ms, std::chrono::steady_clock::now());
  return static_cast<double>(ms) / 1000.0;
}

bool XDesktop::screen_locked() {
  Result<Live*> live = this->live();
  if (!live || !(*live)->conn.extension(Extension::kScreenSaver)) return false;
  Connection& conn = (*live)->conn;
  Result<Reply<xcb_screensaver_query_info_reply_t>> info = conn.answer_as<xcb_screensaver_query_info_reply_t>(
      xcb_screensaver_query_info(conn.get(), conn.root()).sequence, "ScreenSaverQueryInfo");
  return info && (*info)->state == XCB_SCREENSAVER_STATE_ON;
}

Result<std::vector<WindowFacts>> XDesktop::windows() {
  KORVAN_TRY(Live * live, this->live());
  Connection& conn = live->conn;
  xcb_connection_t* c = conn.get();
  KORVAN_TRY(Reply<xcb_query_tree_reply_t> tree,
             conn.answer_as<xcb_query_tree_reply_t>(xcb_query_tree(c, conn.root()).sequence, "QueryTree"));
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int n = xcb_query_tree_children_length(tree.get());
  // Every question in one round trip: send them all, then read the answers.
  struct Asked {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_get_property_cookie_t wm_class;
  };
  std::vector<Asked> asked;
  for (int i = 0; i < n; ++i) {
    asked.push_back({xcb_get_window_attributes(c, children[i]), xcb_get_geometry(c, children[i]),
                     xcb_get_property(c, 0, children[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256)});
  }
  std::vector<WindowFacts> list;
  for (int i = 0; i < n; ++i) {
    WindowFacts w{.xid = children[i], .layer = i};
    // A window that went away in between answers with an error: it is listed with what is known.
    if (auto a = conn.answer_as<xcb_get_window_attributes_reply_t>(asked[i].attributes.sequence,
                                                                     "GetWindowAttributes")) {
      w.viewable = (*a)->map_state == XCB_MAP_STATE_VIEWABLE;
    }
    if (auto g = conn.answer_as<xcb_get_geometry_reply_t>(asked[i].geometry.sequence, "GetGeometry")) {
      w = WindowFacts{w.wm_class, w.xid, w.layer, double((*g)->x), double((*g)->y), double((*g)->width),
                      double((*g)->height), w.viewable};
    }
    if (auto p = conn.answer_as<xcb_get_property_reply_t>(asked[i].wm_class.sequence, "GetProperty WM_CLASS")) {
      // WM_CLASS is the instance name and the class name, each ending with a zero byte.
      std::string_view value(static_cast<const char*>(xcb_get_property_value(p->get())),
                             static_cast<size_t>(xcb_get_property_value_length(p->get())));
      if (size_t end = value.find('\0'); end != std::string_view::npos) {
        std::string_view cls = value.substr(end + 1);
        cls = cls.substr(0, cls.find('\0'));
        w.wm_class = text::lossy_utf8(cls);
      }
    }
    if (conn.broken()) return fail(conn.request_failure("the window list", nullptr));
    list.push_back(std::move(w));
  }
  return list;
}

}  // namespace korvan::screen::x11
