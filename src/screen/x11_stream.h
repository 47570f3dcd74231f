// The damage-driven picture stream of one X11 monitor, and what a streaming capture source asks
// of the X display besides it (the Desktop).
//
// A Stream owns its own XCB connection and a delivery thread. The thread waits on the
// connection and on a wake-up pipe; it watches a DAMAGE object on the root window and the
// XInput 2 raw presses and motion of every device. On damage inside the monitor, or on pointer
// motion, at most 20 times a second, it grabs what the damage covers (MIT-SHM, else GetImage)
// into a pooled buffer, reads the pointer, counts the delivery and hands the Slot the sample,
// never waiting for the poller. The first grab of a stream, and the first after the monitor
// moved or changed size or after the Slot dropped pixels, reads the whole monitor; later ones
// read only the damaged rectangles, and a sample then carries them as patches on the picture of
// the sample before (pointer motion alone grabs nothing). The first grab has the status "started", later ones "complete"; while DPMS
// reports the monitor other than On (asked at most once a second) it delivers "blank" samples
// and grabs nothing. A connection that breaks stores "the X server closed the connection" as
// the slot's error; a monitor that goes away stores "display {} is not one X display {} shows
// now"; either ends the deliveries. Dropping the Stream wakes the thread and joins it at once.
//
// The Slot is the only thing the delivery thread and the poller share: one pending sample
// behind a mutex (a new one takes its place, so the poller always gets the newest and a slow
// poller never builds a backlog: patches are laid on the pending picture or joined to its
// patches, and once joined patches cover more than the picture the next grab is whole), the
// error text, the delivery count, the instant of the last key or button press, the pixels
// grabbed, and a pool of at most two spare picture buffers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "screen/capture.h"
#include "screen/picture.h"

namespace korvan::screen::x11 {

// What one sample says of its picture.
enum class FrameStatus { kComplete, kIdle, kBlank, kSuspended, kStarted, kStopped };
// "complete", "idle", "blank", "suspended", "started", "stopped".
std::string_view status_name(FrameStatus status);
// Statuses whose sample carries a picture: complete and started (and a sample without status).
bool is_content(const std::optional<FrameStatus>& status);

// A rectangle of the damage region, in monitor pixels (may lie partly outside the monitor).
struct DirtyRect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const DirtyRect&) const = default;
};

// Rectangles of a picture with their new pixels.
struct Patches {
  std::vector<capture::Rect> rects;  // inside the picture, laid on it in order
  std::string rgba;                  // each rectangle's RGBA rows, packed, one rectangle after the other

  // Whether `rgba` holds every rectangle of a width x height picture.
  bool fit(uint32_t width, uint32_t height) const;
  // Lays them on a width x height picture (which fit() has checked).
  void lay_on(std::string& picture, uint32_t width) const;
};

struct Sample {
  // width x height x 4 bytes; empty for a sample without a picture, or one told by `patches`
  std::string rgba;
  uint32_t width = 0, height = 0;
  std::optional<std::pair<int32_t, int32_t>> cursor;  // none outside the monitor
  std::optional<FrameStatus> status;
  bool idle_seen = false;  // an idle sample arrived after this one
  // The damage the server reported since the grab before (logs only); none for a grab that no
  // damage caused (the first, or pointer motion alone).
  std::optional<std::vector<DirtyRect>> dirty;
  bool used_shm = false;
  // The picture as what changed since the sample before it (whose picture is the one to lay
  // them on); rgba is then empty. None for a whole picture, or none at all.
  std::optional<Patches> patches;

  bool has_pixels() const { return !rgba.empty() || patches.has_value(); }
};

class Slot {
 public:
  // Counts the delivery and keeps the sample as the pending one, in place of one still waiting
  // (whose buffers are recycled); an idle sample instead marks the pending one idle-seen and is
  // dropped. Patches are laid on a waiting whole picture of their size, or joined after a
  // waiting sample's patches; when a waiting sample's pixels cannot be kept so (the new one has
  // none, or a picture of another size), or the joined patches come to more than the picture,
  // the next grab is asked to be whole.
  void deliver(Sample sample);
  // Runs `f` on the pending sample (absent when none) under the mutex: it may take it out.
  template <class F>
  auto with_latest(F&& f) {
    std::lock_guard lock(latest_mu_);
    return f(latest_);
  }
  // A stream error: replaces any text stored before.
  void fail(std::string why);
  // A stop: stored only when no text is there yet.
  void stop(std::string why);
  std::optional<std::string> take_error();
  bool has_error() const;

  // Samples delivered so far; a sample counted here is already pending (or already replaced).
  uint64_t delivered() const { return delivered_.load(std::memory_order_acquire); }

  void note_press(Clock::SteadyPoint at);
  std::optional<Clock::SteadyPoint> last_press() const;

  // Set when the sample chain broke (the poller or the slot dropped pixels): the next grab
  // reads the whole picture. Taking it clears it.
  void want_whole() { whole_wanted_.store(true, std::memory_order_relaxed); }
  bool take_whole_wanted() { return whole_wanted_.exchange(false, std::memory_order_relaxed); }

