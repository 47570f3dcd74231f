#include "host_window/platform.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "async/task.h"
#include "base/text.h"
#include "host_ui/server_unix.h"
#include "host_window/apply.h"
#include "host_window/client.h"
#include "support/async/eventually.h"
#include "support/async/run.h"
#include "support/clock/manual_clock.h"
#include "support/fs/temp_dir.h"
#include "support/process/stub_programs.h"

namespace korvan::host_ui::platform {
namespace {

namespace fs = std::filesystem;
using testing::Argv;
using ::testing::ElementsAre;

template <class T>
std::string outcome(const Result<T>& r) {
  return r ? std::string("ok") : r.error().full();
}

// pkexec replaced by a script; the program it would run is never started.
class Elevated : public ::testing::Test {
 protected:
  Elevation with(std::string_view body) {
    stubs.add("pkexec", body);
    return Elevation{stubs.dir() / "pkexec", "/opt/korvan/it's korvan-agent"};
  }
  testing::StubPrograms stubs;
};

TEST_F(Elevated, OutcomesOfTheAdministratorStep) {
  struct Case {
    std::string name;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"dismissed", "echo 'Error executing command as another user: Request dismissed' >&2; exit 126",
       "Cancelled. Nothing was shared."},
      {"not authorised", "echo 'Error executing command as another user: Not authorized' >&2; exit 127",
       "Nothing was shared."},
      {"a one-line error of the step",
       "printf 'some warning\\n  Remote access is switched off on this computer.  \\r\\n\\n \\n' >&2; exit 1",
       "Remote access is switched off on this computer."},
      {"a step that fails without a word", "exit 5", "Nothing was shared."},
      {"killed", "kill -9 $$", "Nothing was shared."},
      {"no JSON back", "echo 'done'", "The share code did not come back from the administrator step."},
      {"braces the wrong way", "echo '} {'", "The share code did not come back from the administrator step."},
      {"a record that is not a share", "echo '{\"code\":1}'",
       "The share code that came back could not be read: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(share("viewer", with(c.body))), c.expected) << c.name;
  }
  // The executable and the argument travel as arguments of their own, never through a shell.
  EXPECT_EQ(stubs.calls("pkexec").at(0),
            (Argv{"--disable-internal-agent", "/opt/korvan/it's korvan-agent", "--host-share", "viewer"}));
}

TEST_F(Elevated, JoinHelperOutcomes) {
  struct Case {
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"printf 'Joining...\\n  This computer has joined Acme.  \\n\\n'", "This computer has joined Acme."},
      {"exit 0", "This computer has joined. It will appear in Korvan within a minute."},
      {"exit 126", "Cancelled. This computer did not join."},
      {"echo 'The join code is not valid.' >&2; exit 27", "The join code is not valid."},
      {"exit 38", "This computer did not join."},
  };
  for (const Case& c : cases) {
    Result<std::string> r = run_join_helper(with(c.body));
    EXPECT_EQ(r ? *r : r.error().full(), c.expected) << c.body;
  }
  EXPECT_EQ(stubs.calls("pkexec").at(0),
            (Argv{"--disable-internal-agent", "/opt/korvan/it's korvan-agent", "--host-join", std::to_string(::getpid())}));
}

TEST_F(Elevated, ShareOutputWithTextBeforeTheJson) {
  Elevation e = with(
      "echo 'Password accepted.'; printf '%s\\n' '{\"code\":\"K-1\",\"role\":\"support\",\"expires_at\":7,"
      "\"hostname\":\"mac-1\",\"redeem_url\":null}' ''");
  Result<protocol::ShareInfo> info = share("support", e);
  ASSERT_TRUE(info) << info.error().full();
  EXPECT_EQ(*info, (protocol::ShareInfo{"K-1", "support", 7, "mac-1", std::nullopt, std::nullopt}));
}

// Without pkexec each step says what did not happen and why, in the one message the window
// shows (the settings' message shows no causes).
TEST_F(Elevated, PkexecThatCannotBeStarted) {
  Elevation e{stubs.dir() / "pkexec", "/bin/true"};
  const std::string why = fmt::format("The system could not be asked for an administrator: {}: No such file or "
                                      "directory (os error 2)",
                                      (stubs.dir() / "pkexec").string());
  Result<std::string> r = run_as_administrator("--apply-policy", "e30=", "c", "f", e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "f " + why);
  Status applied = run_elevated_apply(policy::HostPolicy{}, e);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().full(), "The change was not applied. " + why);
  Result<protocol::ShareInfo> shared = share("support", e);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().full(), "Nothing was shared. " + why);
  Result<std::string> joined = run_join_helper(e);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().full(), "This computer did not join. " + why);
}

