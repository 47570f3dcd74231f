#include "config/server_roots.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "support/certs/test_ca.h"
#include "support/fs/temp_dir.h"
#include "support/privilege/as_user.h"

namespace korvan::config::server_roots {
namespace {

namespace fs = std::filesystem;
namespace certs = korvan::testing::certs;
using korvan::testing::mode_of;
using korvan::testing::read_file;
using korvan::testing::TempDir;
using korvan::testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string sha256_hex(const std::vector<uint8_t>& bytes) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), d);
  return text::hex(std::span<const uint8_t>(d, sizeof d));
}

// Certificates shared by the tests of this file (made once: key generation is slow under ASan).
const std::vector<std::string>& roots() {
  static const std::vector<std::string> made = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 9; ++i) v.push_back(certs::TestCa("Root " + std::to_string(i)).certificate_pem());
    return v;
  }();
  return made;
}

std::string join(const std::vector<std::string>& pems) {
  std::string s;
  for (const auto& p : pems) s += p;
  return s;
}

TEST(ServerRootsVersion, IndependentOfOrderAndOneRootIsItsDigest) {
  const auto& r = roots();
  auto a = ServerRoots::parse(r[0] + r[1] + r[2]);
  auto b = ServerRoots::parse("leading text\n" + r[2] + r[0] + "\n" + r[1]);
  ASSERT_TRUE(a) << a.error().full();
  ASSERT_TRUE(b) << b.error().full();
  EXPECT_EQ(a->version, b->version);
  EXPECT_EQ(a->version.size(), 64u);
  EXPECT_EQ(b->pem, "leading text\n" + r[2] + r[0] + "\n" + r[1]);

  auto one = ServerRoots::parse(r[3]);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->version, sha256_hex(certs::der_of(r[3])));

  // Sorted by bytes, concatenated, digested.
  std::vector<std::vector<uint8_t>> ders = {certs::der_of(r[1]), certs::der_of(r[0]), certs::der_of(r[2])};
  auto sorted = ders;
  std::sort(sorted.begin(), sorted.end());
  std::vector<uint8_t> all;
  for (const auto& d : sorted) all.insert(all.end(), d.begin(), d.end());
  auto v = version_of(ders);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, sha256_hex(all));
  EXPECT_EQ(*v, a->version);
}

TEST(ServerRootsVersion, PrefixSortsFirst) {
  std::vector<std::vector<uint8_t>> ders = {{1, 2, 3}, {1, 2}};
  auto v = version_of(ders);
  ASSERT_TRUE(v);
  EXPECT_EQ(ders, (std::vector<std::vector<uint8_t>>{{1, 2}, {1, 2, 3}}));
  EXPECT_EQ(*v, sha256_hex({1, 2, 1, 2, 3}));
}

TEST(ServerRootsParse, RefusalsInOrder) {
  const auto& r = roots();
  const std::string key_item = certs::new_key_pem();
  std::vector<std::string> eight(r.begin(), r.begin() + 8);
  struct Case {
    std::string text;
    std::string error;  // the whole chain, or its beginning
  };
  std::string big(65537, '#');
  const std::vector<Case> cases = {
      {join(r), "9 roots; at most 8"},
      {r[0] + r[1] + r[0], "the same root appears twice"},
      {join(r) + key_item, "the roots hold something that is not a certificate"},
      {key_item + r[0], "the roots hold something that is not a certificate"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n", "the roots are not PEM: the CERTIFICATE item has no end line"},
      {"-----BEGIN CERTIFICATE-----\nAAECAw==\n-----END CERTIFICATE-----\n", "a root cannot be trusted: "},
      {"no items at all\n", "no certificates among the roots"},
      {"", "no certificates among the roots"},
      // Size comes first: this text is not even PEM.
      {"-----BEGIN CERTIFICATE-----\n" + big, "65565 bytes of roots; more than 65536 is not a set of roots"},
  };
  for (const auto& c : cases) {
    auto got = ServerRoots::parse(c.text);
    ASSERT_FALSE(got) << c.error;
    EXPECT_THAT(got.error().full(), StartsWith(c.error));
  }
  EXPECT_TRUE(ServerRoots::parse(join(eight)));
}

TEST(ServerRootsParse, SizeLimitIsInclusive) {
  std::string base = roots()[0];
  std::string exact = base + std::string(65536 - base.size(), '\n');
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_TRUE(ServerRoots::parse(exact));
  auto over = ServerRoots::parse(exact + "\n");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "65537 bytes of roots; more than 65536 is not a set of roots");
}

TEST(AnchorsNamed, NamesTheDistinctCertificates) {
  const auto& r = roots();
  auto set = ServerRoots::parse(r[0] + r[1]);
  ASSERT_TRUE(set);
  EXPECT_EQ(anchors_named(r[1] + r[0] + r[1]), set->version);
  EXPECT_EQ(anchors_named("junk\n" + certs::new_key_pem() + "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n" +
                          r[0] + r[1]),
            set->version);
  EXPECT_EQ(anchors_named(certs::new_key_pem()), std::nullopt);
  EXPECT_EQ(anchors_named(""), std::nullopt);
}

TEST(ServerRootsFile, StoreThenLoadUnderTheSameCa) {
  TempDir tmp;
  auto set = ServerRoots::parse("text\n" + roots()[4] + roots()[5]);
  ASSERT_TRUE(set);
  ASSERT_TRUE(set->store(tmp.path(), "ca-name"));
  EXPECT_EQ(read_file(tmp / "server-roots.pem"), "# korvan-ca: ca-name\ntext\n" + roots()[4] + roots()[5]);
  EXPECT_EQ(mode_of(tmp / "server-roots.pem"), 0600);
  auto loaded = ServerRoots::load(tmp.path(), "ca-name");
  ASSERT_TRUE(loaded) << loaded.error().full();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, *set);
}

TEST(ServerRootsFile, LoadCases) {
  TempDir tmp;
  fs::path file = tmp / "server-roots.pem";
  auto missing = ServerRoots::load(tmp.path(), "n");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  write_file(file, "# korvan-ca: n \r\n" + roots()[0]);
  auto cr = ServerRoots::load(tmp.path(), "n");
  ASSERT_TRUE(cr) << cr.error().full();
  EXPECT_TRUE(cr->has_value());

  // Another CA set: refused without parsing (the rest is not even PEM).
  write_file(file, "# korvan-ca: other\n-----BEGIN CERTIFICATE-----\n");
  auto other = ServerRoots::load(tmp.path(), "n");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().full(), file.string() + " was kept for another ca file than this agent's");

  write_file(file, "# korvan-ca: n");
  auto header_only = ServerRoots::load(tmp.path(), "n");
  ASSERT_FALSE(header_only);
  EXPECT_EQ(header_only.error().full(), file.string() + " cannot be used: no certificates among the roots");

  write_file(file, "# korvan-ca: n\n" + join(roots()));
  auto nine = ServerRoots::load(tmp.path(), "n");
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error().full(), file.string() + " cannot be used: 9 roots; at most 8");
}

TEST(ServerRootsFile, UnreadableFileIsAnError) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  write_file(tmp / "server-roots.pem", "# korvan-ca: n\n" + roots()[0]);
  ::chmod((tmp / "server-roots.pem").c_str(), 0600);
  std::string out = korvan::testing::run_as_user("nobody", [&] {
    auto r = ServerRoots::load(tmp.path(), "n");
    return r ? std::string("loaded") : r.error().full();
  });
  EXPECT_EQ(out, "could not read " + (tmp / "server-roots.pem").string() + ": Permission denied (os error 13)");
}

}  // namespace
}  // namespace korvan::config::server_roots
