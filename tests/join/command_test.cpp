// The join command line: what is taken, what is refused and in which words.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "join/command.h"
#include "update/transport.h"

namespace korvan::join {
namespace {

const std::string kCodeOnCommandLine =
    "the code is not accepted on the command line: anything there can be read by every account on this computer. "
    "Run without it to be asked for the code, or use --code-stdin. (Make a new code: one typed on a command line may "
    "already have been seen.)";

std::string not_accepted(std::string_view name) {
  return fmt::format(
      "{} is not accepted: anything on a command line can be read by every account on this computer. Run without "
      "it to be asked for the code, or use --code-stdin",
      name);
}

struct Case {
  std::vector<std::string> args;
  Parsed expected;
};

TEST(ParseArgs, TableOfCommandLines) {
  const std::string ftp_refusal = update::transport::check_base_url("ftp://files.example").error().message();
  const std::string empty_refusal = update::transport::check_base_url("").error().message();
  const Case cases[] = {
      {{}, Options{}},
      {{"--help", "--bogus"}, HelpRequest{}},
      {{"-h"}, HelpRequest{}},
      {{"--help=yes"}, HelpRequest{}},
      {{"--bogus", "--help"}, Refused{"unrecognised option '--bogus'"}},
      {{"--bogus=value"}, Refused{"unrecognised option '--bogus'"}},
      {{"-x"}, Refused{"unrecognised option '-x'"}},
      {{"ABCDE-FGHJK"}, Refused{kCodeOnCommandLine}},
      {{""}, Refused{kCodeOnCommandLine}},
      {{"--code-stdin", "ABCDE-FGHJK"}, Refused{kCodeOnCommandLine}},
      {{"--code", "ABCDE-FGHJK"}, Refused{not_accepted("--code")}},
      {{"--join-code=ABCDE-FGHJK"}, Refused{not_accepted("--join-code")}},
      {{"--server"}, Refused{"--server needs a URL"}},
      {{"--server", "ftp://files.example"}, Refused{"--server refused: " + ftp_refusal}},
      {{"--server="}, Refused{"--server refused: " + empty_refusal}},
      // The next argument is the value whatever it looks like.
      {{"--server", "--help"}, Refused{"--server refused: " + update::transport::check_base_url("--help").error().message()}},
      // Loopback http passes here; the join itself refuses it.
      {{"--server", "http://localhost:8080"}, Options{"http://localhost:8080", false}},
      {{"--server=https://a.example", "--server", " https://b.example "}, Options{" https://b.example ", false}},
      {{"--code-stdin=whatever"}, Options{std::nullopt, true}},
      {{"--code-stdin", "--server=https://join.example"}, Options{"https://join.example", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    EXPECT_EQ(parse_args(c.args), c.expected);
  }
}

TEST(HelpText, StartsWithTheProgramAndNamesTheDefaultAddress) {
  const std::string help = help_text();
  EXPECT_TRUE(help.starts_with("korvan-agent join [options]\n\nPuts this computer in an Korvan account."));
  EXPECT_NE(help.find("update address, https://"), std::string::npos);
  EXPECT_TRUE(help.ends_with("  --help                   Print this message\n"));
}

}  // namespace
}  // namespace korvan::join
