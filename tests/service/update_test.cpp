// The service's update loop end to end: the service as a child process registered with the
// development server asks a loopback HTTPS update API for an update, judges the signed release,
// downloads it, puts it in place and ends itself so the service manager starts the new binary.
// A release that must not be installed, or a download that fails, leaves the binary alone and the
// service running.
//
// korvan-service stages over a small program in a temporary directory (--stage-binary), never
// over itself, and trusts the test's release key and CA (--release-key, --update-ca).
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "quillmar.pb.h"
#include "support/dev_server/dev_server.h"
#include "support/fs/temp_dir.h"
#include "support/process/run_program.h"
#include "service/service_program.h"
#include "update/offer_fixture.h"
#include "update/release.h"
#include "update/update_api.h"

namespace korvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvan::testing::DevServer;
using korvan::testing::ProgramOptions;
using korvan::testing::read_file;
using korvan::testing::RunningProgram;
using korvan::testing::SshSigner;
using korvan::testing::TempDir;
using korvan::testing::write_file;
using update::testing::Serve;
using update::testing::UpdateApi;

using namespace korvan::service_test;

class ServiceUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    trusted_ = new SshSigner;
    stranger_ = new SshSigner;
  }
  static void TearDownTestSuite() {
    delete trusted_;
    delete stranger_;
  }

  void SetUp() override {
    auto started = DevServer::start({});
    ASSERT_TRUE(started) << started.error().full();
    server_ = std::move(*started);
    quillmar::RegisterResponse registered;
    registered.set_success(true);
    registered.set_heartbeat_interval_seconds(1);
    registered.set_tenant_id("tenant-1");
    registered.set_enrolled(true);
    registered.set_agent_secret("secret-1");
    server_->set_register_answer(registered);
    quillmar::HeartbeatResponse beat;
    beat.set_success(true);
    beat.set_heartbeat_interval_seconds(1);
    server_->set_heartbeat_answer(beat);

    write_file(binary_, old_agent_);
    fs::permissions(binary_, fs::perms(0755));
    write_file(dir_ / "update-ca.pem", api_.ca_pem());
  }

  RunningProgram start() {
    ProgramOptions o;
    o.env = {
        {"QUILLMAR_SERVER_HOST", "127.0.0.1"},
        {"QUILLMAR_SERVER_PORT", std::to_string(server_->port())},
        {"QUILLMAR_DATA_DIR", data_.string()},
        {"QUILLMAR_UPDATE_URL", api_.base()},
        {"QUILLMAR_UPDATE_CHECK_SECONDS", std::nullopt},
        {"QUILLMAR_PAIRING_TOKEN", "token-1"},
        {"QUILLMAR_PAIRING_TOKEN_FILE", std::nullopt},
        {"QUILLMAR_TLS_ENABLED", std::nullopt},
        {"QUILLMAR_TLS_CA_CERT", std::nullopt},
        {"QUILLMAR_TLS_CERT", std::nullopt},
        {"QUILLMAR_TLS_KEY", std::nullopt},
        {"QUILLMAR_AGENT_ID", std::nullopt},
        {"QUILLMAR_MAX_BUFFERED_METRICS", std::nullopt},
        {"QUILLMAR_LOG_DIR", std::nullopt},
        {"QUILLMAR_RUNTIME_DIR", (dir_ / "run").string()},
        // Started by the service manager: a staged update ends the service for a restart.
        {"INVOCATION_ID", "0123456789abcdef0123456789abcdef"},
        {"WATCHDOG_USEC", std::nullopt},
        {"WATCHDOG_PID", std::nullopt},
        {"NO_COLOR", "1"},
    };
    std::vector<std::string> args = kFast;
    args.insert(args.end(), {"--release-key", text::hex(trusted_->public_key()), "--update-ca",
                             (dir_ / "update-ca.pem").string(), "--stage-binary", binary_.string()});
    return RunningProgram(kService, args, o);
  }

  // Offers `release` with its agent at /files/agent, served as `how`.
  void offer(const update::testing::ReleaseFiles& release, Serve how = Serve::Exact) {
    api_.serve("agent", release.agent, how);
    api_.offer(update::testing::offer_for(release));
  }

  static SshSigner* trusted_;
  static SshSigner* stranger_;
  TempDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path binary_ = dir_ / "install" / "korvan-agent";
  const std::string old_agent_ = update::testing::program_printing("0.1.129");
  UpdateApi api_{/*tls=*/true};
  std::unique_ptr<DevServer> server_;
};
SshSigner* ServiceUpdate::trusted_ = nullptr;
SshSigner* ServiceUpdate::stranger_ = nullptr;

