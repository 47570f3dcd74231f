// The join command at its edges: what it reads, what it refuses before reading, and the exact
// lines it writes.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "fs/input_pipe.h"
#include "join/flow.h"
#include "privilege/as_user.h"

namespace korvan::join {
namespace {

const std::string kNothingChanged = "Nothing was changed on this computer.\n";

using korvan::testing::InputPipe;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// The phone claim the command hands Return to: each call is recorded with what the command had
// written by then, and ends with status 7.
struct PhoneClaimCall {
  std::optional<std::string> server;
  std::string out_so_far;
  int input = -1;
};

Outcome run_with(std::vector<std::string> args, int input, std::vector<PhoneClaimCall>* claims = nullptr) {
  std::ostringstream out, err;
  const PhoneClaim phone_claim = [&](const std::optional<std::string>& server, const Streams& streams) {
    if (claims == nullptr) {
      ADD_FAILURE() << "a phone claim was started";
      return 99;
    }
    claims->push_back({server, out.str(), streams.input});
    streams.err << "claimed\n";
    return 7;
  };
  const int status = run(args, Streams{input, out, err}, phone_claim);
  return {status, out.str(), err.str()};
}

TEST(Run, RefusedCommandLinesComeBeforeAnythingElse) {
  InputPipe in("ABCDE-FGHJK\n");
  auto o = run_with({"--bogus", "--help"}, in.fds[0]);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "korvan-agent join: unrecognised option '--bogus'\nTry 'korvan-agent join --help'.\n");
  EXPECT_EQ(in.rest(), "ABCDE-FGHJK\n");
}

TEST(Run, HelpGoesToStandardOutput) {
  auto o = run_with({"--help"}, -1);
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.out.starts_with("korvan-agent join [options]\n"));
  EXPECT_EQ(o.err, "");
}

TEST(Run, WithoutATerminalNothingIsReadUnlessAskedTo) {
  InputPipe in("ABCDE-FGHJK\n");
  auto o = run_with({}, in.fds[0]);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "There is no terminal to ask for the code at. Run this in one, or give the code on standard input with "
            "--code-stdin.\n" +
                kNothingChanged);
  EXPECT_EQ(in.rest(), "ABCDE-FGHJK\n");
}

TEST(Run, EmptyInputsAreNoCode) {
  for (const char* input : {"", "\n", "   \n"}) {
    InputPipe in(input);
    auto o = run_with({"--code-stdin"}, in.fds[0]);
    EXPECT_EQ(o.status, 1) << input;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "No code was entered.\n" + kNothingChanged);
  }
}

TEST(Run, ALongLineIsCutAndTheRestLeftUnread) {
  InputPipe in(std::string(300, 'A') + "\nNEXT\n");
  auto o = run_with({"--code-stdin"}, in.fds[0]);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "That is not a code from Add a computer. Type it as it is shown there, like ABCDE-FGHJK.\n" +
                kNothingChanged);
  EXPECT_EQ(in.rest(), std::string(44, 'A') + "\nNEXT\n");
}

TEST(Run, OnlyTheFirstLineIsRead) {
  InputPipe in("abc_de\nsecond line\n");
  auto o = run_with({"--code-stdin"}, in.fds[0]);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(in.rest(), "second line\n");
}

TEST(Run, BytesThatAreNotUtf8CannotBeRead) {
  InputPipe in("ABC\xff\xfe\n");
  auto o = run_with({"--code-stdin"}, in.fds[0]);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Could not read the code: stream did not contain valid UTF-8\n" + kNothingChanged);
}

TEST(Run, AtATerminalThePromptComesFirstAndReturnAloneIsThePhoneClaim) {
  const std::string prompt = "Code from Add a computer (or press Return for a QR code to scan with your phone): ";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> server;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--server", "https://agents.example"}, "https://agents.example"},
  };
  for (const Case& c : cases) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(::write(master, "  \n", 3), 3);
    std::vector<PhoneClaimCall> claims;
    auto o = run_with(c.args, slave, &claims);
    EXPECT_EQ(o.status, 7);
    EXPECT_EQ(o.out, prompt);
    EXPECT_EQ(o.err, "claimed\n");
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].server, c.server);
    EXPECT_EQ(claims[0].out_so_far, prompt);
    EXPECT_EQ(claims[0].input, slave);
    ::close(slave);
    ::close(master);
  }
}

TEST(Run, ACodeThatCannotBeOneIsRefusedWithoutTheJoiningLine) {
  for (const std::string& input : std::vector<std::string>{"abc_de\n", std::string(65, 'a') + "\n", "-----\n"}) {
    InputPipe in(input);
    auto o = run_with({"--code-stdin"}, in.fds[0]);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with("That is not a code from Add a computer.")) << o.err;
  }
}

TEST(Run, SomeoneOtherThanRootReadsNothing) {
  const std::string seen = korvan::testing::run_as_user("nobody", [] {
    InputPipe in("ABCDE-FGHJK\n");
    auto o = run_with({"--code-stdin"}, in.fds[0]);
    return fmt::format("{}|{}|{}|{}", o.status, o.out, o.err, in.rest());
  });
  EXPECT_EQ(seen,
            "1||korvan-agent join changes the agent's settings and restarts its service, so it has to run as root: "
            "sudo korvan-agent join\n" +
                kNothingChanged + "|ABCDE-FGHJK\n");
}

TEST(ReportJoined, RestartFailureLinesAndStatus) {
  std::ostringstream out, err;
  Streams s{0, out, err};
  EXPECT_EQ(report_joined(Joined{"Acme", std::nullopt}, s), 0);
  EXPECT_EQ(out.str(), "This computer has joined Acme. It will appear in Korvan within a minute.\n");
  EXPECT_EQ(err.str(), "");
  std::ostringstream out2, err2;
  Streams s2{0, out2, err2};
  EXPECT_EQ(report_joined(Joined{"", RestartFailure{"unit not found", "sudo systemctl restart x.service"}}, s2), 1);
  EXPECT_EQ(err2.str(),
            "The Korvan agent could not be restarted to connect (unit not found). Restart it with:\n"
            "  sudo systemctl restart x.service\n");
}

TEST(ReportFailure, NotSavedSaysNothingOfNothingChanged) {
  std::ostringstream out, err;
  report_failure(JoinError::not_saved("disk full"), Streams{0, out, err});
  EXPECT_EQ(err.str(),
            "Could not save what the server sent: disk full. Some of it may be in place already; make a new code and "
            "run korvan-agent join again to finish.\n");
}

}  // namespace
}  // namespace korvan::join
