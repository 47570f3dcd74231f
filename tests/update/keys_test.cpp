#include <algorithm>
#include <array>

#include <gtest/gtest.h>

#include "base/text.h"
#include "update/keys.h"

namespace korvan::update::keys {
namespace {

TEST(ReleaseKeys, TwoBuiltInKeysInOrder) {
  auto keys = release_keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].name, "korvan-release-a");
  EXPECT_EQ(keys[1].name, "korvan-release-b");
  EXPECT_NE(keys[0].key, keys[1].key);
}

TEST(Fingerprint, MatchesTheOpenSshForm) {
  // ssh-keygen -l prints these for the same two public keys.
  struct Case {
    const char* key_base64;
    const char* fingerprint;
  };
  for (const auto& c : {Case{"UyuR85zyWGpCJE1xNBtvql18epCet1dgPP7IHzJHhLI=",
                             "SHA256:DKEWN4uOTxxhneCQb6ZjyvZrqo4WF/47THS/riES3Fo"},
                        Case{"P1fv+d9BVhgLhs+3lBzCqPdTigeE7Tm+AxK3IiZjgn8=",
                             "SHA256:8B+iAdH5q0BCq1q/BFG1gP8PsgXAtMSO32/LQkOMhSM"}}) {
    auto bytes = text::base64_decode(c.key_base64);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 32u);
    ReleaseKey key{"k", {}};
    std::copy(bytes->begin(), bytes->end(), key.key.begin());
    EXPECT_EQ(fingerprint(key), c.fingerprint);
    EXPECT_EQ(fingerprint_of(key.key), c.fingerprint);
  }

  for (uint8_t fill : {0x00, 0x01, 0x7f, 0xff}) {
    std::array<uint8_t, 32> key{};
    key.fill(fill);
    std::string fp = fingerprint_of(key);
    EXPECT_EQ(fp.size(), 50u);
    EXPECT_TRUE(fp.starts_with("SHA256:"));
    EXPECT_EQ(fp.find('='), std::string::npos);
  }
}

}  // namespace
}  // namespace korvan::update::keys
