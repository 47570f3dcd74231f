// The sealed vault stream, opened again with the private key: layout, round trips at segment
// boundaries, and streams that were changed, reordered or cut short.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "base/openssl.h"
#include "base/text.h"
#include "support/vault/open_stream.h"
#include "vault/stream.h"

namespace korvan::vault {
namespace {

using korvan::testing::vault::be32;
using korvan::testing::vault::Bytes;
using korvan::testing::vault::open_stream;
using korvan::testing::vault::rsa_key;
using korvan::testing::vault::spki_base64;

Bytes pattern(size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  return b;
}

// The producer's loop: full segments, then one shorter last segment (empty when the data ends
// on a boundary). Returns the header and each sealed segment separately.
std::vector<Bytes> seal_all(const std::string& key, const Bytes& data, uint32_t segment) {
  auto made = StreamEncryptor::make(key, segment);
  EXPECT_TRUE(made.has_value()) << made.error().full();
  std::vector<Bytes> parts{made->header};
  size_t at = 0;
  for (;;) {
    const size_t len = std::min<size_t>(segment, data.size() - at);
    const bool last = len < segment;
    auto sealed = made->encryptor.seal(std::span(data).subspan(at, len), last);
    EXPECT_TRUE(sealed.has_value());
    parts.push_back(*sealed);
    at += len;
    if (last) break;
  }
  return parts;
}

Bytes joined(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class VaultStream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = rsa_key(2048).release();
    public_ = new std::string(spki_base64(key_));
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(key_);
    delete public_;
  }
  static EVP_PKEY* key_;
  static std::string* public_;
};
EVP_PKEY* VaultStream::key_ = nullptr;
std::string* VaultStream::public_ = nullptr;

TEST_F(VaultStream, TheHeaderCarriesTheWrappedKeyPrefixAndSegmentSize) {
  auto made = StreamEncryptor::make(*public_, 1 << 20);
  ASSERT_TRUE(made.has_value()) << made.error().full();
  const Bytes& h = made->header;
  ASSERT_EQ(h.size(), 277u);
  EXPECT_EQ(std::string(h.begin(), h.begin() + 8), "QLMRVLT2");
  EXPECT_EQ(h[8], 0x01);
  EXPECT_EQ(h[9], 0x00);
  EXPECT_EQ(be32(h.data() + 273), 1u << 20);
}

TEST_F(VaultStream, SegmentsAtTheBoundariesOpenWithThePrivateKey) {
  constexpr uint32_t kSegment = 1 << 20;
  struct Case {
    size_t size;
    std::vector<size_t> sealed_sizes;  // after the header
  };
  const std::vector<Case> cases = {
      {0, {16}},
      {1, {17}},
      {kSegment, {kSegment + 16, 16}},
      {kSegment + 1, {kSegment + 16, 17}},
      {2 * kSegment, {kSegment + 16, kSegment + 16, 16}},
  };
  for (const auto& c : cases) {
    const Bytes data = pattern(c.size);
    auto parts = seal_all(*public_, data, kSegment);
    std::vector<size_t> sizes;
    for (size_t i = 1; i < parts.size(); ++i) sizes.push_back(parts[i].size());
    EXPECT_EQ(sizes, c.sealed_sizes) << c.size;
    auto opened = open_stream(key_, joined(parts));
    ASSERT_TRUE(opened.has_value()) << c.size;
    EXPECT_TRUE(*opened == data) << c.size;
  }
}

TEST_F(VaultStream, AChangedReorderedOrCutStreamDoesNotOpen) {
  constexpr uint32_t kSegment = 64;
  const Bytes data = pattern(3 * kSegment + 10);
  const auto parts = seal_all(*public_, data, kSegment);  // header, 3 full, 1 tail
  ASSERT_EQ(parts.size(), 5u);
  ASSERT_TRUE(open_stream(key_, joined(parts)).has_value());

  std::vector<std::pair<std::string, Bytes>> broken;
  {
    Bytes s = joined(parts);
    s[parts[0].size() + 70] ^= 0x01;  // one bit inside the second segment
    broken.emplace_back("changed byte", s);
  }
  {
    Bytes s = joined(parts);
    s[parts[0].size() - 5] ^= 0x80;  // the nonce prefix
    broken.emplace_back("changed nonce prefix", s);
  }
  {
    auto p = parts;
    std::swap(p[1], p[2]);
    broken.emplace_back("reordered segments", joined(p));
  }
  {
    auto p = parts;
    p.pop_back();
    broken.emplace_back("dropped last segment", joined(p));
  }
  {
    auto p = parts;
    p.erase(p.begin() + 2);
    broken.emplace_back("dropped middle segment", joined(p));
  }
  {
    auto p = parts;
    p.insert(p.begin() + 2, p[1]);
    broken.emplace_back("repeated segment", joined(p));
  }
  {
    Bytes s = joined(parts);
    s.resize(parts[0].size() - 3);
    broken.emplace_back("truncated header", s);
  }
  {
    Bytes s = joined(parts);
    s.resize(s.size() - 1);
    broken.emplace_back("tail cut by a byte", s);
  }
  for (const auto& [what, stream] : broken) EXPECT_FALSE(open_stream(key_, stream).has_value()) << what;
}

TEST_F(VaultStream, TwoStreamsOfTheSameDataShareNothingSecret) {
  const Bytes data = pattern(100);
  const auto a = seal_all(*public_, data, 64);
  const auto b = seal_all(*public_, data, 64);
  EXPECT_NE(Bytes(a[0].begin() + 10, a[0].end() - 4), Bytes(b[0].begin() + 10, b[0].end() - 4));
  EXPECT_NE(a[1], b[1]);
  EXPECT_NE(a[2], b[2]);
}

TEST_F(VaultStream, KeyTextIsCheckedStrictly) {
  auto ec = openssl::PkeyPtr(EVP_EC_gen("P-256"));
  auto small = korvan::testing::vault::rsa_public_of_bits(1024);
  auto large = korvan::testing::vault::rsa_public_of_bits(8192);
  const std::string pem_like = "-----BEGIN PUBLIC KEY-----\n" + *public_ + "\n-----END PUBLIC KEY-----";
  const std::string inner_break = public_->substr(0, 40) + "\n" + public_->substr(40);
  struct Case {
    std::string key;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"  \n" + *public_ + "\r\n\t", ""},
      {inner_break, "decode public key base64"},
      {pem_like, "decode public key base64"},
      {"", "parse public key (SPKI DER)"},
      {text::base64_encode(std::string_view("not der at all")), "parse public key (SPKI DER)"},
      {spki_base64(ec.get()), "parse public key (SPKI DER)"},
      {spki_base64(small.get()), "parse public key (SPKI DER)"},
      {spki_base64(large.get()), "parse public key (SPKI DER)"},
  };
  for (const auto& c : cases) {
    auto made = StreamEncryptor::make(c.key, 1 << 20);
    if (c.error.empty()) {
      EXPECT_TRUE(made.has_value()) << made.error().full();
    } else {
      ASSERT_FALSE(made.has_value()) << c.key;
      EXPECT_EQ(made.error().message(), c.error) << c.key;
      EXPECT_GT(made.error().chain().size(), 1u) << "a cause says why";
    }
  }
}

TEST_F(VaultStream, TheLastCounterValueIsRefusedAndChangesNothing) {
  auto made = StreamEncryptor::make(*public_, 64);
  ASSERT_TRUE(made.has_value());
  made->encryptor.set_counter_for_test(0xFFFFFFFFu);
  const Bytes data = pattern(10);
  auto sealed = made->encryptor.seal(data, true);
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error().message(), "too many segments");
  EXPECT_EQ(made->encryptor.counter(), 0xFFFFFFFFu);
  made->encryptor.set_counter_for_test(0xFFFFFFFEu);
  EXPECT_TRUE(made->encryptor.seal(data, true).has_value());
}

}  // namespace
}  // namespace korvan::vault
