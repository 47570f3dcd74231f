// A session helper that a test scripts message by message, over a real Unix socket, with plain
// blocking socket calls (usable from the test thread and from a forked child).
//
//   auto helper = testing::ScriptedHelper::connect(path);          // retries until it binds
//   auto m = helper->receive();                                    // the agent's next message
//   helper->send(ipc::HelperToAgent{ipc::to_agent::Displays{...}});
//   helper->send_frame(frame_msg, payload);
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "screen/ipc.h"

namespace korvan::testing {

class ScriptedHelper {
 public:
  // Connects to `path`, trying every 5 ms until it accepts or `limit` of real time has passed.
  static Result<std::unique_ptr<ScriptedHelper>> connect(const std::filesystem::path& path,
                                                         std::chrono::milliseconds limit = std::chrono::seconds(10));
  explicit ScriptedHelper(int fd) : fd_(fd) {}
  ~ScriptedHelper();
  ScriptedHelper(const ScriptedHelper&) = delete;
  ScriptedHelper& operator=(const ScriptedHelper&) = delete;

  // The agent's next message; "timed out" after `limit`, "end of stream" when it closed.
  Result<screen::ipc::AgentToHelper> receive(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True when the agent closed the connection (end of stream) within `limit`, nothing else read.
  bool closed_by_agent(std::chrono::milliseconds limit = std::chrono::seconds(10));
  Status send(const screen::ipc::HelperToAgent& message);
  // A frame message with payload_len set to the payload's size, then the payload.
  Status send_frame(screen::ipc::to_agent::Frame frame, std::string_view payload);
  Status send_raw(std::string_view bytes);
  void close();
  int fd() const { return fd_; }

 private:
  Result<std::string> read_exactly(size_t n, std::chrono::milliseconds limit);
  int fd_;
};

// A frame message of `w` x `h`, whole picture when `keyframe`.
screen::ipc::to_agent::Frame helper_frame(uint64_t sequence, bool keyframe, int32_t w = 64, int32_t h = 48);

}  // namespace korvan::testing
