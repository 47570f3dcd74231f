// The helper socket: what crosses "screen-helper.sock" between the agent and the session helper.
//
// Each message is a 4-byte big-endian body length N (1 to 33554432), then N bytes of compact JSON
// whose first key is "type"; a "frame" body is followed by its raw picture payload of
// "payload_len" bytes. The agent writes AgentToHelper and reads HelperToAgent; the session helper
// the other way round. There is no way to find the next message after a bad one: a connection
// on which a read or a write failed is ended by its owner.
//
//   ipc::Channel channel(std::move(socket));
//   KORVAN_CO_TRY_STATUS(co_await channel.send(ipc::AgentToHelper{ipc::to_helper::DescribeDisplays{}}));
//   KORVAN_CO_TRY(auto in, co_await channel.next_message<ipc::HelperToAgent>());
//   if (auto* d = std::get_if<ipc::to_agent::Displays>(&in.message)) ...
//
// A Channel is used by one reading task and one writing task at a time, never more (split()
// gives each its own half). Nothing here keeps state between calls or takes a lock.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/local/stream_protocol.hpp>

#include "async/runtime.h"
#include "base/error.h"
#include "screen/capture.h"
#include "screen/input.h"

namespace korvan::screen::ipc {

inline constexpr std::string_view kSocketName = "screen-helper.sock";
// The largest body, and the largest frame payload, either side accepts.
inline constexpr uint32_t kMaxMessageBytes = 33'554'432;

// The runtime directory joined with "screen-helper.sock": QUILLMAR_RUNTIME_DIR when it is set
// (used as it is, even empty: the bare name then), else the layout's runtime directory.
std::filesystem::path socket_path();

// One display as a helper describes it; the same fields as capture::DisplayInfo. JSON keys are
// camelCase ("displayId", "isPrimary", "scaleFactor").
struct DisplayDescriptor {
  std::string display_id;
  std::string name;
  int32_t width = 0;
  int32_t height = 0;
  int32_t x = 0;
  int32_t y = 0;
  bool is_primary = false;
  double scale_factor = 1.0;
  bool operator==(const DisplayDescriptor&) const = default;

  static DisplayDescriptor from(const capture::DisplayInfo& info);
  capture::DisplayInfo info() const;
};

namespace to_helper {
struct DescribeSession {
  bool operator==(const DescribeSession&) const = default;
};
struct DescribeDisplays {
  bool operator==(const DescribeDisplays&) const = default;
};
struct StartCapture {
  std::string session_id;
  std::string display_id;
  bool operator==(const StartCapture&) const = default;
};
struct Input {
  input::InputEvent event;
  input::DisplayGeometry display;
  bool operator==(const Input&) const = default;
};
struct RequestKeyframe {
  bool operator==(const RequestKeyframe&) const = default;
};
struct SetDisplay {
  std::string display_id;
  bool operator==(const SetDisplay&) const = default;
};
struct StopCapture {
  std::string session_id;
  bool operator==(const StopCapture&) const = default;
};
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};
}  // namespace to_helper

// Agent to helper, in the order of the tags "describe_session", "describe_displays",
// "start_capture", "input", "request_keyframe", "set_display", "stop_capture", "shutdown".
using AgentToHelper =
    std::variant<to_helper::DescribeSession, to_helper::DescribeDisplays, to_helper::StartCapture, to_helper::Input,
                 to_helper::RequestKeyframe, to_helper::SetDisplay, to_helper::StopCapture, to_helper::Shutdown>;

