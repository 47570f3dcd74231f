#include "command/reset.h"

#include <stdlib.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "config/identity.h"
#include "config/machine_key.h"
#include "support/clock/manual_clock.h"
#include "support/fs/temp_dir.h"
#include "support/log/capture.h"

namespace korvan::command {
namespace {

namespace fs = std::filesystem;
using config::identity::AgentIdentity;
using korvan::testing::TempDir;
using korvan::testing::write_file;

class TokenEnv {
 public:
  explicit TokenEnv(const char* value) {
    if (value) {
      ::setenv("QUILLMAR_PAIRING_TOKEN_FILE", value, 1);
    } else {
      ::unsetenv("QUILLMAR_PAIRING_TOKEN_FILE");
    }
  }
  ~TokenEnv() { ::unsetenv("QUILLMAR_PAIRING_TOKEN_FILE"); }
};

AgentIdentity enrolled_identity(const fs::path& data) {
  auto id = AgentIdentity::load_or_create(data, std::nullopt);
  EXPECT_TRUE(id.has_value());
  EXPECT_TRUE(id->mark_enrolled(data, "tenant-1", "secret-1").has_value());
  return *id;
}

TEST(Reset, ClearsEnrolmentKeyAndTokenKeepingTheAgentId) {
  TempDir tmp;
  fs::path data = tmp / "data";
  AgentIdentity before = enrolled_identity(data);
  write_file(config::machine_key::key_path(data), "key");
  write_file(config::machine_key::certificate_path(data), "cert");
  fs::path token = tmp / "token";
  write_file(token, "pairing");
  TokenEnv env(("  " + token.string() + "\n").c_str());

  log::Capture cap;
  EXPECT_EQ(reset_to_base_state(data), std::nullopt);

  auto after = AgentIdentity::load_or_create(data, std::nullopt);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->agent_id, before.agent_id);
  EXPECT_FALSE(after->enrolled);
  EXPECT_EQ(after->tenant_id, std::nullopt);
  EXPECT_EQ(after->agent_secret, std::nullopt);
  EXPECT_EQ(after->enrolled_at, std::nullopt);
  EXPECT_FALSE(fs::exists(config::machine_key::key_path(data)));
  EXPECT_FALSE(fs::exists(config::machine_key::certificate_path(data)));
  EXPECT_FALSE(fs::exists(token));
  EXPECT_TRUE(cap.contains("INFO", "Cleared pairing token file at " + token.string()));
  EXPECT_TRUE(cap.contains(
      "WARN", "Reset to base state: enrolment and pairing token cleared; relaunching unenrolled"));
}

TEST(Reset, BlankOrMissingTokenPathIsQuiet) {
  TempDir tmp;
  fs::path data = tmp / "data";
  enrolled_identity(data);
  const char* values[] = {"   ", "", nullptr, "/nonexistent/korvan-token"};
  for (const char* value : values) {
    TokenEnv env(value);
    log::Capture cap;
    EXPECT_EQ(reset_to_base_state(data), std::nullopt);
    for (const auto& line : cap.lines()) {
      EXPECT_EQ(line.message.find("pairing token file"), std::string::npos) << line.message;
    }
  }
}

TEST(Reset, TokenThatCannotBeRemovedIsLoggedAndTheResetGoesOn) {
  TempDir tmp;
  fs::path data = tmp / "data";
  enrolled_identity(data);
  fs::path token = tmp / "token-dir";
  write_file(token / "inside", "x");  // a non-empty directory cannot be removed by remove()
  TokenEnv env(token.c_str());
  log::Capture cap;
  EXPECT_EQ(reset_to_base_state(data), std::nullopt);
  bool warned = false;
  for (const auto& line : cap.lines()) {
    if (line.level == "WARN" &&
        line.message.starts_with("Could not clear pairing token file " + token.string() + ": ")) {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
}

TEST(Reset, FailuresStopBeforeAnythingIsRemoved) {
  TokenEnv env(nullptr);
  EXPECT_EQ(reset_to_base_state(std::nullopt),
            "reset unavailable: agent data directory not configured");

  TempDir tmp;
  fs::path data = tmp / "data";
  write_file(data, "a file where the data directory should be");
  log::Capture cap;
  auto failed = reset_to_base_state(data);
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->starts_with("failed to clear enrolment: ")) << *failed;
  ASSERT_FALSE(cap.lines().empty());
  EXPECT_EQ(cap.lines()[0].level, "ERROR");
  EXPECT_TRUE(cap.lines()[0].message.starts_with("Reset failed to clear enrolment: "));
}

TEST(ResetExit, EndsOnceTheAnswerIsHandedOver) {
  ManualClock clock;
  std::atomic<int> status{-1};
  auto exit = ResetExit::create(clock, [&](int s) { status = s; });
  exit->arm("reset-1");
  exit->handed_over("other");
  // Two more checks of the clock: the waiting thread went round once after the other id.
  ASSERT_TRUE(clock.wait_for_reads(2));
  EXPECT_FALSE(exit->exited());
  exit->handed_over("reset-1");
  for (int i = 0; i < 500 && !exit->exited(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(exit->exited());
  EXPECT_EQ(status, 0);
}

TEST(ResetExit, EndsAfterFiveSecondsWithoutAnAnswer) {
  ManualClock clock;
  std::atomic<int> status{-1};
  auto exit = ResetExit::create(clock, [&](int s) { status = s; });
  exit->arm("reset-1");
  clock.advance(std::chrono::milliseconds(4900));
  ASSERT_TRUE(clock.wait_for_reads(2));  // one whole check at 4.9 s
  EXPECT_FALSE(exit->exited());
  clock.advance(std::chrono::milliseconds(100));
  for (int i = 0; i < 500 && !exit->exited(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(exit->exited());
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace korvan::command
