// A pipe holding `input` with its write end closed: a child's or a prompt's standard input that
// ends after the given text.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace korvan::testing {

struct InputPipe {
  explicit InputPipe(std::string_view input) {
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
  }
  ~InputPipe() { ::close(fds[0]); }
  InputPipe(const InputPipe&) = delete;
  InputPipe& operator=(const InputPipe&) = delete;

  // What the reader left unread.
  std::string rest() const {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  int fds[2];
};

}  // namespace korvan::testing
