// The agent program run as a child process: the argument scan, its immediate modes and exit
// statuses, in both install layouts.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/notices.h"
#include "config/identity.h"
#include "support/fs/temp_dir.h"
#include "support/privilege/as_user.h"
#include "support/process/run_program.h"
#include "support/x11/xvfb.h"
#include "update/keys.h"
#include "update/updater.h"

namespace korvan {
namespace {

using testing::ProgramOptions;
using testing::run_program;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::filesystem::path kAgent = KORVAN_AGENT_PATH;

// The help text of the current layout, written out in full but for the lines of the release keys
// (their fingerprints are checked on their own).
constexpr std::string_view kHelpTemplate = R"HELP(korvan-agent 0.1.129

The Korvan monitoring agent. Without an option it runs the service,
which reads its settings from QUILLMAR_* variables in its environment;
the installed service gets them from /etc/korvan/agent.conf
through its wrapper /etc/korvan/run-agent.sh.

Updates are installed only when signed by one of these release keys
(trust: enforcing):
@KEYS@

Options (an acting mode comes first and takes exactly what is shown):
  --version                Print the version and exit
  --help                   Print this message and exit
  --licenses               Print the licenses of the open-source
                           software built into this program
  --verify-update --self-test [--expect-keys FP,FP]
                           Print what this build trusts; with
                           --expect-keys, exit 1 unless this build
                           trusts exactly those keys
  --verify-update DIR [--rehearse]
                           Judge a release directory as this build
                           would if it were offered; --rehearse also
                           installs it into a private copy
  --promote-update         Put a staged update in place, then exit.
                           Run as root (the update job does this).
  --after-update           Write the launch wrapper, the update job's
                           units, the host window's unit, autostart and
                           menu entries and the polkit actions when they
                           differ from this program's. Run as root.
  --reset                  Clear enrolment (take this host back to a
                           base, unmanaged state), then exit.
                           Run as root, before the agent starts.
  --host-status            Print what the host window shows: whether
                           this computer is connected, and what remote
                           users may do on it
  --host-share [ROLE]      Create a share code for this computer
                           (support or viewer). Run as root (sudo).
                           Access from it lasts 24 hours.
  --authorize-share ROLE PID
                           Approve one share, as ROLE, for the host
                           window with process id PID. Run as root.
  --host-join PID          Join this computer to an account with the
                           code or phone claim the host window with
                           process id PID staged. Run as root; the
                           host window does this.
  --apply-policy B64       Change what remote users may do. Run as
                           root; the host window does this.
  --host-ui [--from-service]
                           The host window for the person at this
                           computer: status icon, window and notice
                           bar in their X session
  --check-capture          Report which screen capture source this
                           host selects, and whether it produces pixels
  --check-session-helper   Say whether this process captures the screen
                           itself or through the session helper, and
                           whether a session helper answers
  --migrate-layout [--record]
                           Move this computer's settings and state from
                           the Quillmar folders to the Korvan ones,
                           keeping its identity, and change the paths
                           in its settings to match. For installers:
                           run as root, with the old service stopped.
                           Does nothing when there is nothing to move.
                           With --record it keeps what it did, which
                           --undo-migrate-layout puts back.
  --undo-migrate-layout    Put back what a recorded migration moved.

