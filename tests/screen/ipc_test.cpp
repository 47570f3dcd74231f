#include "screen/ipc.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "layout/layout.h"
#include "support/async/run.h"
#include "support/env/scoped_env.h"
#include "support/screen/scripted_helper.h"

namespace korvan::screen::ipc {
namespace {

using testing::run_task;

std::string hex_prefix(std::string_view bytes) {
  return fmt::format("{:02x} {:02x} {:02x} {:02x}", uint8_t(bytes[0]), uint8_t(bytes[1]), uint8_t(bytes[2]),
                     uint8_t(bytes[3]));
}

// Both ends of a connected Unix stream: the first as a Channel on `rt`, the second a plain fd.
struct Pair {
  Pair(Channel c, int p) : channel(std::move(c)), peer(p) {}
  Channel channel;
  int peer;
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
  void write(std::string_view bytes) const { ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void close_peer() {
    ::close(peer);
    peer = -1;
  }
};

std::unique_ptr<Pair> socket_pair(async::Runtime& rt) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Channel::Socket s(rt.executor());
  s.assign(asio::local::stream_protocol(), fds[0]);
  return std::make_unique<Pair>(Channel(std::move(s)), fds[1]);
}

std::string read_all(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += size_t(r);
  }
  out.resize(got);
  return out;
}

TEST(HelperProtocol, WritesTheMessagesByteForByte) {
  auto keyframe = encode(AgentToHelper{to_helper::RequestKeyframe{}});
  ASSERT_TRUE(keyframe.has_value());
  EXPECT_EQ(keyframe->size(), 31u);
  EXPECT_EQ(hex_prefix(*keyframe), "00 00 00 1b");
  EXPECT_EQ(keyframe->substr(4), R"({"type":"request_keyframe"})");

  auto picture = encode(HelperToAgent{to_agent::PictureState{false}});
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(hex_prefix(*picture), "00 00 00 25");
  EXPECT_EQ(picture->substr(4), R"({"type":"picture_state","live":false})");

  // The frame body, then its payload, straight after, through a real socket.
  async::Runtime rt;
  auto pair = socket_pair(rt);
  to_agent::Frame frame{"helper", "1", 7, 1440, 900, 2, true, {{0, 0, 1440, 900}}, std::nullopt, 4096};
  const std::string payload(4096, '\x5a');
  Status sent = run_task(rt, pair->channel.send_with_payload(HelperToAgent{frame}, payload));
  ASSERT_TRUE(sent.has_value()) << sent.error().full();
  const std::string expected_body =
      R"({"type":"frame","session_id":"helper","display_id":"1","sequence":7,"width":1440,"height":900,"codec":2,)"
      R"("keyframe":true,"damage":[[0,0,1440,900]],"cursor":null,"payload_len":4096})";
  ASSERT_EQ(expected_body.size(), 179u);
  std::string wire = read_all(pair->peer, 4 + 179 + 4096);
  EXPECT_EQ(hex_prefix(wire), "00 00 00 b3");
  EXPECT_EQ(wire.substr(4, 179), expected_body);
  EXPECT_EQ(wire.substr(183), payload);

  // No damage and no payload: "damage":[] and the next prefix follows at once.
  frame.damage.clear();
  frame.payload_len = 0;
  ASSERT_TRUE(run_task(rt, pair->channel.send_with_payload(HelperToAgent{frame}, "")).has_value());
  ASSERT_TRUE(run_task(rt, pair->channel.send(HelperToAgent{to_agent::PictureState{true}})).has_value());
  auto first = ipc::body(HelperToAgent{frame});
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->find(R"("damage":[])"), std::string::npos);
  std::string next = read_all(pair->peer, 4 + first->size() + 4);
  EXPECT_EQ(hex_prefix(next.substr(4 + first->size())), "00 00 00 24");
}

