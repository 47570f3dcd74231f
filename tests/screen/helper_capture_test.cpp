#include "screen/helper_capture.h"

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "async/task.h"
#include "screen/launcher_unix.h"
#include "support/async/eventually.h"
#include "support/async/io_thread.h"
#include "support/async/run.h"
#include "support/clock/manual_clock.h"
#include "support/fs/temp_dir.h"
#include "support/log/capture.h"
#include "support/screen/scripted_helper.h"

namespace korvan::screen::helper_capture {
namespace {

using namespace std::chrono_literals;
using korvan::testing::helper_frame;
using korvan::testing::ScriptedHelper;
using korvan::testing::TempDir;

struct DebugLevel {
  spdlog::level::level_enum old = spdlog::default_logger()->level();
  DebugLevel() { spdlog::default_logger()->set_level(spdlog::level::debug); }
  ~DebugLevel() { spdlog::default_logger()->set_level(old); }
};

using Started = Result<std::unique_ptr<HelperCapture>>;

// start() on a thread of the runtime's blocking pool, as the screen manager calls it.
std::future<Started> start_on_pool(async::Runtime& rt, const opening::OpenCancel& cancel, HelperCapture::Options options) {
  auto promise = std::make_shared<std::promise<Started>>();
  auto future = promise->get_future();
  rt.blocking_pool().post(async::detail::Job([promise, cancel, options] {
    promise->set_value(HelperCapture::start(std::nullopt, cancel, options));
  }));
  return future;
}

std::string name_of(const ipc::AgentToHelper& m) {
  static const char* names[] = {"describe_session", "describe_displays", "start_capture", "input",
                                "request_keyframe", "set_display",       "stop_capture",  "shutdown"};
  return names[m.index()];
}

const ipc::to_agent::Displays kDisplays{{{"1", "Screen", 1440, 900, 0, 0, true, 1.0}}, false};

// A helper that answered the displays and was told to start capturing.
struct Running {
  TempDir tmp;
  async::Runtime rt;
  opening::OpenCancel cancel;
  std::unique_ptr<ScriptedHelper> helper;
  std::unique_ptr<HelperCapture> capture;

  explicit Running(Clock& clock = real_clock()) {
    auto started = start_on_pool(rt, cancel, {tmp / "screen-helper.sock", &clock});
    auto h = ScriptedHelper::connect(tmp / "screen-helper.sock");
    EXPECT_TRUE(h.has_value());
    helper = std::move(*h);
    auto ask = helper->receive();
    EXPECT_TRUE(ask && std::holds_alternative<ipc::to_helper::DescribeDisplays>(*ask));
    EXPECT_TRUE(helper->send(ipc::HelperToAgent{kDisplays}).has_value());
    auto s = started.get();
    EXPECT_TRUE(s.has_value()) << s.error().full();
    if (s) {
      capture = std::move(*s);
    }
    auto go = helper->receive();
    EXPECT_TRUE(go.has_value());
    if (go) {
      EXPECT_EQ(*go, ipc::AgentToHelper(ipc::to_helper::StartCapture{"helper", ""}));
    }
  }

  // Frames until one arrives or `limit` passes (the capture loop would poll every 100 ms).
  std::optional<capture::CapturedFrame> frame(bool keyframe = false) {
    std::optional<capture::CapturedFrame> got;
    testing::eventually([&] {
      auto f = capture->next_frame(keyframe);
      keyframe = false;
      if (f && *f) got = std::move(**f);
      return got.has_value();
    });
    return got;
  }
};

TEST(HelperCapture, ServesTheHelpersDisplaysAndFrames) {
  Running r;
  ASSERT_TRUE(r.capture);
  ASSERT_EQ(r.capture->displays().size(), 1u);
  EXPECT_EQ(r.capture->displays()[0], (capture::DisplayInfo{"1", "Screen", 1440, 900, 0, 0, true, 1.0}));
  EXPECT_FALSE(r.capture->secure_desktop_active());
  auto frame = helper_frame(1, true);
  frame.cursor = std::make_pair(5, 6);
  ASSERT_TRUE(r.helper->send_frame(frame, "JPEG1").has_value());
  auto got = r.frame();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payload, "JPEG1");
  EXPECT_TRUE(got->keyframe);
  EXPECT_EQ(got->width, 64u);
  EXPECT_EQ(got->cursor, std::make_pair(5, 6));