// A signed release: checked for with the agent's credentials, downloaded, run once, swapped in
// with the old binary kept, and the service ends by itself with success so the service manager
// starts the new one.
TEST_F(ServiceUpdate, ASignedReleaseIsCheckedStagedAndRestartedInto) {
  const auto release = update::testing::make_release(*trusted_, "0.1.130");
  offer(release);
  RunningProgram service = start();
  ASSERT_TRUE(service.wait_for_output("Restarting to complete an update", 60000));
  auto result = service.wait();

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(in_order(result.out, {"Registration successful", "Checking for agent updates every 900 seconds",
                                    "Agent update available: 0.1.129 -> 0.1.130",
                                    "Agent 0.1.130 is signed by test-release-1 (" + trusted_->openssh_fingerprint() +
                                        "); fetching it",
                                    "Downloading quillmar-agent (" + std::to_string(release.agent.size()) + " bytes)",
                                    "Agent 0.1.130 is in place; the previous binary is kept at " +
                                        (dir_ / "install" / "korvan-agent.old").string(),
                                    "Agent 0.1.130 staged; a restart will complete it",
                                    "Restarting to complete an update"}))
      << result.out;
  EXPECT_EQ(result.out.find("Korvan Agent shutdown complete"), std::string::npos) << "not a shutdown: " << result.out;

  // The staged files: the new agent in place and runnable, the old one kept, nothing left over.
  EXPECT_EQ(read_file(binary_), release.agent);
  EXPECT_NE(fs::status(binary_).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(read_file(dir_ / "install" / "korvan-agent.old"), old_agent_);
  for (const auto& entry : fs::directory_iterator(dir_ / "install")) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".new")) << entry.path();
  }

  // The check carried the agent's credentials and this machine's platform; the file was fetched.
  const auto seen = api_.seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/api/v1/agent/update");
  EXPECT_EQ(seen[0].get_header_value("X-Quillmar-Agent-Secret"), "secret-1");
  EXPECT_EQ(seen[0].get_header_value("X-Quillmar-Agent-Id"), server_->registrations().front().message.agent_info().agent_id());
  EXPECT_EQ(seen[0].get_param_value("platform"), update::release::kPlatform);
  EXPECT_EQ(seen[0].get_param_value("version"), "0.1.129");
  EXPECT_EQ(api_.file_requests("agent"), 1u);
  EXPECT_FALSE(server_->heartbeats().empty()) << "the update loop starts once registered";
}

// What a hostile or broken update server can do, each with the same outcome: the running binary
// untouched, no staged file left, the service still connected and sending heartbeats, and an
// orderly end on SIGINT.
TEST_F(ServiceUpdate, AReleaseThatFailsLeavesTheBinaryAndTheServiceRunning) {
  struct Case {
    const char* name;
    const SshSigner* signer;
    Serve how;
    std::string logged;       // shows the refusal or the download under way
    size_t downloads;         // requests for the file
    std::string remembered;   // the refusal code kept in the update memory; "" for none
  };
  const Case cases[] = {
      {"signed by an unknown key", stranger_, Serve::Exact,
       "Not installing agent 0.1.130: untrusted-key: " + stranger_->openssh_fingerprint(), 0, "untrusted-key"},
      {"download cut short", trusted_, Serve::CutShort, "Not installing agent 0.1.130: io: downloading quillmar-agent: ",
       1, "io"},
      {"download stalls", trusted_, Serve::StallHalfway, "Downloading quillmar-agent (", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A data directory of its own: no remembered refusal of an earlier row holds this one back.
    data_ = dir_ / ("data-" + std::to_string(&c - cases));
    const auto release = update::testing::make_release(*c.signer, "0.1.130");
    offer(release, c.how);
    RunningProgram service = start();
    ASSERT_TRUE(service.wait_for_output(c.logged, 60000));
    if (c.how == Serve::StallHalfway) ASSERT_TRUE(api_.wait_for_hold());
    // Heartbeats go on after the update went wrong, or while it hangs.
    const size_t beats = server_->heartbeats().size();
    EXPECT_TRUE(server_->wait_until([&] { return server_->heartbeats().size() >= beats + 3; }, 20s));
    service.signal(SIGINT);
    auto result = service.wait();

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(in_order(result.out, {"Agent update available: 0.1.129 -> 0.1.130", c.logged,
                                      "Shutdown requested, exiting heartbeat loop", "Korvan Agent shutdown complete"}))
        << result.out;
    EXPECT_EQ(result.out.find("Restarting to complete an update"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find(" staged"), std::string::npos) << result.out;
    EXPECT_EQ(read_file(binary_), old_agent_);
    EXPECT_FALSE(fs::exists(dir_ / "install" / "korvan-agent.old"));
    for (const auto& entry : fs::directory_iterator(dir_ / "install")) {
      EXPECT_EQ(entry.path(), binary_) << "left behind";
    }
    EXPECT_EQ(api_.file_requests("agent"), c.downloads);
    if (!c.remembered.empty()) {
      // Remembered, so the next check holds back instead of fetching the same release again.
      EXPECT_NE(read_file(data_ / "update-memory.json").find("\"" + c.remembered + "\""), std::string::npos);
    }
    api_.forget_requests();
  }
}

}  // namespace
}  // namespace korvan
