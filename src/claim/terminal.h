// The person at the terminal during a phone claim: the claim shown as a QR code, its link and
// match code, and the question whether to join the account that approved it.
//
//   claim::Terminal terminal(streams, claim::plain_output(streams.output));
//   terminal.show(claim, /*renewal=*/false);
//   if (terminal.confirm(account, approved_by)) { ... }
#pragma once

#include <string>
#include <string_view>

#include "claim/claim.h"
#include "join/flow.h"

namespace korvan::claim {

// What the claim flow asks of its front end. Both calls block the calling thread and report no
// failure: output that cannot be written is lost, input that cannot be read is a no.
class AtTheTerminal {
 public:
  virtual ~AtTheTerminal() = default;
  // Shows the claim; `renewal` is set for the second and third claim of a run.
  virtual void show(const Claim& claim, bool renewal) = 0;
  // Asks whether to join; the texts are cleaned already and may be empty. True for yes.
  virtual bool confirm(std::string_view account, std::string_view approved_by) = 0;
};

// The front end on a join command's streams: lines go to `out`, the answer is read from
// `input`, and the QR block is written straight to `output` (the descriptor under `out`, which
// is flushed first) in one write loop, so it reaches the terminal whole. Holds a reference to
// the streams, which must outlive it.
class Terminal final : public AtTheTerminal {
 public:
  Terminal(const join::Streams& streams, bool plain) : streams_(streams), plain_(plain) {}

  void show(const Claim& claim, bool renewal) override;
  bool confirm(std::string_view account, std::string_view approved_by) override;

  bool plain() const { return plain_; }

 private:
  const join::Streams& streams_;
  bool plain_;  // no terminal escape sequences at all
};

// True when `fd` is not a terminal, or TERM is exactly "dumb".
bool plain_output(int fd);

// The QR code of `link` (level M, the smallest version that holds it) drawn in half blocks with
// a quiet zone of 4 modules, one text row per two module rows, each row ending in "\n"; every
// row wrapped in black-on-bright-white escapes unless `plain`. Empty when no QR code can hold
// the link.
std::string qr_block(std::string_view link, bool plain);

// Reads one answer from `fd`: at most 64 bytes, up to and including the first line end, nothing
// beyond it. Yes when it is valid UTF-8 and, trimmed and ASCII-lower-cased, "y" or "yes".
bool read_yes(int fd);

}  // namespace korvan::claim