  // Requests of the capture and its sink reach the helper in order.
  EXPECT_TRUE(r.capture->set_display("2"));
  auto sink = r.capture->input_sink();
  ASSERT_TRUE(sink->inject({.event_type = "pointer_move", .pointer_x = 0.5}, {0, 0, 1440, 900}).has_value());
  auto m1 = r.helper->receive();
  auto m2 = r.helper->receive();
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(*m1, ipc::AgentToHelper(ipc::to_helper::SetDisplay{"2"}));
  EXPECT_EQ(name_of(*m2), "input");

  // A "displays" message later updates the secure-desktop answer.
  ASSERT_TRUE(r.helper->send(ipc::HelperToAgent{ipc::to_agent::Displays{{}, true}}).has_value());
  EXPECT_TRUE(testing::eventually([&] { return r.capture->secure_desktop_active(); }));
}

TEST(HelperCapture, DroppingTheCaptureStopsThenShutsTheHelperDown) {
  Running r;
  r.capture.reset();
  auto stop = r.helper->receive(1s);
  auto shutdown = r.helper->receive(1s);
  ASSERT_TRUE(stop && shutdown);
  EXPECT_EQ(*stop, ipc::AgentToHelper(ipc::to_helper::StopCapture{"helper"}));
  EXPECT_EQ(*shutdown, ipc::AgentToHelper(ipc::to_helper::Shutdown{}));
  EXPECT_TRUE(r.helper->closed_by_agent());
}

// The session's input sink outlives its capture for a moment when the session ends: the
// releases it hands over then still reach the helper, in order, before Shutdown.
TEST(HelperCapture, InputHandedOverAfterTheCaptureWasDroppedStillReachesTheHelper) {
  Running r;
  auto sink = r.capture->input_sink();
  r.capture.reset();
  ASSERT_TRUE(sink->inject({.event_type = "key_up", .key_code = "ShiftLeft"}, {}).has_value());
  ASSERT_TRUE(sink->inject({.event_type = "pointer_up", .button = "left"}, {}).has_value());
  sink.reset();
  std::vector<std::string> seen;
  for (;;) {
    auto m = r.helper->receive(5s);
    if (!m) break;
    seen.push_back(name_of(*m));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"stop_capture", "input", "input", "shutdown"}));
}

// A start whose helper answers the displays question with `answer`: what start() gave, and
// whether the helper was sent away (Shutdown) after.
struct Answered {
  TempDir tmp;
  async::Runtime rt;
  std::optional<Started> started;
  bool sent_away = false;

  explicit Answered(const ipc::HelperToAgent& answer) {
    auto starting = start_on_pool(rt, opening::OpenCancel(), {tmp / "screen-helper.sock", &real_clock()});
    auto helper = ScriptedHelper::connect(tmp / "screen-helper.sock");
    EXPECT_TRUE(helper.has_value());
    if (!helper) return;
    EXPECT_TRUE((*helper)->receive().has_value());
    EXPECT_TRUE((*helper)->send(answer).has_value());
    started = starting.get();
    auto bye = (*helper)->receive();
    sent_away = bye.has_value() && *bye == ipc::AgentToHelper(ipc::to_helper::Shutdown{});
  }
};

TEST(HelperCapture, AnAnswerOtherThanDisplaysIsRefusedAndTheHelperSentAway) {
  Answered a(ipc::HelperToAgent{ipc::to_agent::PictureState{false}});
  ASSERT_TRUE(a.started && !a.started->has_value());
  EXPECT_EQ(a.started->error().full(), "the session helper answered DescribeDisplays with PictureState { live: false }");
  EXPECT_TRUE(a.sent_away);
}