namespace to_agent {
struct SessionInfo {
  uint32_t session_id = 0;
  bool interactive = false;
  std::string agent_version;
  bool operator==(const SessionInfo&) const = default;
};
struct Displays {
  std::vector<DisplayDescriptor> displays;
  bool secure_desktop_active = false;
  bool operator==(const Displays&) const = default;
};
struct Frame {
  std::string session_id;
  std::string display_id;
  uint64_t sequence = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t codec = capture::kCodecJpeg;
  bool keyframe = false;
  std::vector<std::array<int32_t, 4>> damage;  // x, y, width, height
  std::optional<std::pair<int32_t, int32_t>> cursor;
  uint64_t payload_len = 0;
  bool operator==(const Frame&) const = default;
};
struct DesktopState {
  std::string desktop;
  bool has_input = false;
  bool operator==(const DesktopState&) const = default;
};
struct PictureState {
  bool live = false;
  bool operator==(const PictureState&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
}  // namespace to_agent

// Helper to agent, in the order of the tags "session_info", "displays", "frame",
// "desktop_state", "picture_state", "error".
using HelperToAgent = std::variant<to_agent::SessionInfo, to_agent::Displays, to_agent::Frame, to_agent::DesktopState,
                                   to_agent::PictureState, to_agent::Error>;

// The message's body without its length: compact JSON, "type" first, every field present.
// Fails with "failed to serialise IPC message" (text that is not UTF-8 beneath).
Result<std::string> body(const AgentToHelper& message);
Result<std::string> body(const HelperToAgent& message);

// Length prefix and body. Fails as body() does, and with "IPC message of {} bytes exceeds the {}
// byte limit" for a body over kMaxMessageBytes.
Result<std::string> encode(const AgentToHelper& message);
Result<std::string> encode(const HelperToAgent& message);

// N from the 4 prefix bytes: "IPC message length is zero", "IPC message length {} exceeds the {}
// byte limit".
Result<uint32_t> decode_length(std::span<const uint8_t, 4> prefix);

// One body into a message of the set T (AgentToHelper or HelperToAgent). "type" may stand
// anywhere but only once; unknown keys are skipped; a field given twice, a missing field (but
// "cursor" of a frame), a wrong type or an integer out of range fails; the array form [tag,
// fields...] is read too. Every failure is "failed to parse IPC message" with the JSON reader's
// description beneath.
template <class T>
Result<T> decode(std::string_view body);
template <>
Result<AgentToHelper> decode<AgentToHelper>(std::string_view body);
template <>
Result<HelperToAgent> decode<HelperToAgent>(std::string_view body);

// The debug form used in texts: `Name { field: value, ... }`.
std::string debug(const HelperToAgent& message);
std::string debug(const DisplayDescriptor& display);

// The frame that carries `frame`'s picture: payload_len is the payload's size; damage and the
// size are clamped to the signed 32-bit range.
to_agent::Frame frame_message(const capture::CapturedFrame& frame, std::string session_id, std::string display_id,
                              uint64_t sequence, int32_t codec);
// The captured frame a frame message and its payload stand for (negative damage clamped to 0).
capture::CapturedFrame captured_frame(const to_agent::Frame& frame, std::string payload);

template <class T>
struct Incoming {
  T message;
  std::optional<std::string> payload;  // read for a frame the agent receives
};

// One connected helper-socket stream, or one half of one (split()). Its operations suspend while
// the socket cannot take or give bytes; a cancelled operation throws operation_aborted, and the
// connection must then not be used further (a message may be half written or half read).
class Channel {
 public:
  using Socket = asio::local::stream_protocol::socket;

  explicit Channel(Socket socket) : socket_(std::move(socket)) {}
  Channel(Channel&&) noexcept = default;
  Channel& operator=(Channel&&) noexcept = default;

  // Writes one message. Fails as encode() does (nothing written), or with "failed to send to
  // the other end of the helper channel" and the system error. The message (and a payload) is
  // referred to until the task ends: await it in the expression that makes it.
  async::Task<Status> send(const AgentToHelper& message);
  async::Task<Status> send(const HelperToAgent& message);
  // Writes the messages in order with one write. Fails as encode() does for any of them
  // (nothing written), or as send does. Messages that carry much text are encoded on the
  // blocking pool, which is why the task takes them over (pass a named vector, moved).
  async::Task<Status> send(std::vector<AgentToHelper> messages);
  // Writes a frame message and then its payload, with nothing of this connection in between.
  // Fails as encode() does, with "failed to send a frame header" or "failed to send a frame
  // payload".
  async::Task<Status> send_with_payload(const HelperToAgent& message, std::string_view payload);

  // The next message of the set T, with the payload of a HelperToAgent frame. Fails with "the
  // helper channel closed", decode_length's texts, "the helper channel closed mid-message",
  // decode's text, "announced a {} byte payload, beyond the {} byte limit" (before any payload
  // byte is read) and "the helper channel closed mid-payload". Nothing of a failed message is
  // returned.
  template <class T>
  async::Task<Result<Incoming<T>>> next_message();

  // Two channels on one connection: the first for reading, the second for writing (the
  // descriptor is duplicated, so each half is its own socket object and the connection closes
  // when both are gone). Fails with the system error of the duplication.
  static Result<std::pair<Channel, Channel>> split(Channel whole);

  Socket& socket() { return socket_; }

 private:
  async::Task<Status> write_all(std::string_view bytes, std::string_view failure);
  async::Task<Result<std::string>> read_body();
  async::Task<Result<std::string>> read_payload(uint64_t length);
  Socket socket_;
};

template <>
async::Task<Result<Incoming<AgentToHelper>>> Channel::next_message<AgentToHelper>();
template <>
async::Task<Result<Incoming<HelperToAgent>>> Channel::next_message<HelperToAgent>();

}  // namespace korvan::screen::ipc