TEST(HelperProtocol, EveryMessageReadsBackAsWritten) {
  input::InputEvent event{"pointer_move", 0.25, 0.5, "", 0.0, 1.5, "KeyA", "é"};
  std::vector<AgentToHelper> agent = {
      to_helper::DescribeSession{},      to_helper::DescribeDisplays{},       to_helper::StartCapture{"helper", ""},
      to_helper::Input{event, {-1920, 0, 1920, 1080}}, to_helper::RequestKeyframe{}, to_helper::SetDisplay{"2"},
      to_helper::StopCapture{"helper"},  to_helper::Shutdown{}};
  for (const auto& m : agent) {
    auto bytes = ipc::body(m);
    ASSERT_TRUE(bytes.has_value());
    auto back = decode<AgentToHelper>(*bytes);
    ASSERT_TRUE(back.has_value()) << *bytes << ": " << back.error().full();
    EXPECT_EQ(*back, m) << *bytes;
  }
  std::vector<HelperToAgent> helper = {
      to_agent::SessionInfo{4294967295u, true, "0.1.129"},
      to_agent::Displays{{{"1", "Screen \"A\"", 1440, 900, 0, 0, true, 2.0}, {"2", "B", 800, 600, -800, 0, false, 1.25}},
                         true},
      to_agent::Frame{"helper", "", 18446744073709551615u, 1, 1, 2, false, {{1, 2, 3, 4}}, std::make_pair(-5, 6), 0},
      to_agent::DesktopState{"Default", true},
      to_agent::PictureState{true},
      to_agent::Error{"line\nbreak"}};
  for (const auto& m : helper) {
    auto bytes = ipc::body(m);
    ASSERT_TRUE(bytes.has_value());
    auto back = decode<HelperToAgent>(*bytes);
    ASSERT_TRUE(back.has_value()) << *bytes << ": " << back.error().full();
    EXPECT_EQ(*back, m) << *bytes;
  }
}

