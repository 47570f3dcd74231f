#include "host_ui/status.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvan::host_ui
