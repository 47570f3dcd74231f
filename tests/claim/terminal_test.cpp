// The claim at the terminal: the answers that count as yes, the lines a claim is shown with, and
// a QR block that a real decoder reads back to the link.
#include <fcntl.h>
#include <pty.h>
#include <qrencode.h>
#include <termios.h>
#include <unistd.h>
#include <zbar.h>

#include <ext/stdio_filebuf.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fs/input_pipe.h"

#include "base/text.h"
#include "build_config.h"
#include "claim/terminal.h"
#include "env/scoped_env.h"

namespace korvan::claim {
namespace {

using korvan::testing::InputPipe;

Claim claim_of(std::string link, std::string match = "AB 12") {
  return Claim{std::move(link), std::move(match), *PollSecret::checked(std::string(20, 's')), std::chrono::seconds(3),
               1800000000};
}

// The rows of a block without their colour escapes, one string of code points per row.
std::vector<std::u32string> rows_of(std::string_view block) {
  std::vector<std::u32string> rows;
  for (std::string_view line : text::split(block, '\n')) {
    if (line.empty()) continue;
    std::string plain = text::replace_all(text::replace_all(line, "\x1b[30;107m", ""), "\x1b[0m", "");
    std::u32string row;
    for (size_t i = 0; i < plain.size();) row.push_back(text::next_code_point(plain, i));
    rows.push_back(std::move(row));
  }
  return rows;
}

// What a phone camera would make of the block: drawn as a grey image, 4 pixels per module, and
// read with zbar. Empty when nothing is found.
std::string decode(std::string_view block) {
  const auto rows = rows_of(block);
  if (rows.empty()) return {};
  constexpr size_t kScale = 4;
  const size_t width = rows[0].size() * kScale;
  const size_t height = rows.size() * 2 * kScale;
  std::vector<uint8_t> pixels(width * height, 255);
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t x = 0; x < rows[r].size(); ++x) {
      const char32_t c = rows[r][x];
      const bool upper = c == U'\u2580' || c == U'\u2588';
      const bool lower = c == U'\u2584' || c == U'\u2588';
      for (size_t half = 0; half < 2; ++half) {
        if (!(half == 0 ? upper : lower)) continue;
        for (size_t dy = 0; dy < kScale; ++dy) {
          for (size_t dx = 0; dx < kScale; ++dx) pixels[((r * 2 + half) * kScale + dy) * width + x * kScale + dx] = 0;
        }
      }
    }
  }
  std::unique_ptr<zbar::zbar_image_scanner_t, void (*)(zbar::zbar_image_scanner_t*)> scanner(
      zbar::zbar_image_scanner_create(), zbar::zbar_image_scanner_destroy);
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  std::unique_ptr<zbar::zbar_image_t, void (*)(zbar::zbar_image_t*)> image(zbar::zbar_image_create(),
                                                                         zbar::zbar_image_destroy);
  zbar::zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
  zbar::zbar_image_set_size(image.get(), static_cast<unsigned>(width), static_cast<unsigned>(height));
  zbar::zbar_image_set_data(image.get(), pixels.data(), pixels.size(), nullptr);
  if (zbar::zbar_scan_image(scanner.get(), image.get()) <= 0) return {};
  const zbar::zbar_symbol_t* symbol = zbar::zbar_image_first_symbol(image.get());
  return std::string(zbar::zbar_symbol_get_data(symbol), zbar::zbar_symbol_get_data_length(symbol));
}