  configure [options]      Change the server, update address or
                           pairing token in agent.conf; see
                           'korvan-agent configure --help'
  join [options]           Put this computer in a Korvan account with
                           a code from Add a computer, or from a phone.
                           Run as root (sudo); see 'korvan-agent join --help'

Screen capture and input for the service run in korvan-session-helper,
which runs inside each user's X session; see its --help.
)HELP";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

const std::string kHelp = [] {
  std::string keys;
  for (const auto& key : update::keys::release_keys()) {
    if (!keys.empty()) keys += "\n";
    keys += "  " + key.name + " " + update::keys::fingerprint(key);
  }
  return replace_all(std::string(kHelpTemplate), "@KEYS@", keys);
}();

std::string legacy(std::string text) {
  text = replace_all(text, "korvan-agent", "quillmar-agent");
  text = replace_all(text, "/etc/korvan/", "/etc/quillmar/");
  return replace_all(text, "korvan-session-helper", "quillmar-session-helper");
}

std::string unrecognised(std::string_view program, std::string_view arg) {
  return std::string(program) + ": unrecognised option '" + std::string(arg) + "'\nTry '" + std::string(program) +
         " --help' for the available options.\n";
}

struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// The legacy layout runs the same program under the name quillmar-agent, linked (or copied) once
// for the suite.
class ProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    programs_ = new testing::TempDir();
    std::filesystem::permissions(programs_->path(), std::filesystem::perms(0755));
    legacy_agent_ = testing::copy_program(kAgent, programs_->path(), "quillmar-agent");
    // The build tree may lie where an unprivileged child cannot reach it (a private clone).
    reachable_agent_ = testing::copy_program(kAgent, programs_->path(), "korvan-agent");
  }
  static void TearDownTestSuite() {
    delete programs_;
    programs_ = nullptr;
  }

  ProgramOptions options() const {
    ProgramOptions o;
    o.env["QUILLMAR_LOG_DIR"] = (dir_ / "logs").string();
    o.env["QUILLMAR_DATA_DIR"] = (dir_ / "data").string();
    // No service answers there unless a test puts one in.
    o.env["QUILLMAR_RUNTIME_DIR"] = (dir_ / "run").string();
    o.cwd = dir_.path();
    return o;
  }

  // Runs each case in the current layout and, with `legacy_too`, in the legacy one. The runs are
  // independent child processes: a few run at once, then each is checked in order.
  void check(const std::vector<Case>& cases, bool legacy_too = false) {
    struct Run {
      const Case* c;
      bool legacy;
    };
    std::vector<Run> runs;
    for (const auto& c : cases) {
      runs.push_back({&c, false});
      if (legacy_too) runs.push_back({&c, true});
    }
    constexpr size_t kAtOnce = 4;
    for (size_t first = 0; first < runs.size(); first += kAtOnce) {
      const size_t end = std::min(runs.size(), first + kAtOnce);
      std::vector<std::unique_ptr<testing::RunningProgram>> started;
      for (size_t i = first; i < end; ++i) {
        started.push_back(std::make_unique<testing::RunningProgram>(
            runs[i].legacy ? legacy_agent_ : kAgent, runs[i].c->args, options()));
      }
      for (size_t i = first; i < end; ++i) {
        const Case& c = *runs[i].c;
        const std::string line = (runs[i].legacy ? "legacy " : "") + ::testing::PrintToString(c.args);
        auto r = started[i - first]->wait();
        EXPECT_EQ(r.status, c.status) << line;
        EXPECT_EQ(r.out, runs[i].legacy ? legacy(c.out) : c.out) << line;
        EXPECT_EQ(r.err, runs[i].legacy ? legacy(c.err) : c.err) << line;
      }
    }
  }

  // The failure of a host tool when nothing listens at the runtime directory of options().
  std::string no_service() const {
    return "connecting to the Korvan service - is it running?: no service at " + (dir_ / "run" / "host-ui.sock").string() +
           ": No such file or directory (os error 2)\n";
  }

  static inline testing::TempDir* programs_ = nullptr;
  static inline std::filesystem::path legacy_agent_;
  static inline std::filesystem::path reachable_agent_;
  testing::TempDir dir_;
};

TEST_F(ProgramTest, VersionAndHelpAreExact) {
  const std::string version = "korvan-agent 0.1.129\n";
  check({{{"--version"}, 0, version, ""}, {{"--help"}, 0, kHelp, ""}}, true);
  check({
      {{"-V"}, 0, version, ""},
      {{"-h"}, 0, kHelp, ""},
      {{"", "status", "-V"}, 0, version, ""},
      // Role options are passed over on the way to an immediate mode.
      {{"--host-ui", "--from-service", "--check-capture", "--check-session-helper", "--session-helper", "-h"},
       0, kHelp, ""},
      {{"--helper-pipe", "-x", "--version"}, 0, version, ""},
      // The first immediate mode wins; a repeated one changes nothing.
      {{"--version", "--help"}, 0, version, ""},
      {{"--help", "--version", "--version"}, 0, kHelp, ""},
  });
}

