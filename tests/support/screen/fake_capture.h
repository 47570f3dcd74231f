// A capture source and an input sink that tests script and watch, for the screen manager.
//
//   auto script = std::make_shared<testing::CaptureScript>();
//   script->displays = {{.display_id = "1", .width = 800, .height = 600}};
//   manager->capture_factory = testing::capture_factory(script);
//   auto sink = std::make_shared<testing::SinkRecord>();
//   manager->sink_factory = testing::sink_factory(sink);
//
// Every member of the script and the record may be read and changed from the test thread while
// the manager's tasks use the source: all of it is behind one mutex.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "screen/capture.h"
#include "screen/input.h"
#include "screen/manager.h"

namespace korvan::testing {

struct CaptureScript {
  mutable std::mutex mu;
  std::condition_variable changed;

  // --- What the source answers ---
  std::vector<screen::capture::DisplayInfo> displays;
  // Display ids set_display accepts (then they become current).
  std::vector<std::string> switchable;
  bool secure_desktop = false;
  // Answers of next_frame, taken in order; once empty, a frame of `frame_bytes` each call.
  std::deque<Result<std::optional<screen::capture::CapturedFrame>>> answers;
  size_t frame_bytes = 16;
  std::optional<std::pair<int32_t, int32_t>> cursor = std::make_pair(3, 4);
  // The factory fails with this instead of building.
  std::optional<std::string> build_error;
  // The factory throws this instead of building.
  std::optional<std::string> build_throws;
  // While true the factory waits (on the blocking pool) until it is set false.
  bool hold_build = false;
  // While true codec() waits until it is set false (release_codec): a cycle stalled between its
  // capture call and putting the frame out.
  bool hold_codec = false;

  // --- What happened ---
  size_t builds = 0;            // factory calls that began
  size_t codec_waits = 0;       // codec() calls that waited for release_codec
  size_t builds_done = 0;       // factory calls that ended
  std::vector<bool> keyframe_asks;  // the flag of every next_frame call
  std::vector<std::string> switches;  // every set_display call
  size_t sources_alive = 0;
  std::optional<uint32_t> last_requested;

  void release_build();
  void release_codec();
  size_t next_frame_calls() const;
  size_t alive() const;
};

// A frame of `bytes` bytes, whole picture when `keyframe`.
screen::capture::CapturedFrame test_frame(bool keyframe, size_t bytes = 16);

screen::session::ScreenManager::CaptureFactory capture_factory(std::shared_ptr<CaptureScript> script);

struct SinkRecord {
  mutable std::mutex mu;
  struct Injected {
    screen::input::InputEvent event;
    screen::input::DisplayGeometry geometry;
    size_t sources_alive = 0;  // of `sources`, when the event came
  };
  std::vector<Injected> injected;
  // The script whose live sources each injection notes.
  std::shared_ptr<CaptureScript> sources;
  // Every inject fails with this while set.
  std::optional<std::string> fail_with;

  std::vector<Injected> all() const;
  std::vector<std::string> types() const;
};

screen::session::ScreenManager::SinkFactory sink_factory(std::shared_ptr<SinkRecord> record);

}  // namespace korvan::testing