TEST(HelperCapture, AHelperThatNeverAnswersIsGivenUpAfterNinetySeconds) {
  TempDir tmp;
  async::Runtime rt;
  ManualClock clock;
  auto started = start_on_pool(rt, opening::OpenCancel(), {tmp / "screen-helper.sock", &clock});
  auto helper = ScriptedHelper::connect(tmp / "screen-helper.sock");
  ASSERT_TRUE(helper.has_value());
  ASSERT_TRUE((*helper)->receive().has_value());  // DescribeDisplays, never answered
  clock.advance(89s);
  EXPECT_EQ(started.wait_for(200ms), std::future_status::timeout);
  clock.advance(1s);
  auto s = started.get();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().full(), "it never answered");
  // The silent helper does not keep its connection.
  auto bye = (*helper)->receive();
  ASSERT_TRUE(bye.has_value());
  EXPECT_EQ(*bye, ipc::AgentToHelper(ipc::to_helper::Shutdown{}));
}

TEST(HelperCapture, AClosedOpenStopsTheWaitAndSaysHowLongItWaited) {
  TempDir tmp;
  async::Runtime rt;
  ManualClock clock;
  opening::OpenCancel cancel;
  auto started = start_on_pool(rt, cancel, {tmp / "screen-helper.sock", &clock});
  ASSERT_TRUE(clock.wait_for_deadlines(1));  // listening
  clock.advance(1500ms);
  cancel.cancel();
  auto s = started.get();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().full(),
            "the session was closed 1.5s after it began opening, before its session helper had connected and "
            "described its displays. It is started by the desktop session, so this is expected on a host with nobody "
            "logged in");
  EXPECT_TRUE(testing::eventually([] { return launcher_unix::launching().available() == 1; }));
}

TEST(HelperCapture, StartNeedsTheRuntime) {
  auto s = HelperCapture::start(std::nullopt, opening::OpenCancel());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().full(),
            "the session helper needs the async runtime to talk to it, and this thread cannot reach one");
}

TEST(HelperCapture, AKeyframeRequestIsHeldBackRightAfterThePictureCameBack) {
  ManualClock clock;
  DebugLevel debug;
  log::Capture cap;
  Running r(clock);
  ASSERT_TRUE(r.helper->send_frame(helper_frame(1, true), "K").has_value());
  ASSERT_TRUE(r.frame().has_value());
  ASSERT_TRUE(r.helper->send(ipc::HelperToAgent{ipc::to_agent::PictureState{false}}).has_value());
  ASSERT_TRUE(testing::eventually([&] { return r.capture->picture_not_live(); }));
  EXPECT_TRUE(r.capture->secure_desktop_active());
  ASSERT_TRUE(r.helper->send_frame(helper_frame(2, true), "K2").has_value());
  ASSERT_TRUE(r.helper->send(ipc::HelperToAgent{ipc::to_agent::PictureState{true}}).has_value());
  ASSERT_TRUE(testing::eventually([&] { return !r.capture->picture_not_live(); }));
  EXPECT_TRUE(cap.contains("INFO", "The helper on the user desktop cannot read its screen"));
  EXPECT_TRUE(cap.contains("INFO", "The helper on the user desktop can read its screen"));
  clock.advance(999ms);
  ASSERT_TRUE(r.capture->next_frame(true).has_value());  // held back
  EXPECT_TRUE(cap.contains("DEBUG", "Not asking the helper for a keyframe: its picture came back with one"));
  ASSERT_TRUE(r.capture->next_frame(true).has_value());  // the second in that second goes out
  auto asked = r.helper->receive(2s);
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(name_of(*asked), "request_keyframe");
  EXPECT_FALSE(r.helper->receive(300ms).has_value());  // only one
}