TEST(HelperProtocol, ReadsStrictlyButLeniently) {
  const std::string frame_tail =
      R"("session_id":"helper","display_id":"1","sequence":7,"width":1440,"height":900,"codec":2,"keyframe":true,)"
      R"("damage":[],"payload_len":0)";
  const std::string display =
      R"({"displayId":"1","name":"A","width":1440,"height":900,"x":0,"y":0,"isPrimary":true,"scaleFactor":2})";
  struct Case {
    std::string body;
    bool ok;
  };
  std::vector<Case> cases = {
      {R"({"live":true,"type":"picture_state"})", true},                            // "type" last
      {R"({"type":"picture_state","note":"x","live":true})", true},                 // an extra key
      {R"({"live":true})", false},                                                  // no "type"
      {R"({"type":"picture_state","type":"picture_state","live":true})", false},    // twice
      {R"({"type":"Frame",)" + frame_tail + "}", false},                            // wrong case
      {R"({"type":"picture_state","live":true,"live":false})", false},              // a repeated field
      {R"({"type":"frame",)" + frame_tail + "}", true},                             // no cursor
      {R"({"type":"frame",)" + frame_tail + R"(,"cursor":null})", true},            // cursor null
      {R"({"type":"frame","session_id":"helper","display_id":"1","sequence":7,"width":1440,"height":900,"codec":2,)"
       R"("keyframe":true,"payload_len":0})", false},                               // no damage
      {R"({"type":"frame",)" + frame_tail + R"(,"cursor":[1]})", false},            // a cursor of one
      {R"({"type":"displays","displays":[)" + display + R"(],"secure_desktop_active":false})", true},  // scale 2
      {R"({"type":"session_info","session_id":-1,"interactive":true,"agent_version":"x"})", false},
      {R"({"type":"picture_state","live":true})" "\n  ", true},                      // trailing line feed
      {R"({"type":"picture_state","live":true}{"type":"shutdown"})", false},       // two objects
      {R"(["picture_state",true])", true},                                          // the array form
      {R"(["picture_state"])", false},                                              // too few
      {R"(["picture_state",true,1])", false},                                       // too many
      {R"({"type":"displays","displays":[{"displayId":"1","name":"A","width":1440,"height":900,"x":0,"y":0,)"
       R"("isPrimary":true,"scaleFactor":null}],"secure_desktop_active":false})", false},
      {R"({"type":"frame",)" + frame_tail + R"(,"width":1440.0})", false},          // a field repeated
      {R"({"type":"frame","session_id":"helper","display_id":"1","sequence":7,"width":1440.0,"height":900,)"
       R"("codec":2,"keyframe":true,"damage":[],"payload_len":0})", false},         // 1440.0
      {R"({"type":"frame","session_id":"helper","display_id":"1","sequence":7,"width":2147483648,"height":900,)"
       R"("codec":2,"keyframe":true,"damage":[],"payload_len":0})", false},         // beyond 32 bits
      {R"({"type":7})", false},
      {R"("picture_state")", false},
  };
  for (const auto& c : cases) {
    auto r = decode<HelperToAgent>(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.body << (r ? "" : ": " + r.error().full());
    if (!r) {
      EXPECT_EQ(r.error().message(), "failed to parse IPC message") << c.body;
    }
  }
  auto scale = decode<HelperToAgent>(R"({"type":"displays","displays":[)" + display + R"(],"secure_desktop_active":false})");
  ASSERT_TRUE(scale.has_value());
  EXPECT_EQ(std::get<to_agent::Displays>(*scale).displays[0].scale_factor, 2.0);
  EXPECT_TRUE(decode<AgentToHelper>(R"({"type":"shutdown","reason":"x"})").has_value());
  auto unknown = decode<AgentToHelper>(R"({"type":"reboot"})");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().full(),
            "failed to parse IPC message: unknown variant `reboot`, expected one of `describe_session`, "
            "`describe_displays`, `start_capture`, `input`, `request_keyframe`, `set_display`, `stop_capture`, "
            "`shutdown`");

  // A scale factor that is not finite is written as null, and then refused.
  to_agent::Displays bad{{{"1", "A", 1, 1, 0, 0, true, std::numeric_limits<double>::infinity()}}, false};
  auto written = ipc::body(HelperToAgent{bad});
  ASSERT_TRUE(written.has_value());
  EXPECT_NE(written->find(R"("scaleFactor":null)"), std::string::npos);
  EXPECT_FALSE(decode<HelperToAgent>(*written).has_value());
}

