#include "host_window/share_view.h"

#include <qrencode.h>

#include <atomic>

#include <fmt/format.h>

namespace korvan::host_ui::app {

namespace {

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

constexpr uint32_t kModulePixels = 4;
constexpr uint32_t kQuietModules = 4;

}  // namespace

uint64_t next_picture_version() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

std::optional<Picture> qr_image(const std::string& text) {
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M));
  if (!code || code->width <= 0) return std::nullopt;
  const uint32_t modules = static_cast<uint32_t>(code->width);
  Picture p;
  p.size = (modules + 2 * kQuietModules) * kModulePixels;
  p.rgba.assign(static_cast<size_t>(p.size) * p.size * 4, 255);
  for (uint32_t my = 0; my < modules; ++my) {
    for (uint32_t mx = 0; mx < modules; ++mx) {
      if ((code->data[my * modules + mx] & 1) == 0) continue;
      for (uint32_t dy = 0; dy < kModulePixels; ++dy) {
        for (uint32_t dx = 0; dx < kModulePixels; ++dx) {
          const size_t x = (mx + kQuietModules) * kModulePixels + dx;
          const size_t y = (my + kQuietModules) * kModulePixels + dy;
          uint8_t* px = &p.rgba[(y * p.size + x) * 4];
          px[0] = px[1] = px[2] = 0;
        }
      }
    }
  }
  return p;
}

std::string share_code_text(const std::string& code) {
  if (code.size() == 8) return fmt::format("{} {}", code.substr(0, 4), code.substr(4));
  return code;
}

std::string share_sentence(const protocol::ShareInfo& info, int64_t now_unix) {
  const int64_t minutes = info.expires_at > now_unix ? (info.expires_at - now_unix) / 60 : 0;
  const std::string_view can = info.role == "viewer" ? "see" : "see and control";
  std::string how_long = "until you remove them";
  if (info.access_seconds && *info.access_seconds > 0) {
    const int64_t s = *info.access_seconds;
    if (s % 3600 == 0) {
      how_long = fmt::format("for {} hours, or until you remove them", s / 3600);
    } else {
      how_long = fmt::format("for {} minutes, or until you remove them", std::max<int64_t>(1, s / 60));
    }
  }
  return fmt::format("Works once, for the next {} minutes. Whoever uses it will be able to {} this computer {}.",
                     minutes, can, how_long);
}

ShareView::ShareView(const ShareRequest& request)
    : worker(std::make_unique<Worker<Result<protocol::ShareInfo>>>(request)) {}

void ShareView::finish() {
  if (!worker || !worker->finished()) return;
  std::optional<Result<protocol::ShareInfo>> done = worker->take();
  worker.reset();
  if (done && *done) {
    const protocol::ShareInfo& got = **done;
    picture = qr_image(got.redeem_url ? *got.redeem_url : got.code);
    picture_version = next_picture_version();
    info = got;
    error.reset();
    return;
  }
  error = done ? (*done).error().full() : std::string("the share request crashed");
  info.reset();
  picture.reset();
  picture_version = next_picture_version();
}

}  // namespace korvan::host_ui::app