TEST(HelperCapture, InputCountsAreReportedEveryFiveSeconds) {
  ManualClock clock;
  DebugLevel debug;
  // Made before the runtime, so it outlives what runs there (the helper's stream says its end).
  log::Capture cap;
  Running r(clock);
  auto sink = r.capture->input_sink();
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(sink->inject({.event_type = "pointer_move"}, {0, 0, 10, 10}).has_value());
  clock.advance(4999ms);
  EXPECT_EQ(cap.count("Handed 300 input events to the session helper in the last 4s"), 0u);
  clock.advance(1ms);
  ASSERT_TRUE(sink->inject({.event_type = "pointer_move"}, {0, 0, 10, 10}).has_value());
  EXPECT_TRUE(cap.contains("DEBUG", "Handed 301 input events to the session helper in the last 5s"));
  // Once the helper has gone, input says so.
  r.capture.reset();
  r.helper.reset();
  EXPECT_TRUE(testing::eventually([&] {
    auto st = sink->inject({.event_type = "pointer_move"}, {0, 0, 10, 10});
    return !st && st.error().full() == "the session helper has gone; input cannot be delivered";
  }));
}

TEST(HelperCapture, AFloodOfFramesIsCutToWholePictures) {
  Running r;
  // A keyframe and then deltas, far more than the session takes.
  ASSERT_TRUE(r.helper->send_frame(helper_frame(1, true), "K1").has_value());
  for (uint64_t i = 2; i <= 40; ++i) ASSERT_TRUE(r.helper->send_frame(helper_frame(i, false), fmt::format("D{}", i)).has_value());
  auto asked = r.helper->receive(5s);
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(name_of(*asked), "request_keyframe");
  std::vector<std::string> got;
  for (;;) {
    auto f = r.capture->next_frame(false);
    ASSERT_TRUE(f.has_value());
    if (!*f) break;
    got.push_back((*f)->payload);
  }
  // The session catches up; deltas are still dropped until the keyframe asked for.
  ASSERT_TRUE(r.helper->send_frame(helper_frame(41, false), "D41").has_value());
  ASSERT_TRUE(r.helper->send_frame(helper_frame(42, true), "K42").has_value());
  ASSERT_TRUE(r.helper->send_frame(helper_frame(43, false), "D43").has_value());
  ASSERT_TRUE(testing::eventually([&] {
    auto f = r.capture->next_frame(false);
    if (f && *f) got.push_back((*f)->payload);
    return !got.empty() && got.back() == "D43";
  }));
  // The first 8 as they came, then the keyframe that follows the cut.
  EXPECT_EQ(fmt::format("{}", fmt::join(got, " ")), "K1 D2 D3 D4 D5 D6 D7 D8 K42 D43");
}

TEST(HelperCapture, AHelperThatDiesMidFrameEndsTheCapture) {
  log::Capture cap;
  Running r;
  auto frame = helper_frame(1, true);
  frame.payload_len = 100;
  auto header = ipc::encode(ipc::HelperToAgent{frame});
  ASSERT_TRUE(header.has_value());
  ASSERT_TRUE(r.helper->send_raw(*header + "only ten b").has_value());
  r.helper->close();
  ASSERT_TRUE(testing::eventually([&] {
    auto f = r.capture->next_frame(false);
    return !f && f.error().full() == "the session helper stopped producing frames";
  }));
  EXPECT_TRUE(cap.contains("WARN", "Helper stream ended: the helper channel closed mid-payload: end of stream"));
  EXPECT_TRUE(r.capture->picture_not_live());
  EXPECT_FALSE(r.capture->set_display("1"));
}

TEST(HelperCapture, AFrameAnnouncingTooLargeAPayloadEndsTheReader) {
  log::Capture cap;
  Running r;
  auto frame = helper_frame(1, true);
  frame.payload_len = 33'554'433;
  ASSERT_TRUE(r.helper->send_raw(*ipc::encode(ipc::HelperToAgent{frame})).has_value());
  ASSERT_TRUE(testing::eventually([&] {
    return cap.contains("WARN", "Helper stream ended: announced a 33554433 byte payload, beyond the 33554432 byte limit");
  }));
}