TEST_F(ProgramTest, FirstImmediateModeWinsOverALaterBadOption) {
  check({
      {{"--version", "--bogus"}, 0, "korvan-agent 0.1.129\n", ""},
      {{"-h", "-x", "--apply-policy=1"}, 0, kHelp, ""},
      // An acting mode takes only its own arguments: an option after it is refused.
      {{"--host-share", "-x"},
       2,
       "",
       "korvan-agent --host-share: unexpected option '-x'\nusage: korvan-agent --host-share [ROLE]\n"},
      // Arguments after --verify-update belong to the tool.
      {{"--verify-update", "--bogus", "--version"},
       2,
       "",
       "--verify-update cannot take --bogus --version\n"
       "usage: korvan-agent --verify-update --self-test [--expect-keys FP,FP]\n"
       "       korvan-agent --verify-update <platform-dir> [--rehearse]\n"},
  });
}

TEST_F(ProgramTest, TheVerificationSelfTestSaysWhatThisBuildTrusts) {
  std::string keys;
  for (const auto& key : update::keys::release_keys()) {
    if (!keys.empty()) keys += ',';
    keys += key.name + ":" + update::keys::fingerprint(key);
  }
  const std::string report = fmt::format(
      "trust=enforcing\nkeys={}\nplatform={}\nversion=0.1.129\nstatement-format=1\n", keys, update::release::kPlatform);
  check({{{"--verify-update", "--self-test"}, 0, report, ""}});
}

TEST_F(ProgramTest, UnrecognisedOptionsExitWithTwo) {
  const std::string program = "korvan-agent";
  std::vector<Case> cases;
  check({{{"--bogus"}, 2, "", unrecognised(program, "--bogus")}}, true);
  for (std::string arg : {"-", "--", "-Vh", "--version=1", "--host-share=support", "--VERSION", "--self-test"}) {
    cases.push_back({{arg}, 2, "", unrecognised(program, arg)});
  }
  // An option before an immediate mode is looked at first.
  cases.push_back({{"--bogus", "--version"}, 2, "", unrecognised(program, "--bogus")});
  // The value after --apply-policy is never an option.
  cases.push_back({{"--apply-policy", "-e30="},
                   2,
                   "",
                   "korvan-agent --apply-policy: unexpected option '-e30='\nusage: korvan-agent --apply-policy B64\n"});
  // "configure" and "join" count only as the first argument.
  cases.push_back({{"status", "configure", "--server"}, 2, "", unrecognised(program, "--server")});
  check(cases);
}

TEST_F(ProgramTest, LicensesPrintTheNoticesDocument) {
  check({{{"--licenses", "--bogus"}, 0, notices::document(), ""}});
  EXPECT_THAT(notices::document(), HasSubstr("Apache License"));
}

// The host window's root join step: its own statuses, its failure on one line.
TEST_F(ProgramTest, TheHostJoinStepWithoutAServiceOrAProcessId) {
  check({
      {{"--host-join", "123"}, 38, "", no_service()},
      {{"--host-join"}, 2, "", "korvan-agent --host-join: missing PID\nusage: korvan-agent --host-join PID\n"},
      {{"--host-join", "12x"}, 38, "", "The window argument is not a process id.\n"},
  });
}

// "join" after "--host-ui" is passed over and the host-window role is chosen; a window that cannot
// open says why and still ends with success (the per-user unit must not restart it).
TEST_F(ProgramTest, AHostWindowWithoutADisplaySaysWhy) {
  ProgramOptions o = options();
  o.env["DISPLAY"] = std::nullopt;
  o.env["WAYLAND_DISPLAY"] = std::nullopt;
  o.env["XDG_RUNTIME_DIR"] = (dir_ / "xdg").string();
  o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir_ / "no-bus").string();
  const auto r = run_program(kAgent, {"--host-ui", "join"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, StartsWith("the host window could not run: the host window could not start: "));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "xdg" / "korvan" / "host-window.sock"));
}

// The host tools fail with status 1 and their whole error on one line when they cannot be done.
TEST_F(ProgramTest, HostToolsWithoutAServiceFailWithStatusOne) {
  check({
      {{"--host-status"}, 1, "", no_service()},
      {{"--host-share", "support"}, 1, "", no_service()},
      {{"--authorize-share", "viewer", "12"}, 1, "", no_service()},
      {{"--authorize-share", "viewer", "x"},
       1,
       "",
       "the window argument is not a process id: invalid digit found in string\n"},
      {{"--apply-policy", "e30"}, 1, "", "the policy argument is not valid base64: invalid padding\n"},
      // A whole policy that reaches no service.
      {{"--apply-policy", "e30="}, 1, "", no_service()},
  });
}

