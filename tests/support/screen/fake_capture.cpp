#include "support/screen/fake_capture.h"

#include <stdexcept>

namespace korvan::testing {

using screen::capture::CapturedFrame;

void CaptureScript::release_build() {
  std::lock_guard lock(mu);
  hold_build = false;
  changed.notify_all();
}

void CaptureScript::release_codec() {
  std::lock_guard lock(mu);
  hold_codec = false;
  changed.notify_all();
}

size_t CaptureScript::next_frame_calls() const {
  std::lock_guard lock(mu);
  return keyframe_asks.size();
}

size_t CaptureScript::alive() const {
  std::lock_guard lock(mu);
  return sources_alive;
}

CapturedFrame test_frame(bool keyframe, size_t bytes) {
  CapturedFrame f;
  f.payload = std::string(bytes, keyframe ? 'K' : 'd');
  f.width = 800;
  f.height = 600;
  f.keyframe = keyframe;
  if (!keyframe) f.damage = {{1, 2, 3, 4}};
  return f;
}

namespace {

class ScriptedCapture final : public screen::capture::Capture {
 public:
  explicit ScriptedCapture(std::shared_ptr<CaptureScript> script) : script_(std::move(script)) {
    std::lock_guard lock(script_->mu);
    ++script_->sources_alive;
  }
  ~ScriptedCapture() override {
    std::lock_guard lock(script_->mu);
    --script_->sources_alive;
    script_->changed.notify_all();
  }

  std::vector<screen::capture::DisplayInfo> displays() const override {
    std::lock_guard lock(script_->mu);
    return script_->displays;
  }
  bool set_display(std::string_view id) override {
    std::lock_guard lock(script_->mu);
    script_->switches.emplace_back(id);
    for (const auto& s : script_->switchable) {
      if (s == id) return true;
    }
    return false;
  }
  Result<std::optional<CapturedFrame>> next_frame(bool keyframe) override {
    std::lock_guard lock(script_->mu);
    script_->keyframe_asks.push_back(keyframe);
    script_->changed.notify_all();
    if (!script_->answers.empty()) {
      auto answer = std::move(script_->answers.front());
      script_->answers.pop_front();
      return answer;
    }
    CapturedFrame f = test_frame(keyframe, script_->frame_bytes);
    f.cursor = script_->cursor;
    return std::optional<CapturedFrame>(std::move(f));
  }
  int32_t codec() const override {
    std::unique_lock lock(script_->mu);
    if (script_->hold_codec) {
      ++script_->codec_waits;
      script_->changed.notify_all();
      script_->changed.wait(lock, [&] { return !script_->hold_codec; });
    }
    return screen::capture::kCodecJpeg;
  }
  bool secure_desktop_active() const override {
    std::lock_guard lock(script_->mu);
    return script_->secure_desktop;
  }

 private:
  std::shared_ptr<CaptureScript> script_;
};

class RecordingSink final : public screen::input::InputSink {
 public:
  explicit RecordingSink(std::shared_ptr<SinkRecord> record) : record_(std::move(record)) {}
  Status inject(const screen::input::InputEvent& event, const screen::input::DisplayGeometry& geometry) override {
    std::lock_guard lock(record_->mu);
    record_->injected.push_back({event, geometry, record_->sources ? record_->sources->alive() : 0});
    if (record_->fail_with) return fail(*record_->fail_with);
    return {};
  }
  void session_changed() override {}

 private:
  std::shared_ptr<SinkRecord> record_;
};

}  // namespace

screen::session::ScreenManager::CaptureFactory capture_factory(std::shared_ptr<CaptureScript> script) {
  return [script](std::optional<uint32_t> requested,
                  const screen::opening::OpenCancel&) -> Result<std::unique_ptr<screen::capture::Capture>> {
    std::unique_lock lock(script->mu);
    ++script->builds;
    script->last_requested = requested;
    script->changed.notify_all();
    script->changed.wait(lock, [&] { return !script->hold_build; });
    ++script->builds_done;
    script->changed.notify_all();
    if (script->build_throws) throw std::runtime_error(*script->build_throws);
    if (script->build_error) return fail(*script->build_error);
    lock.unlock();
    return std::unique_ptr<screen::capture::Capture>(std::make_unique<ScriptedCapture>(script));
  };
}

std::vector<SinkRecord::Injected> SinkRecord::all() const {
  std::lock_guard lock(mu);
  return injected;
}

std::vector<std::string> SinkRecord::types() const {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  for (const auto& i : injected) out.push_back(i.event.event_type);
  return out;
}

screen::session::ScreenManager::SinkFactory sink_factory(std::shared_ptr<SinkRecord> record) {
  return [record]() -> std::unique_ptr<screen::input::InputSink> { return std::make_unique<RecordingSink>(record); };
}

}  // namespace korvan::testing