// Messages of megabytes (a helper's long report, a big picture, a long text typed by the viewer)
// are parsed, written and logged off the io thread: every other task of the agent goes on
// meanwhile. Each case moves one such message and ends with what the io thread's guard found.
constexpr size_t kHugeText = 24u << 20;

TEST(HelperCapture, AHugeAnswerToTheDisplaysQuestionLeavesTheIoThreadFree) {
  Answered a(ipc::HelperToAgent{ipc::to_agent::Error{std::string(kHugeText, 'e')}});
  ASSERT_TRUE(a.started && !a.started->has_value());
  const std::string said = a.started->error().full();
  EXPECT_EQ(said.size(), kHugeText + std::string_view("the session helper answered DescribeDisplays with Error { message: \"\" }").size());
  EXPECT_TRUE(said.starts_with("the session helper answered DescribeDisplays with Error { message: \"eee"));
  EXPECT_TRUE(said.ends_with("eee\" }"));
  EXPECT_TRUE(a.sent_away);
  korvan::testing::expect_io_thread_unheld(a.rt);
}

enum class Huge { kReport, kPicture, kTypedText };

class HugeMessage : public ::testing::TestWithParam<Huge> {};

TEST_P(HugeMessage, LeavesTheIoThreadFree) {
  log::Capture cap;
  Running r;
  ASSERT_TRUE(r.capture);
  switch (GetParam()) {
    case Huge::kReport: {
      const std::string report(kHugeText, 'r');
      ASSERT_TRUE(r.helper->send(ipc::HelperToAgent{ipc::to_agent::Error{report}}).has_value());
      EXPECT_TRUE(testing::eventually([&] { return cap.contains("WARN", "Helper reported: " + report); }));
      break;
    }
    case Huge::kPicture: {
      const std::string picture(ipc::kMaxMessageBytes, 'p');
      ASSERT_TRUE(r.helper->send_frame(helper_frame(1, true), picture).has_value());
      auto f = r.frame();
      ASSERT_TRUE(f.has_value());
      EXPECT_TRUE(f->payload == picture);
      break;
    }
    case Huge::kTypedText: {
      const std::string typed(kHugeText, 't');
      auto sink = r.capture->input_sink();
      ASSERT_TRUE(sink->inject({.event_type = "text", .text = typed}, {0, 0, 10, 10}).has_value());
      auto m = r.helper->receive(60s);
      ASSERT_TRUE(m.has_value()) << m.error().full();
      const auto* input = std::get_if<ipc::to_helper::Input>(&*m);
      ASSERT_NE(input, nullptr) << name_of(*m);
      EXPECT_TRUE(input->event.text == typed);
      break;
    }
  }
  // The connection goes on: the next message is read as ever.
  ASSERT_TRUE(r.helper->send_frame(helper_frame(2, true), "after").has_value());
  ASSERT_TRUE(testing::eventually([&] {
    auto f = r.capture->next_frame(false);
    return f && *f && (*f)->payload == "after";
  }));
  korvan::testing::expect_io_thread_unheld(r.rt);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HugeMessage, ::testing::Values(Huge::kReport, Huge::kPicture, Huge::kTypedText),
                         [](const auto& info) {
                           switch (info.param) {
                             case Huge::kReport: return "Report";
                             case Huge::kPicture: return "Picture";
                             case Huge::kTypedText: return "TypedText";
                           }
                           return "Unknown";
                         });

TEST(HelperChoice, DecidesOnTheFirstAnswer) {
  HelperAnswer ok;
  ok.accepted = true;
  HelperAnswer bad;
  bad.text = "broken";
  EXPECT_EQ(choose(ok, false).kind, Decision::Chosen);
  EXPECT_EQ(choose(bad, true).text, "broken");
  EXPECT_EQ(choose(std::nullopt, false).kind, Decision::Undecided);
  EXPECT_EQ(choose(std::nullopt, true).text, "it never answered");
  EXPECT_EQ(still_waiting_for(ok), "as it was deciding which of its helpers to show");
}

}  // namespace
}  // namespace korvan::screen::helper_capture