// "join" runs the join command, which refuses a code on the command line before anything else.
TEST_F(ProgramTest, JoinRefusesACodeOnTheCommandLine) {
  check({
      {{"join", "--code", "ABCDE-FGHJK"},
       2,
       "",
       "korvan-agent join: --code is not accepted: anything on a command line can be read by every account on this "
       "computer. Run without it to be asked for the code, or use --code-stdin\nTry 'korvan-agent join --help'.\n"},
  });
}

// A lone word is passed over: the service role starts, and SIGINT ends it in order.
TEST_F(ProgramTest, ALoneWordStartsTheService) {
  ProgramOptions o = options();
  o.env["QUILLMAR_SERVER_HOST"] = "127.0.0.1";
  o.env["QUILLMAR_SERVER_PORT"] = "1";  // nothing listens there: the service keeps trying
  o.env["QUILLMAR_UPDATE_URL"] = "";
  o.env["NO_COLOR"] = "1";
  testing::RunningProgram agent(kAgent, {"status"}, o);
  ASSERT_TRUE(agent.wait_for_output("Connection state: Connecting", 20000));
  agent.signal(SIGINT);
  auto r = agent.wait();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Starting Korvan Agent v0.1.129"));
  // A connection attempt the service gave up on may still be inside its blocking call and log
  // after this line: the line is there, not necessarily last.
  EXPECT_THAT(r.out, HasSubstr("Korvan Agent shutdown complete\n"));
  // In order: the interrupt task takes the signal once and sets the flag, then the service ends.
  const std::string received = "Received shutdown signal, initiating graceful shutdown...";
  const size_t at = r.out.find(received);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(received, at + 1), std::string::npos) << r.out;
  EXPECT_LT(at, r.out.find("Korvan Agent shutdown complete"));
  EXPECT_EQ(r.err, "");
}

// A SIGTERM or SIGINT that comes before the service has done anything (here: pending when the
// program starts; a service manager may stop it at any moment) ends it in order like a later
// one. The other modes watch for neither: the signal ends them before they do anything.
TEST_F(ProgramTest, ASignalBeforeTheServiceGotGoingEndsItInOrder) {
  ProgramOptions o = options();
  o.env["QUILLMAR_SERVER_HOST"] = "127.0.0.1";
  o.env["QUILLMAR_SERVER_PORT"] = "1";
  o.env["QUILLMAR_UPDATE_URL"] = "";
  o.env["NO_COLOR"] = "1";
  const std::string received = "Received shutdown signal, initiating graceful shutdown...";
  for (int sig : {SIGTERM, SIGINT}) {
    o.pending_signals = {sig};
    testing::RunningProgram agent(kAgent, {}, o);
    ASSERT_TRUE(agent.wait_for_output("Korvan Agent shutdown complete", 20'000)) << sig;
    auto r = agent.wait();
    EXPECT_EQ(r.status, 0) << sig << "\n" << r.out << r.err;
    const size_t at = r.out.find(received);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(received, at + 1), std::string::npos) << r.out;
    EXPECT_LT(at, r.out.find("Korvan Agent shutdown complete")) << r.out;
    EXPECT_EQ(r.err, "") << r.out;

    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"--bogus"}, {"--check-session-helper"}}) {
      auto other = testing::run_program(kAgent, args, o);
      const std::string line = ::testing::PrintToString(args);
      EXPECT_EQ(other.status, 128 + sig) << line << "\n" << other.out << other.err;
      EXPECT_THAT(other.out, Not(HasSubstr("korvan-agent 0.1.129"))) << line;
      EXPECT_THAT(other.out, Not(HasSubstr("Agent process:"))) << line;
      EXPECT_EQ(other.err, "") << line;
    }
  }
}

