// Terminals driven by the development server over the command stream, on a runtime with the
// one io thread the service runs with: a terminal whose program reads nothing, with more typed
// into it than it holds, delays no other terminal and no other command.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "over_the_stream.h"

namespace korvan::pass {
namespace {

using TerminalsOverTheStream = OverTheStream;

TEST_F(TerminalsOverTheStream, OneStuckTerminalDelaysNoOtherTerminalOrCommand) {
  for (const char* open : {"__QUILLMAR_SHELL_OPEN__|A|sh|80|24", "__QUILLMAR_SHELL_OPEN__|B|sh|80|24"}) {
    auto opened = answer(open);
    ASSERT_TRUE(opened && opened->success()) << open;
  }
  ASSERT_TRUE(answer("__QUILLMAR_SHELL_INPUT__|A|sleep 600\n"));
  // Lines, so that the terminal's buffer holds whole ones and then takes no more.
  std::string lines = "first-of-the-stuck-input\n";
  while (lines.size() < 256 * 1024) lines += std::string(63, 'x') + "\n";
  lines.resize(256 * 1024);
  const std::string stuck = push("__QUILLMAR_SHELL_INPUT__|A|" + lines);
  ASSERT_TRUE(server->wait_until([&] { return shows("A", "first-of-the-stuck-input"); }));
  // Typing goes on meanwhile and waits behind it.
  const std::string more = push("__QUILLMAR_SHELL_INPUT__|A|more\n");

  auto typed = answer("__QUILLMAR_SHELL_INPUT__|B|echo b-$((6*7))\n", 1s);
  ASSERT_TRUE(typed) << "input to another terminal waited";
  EXPECT_TRUE(typed->success()) << typed->error();
  EXPECT_TRUE(server->wait_until([&] { return shows("B", "b-42"); }));
  auto opened = answer("__QUILLMAR_SHELL_OPEN__|C|sh|80|24", 1s);
  ASSERT_TRUE(opened) << "an open waited";
  EXPECT_EQ(opened->output(), "Shell session C opened");
  auto closed = answer("__QUILLMAR_SHELL_CLOSE__|B", 1s);
  ASSERT_TRUE(closed) << "a close waited";
  EXPECT_EQ(closed->output(), "Session B closed");
  auto command = answer("echo still answering", 1s);
  ASSERT_TRUE(command) << "a command waited";
  EXPECT_EQ(command->output(), "still answering\n");
  // Closing A lets its input go (unless its 10 s ran out first), which says how much went in:
  // it was stuck all along.
  auto closed_a = answer("__QUILLMAR_SHELL_CLOSE__|A", 5s);
  ASSERT_TRUE(closed_a);
  EXPECT_EQ(closed_a->output(), "Session A closed");
  ASSERT_TRUE(server->wait_until([&] { return result_of(stuck) && result_of(more); }));
  EXPECT_FALSE(result_of(stuck)->success());
  EXPECT_THAT(result_of(stuck)->error(),
              ::testing::MatchesRegex("input cut short after [1-9][0-9]* of 262144 bytes: "
                                      "(Session A is closed|the terminal is not taking input)"));
}

}  // namespace
}  // namespace korvan::pass
