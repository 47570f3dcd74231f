// The share panel's state and texts: one share request on a worker thread (the elevated share
// step), its code as text and as a QR picture, and the sentence that says what the code allows.
//
//   auto view = std::make_unique<ShareView>(request);  // starts the worker
//   view->finish();                                      // each frame; collects it once done
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "host_ui/protocol.h"
#include "host_window/worker.h"

namespace korvan::host_ui::app {

// A picture of square pixels, four bytes each (RGBA), rows from the top.
struct Picture {
  uint32_t size = 0;
  std::vector<uint8_t> rgba;
};

// A number no picture of this process had before: the window's texture of a panel's picture is
// made again whenever the number changes, so a new share view or a reset join view must never
// start counting afresh and match the picture it replaces.
uint64_t next_picture_version();

// `text` as a QR code at error-correction level M, the smallest version that holds it, 4 x 4
// pixels a module with a white quiet zone of 4 modules; none when it cannot be encoded.
std::optional<Picture> qr_image(const std::string& text);

// "ABCD 1234" for a code of eight characters; any other code as it is.
std::string share_code_text(const std::string& code);

// "Works once, for the next {} minutes. Whoever uses it will be able to {} this computer {}."
std::string share_sentence(const protocol::ShareInfo& info, int64_t now_unix);

using ShareRequest = std::function<Result<protocol::ShareInfo>()>;

struct ShareView {
  explicit ShareView(const ShareRequest& request);

  // Collects the worker once it has finished: the info and its picture (from `redeem_url`, else
  // the code), or the error with its causes ("the share request crashed" for a worker that
  // threw).
  void finish();
  bool busy() const { return worker != nullptr; }

  std::optional<protocol::ShareInfo> info;
  std::optional<Picture> picture;
  uint64_t picture_version = 0;  // next_picture_version() of the current picture (or its removal)
  std::optional<std::string> error;
  std::unique_ptr<Worker<Result<protocol::ShareInfo>>> worker;
};

}  // namespace korvan::host_ui::app
