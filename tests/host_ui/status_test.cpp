#include "host_ui/status.h"

#include <gtest/gtest.h>

#include "support/clock/manual_clock.h"
#include "support/fs/temp_dir.h"

namespace korvan::host_ui {
namespace {

TEST(SharedStatus, StartsDisconnectedAndTakesTheRegistrationWrites) {
  auto status = SharedStatus::create("mac-1", "agent-1", "0.1.129", "https://agents.example:50051");
  StoredStatus start{"mac-1", "agent-1", "0.1.129", "https://agents.example:50051", false, false, std::nullopt};
  EXPECT_EQ(status->stored(), start);

  status->set_enrolled(true);
  status->set_refusal("The server refused this computer: no");
  status->set_connected(true);
  auto now = status->stored();
  EXPECT_TRUE(now.enrolled);
  EXPECT_TRUE(now.connected);
  EXPECT_EQ(now.refusal, "The server refused this computer: no");
  status->set_refusal(std::nullopt);
  EXPECT_EQ(status->stored().refusal, std::nullopt);
}

TEST(SharedStatus, ShareCredentialsNeedAnAddressAndASecret) {
  auto status = SharedStatus::create("mac-1", "agent-1", "0.1.129", "https://agents.example:50051");
  status->set_share_credentials(" https://updates.example ", "agent-1", "s3cret");
  EXPECT_EQ(status->share_credentials(), (ShareCredentials{" https://updates.example ", "agent-1", "s3cret"}));
  status->set_share_credentials("https://updates.example", "agent-1", std::nullopt);
  EXPECT_EQ(status->share_credentials(), std::nullopt);
  status->set_share_credentials("https://updates.example", "agent-1", "s3cret");
  status->set_share_credentials(" \t", "agent-1", "s3cret");
  EXPECT_EQ(status->share_credentials(), std::nullopt);
}

TEST(SharedStatus, ClaimSourceCarriesTheStatusIdentity) {
  auto status = SharedStatus::create("mac-1", "agent-1", "0.1.129", "https://agents.example:50051");
  status->set_claim_source("", "/var/db/korvan");
  EXPECT_EQ(status->claim_source(), (ClaimSource{"", "agent-1", "mac-1", "/var/db/korvan"}));
}

TEST(SharedStatus, SnapshotsShowThePolicyInForceAndTheRegistries) {
  ManualClock clock;
  testing::TempDir dir;
  auto store = policy::PolicyStore::open(dir.path());
  auto sessions = presence::Presence::create(clock);
  auto approvals = approval::Approvals::create(clock);
  auto status = SharedStatus::create("mac-1", "agent-1", "0.1.129", "https://agents.example:50051", clock);
  status->set_refusal("no");

  policy::HostPolicy changed;
  changed.files = false;
  ASSERT_TRUE(store->set(changed).has_value());
  presence::Held held = sessions->begin(presence::Activity::viewing, "Ana").showing(1001);

  auto all = status->snapshot_for(*store, std::nullopt, *sessions, *approvals);
  EXPECT_EQ(all.hostname, "mac-1");
  EXPECT_EQ(all.refusal, "no");
  EXPECT_FALSE(all.policy.files) << "the policy in force, not a stored copy";
  ASSERT_EQ(all.sessions.size(), 1u);
  EXPECT_EQ(all.sessions[0].who, "Ana");
  EXPECT_TRUE(status->snapshot_for(*store, 1002, *sessions, *approvals).sessions.empty())
      << "someone else's screen is not listed to a known other user";
  EXPECT_TRUE(status->snapshot(*store).sessions.empty());
}

TEST(SharedStatus, StagedJoinCodes) {
  ManualClock clock;
  auto status = SharedStatus::create("mac-1", "agent-1", "0.1.129", "https://agents.example:50051", clock);
  const auto life = std::chrono::seconds(120);
  auto code = [](const char* text) { return protocol::JoinCode{text}; };

  status->stage_join(1, std::nullopt, code("A"), life);
  status->stage_join(1, std::nullopt, code("B"), life);
  EXPECT_EQ(status->take_join(1, 7), std::nullopt) << "another desktop session takes nothing";
  EXPECT_EQ(status->take_join(1, std::nullopt), code("B")) << "a window's second code replaces its first";
  EXPECT_EQ(status->take_join(1, std::nullopt), std::nullopt);

  for (uint32_t pid = 1; pid <= 5; ++pid) status->stage_join(pid, std::nullopt, code("C"), life);
  EXPECT_EQ(status->take_join(1, std::nullopt), std::nullopt) << "a fifth window pushes out the oldest";
  for (uint32_t pid = 2; pid <= 5; ++pid) EXPECT_EQ(status->take_join(pid, std::nullopt), code("C")) << pid;

  status->stage_join(9, std::nullopt, code("D"), life);
  clock.advance(std::chrono::seconds(119));
  status->stage_join(10, std::nullopt, code("E"), life);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(status->take_join(9, std::nullopt), std::nullopt) << "gone at its deadline";
  status->drop_joins_of(10, std::nullopt);
  EXPECT_EQ(status->take_join(10, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace korvan::host_ui