  // Pixels read from the X server so far (whole grabs and patches).
  void note_grabbed(uint64_t pixels) { grabbed_.fetch_add(pixels, std::memory_order_relaxed); }
  uint64_t grabbed_pixels() const { return grabbed_.load(std::memory_order_relaxed); }

  // A spare buffer for the next picture (empty when the pool has none), and its return.
  std::string buffer();
  void recycle(std::string buffer);
  size_t spare_buffers() const;

 private:
  std::mutex latest_mu_;
  std::optional<Sample> latest_;
  mutable std::mutex error_mu_;
  std::optional<std::string> error_;
  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> grabbed_{0};
  std::atomic<bool> whole_wanted_{false};
  std::atomic<int64_t> last_press_{0};  // steady-clock ticks, 0 for none
  mutable std::mutex pool_mu_;
  std::vector<std::string> pool_;
};

// One running stream. What runs it (the delivery thread) is stopped and joined when the Stream
// is dropped; a stream without a runner is fed by hand (tests).
class Stream {
 public:
  class Runner {
   public:
    virtual ~Runner() = default;  // stops and joins
  };

  Stream(std::shared_ptr<Slot> slot, uint32_t display, uint32_t width, uint32_t height, Clock::SteadyPoint opened_at,
         std::unique_ptr<Runner> runner = nullptr)
      : slot_(std::move(slot)),
        display_(display),
        width_(width),
        height_(height),
        opened_at_(opened_at),
        runner_(std::move(runner)) {}
  ~Stream() { runner_.reset(); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  Slot& slot() const { return *slot_; }
  const std::shared_ptr<Slot>& shared_slot() const { return slot_; }
  uint32_t display() const { return display_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  Clock::SteadyPoint opened_at() const { return opened_at_; }
  uint8_t attachment_logs = 0;  // sample-description lines written for this stream

 private:
  std::shared_ptr<Slot> slot_;
  uint32_t display_;
  uint32_t width_, height_;
  Clock::SteadyPoint opened_at_;
  std::unique_ptr<Runner> runner_;
};

// One top-level window, for the log written at the first lock-screen detection.
struct WindowFacts {
  std::string wm_class;  // the class part of WM_CLASS, empty when unknown
  uint32_t xid = 0;
  int32_t layer = 0;  // stacking index among the root's children, bottom first
  double x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};

// What a streaming source asks of the display besides its stream. Used from the polling
// thread only.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual Result<std::unique_ptr<Stream>> open_stream(uint32_t display) = 0;
  virtual Result<std::vector<capture::DisplayInfo>> displays() = 0;
  // A whole picture of the display, read apart from the stream.
  virtual Result<capture::Picture> grab_rgba(uint32_t display) = 0;
  // Whether rows [top, top + n) of the display, read apart from the stream, are `rgba` (n packed
  // RGBA rows of a display that is width x height); none when the display has another size now.
  // The default compares them with grab_rgba's picture.
  virtual Result<std::optional<bool>> rows_match(uint32_t display, uint32_t width, uint32_t height, uint32_t top,
                                                 std::string_view rgba);
  // Seconds since the last user input, none when not known.
  virtual std::optional<double> idle_seconds() = 0;
  // The console screen is locked.
  virtual bool screen_locked() = 0;
  virtual Result<std::vector<WindowFacts>> windows() = 0;
};

// The X display of one DISPLAY name. It keeps one connection of its own for the polling thread
// (made again when it breaks); each stream has its own.
class XDesktop final : public Desktop {
 public:
  struct Options {
    const Clock* clock = &real_clock();
    std::chrono::milliseconds answer_deadline{5000};
    // Test seam: streams take no notice of damage (as when a compositor or a GL client draws
    // where DAMAGE does not see it), so only pointer motion and the first grab deliver.
    bool ignore_damage = false;
  };
  XDesktop(std::string display, Options options);
  ~XDesktop() override;

  // Fails with "display {} is not one X display {} shows now" for a monitor that is not listed
  // (or lies outside the root window), "X11 reports display {} as {}x{}" for an empty one, the
  // missing DAMAGE 1.1, XFIXES 2.0 or XInputExtension 2.2, an unreadable picture format, or the
  // connection failure; each under "starting the X11 capture stream".
  Result<std::unique_ptr<Stream>> open_stream(uint32_t display) override;
  Result<std::vector<capture::DisplayInfo>> displays() override;
  Result<capture::Picture> grab_rgba(uint32_t display) override;
  Result<std::optional<bool>> rows_match(uint32_t display, uint32_t width, uint32_t height, uint32_t top,
                                         std::string_view rgba) override;
  // MIT-SCREEN-SAVER's time since the last user input.
  std::optional<double> idle_seconds() override;
  // MIT-SCREEN-SAVER's state is On: the screen saver (or the locker that drives it) is showing.
  bool screen_locked() override;
  Result<std::vector<WindowFacts>> windows() override;

  const std::string& display_name() const { return display_; }

 private:
  struct Live;
  Result<Live*> live();

  std::string display_;
  Options options_;
  std::unique_ptr<Live> live_;
};

}  // namespace korvan::screen::x11