// An identity file that exists but that the service account cannot read is never replaced: the
// service says why, waits, and ends in order on SIGINT without having enrolled as a new agent.
TEST_F(ProgramTest, UnreadableIdentityIsWaitedForNeverReplaced) {
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  const std::filesystem::path data = dir_ / "data";
  std::filesystem::create_directory(data);
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  const std::string text = R"({"agent_id":"precious","enrolled":true,"agent_secret":"s"})";
  testing::write_file(data / "identity.json", text);
  ASSERT_EQ(::chmod((data / "identity.json").c_str(), 0600), 0);  // root's

  ProgramOptions o = options();
  o.user = "nobody";
  o.cwd = "/";
  o.env["QUILLMAR_LOG_DIR"] = std::nullopt;
  o.env["QUILLMAR_SERVER_HOST"] = "127.0.0.1";
  o.env["QUILLMAR_SERVER_PORT"] = "1";
  o.env["QUILLMAR_UPDATE_URL"] = "";
  o.env["QUILLMAR_PAIRING_TOKEN"] = "tok";
  o.env["NO_COLOR"] = "1";
  testing::RunningProgram agent(reachable_agent_, {}, o);
  ASSERT_TRUE(agent.wait_for_output("The agent identity cannot be read", 20000));
  agent.signal(SIGINT);
  auto r = agent.wait();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("The agent identity cannot be read (could not read " +
                               (data / "identity.json").string() + ": Permission denied (os error 13)); not starting "
                               "as a new agent in its place"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Connection state")));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Generated new agent ID")));
  EXPECT_THAT(r.out, EndsWith("Korvan Agent shutdown complete\n"));
  EXPECT_EQ(testing::read_file(data / "identity.json"), text);
  EXPECT_FALSE(std::filesystem::exists(data / "identity.tmp"));
}

TEST_F(ProgramTest, SessionDiagnosticSaysWhereTheProcessRuns) {
  // Run as root here: a desktop session, not the service account.
  check({{{"--check-session-helper", "status"},
          0,
          "Agent process:          interactive session 0\n"
          "Can capture in-process: true\n"
          "Needs a session helper: false\n"
          "Session helper:         not asked: " + (dir_ / "run").string() +
              " does not exist (the service makes it when it starts)\n",
          ""}},
        true);
}

TEST_F(ProgramTest, CaptureDiagnosticOnTheSyntheticSource) {
  ProgramOptions o = options();
  o.env["QUILLMAR_SYNTHETIC_CAPTURE"] = "1";
  o.env["NO_COLOR"] = "1";
  auto r = run_program(kAgent, {"--check-capture"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The factory's INFO line goes to the log on standard output, among the report's lines.
  const std::string logged = "QUILLMAR_SYNTHETIC_CAPTURE is set; serving the synthetic test pattern";
  std::string report;
  std::istringstream lines(r.out);
  int log_lines = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(logged) != std::string::npos) {
      ++log_lines;
    } else {
      report += line + "\n";
    }
  }
  EXPECT_EQ(log_lines, 1) << r.out;
  EXPECT_THAT(report, ::testing::MatchesRegex(
                          "Capture source displays: 1\n"
                          "  Synthetic display \\(capture not yet implemented\\) - 640x360 at \\(0,0\\) \\[primary\\]\n"
                          "\n"
                          "Requesting a keyframe...\n"
                          "Attempts before the first frame: 1\n"
                          "Frame: 640x360, [1-9][0-9]* bytes encoded \\(raw would be 921600 bytes, [1-9][0-9]*x smaller\\)\n"
                          "Keyframe: true, damage rects: 0\n"
                          "Captured in [0-9.]+(ns|µs|ms|s)\n"));
}

