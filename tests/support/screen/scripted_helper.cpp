#include "support/screen/scripted_helper.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

namespace korvan::testing {

namespace screen_ipc = screen::ipc;

Result<std::unique_ptr<ScriptedHelper>> ScriptedHelper::connect(const std::filesystem::path& path,
                                                                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return fail("socket path too long");
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno_error("socket"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      return std::make_unique<ScriptedHelper>(fd);
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() > deadline) return fail("could not connect in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ScriptedHelper::~ScriptedHelper() { close(); }

void ScriptedHelper::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::string> ScriptedHelper::read_exactly(size_t n, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("timed out");
    pollfd pfd{fd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return fail("timed out");
    std::array<char, 65536> buf;
    ssize_t got = ::read(fd_, buf.data(), std::min(buf.size(), n - out.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return fail("end of stream");
    out.append(buf.data(), static_cast<size_t>(got));
  }
  return out;
}

Result<screen_ipc::AgentToHelper> ScriptedHelper::receive(std::chrono::milliseconds limit) {
  KORVAN_TRY(std::string prefix, read_exactly(4, limit));
  std::array<uint8_t, 4> p;
  std::memcpy(p.data(), prefix.data(), 4);
  KORVAN_TRY(uint32_t n, screen_ipc::decode_length(std::span<const uint8_t, 4>(p)));
  KORVAN_TRY(std::string body, read_exactly(n, limit));
  return screen_ipc::decode<screen_ipc::AgentToHelper>(body);
}

bool ScriptedHelper::closed_by_agent(std::chrono::milliseconds limit) {
  auto r = read_exactly(1, limit);
  return !r && r.error().message() == "end of stream";
}

Status ScriptedHelper::send_raw(std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errno_error("send"));
    off += static_cast<size_t>(n);
  }
  return {};
}

Status ScriptedHelper::send(const screen_ipc::HelperToAgent& message) {
  KORVAN_TRY(std::string bytes, screen_ipc::encode(message));
  return send_raw(bytes);
}

Status ScriptedHelper::send_frame(screen_ipc::to_agent::Frame frame, std::string_view payload) {
  frame.payload_len = payload.size();
  KORVAN_TRY(std::string bytes, screen_ipc::encode(screen_ipc::HelperToAgent{std::move(frame)}));
  bytes.append(payload);
  return send_raw(bytes);
}

screen_ipc::to_agent::Frame helper_frame(uint64_t sequence, bool keyframe, int32_t w, int32_t h) {
  screen_ipc::to_agent::Frame f;
  f.session_id = "helper";
  f.sequence = sequence;
  f.width = w;
  f.height = h;
  f.keyframe = keyframe;
  if (!keyframe) f.damage.push_back({0, 0, w / 2, h / 2});
  return f;
}

}  // namespace korvan::testing
