#include "claim/terminal.h"

#include <qrencode.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"
#include "build_config.h"

namespace korvan::claim {

namespace {

constexpr size_t kMaxAnswer = 64;
constexpr int kQuietZone = 4;

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

bool plain_output(int fd) {
  if (::isatty(fd) == 0) return true;
  const char* term = std::getenv("TERM");
  return term != nullptr && std::string_view(term) == "dumb";
}

std::string qr_block(std::string_view link, bool plain) {
  // The generator reads a C string: a link with a NUL in it would be cut short, and a code
  // that opens a different link is worse than none.
  if (link.find('\0') != std::string_view::npos) return {};
  const std::string text(link);
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code || code->width <= 0) return {};

  const int n = code->width;
  const int side = n + 2 * kQuietZone;
  auto dark = [&](int x, int y) {
    x -= kQuietZone;
    y -= kQuietZone;
    if (x < 0 || y < 0 || x >= n || y >= n) return false;
    return (code->data[static_cast<size_t>(y) * static_cast<size_t>(n) + static_cast<size_t>(x)] & 1) != 0;
  };

  std::string block;
  block.reserve(static_cast<size_t>((side + 1) / 2) * (static_cast<size_t>(side) * 3 + 16));
  for (int y = 0; y < side; y += 2) {
    if (!plain) block += "\x1b[30;107m";
    for (int x = 0; x < side; ++x) {
      const bool upper = dark(x, y);
      const bool lower = y + 1 < side && dark(x, y + 1);
      if (upper && lower) {
        block += "\u2588";
      } else if (upper) {
        block += "\u2580";
      } else if (lower) {
        block += "\u2584";
      } else {
        block += ' ';
      }
    }
    if (!plain) block += "\x1b[0m";
    block += '\n';
  }
  return block;
}

bool read_yes(int fd) {
  // A byte at a time: whatever follows the answer's line stays for whoever reads next.
  std::string line;
  while (line.size() < kMaxAnswer) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  if (!text::is_valid_utf8(line)) return false;
  const std::string answer = text::ascii_lower(text::trim(line));
  return answer == "y" || answer == "yes";
}

void Terminal::show(const Claim& claim, bool renewal) {
  std::ostream& out = streams_.out;
  if (renewal) out << "\nThat code ran out. Here is a new one.\n";
  out << "\nScan this with your phone's camera, or open Korvan on your phone and choose Add a computer, then Scan.\n\n";
  const std::string block = qr_block(claim.link, plain_);
  if (!block.empty()) {
    // Whatever the stream holds goes out first; the code itself bypasses the stream's buffer,
    // which would hand it to the descriptor in pieces, so nothing can land inside it.
    out.flush();
    // A block that cannot be written is lost like any other line: the link follows it.
    (void)files::write_all(streams_.output, block);
  }
  out << "\n"
      << fmt::format("Or open this link on your phone: {}\n", claim.link)
      << fmt::format("{} should show on your phone too.\n", claim.match_code)
      << fmt::format("New to Korvan? Get the app and create an account at {}.\n", build::kAccountSite) << "\n"
      << "Waiting for it to be approved. Press Ctrl+C to stop.\n";
  out.flush();
  // The flow has no use for a failed write; a stream left failed would swallow the next lines.
  out.clear();
}

bool Terminal::confirm(std::string_view account, std::string_view approved_by) {
  std::ostream& out = streams_.out;
  out << "\n";
  if (approved_by.empty()) {
    out << "Someone asked to add this computer.\n";
  } else {
    out << fmt::format("{} asked to add this computer.\n", approved_by);
  }
  const std::string question = account.empty() ? std::string("Join this Korvan account?")
                                               : fmt::format("Join {}?", account);
  out << question << " [y/N] ";
  out.flush();
  out.clear();
  return read_yes(streams_.input);
}

}  // namespace korvan::claim