TEST_F(Elevated, ApplyOutcomesAndItsPayload) {
  policy::HostPolicy p;
  p.blank = true;
  EXPECT_EQ(outcome(run_elevated_apply(p, with("exit 126"))), "Cancelled. The changes were not applied.");
  EXPECT_EQ(outcome(run_elevated_apply(p, with("exit 127"))), "The change was not applied.");
  EXPECT_EQ(outcome(run_elevated_apply(p, with("echo anything"))), "ok");
  const Argv last = stubs.calls("pkexec").back();
  ASSERT_EQ(last.size(), 4u);
  EXPECT_EQ(last[2], "--apply-policy");
  EXPECT_EQ(text::base64_decode_string(last[3]).value_or(""), p.compact());
}

// The real agent's --apply-policy step, started through a pkexec stand-in that, like pkexec,
// clears the environment and names the user who authenticated, against the real server.
class ElevatedAgent : public Elevated {
 protected:
  ElevatedAgent() {
    ctx.status = SharedStatus::create("mac-1", "agent-1", "0.1.129", "https://agents.example:50051", clock);
    ctx.store = policy::PolicyStore::open(data.path());
    ctx.approvals = approval::Approvals::create(clock);
    ctx.presence = presence::Presence::create(clock);
    ctx.clock = &clock;
    server = async::spawn(rt.executor(), server_unix::serve(server_unix::Options{run / "host-ui.sock", &clock}, ctx));
    EXPECT_TRUE(testing::eventually([&] {
      struct stat st {};
      return ::lstat((run / "host-ui.sock").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }));
    stubs.add("pkexec", fmt::format("shift; exec env -i PKEXEC_UID=65534 QUILLMAR_RUNTIME_DIR='{}' "
                                    "QUILLMAR_LOG_DIR='{}' QUILLMAR_DATA_DIR='{}' ASAN_OPTIONS=detect_leaks=0 \"$@\"",
                                    run.path().string(), (data / "logs").string(), (data / "agent").string()));
  }
  ~ElevatedAgent() override {
    server.abort();
    (void)testing::run_task(rt, server.join());
    server = async::JoinHandle<void>();  // its timers belong to the runtime shut down next
    rt.shutdown();
  }
  Elevation elevation() const { return Elevation{stubs.dir() / "pkexec", KORVAN_AGENT_PATH}; }

  ManualClock clock;
  testing::TempDir data;
  testing::TempDir run{0755};
  async::Runtime rt;
  respond::Context ctx;
  async::JoinHandle<void> server;
};

TEST_F(ElevatedAgent, AppliesAPolicyNamingOnlyScreenAndKeepsTheRest) {
  policy::HostPolicy before;
  before.notice = false;
  before.ask = true;
  before.blank = true;
  before.lock_after = true;
  Result<protocol::Response> set =
      client::ask(protocol::request::ApplyPolicy{before, {}}, client::Options{.path = run / "host-ui.sock"});
  ASSERT_TRUE(set) << set.error().full();

  Result<std::string> out =
      run_as_administrator("--apply-policy", text::base64_encode("{\"screen\":false}"), "c", "f", elevation());
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(*out,
            "Applied: remote_access=true screen=false control=true commands=true files=true power=true notice=false "
            "ask=true blank=true lock_after=true\n");
  policy::HostPolicy now = ctx.store->current();
  EXPECT_FALSE(now.screen);
  EXPECT_TRUE(now.ask && now.blank && now.lock_after && !now.notice);
  EXPECT_EQ(now.updated_by, "nobody");
}

TEST_F(ElevatedAgent, BadPayloadsComeBackAsTheStepsOneLineError) {
  struct Case {
    std::string payload;
    std::string expected;
  };
  const Case cases[] = {
      {"%%%", "the policy argument is not valid base64: "},
      {text::base64_encode("{\"screen\":"), "the policy argument is not JSON: "},
      {text::base64_encode("\"on\""), "the policy argument is not a policy: "},
  };
  for (const auto& c : cases) {
    Result<std::string> out = run_as_administrator("--apply-policy", c.payload, "c", "f", elevation());
    ASSERT_FALSE(out) << c.payload;
    EXPECT_THAT(out.error().full(), ::testing::StartsWith(c.expected));
    EXPECT_EQ(out.error().chain().size(), 1u);
  }
  EXPECT_TRUE(ctx.store->current().is_default());
}

}  // namespace
}  // namespace korvan::host_ui::platform