// The mode is refused before logging is set up: neither the configured log folder nor one in a
// temporary directory another account owns (where a planted link would steer root) is touched.
TEST_F(ProgramTest, SessionHelperPipeModeIsRefusedBeforeAnyFileIsTouched) {
  check({{{"--session-helper", "--helper-pipe", "/tmp/pipe"}, 1, "", "Error: the session helper is only used on Windows\n"}});
  EXPECT_FALSE(std::filesystem::exists(dir_ / "logs"));

  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  const std::filesystem::path temp = dir_ / "user-tmp";
  std::filesystem::create_directory(temp);
  const auto user = testing::account("nobody");
  ASSERT_EQ(::chown(temp.c_str(), user.uid, user.gid), 0);
  std::filesystem::create_directory_symlink(dir_ / "chosen", temp / "korvan-logs");
  ProgramOptions planted = options();
  planted.env["QUILLMAR_LOG_DIR"] = std::nullopt;
  planted.env["TMPDIR"] = temp.string();
  auto refused = run_program(kAgent, {"--session-helper", "--helper-pipe", "/tmp/pipe"}, planted);
  EXPECT_EQ(refused.status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "chosen"));
  EXPECT_TRUE(std::filesystem::is_symlink(temp / "korvan-logs"));

  // "--helper-pipe" without "--session-helper" is not the pipe mode: the capture diagnostic runs.
  ProgramOptions o = options();
  o.env["DISPLAY"] = std::nullopt;
  o.env["WAYLAND_DISPLAY"] = std::nullopt;
  o.env["NO_COLOR"] = "1";
  auto r = run_program(kAgent, {"--helper-pipe", "/tmp/pipe", "--check-capture"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Capture source displays: 0\n")) << r.out;
}

TEST_F(ProgramTest, CaptureDiagnosticWithoutAnXDisplayFallsBackToPollingAndSaysWhy) {
  ProgramOptions o = options();
  o.env["DISPLAY"] = std::nullopt;
  o.env["WAYLAND_DISPLAY"] = std::nullopt;
  o.env["XDG_SESSION_TYPE"] = std::nullopt;
  o.env["NO_COLOR"] = "1";
  auto r = run_program(kAgent, {"--check-capture"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr(" WARN X11 damage capture could not start; falling back to polling capture: could not "
                               "connect to X display (DISPLAY unset): DISPLAY is not set (said at most every 15s)\n"));
  EXPECT_THAT(r.out, HasSubstr("Capture source displays: 0\n\nRequesting a keyframe...\n"));
  EXPECT_EQ(r.err,
            "Error: could not read the screen of X display (DISPLAY unset) - the process is not in a graphical X "
            "session (DISPLAY and XAUTHORITY), or the session is Wayland\n\nCaused by:\n    DISPLAY is not set\n");
}

TEST_F(ProgramTest, CaptureDiagnosticOnAnXDisplayReportsAWholeKeyframe) {
  auto xvfb = testing::Xvfb::start({.width = 1920, .height = 1080});
  ASSERT_TRUE(xvfb) << fmt::format("{:#}", xvfb.error());
  ProgramOptions o = options();
  o.env["DISPLAY"] = (*xvfb)->display();
  o.env["WAYLAND_DISPLAY"] = std::nullopt;
  o.env["XDG_SESSION_TYPE"] = std::nullopt;
  o.env["NO_COLOR"] = "1";
  auto r = run_program(kAgent, {"--check-capture"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr(" INFO X11 capturing display ")) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Capture source displays: 1\n  Display screen - 1920x1080 at (0,0) [primary]\n"));
  EXPECT_THAT(r.out, ::testing::ContainsRegex("Frame: 1920x1080, [1-9][0-9]* bytes encoded \\(raw would be 8294400 "
                                              "bytes, [1-9][0-9]*x smaller\\)\nKeyframe: true, damage rects: 0\n"));
}

TEST_F(ProgramTest, ConfigureAndMigrationTakeTheRestOfTheLine) {
  // The sub-commands' own answers to an option they do not know: not the scan's exit status 2.
  auto configure = run_program(kAgent, {"configure", "--bogus"}, options());
  EXPECT_NE(configure.err, unrecognised("korvan-agent", "--bogus"));
  auto migrate = run_program(kAgent, {"--migrate-layout", "--bogus"}, options());
  EXPECT_NE(migrate.err, unrecognised("korvan-agent", "--bogus"));
  auto help = run_program(kAgent, {"configure", "--help"}, options());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out, kHelp);
}

TEST_F(ProgramTest, AfterUpdateRefusesWithoutRoot) {
  ProgramOptions o = options();
  o.user = "nobody";
  o.cwd = "/";
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  for (const auto& program : {reachable_agent_, legacy_agent_}) {
    auto r = run_program(program, {"--after-update"}, o);
    EXPECT_EQ(r.status, 1) << program;
    EXPECT_EQ(r.out, "") << program;
    EXPECT_EQ(r.err, "--after-update installs a system file and has to run as root.\n") << program;
  }
}

class ResetTest : public ::testing::Test {
 protected:
  ProgramOptions options() const {
    ProgramOptions o;
    o.env["QUILLMAR_DATA_DIR"] = data_.string();
    return o;
  }
  std::string done_line() const {
    return "Enrolment and this computer's own key cleared in " + data_.string() +
           ". Restart the Korvan agent (or reboot) to complete the reset; it will then wait for a new pairing "
           "token.\n";
  }
  testing::TempDir dir_;
  std::filesystem::path data_ = dir_ / "data";
};

TEST_F(ResetTest, ClearsEnrolmentAndOwnKeyKeepingTheAgentId) {
  config::identity::AgentIdentity enrolled;
  enrolled.agent_id = "3f1b7d0e-8a2c-4c55-9a0e-6f3e2b1d4c7a";
  enrolled.tenant_id = "tenant-1";
  enrolled.enrolled = true;
  enrolled.enrolled_at = 1765000000;
  enrolled.agent_secret = "secret";
  ASSERT_TRUE(enrolled.save(data_));
  testing::write_file(data_ / "machine_key.pem", "key");
  testing::write_file(data_ / "machine_cert.pem", "cert");

  auto r = run_program(kAgent, {"--reset"}, options());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, done_line());
  EXPECT_EQ(r.err, "");

  auto after = config::identity::AgentIdentity::parse(testing::read_file(data_ / "identity.json"));
  ASSERT_TRUE(after);
  config::identity::AgentIdentity expected;
  expected.agent_id = enrolled.agent_id;
  EXPECT_EQ(*after, expected);
  EXPECT_FALSE(std::filesystem::exists(data_ / "machine_key.pem"));
  EXPECT_FALSE(std::filesystem::exists(data_ / "machine_cert.pem"));
}

TEST_F(ResetTest, CreatesAnIdentityWhenThereIsNone) {
  auto r = run_program(kAgent, {"--reset"}, options());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, done_line());
  auto after = config::identity::AgentIdentity::parse(testing::read_file(data_ / "identity.json"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->agent_id.size(), 36u);
  EXPECT_FALSE(after->enrolled);
}

// What the service account can plant in its data directory does not turn root's --reset against
// anything else: a link at identity.json (to the test's own stand-in for a system file) is
// neither followed nor narrowed, and a FIFO at the temporary name does not hold the reset up.
TEST_F(ResetTest, PlantedLinkIsNotFollowedAndFifoDoesNotBlock) {
  std::filesystem::create_directories(data_);
  const std::filesystem::path decoy = dir_ / "passwd";
  testing::write_file(decoy, "root:x:0:0:root:/root:/bin/sh\n");
  ASSERT_EQ(::chmod(decoy.c_str(), 0644), 0);
  std::filesystem::create_symlink(decoy, data_ / "identity.json");
  auto r = run_program(kAgent, {"--reset"}, options());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("could not read " + (data_ / "identity.json").string()));
  struct stat st {};
  ASSERT_EQ(::stat(decoy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(testing::read_file(decoy), "root:x:0:0:root:/root:/bin/sh\n");

  std::filesystem::remove(data_ / "identity.json");
  config::identity::AgentIdentity enrolled;
  enrolled.agent_id = "3f1b7d0e-8a2c-4c55-9a0e-6f3e2b1d4c7a";
  enrolled.enrolled = true;
  ASSERT_TRUE(enrolled.save(data_));
  ASSERT_EQ(::mkfifo((data_ / "identity.tmp").c_str(), 0666), 0);
  r = run_program(kAgent, {"--reset"}, options());  // a blocked open would hang here
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, done_line());
  auto after = config::identity::AgentIdentity::parse(testing::read_file(data_ / "identity.json"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->agent_id, enrolled.agent_id);
  EXPECT_FALSE(after->enrolled);
}

TEST_F(ResetTest, FailureNamesTheDirectoryAndExitsWithOne) {
  // The data directory lies under a regular file, so nothing can be created in it.
  testing::write_file(dir_ / "file", "x");
  data_ = dir_ / "file" / "data";
  auto r = run_program(kAgent, {"--reset"}, options());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("Reset failed for " + data_.string() + ": "));
  EXPECT_THAT(r.err, HasSubstr("Not a directory"));
  EXPECT_THAT(r.err, EndsWith("\n(If this is an installed service, run it as root.)\n"));
}

// The steps that an administrator approves (pkexec matches the program and its first argument
// only) take exactly their own arguments: anything more, or an acting mode anywhere but first,
// ends with status 2 and its usage before anything is done. Run as root, with an enrolled data
// directory and a listening socket where the service would answer.
class ElevatedStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(run_);
    config::identity::AgentIdentity enrolled;
    enrolled.agent_id = "3f1b7d0e-8a2c-4c55-9a0e-6f3e2b1d4c7a";
    enrolled.enrolled = true;
    enrolled.agent_secret = "secret";
    ASSERT_TRUE(enrolled.save(data_));
    testing::write_file(data_ / "machine_key.pem", "key");
    identity_ = testing::read_file(data_ / "identity.json");
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (run_ / "host-ui.sock").string();
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    std::copy(path.begin(), path.end(), addr.sun_path);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener_, 64), 0);
  }
  void TearDown() override {
    if (listener_ >= 0) ::close(listener_);
  }
  ProgramOptions options() const {
    ProgramOptions o;
    o.env["QUILLMAR_DATA_DIR"] = data_.string();
    o.env["QUILLMAR_RUNTIME_DIR"] = run_.string();
    o.env["QUILLMAR_LOG_DIR"] = (dir_ / "logs").string();
    o.cwd = dir_.path();
    return o;
  }
  // Each line is refused with its usage, and nothing reached the data or the socket.
  void expect_refused(const std::vector<std::vector<std::string>>& lines) {
    for (const auto& args : lines) {
      const std::string line = ::testing::PrintToString(args);
      auto r = run_program(kAgent, args, options());
      EXPECT_EQ(r.status, 2) << line << "\n" << r.out << r.err;
      EXPECT_EQ(r.out, "") << line;
      EXPECT_THAT(r.err, ::testing::ContainsRegex("^korvan-agent --[a-z-]+: .*\nusage: korvan-agent --[a-z-]+.*\n$"))
          << line;
      EXPECT_EQ(testing::read_file(data_ / "identity.json"), identity_) << line;
      EXPECT_TRUE(std::filesystem::exists(data_ / "machine_key.pem")) << line;
      EXPECT_FALSE(std::filesystem::exists(dir_ / "logs")) << line;
      const int peer = ::accept(listener_, nullptr, nullptr);
      EXPECT_LT(peer, 0) << line << ": the service's socket was reached";
      if (peer >= 0) ::close(peer);
    }
  }

  testing::TempDir dir_;
  std::filesystem::path data_ = dir_ / "data";
  std::filesystem::path run_ = dir_ / "run";
  std::string identity_;
  int listener_ = -1;
};