TEST(HelperProtocol, LengthsAreLimited) {
  struct Case {
    std::array<uint8_t, 4> prefix;
    std::string result;
  };
  for (const auto& c : std::vector<Case>{{{0, 0, 0, 0}, "IPC message length is zero"},
                                         {{0, 0, 0, 1}, "1"},
                                         {{2, 0, 0, 0}, "33554432"},
                                         {{2, 0, 0, 1}, "IPC message length 33554433 exceeds the 33554432 byte limit"},
                                         {{0xff, 0xff, 0xff, 0xff}, "IPC message length 4294967295 exceeds the 33554432 byte limit"}}) {
    auto r = decode_length(std::span<const uint8_t, 4>(c.prefix));
    EXPECT_EQ(r ? std::to_string(*r) : r.error().full(), c.result);
  }
  // A body of 33554433 bytes is refused and nothing is written.
  const std::string empty_body = R"({"type":"error","message":""})";
  std::string text(33'554'433 - empty_body.size(), 'x');
  auto big = encode(HelperToAgent{to_agent::Error{text}});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().full(), "IPC message of 33554433 bytes exceeds the 33554432 byte limit");
  text.pop_back();
  EXPECT_TRUE(encode(HelperToAgent{to_agent::Error{text}}).has_value());
  // Text that is not UTF-8 cannot be written.
  auto bad = encode(HelperToAgent{to_agent::Error{"\xff"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "failed to serialise IPC message");
}

TEST(HelperProtocol, AReaderStopsAtEveryBrokenPlace) {
  async::Runtime rt;
  const auto frame = encode(HelperToAgent{to_agent::Frame{"helper", "1", 1, 2, 2, 2, true, {}, std::nullopt, 10}});
  ASSERT_TRUE(frame.has_value());
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  std::vector<Case> cases = {
      {"nothing", "", "the helper channel closed: end of stream"},
      {"two prefix bytes", std::string("\0\0", 2), "the helper channel closed: end of stream"},
      {"inside the body", frame->substr(0, 20), "the helper channel closed mid-message: end of stream"},
      {"inside the payload", *frame + "12345", "the helper channel closed mid-payload: end of stream"},
      {"a zero length", std::string("\0\0\0\0", 4), "IPC message length is zero"},
      {"an unreadable body", std::string("\0\0\0\x02{]", 6),
       "failed to parse IPC message: "},
  };
  for (const auto& c : cases) {
    auto pair = socket_pair(rt);
    pair->write(c.bytes);
    pair->close_peer();
    auto r = run_task(rt, pair->channel.next_message<HelperToAgent>());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().full().starts_with(c.error)) << c.name << ": " << r.error().full();
  }
  // An announced payload over the limit is refused before a byte of it is read: the writer
  // keeps the socket open, so a reader that tried to read it would hang.
  auto pair = socket_pair(rt);
  auto huge = encode(HelperToAgent{to_agent::Frame{"helper", "1", 1, 2, 2, 2, true, {}, std::nullopt, 33'554'433}});
  ASSERT_TRUE(huge.has_value());
  pair->write(*huge);
  auto r = run_task(rt, pair->channel.next_message<HelperToAgent>(), std::chrono::seconds(5));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full(), "announced a 33554433 byte payload, beyond the 33554432 byte limit");
  // A message after a whole one: the next read ends cleanly at the end of the stream.
  auto again = socket_pair(rt);
  auto ok = encode(HelperToAgent{to_agent::PictureState{true}});
  again->write(*ok);
  again->close_peer();
  auto m = run_task(rt, again->channel.next_message<HelperToAgent>());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->message, HelperToAgent{to_agent::PictureState{true}});
  auto end = run_task(rt, again->channel.next_message<HelperToAgent>());
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().message(), "the helper channel closed");
}

TEST(HelperProtocol, TheSocketPathFollowsTheRuntimeDirectory) {
  {
    testing::ScopedEnv dir("QUILLMAR_RUNTIME_DIR", "");
    EXPECT_EQ(socket_path(), std::filesystem::path("screen-helper.sock"));
  }
  {
    testing::ScopedEnv dir("QUILLMAR_RUNTIME_DIR", "/tmp/x y");
    EXPECT_EQ(socket_path(), std::filesystem::path("/tmp/x y/screen-helper.sock"));
  }
  testing::ScopedEnv dir("QUILLMAR_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(socket_path().filename(), "screen-helper.sock");
  EXPECT_EQ(socket_path().parent_path(), layout::Layout::current().runtime_dir());
}

TEST(HelperProtocol, TheDebugFormNamesEveryField) {
  EXPECT_EQ(debug(HelperToAgent{to_agent::PictureState{false}}), "PictureState { live: false }");
  EXPECT_EQ(debug(HelperToAgent{to_agent::Displays{{{"1", "A \"x\"", 1440, 900, 0, 0, true, 2.0}}, false}}),
            "Displays { displays: [DisplayDescriptor { display_id: \"1\", name: \"A \\\"x\\\"\", width: 1440, height: "
            "900, x: 0, y: 0, is_primary: true, scale_factor: 2.0 }], secure_desktop_active: false }");
  EXPECT_EQ(debug(HelperToAgent{to_agent::Frame{"helper", "1", 7, 1440, 900, 2, true, {{0, 0, 1440, 900}},
                                                std::make_pair(3, 4), 9}}),
            "Frame { session_id: \"helper\", display_id: \"1\", sequence: 7, width: 1440, height: 900, codec: 2, "
            "keyframe: true, damage: [(0, 0, 1440, 900)], cursor: Some((3, 4)), payload_len: 9 }");
}

}  // namespace
}  // namespace korvan::screen::ipc
