// The two tasks that carry the screen manager's output to the server: the screen stream
// supervisor (frames on a long-lived ScreenStream call) and the display report sender
// (ReportDisplays calls).
#include <algorithm>
#include <list>
#include <utility>

#include <asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "async/flags.h"
#include "async/queue.h"
#include "async/task.h"
#include "async/time.h"
#include "grpc/call.h"
#include "grpc/client.h"
#include "grpc/screen_stream.h"
#include "grpc/stubs.h"
#include "screen/session.h"
#include "base/text.h"

namespace korvan::grpc::client {

namespace {

constexpr int kMaxReconnectSeconds = 30;

quillmar::ScreenFrame to_message(screen::session::ScreenFrameOut frame, const std::string& agent_id) {
  quillmar::ScreenFrame m;
  m.set_session_id(std::move(frame.session_id));
  m.set_display_id(std::move(frame.display_id));
  m.set_sequence(frame.sequence);
  m.set_timestamp_ms(frame.timestamp_ms);
  m.set_keyframe(frame.keyframe);
  m.set_codec(frame.codec);
  m.set_frame_format(1);
  m.set_width(frame.width);
  m.set_height(frame.height);
  for (const auto& r : frame.damage) {
    auto* d = m.add_damage();
    d->set_x(r.x);
    d->set_y(r.y);
    d->set_width(r.width);
    d->set_height(r.height);
  }
  m.set_payload(std::move(frame.payload));
  m.set_has_cursor(frame.cursor.has_value());
  m.set_cursor_x(frame.cursor ? frame.cursor->first : 0);
  m.set_cursor_y(frame.cursor ? frame.cursor->second : 0);
  m.set_agent_id(agent_id);
  return m;
}

quillmar::DisplayList to_message(const screen::session::DisplayReport& report, const std::string& agent_id) {
  quillmar::DisplayList m;
  m.set_session_id(report.session_id);
  m.set_agent_id(agent_id);
  for (const auto& d : report.displays) {
    auto* info = m.add_displays();
    info->set_display_id(d.display_id);
    info->set_name(d.name);
    info->set_width(d.width);
    info->set_height(d.height);
    info->set_x(d.x);
    info->set_y(d.y);
    info->set_is_primary(d.is_primary);
    info->set_scale_factor(d.scale_factor);
  }
  m.set_screen_unreadable(report.screen_unreadable);
  m.set_no_attention(!report.attention.has_value());
  m.set_attention(report.attention.value_or(std::string()));
  m.set_attention_can_enable(report.can_enable_attention);
  return m;
}

}  // namespace

asio::awaitable<bool> AgentClient::screen_stream_attempt(screen::session::FrameReceiver& frames,
                                                         const ShutdownFlag& shutdown) {
  auto screen_client = screen_service_client(*this);
  auto [tx, rx] = async::bounded<quillmar::ScreenFrame>(kFrameQueuePlaces);
  auto ex = co_await asio::this_coro::executor;
  // The call is opened at once, before any frame is at hand.
  auto call = async::spawn(ex, screen_stream_call(screen_client, authenticated(std::move(rx))));
  bool open = true;
  for (;;) {
    if (shutdown.is_set()) break;
    std::optional<screen::session::ScreenFrameOut> head = co_await frames.receive();
    if (!head) {
      open = false;
      break;
    }
    // What is queued already goes out in one batch, where a keyframe makes the frames of its own
    // session before it useless; other sessions' frames are kept, or their viewers' pictures
    // would stay wrong until those regions change.
    std::list<screen::session::ScreenFrameOut> batch;
    batch.push_back(std::move(*head));
    size_t skipped = 0;
    while (auto next = frames.try_receive()) {
      if (next->keyframe) {
        skipped += std::erase_if(batch, [&](const auto& f) { return f.session_id == next->session_id; });
      }
      batch.push_back(std::move(*next));
    }
    if (skipped > 0) spdlog::debug("Skipped {} frames overtaken by a keyframe", skipped);
    bool sent = true;
    for (auto& frame : batch) {
      if (!co_await tx.send(to_message(std::move(frame), agent_id()))) {
        spdlog::warn("Screen stream send channel closed");
        sent = false;
        break;
      }
    }
    if (!sent) break;
  }
  { auto done = std::move(tx); }  // the request stream ends
  Result<Status> outcome = co_await call.join();
  if (!outcome) {
    spdlog::warn("Screen stream task panicked: {}", text::printable(outcome.error().message(), text::kLoggedErrorChars));
  } else if (!*outcome) {
    spdlog::warn("Screen stream failed: {}", text::printable(outcome->error().message(), text::kLoggedErrorChars));
  } else {
    spdlog::info("Screen stream completed cleanly");
  }
  co_return open;
}

asio::awaitable<void> AgentClient::run_screen_stream(screen::session::FrameReceiver frames, ShutdownFlag shutdown,
                                                     Clock& clock) {
  int delay = 1;
  while (!shutdown.is_set()) {
    const bool open = co_await screen_stream_attempt(frames, shutdown);
    // No frame can come any more: the screen manager is gone.
    if (!open || shutdown.is_set()) break;
    spdlog::warn("Screen stream closed by server, reconnecting...");
    const int wait = std::min(delay, kMaxReconnectSeconds);
    spdlog::info("Reconnecting screen stream in {}s...", wait);
    if (!co_await async::sleep_in_steps(clock, std::chrono::seconds(wait), shutdown)) break;
    delay = std::min(delay * 2, kMaxReconnectSeconds);
  }
  spdlog::info("Screen stream supervisor exiting");
}

asio::awaitable<void> AgentClient::run_display_reports(async::Receiver<screen::session::DisplayReport> reports,
                                                       ShutdownFlag shutdown, std::chrono::nanoseconds deadline) {
  auto screen_client = screen_service_client(*this);
  for (;;) {
    if (shutdown.is_set()) break;
    std::optional<screen::session::DisplayReport> report = co_await reports.receive();
    if (!report) break;
    call::Options options;
    options.deadline = std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline);
    auto answer = co_await call::report_displays(*screen_client, authenticated(to_message(*report, agent_id())), options);
    if (!answer) {
      spdlog::warn("Failed to report displays for session {}: {}", text::printable(report->session_id, 256),
                   text::printable(answer.error().message(), text::kLoggedErrorChars));
    }
  }
  spdlog::info("Display report sender exiting");
}

}  // namespace korvan::grpc::client