TEST(ReadYes, AnswersTable) {
  struct Case {
    std::string input;
    bool yes;
    std::string left;  // what stays unread
  };
  const Case cases[] = {
      {"y\n", true, ""},
      {"Y\n", true, ""},
      {" yes \n", true, ""},
      {"YES\n", true, ""},
      {"\tYes\r\n", true, ""},
      {"y", true, ""},
      {"yes\nsomething else\n", true, "something else\n"},
      {"y" + std::string(70, ' ') + "\n", true, std::string(7, ' ') + "\n"},
      {"ye\n", false, ""},
      {"yep\n", false, ""},
      {"y es\n", false, ""},
      {"n\n", false, ""},
      {"no\n", false, ""},
      {"\n", false, ""},
      {"", false, ""},
      {"\ny\n", false, "y\n"},
      {"y\xff\n", false, ""},
      {"y\x1b\n", false, ""},
      {std::string("\0y\n", 3), false, ""},
      {"\xd0\xa3\n", false, ""},  // a Cyrillic letter that looks like a y
      // 63 blanks and the first byte of "é": the 64 bytes read end inside the character.
      {std::string(63, ' ') + "\xc3\xa9\n", false, "\xa9\n"},
      {std::string(63, ' ') + "y\n", true, "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::debug_quoted(c.input));
    InputPipe in(c.input);
    EXPECT_EQ(read_yes(in.fds[0]), c.yes);
    EXPECT_EQ(in.rest(), c.left);
  }
  EXPECT_FALSE(read_yes(-1));
}

TEST(Confirm, TheQuestionNamesTheAccountAndTheApprover) {
  struct Case {
    std::string account, approver, printed;
  };
  const Case cases[] = {
      {"", "", "\nSomeone asked to add this computer.\nJoin this Korvan account? [y/N] "},
      {"Acme Ltd", "ann@acme.example", "\nann@acme.example asked to add this computer.\nJoin Acme Ltd? [y/N] "},
      {"Acme", "", "\nSomeone asked to add this computer.\nJoin Acme? [y/N] "},
  };
  for (const auto& c : cases) {
    InputPipe in("y\n");
    std::ostringstream out, err;
    join::Streams streams{in.fds[0], out, err};
    Terminal terminal(streams, true);
    EXPECT_TRUE(terminal.confirm(c.account, c.approver));
    EXPECT_EQ(out.str(), c.printed);
    EXPECT_EQ(err.str(), "");
  }
}

// A descriptor a claim is shown on, as a command's standard output is: a buffered stream over
// it, and a thread that drains the other end until every writer has closed it.
class Screen {
 public:
  // `read_end` and `write_end` are owned from here on.
  Screen(int read_end, int write_end)
      : read_end_(read_end), write_end_(write_end), buf_(::dup(write_end), std::ios::out), out_(&buf_) {
    drain_ = std::thread([this] {
      char chunk[4096];
      for (;;) {
        const ssize_t n = ::read(read_end_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of a pipe; EIO once a pty's last slave is closed
        received_.append(chunk, static_cast<size_t>(n));
      }
    });
  }
  static Screen pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    return Screen(fds[0], fds[1]);
  }
  ~Screen() {
    if (drain_.joinable()) everything();
    ::close(read_end_);
  }

  std::ostream& out() { return out_; }
  int fd() const { return write_end_; }
  // Closes every writer and gives all that arrived.
  std::string everything() {
    out_.flush();
    buf_.close();
    ::close(write_end_);
    drain_.join();
    return received_;
  }

 private:
  int read_end_, write_end_;
  __gnu_cxx::stdio_filebuf<char> buf_;
  std::ostream out_;
  std::thread drain_;
  std::string received_;
};

std::string shown(const Claim& claim, bool renewal, bool plain) {
  Screen screen = Screen::pipe();
  std::ostringstream err;
  join::Streams streams{-1, screen.out(), err, screen.fd()};
  Terminal(streams, plain).show(claim, renewal);
  EXPECT_EQ(err.str(), "");
  return screen.everything();
}

std::string expected_show(const Claim& claim, std::string_view block) {
  return fmt::format(
      "\nScan this with your phone's camera, or open Korvan on your phone and choose Add a computer, then Scan.\n\n"
      "{}\nOr open this link on your phone: {}\n{} should show on your phone too.\n"
      "New to Korvan? Get the app and create an account at {}.\n\n"
      "Waiting for it to be approved. Press Ctrl+C to stop.\n",
      block, claim.link, claim.match_code, build::kAccountSite);
}

TEST(Show, TheLinesAroundTheCode) {
  const Claim claim = claim_of("https://korvan.example/c#abcdefghij", "XY 42");
  const std::string block = qr_block(claim.link, true);
  ASSERT_FALSE(block.empty());
  const std::string tail = fmt::format(
      "\nOr open this link on your phone: https://korvan.example/c#abcdefghij\n"
      "XY 42 should show on your phone too.\n"
      "New to Korvan? Get the app and create an account at {}.\n"
      "\n"
      "Waiting for it to be approved. Press Ctrl+C to stop.\n",
      build::kAccountSite);
  const std::string head =
      "\nScan this with your phone's camera, or open Korvan on your phone and choose Add a computer, then Scan.\n\n";
  EXPECT_EQ(shown(claim, false, true), head + block + tail);
  EXPECT_EQ(shown(claim, true, true), "\nThat code ran out. Here is a new one.\n" + head + block + tail);
}

TEST(Show, PlainHasNoEscapesAndColourWrapsEveryRow) {
  const Claim claim = claim_of("https://korvan.example/c#abcdefghij");
  const std::string plain = shown(claim, true, true);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);

  const std::string coloured = qr_block(claim.link, false);
  const auto lines = text::split(coloured, '\n');
  ASSERT_GT(lines.size(), 1u);
  EXPECT_EQ(lines.back(), "");  // the block ends in a line end
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("\x1b[30;107m")) << i;
    EXPECT_TRUE(lines[i].ends_with("\x1b[0m")) << i;
  }
  // The same drawing underneath.
  EXPECT_EQ(rows_of(coloured), rows_of(qr_block(claim.link, true)));
  const std::string whole = shown(claim, false, false);
  EXPECT_NE(whole.find(coloured), std::string::npos);
  // Only the code is coloured.
  EXPECT_EQ(text::replace_all(whole, coloured, "").find('\x1b'), std::string::npos);
}