TEST_F(ElevatedStepTest, EachStepTakesExactlyItsArguments) {
  const std::vector<std::vector<std::string>> steps = {
      {"--apply-policy", "e30="},          {"--host-share", "support"}, {"--host-share"},
      {"--host-join", "123"},              {"--authorize-share", "viewer", "12"},
      {"--reset"},                         {"--host-status"},
  };
  const std::vector<std::string> extras = {"--reset", "--version", "--host-share", "--migrate-layout",
                                           "--apply-policy", "-", "--", "x"};
  std::vector<std::vector<std::string>> lines;
  for (const auto& step : steps) {
    for (const auto& extra : extras) {
      // A plain word is the operand of a step that still takes one.
      if (extra == "x" && (step == std::vector<std::string>{"--host-share"})) continue;
      auto line = step;
      line.push_back(extra);
      lines.push_back(line);
    }
  }
  // An option in an operand's place.
  for (const auto& extra : extras) {
    if (extra == "x") continue;
    lines.push_back({"--apply-policy", extra, "e30="});
    lines.push_back({"--host-join", extra});
    lines.push_back({"--authorize-share", "viewer", extra});
  }
  // An acting mode after other words.
  lines.push_back({"--host-ui", "--reset"});
  lines.push_back({"status", "--reset"});
  lines.push_back({"", "--apply-policy", "e30="});
  lines.push_back({"--check-capture", "--host-share", "support"});
  expect_refused(lines);
}

// The root steps that do not reach the service: refused the same way, before they touch the
// system's files.
TEST_F(ElevatedStepTest, RootStepsTakeNoOtherArguments) {
  expect_refused({
      {"--after-update", "--reset"},
      {"--after-update", "x"},
      {"--promote-update", "--reset"},
      {"--promote-update", "--apply-policy", "e30="},
      {"--host-ui", "--after-update"},
      {"x", "--migrate-layout"},
  });
}

}  // namespace
}  // namespace korvan