TEST(Show, BlockSizeFollowsTheCode) {
  const std::string link = "https://korvan.example/c#abcdefghij";
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString(link.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                  QRcode_free);
  ASSERT_TRUE(code);
  ASSERT_EQ(code->width, 29);  // version 3
  const auto rows = rows_of(qr_block(link, true));
  ASSERT_EQ(rows.size(), 19u);
  for (const auto& row : rows) EXPECT_EQ(row.size(), 37u);
  // The quiet zone: two light rows above, two light columns at each side of every row; the last
  // row covers one module row, so no lower half in it is dark.
  EXPECT_EQ(rows[0], std::u32string(37, U' '));
  EXPECT_EQ(rows[1], std::u32string(37, U' '));
  for (const auto& row : rows) EXPECT_EQ(row.substr(0, 4), std::u32string(4, U' '));
  for (char32_t c : rows.back()) EXPECT_TRUE(c == U' ' || c == U'\u2580');
  // Only the four drawing characters.
  for (const auto& row : rows) {
    for (char32_t c : row) EXPECT_TRUE(c == U' ' || c == U'\u2580' || c == U'\u2584' || c == U'\u2588');
  }
}

TEST(Show, ACameraReadsTheLinkBack) {
  const std::string links[] = {
      "https://korvan.example/c#abcdefghij",
      "https://korvan.example/claim/Q7x-9_z?x=1&y=%20#AbCdEf0123456789-long-fragment-to-need-a-larger-version",
      "HTTPS://KORVAN.EXAMPLE/C#ABC123",
  };
  for (const auto& link : links) {
    EXPECT_EQ(decode(qr_block(link, true)), link);
    EXPECT_EQ(decode(qr_block(link, false)), link);
  }
}

TEST(Show, ALinkNoCodeCanHoldStillGetsItsLines) {
  const std::string huge = "https://korvan.example/c#" + std::string(3000, 'a');
  EXPECT_EQ(qr_block(huge, true), "");
  const std::string out = shown(claim_of(huge), false, false);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_NE(out.find("\n\n\nOr open this link on your phone: " + huge + "\n"), std::string::npos);
  EXPECT_NE(out.find("AB 12 should show on your phone too.\n"), std::string::npos);
  // A link with a NUL in it would be encoded cut short: no code rather than a wrong one.
  EXPECT_EQ(qr_block(std::string("https://korvan.example/c#ab\0cd", 30), true), "");
}

// A code far larger than a pipe's atomic write or a stream's buffer, drawn while something
// else writes to the same pipe byte by byte: the code still lands in one piece.
TEST(Show, TheCodeArrivesInOnePieceAmongOtherWriters) {
  const Claim claim = claim_of("https://korvan.example/c#" + std::string(900, 'q'));
  const std::string block = qr_block(claim.link, false);
  ASSERT_GT(block.size(), 16384u);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Room for everything at once, so a single write never waits for the reader part-way.
  ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
  Screen screen(fds[0], fds[1]);
  const int noise_fd = ::dup(screen.fd());
  std::atomic<bool> stop = false;
  std::atomic<int> noise_written = 0;
  // Bounded, so the pipe never fills whatever the scheduler does.
  std::thread noise([&] {
    while (!stop && noise_written < 20000) {
      if (::write(noise_fd, "\x01", 1) == 1) ++noise_written;
    }
  });
  while (noise_written < 100) std::this_thread::yield();
  std::ostringstream err;
  join::Streams streams{-1, screen.out(), err, screen.fd()};
  Terminal(streams, false).show(claim, false);
  stop = true;
  noise.join();
  ::close(noise_fd);

  const std::string got = screen.everything();
  EXPECT_NE(got.find(block), std::string::npos) << "the code was split by other output";
  EXPECT_EQ(text::replace_all(got, "\x01", ""), expected_show(claim, block));
}

// On a terminal (a pty in raw mode, so line ends arrive as written) the claim arrives exactly as
// drawn, the code in colour.
TEST(Show, ATerminalGetsTheWholeClaim) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios raw{};
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
  Screen screen(master, slave);
  korvan::testing::ScopedEnv term("TERM", std::string("xterm-256color"));
  const Claim claim = claim_of("https://korvan.example/c#" + std::string(300, 'r'));
  std::ostringstream err;
  join::Streams streams{-1, screen.out(), err, screen.fd()};
  Terminal(streams, plain_output(screen.fd())).show(claim, false);
  const std::string block = qr_block(claim.link, false);
  EXPECT_EQ(screen.everything(), expected_show(claim, block));
  EXPECT_EQ(decode(block), claim.link);
}

TEST(PlainOutput, NotATerminalOrADumbOne) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::pair<std::optional<std::string>, bool> terms[] = {
      {std::nullopt, false}, {"xterm-256color", false}, {"dumb", true}, {"DUMB", false},
      {"dumb ", false},      {"", false},               {"\xff", false}};
  for (const auto& [term, plain_at_terminal] : terms) {
    SCOPED_TRACE(term.value_or("(unset)"));
    korvan::testing::ScopedEnv env("TERM", term);
    EXPECT_EQ(plain_output(slave), plain_at_terminal);
    EXPECT_TRUE(plain_output(fds[1]));
    EXPECT_TRUE(plain_output(-1));
  }
  ::close(master);
  ::close(slave);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace korvan::claim
