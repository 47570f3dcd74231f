#include "config/tls_roots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <thread>
#include <vector>

#include "build_config.h"
#include "support/certs/test_ca.h"

namespace korvan::grpc::client {
namespace {

namespace certs = korvan::testing::certs;

TEST(WithRoots, AlwaysInsertsOneNewline) {
  EXPECT_EQ(with_roots("", ""), "\n");
  EXPECT_EQ(with_roots("ca\n", "roots"), "ca\n\nroots");
  EXPECT_EQ(with_roots("ca", "roots\n"), "ca\nroots\n");
}

TEST(TlsAcceptsRoots, CertificatesLoadOtherItemsArePassedOver) {
  certs::TestCa ca("CA"), extra("Extra");
  EXPECT_TRUE(tls_accepts_roots(ca.certificate_pem(), extra.certificate_pem()));
  EXPECT_TRUE(tls_accepts_roots(ca.certificate_pem(), ca.certificate_pem()));
  EXPECT_TRUE(tls_accepts_roots(ca.certificate_pem() + ca.key_pem(), extra.certificate_pem()));
  EXPECT_TRUE(tls_accepts_roots("", extra.certificate_pem()));
}

TEST(TlsAcceptsRoots, RefusesBundlesTlsCannotTrust) {
  certs::TestCa ca("CA");
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAECAw==\n-----END CERTIFICATE-----\n";
  for (const std::string& roots : {broken, std::string("not pem"), ca.key_pem()}) {
    auto r = tls_accepts_roots(roots == broken ? ca.certificate_pem() : "", roots);
    ASSERT_FALSE(r) << roots;
    EXPECT_FALSE(r.error().message().empty());
  }
}

TEST(TlsAcceptsIdentity, KeyMustMatchTheCertificate) {
  certs::TestCa ca("CA");
  std::string key = certs::new_key_pem();
  std::string cert = ca.issue_for(certs::public_key_of(key));
  EXPECT_TRUE(tls_accepts_identity(cert, key));
  EXPECT_TRUE(tls_accepts_identity(cert + ca.certificate_pem(), key));
  EXPECT_FALSE(tls_accepts_identity(cert, certs::new_key_pem()));
  EXPECT_FALSE(tls_accepts_identity(cert, "no key"));
  EXPECT_FALSE(tls_accepts_identity("no cert", key));
}


// The system roots are kept as bytes and parsed when a chain leads to them.
class SystemRootsTest : public ::testing::Test {
 protected:
  // Anchors of the system roots `system_pem` and a bundle of its own.
  std::shared_ptr<const TrustAnchors> anchors_of(const std::string& system_pem, const std::string& bundle) {
    RootsSource source{.version = [] { return Result<std::string>(std::string("v1")); },
                       .read = [system_pem] { return Result<std::string>(system_pem); }};
    auto anchors = cache_.anchors(source, bundle);
    EXPECT_TRUE(anchors) << anchors.error().full();
    return anchors ? *anchors : nullptr;
  }
  static std::string server_of(const certs::TestCa& ca) {
    return ca.issue_server(std::string(build::kTlsServerName)).certificate_pem;
  }
  TrustCache cache_;
  certs::TestCa bundle_ca_{"Bundle CA"};
};

// A chain parses the one root it leads to, once for every anchors made from the same roots;
// refused chains and chains to the bundle parse none.
TEST_F(SystemRootsTest, OnlyTheRootsAChainLeadsToAreParsedAndOnlyOnce) {
  std::vector<std::unique_ptr<certs::TestCa>> roots;
  std::string system_pem;
  for (int i = 0; i < 12; ++i) {
    roots.push_back(std::make_unique<certs::TestCa>("System Root " + std::to_string(i)));
    system_pem += roots.back()->certificate_pem();
  }
  certs::TestCa other_bundle("Other Bundle CA");
  auto first = anchors_of(system_pem, bundle_ca_.certificate_pem());
  auto second = anchors_of(system_pem, other_bundle.certificate_pem());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->system_roots_parsed(), 0u);

  EXPECT_TRUE(first->verify_server_chain(server_of(bundle_ca_)));
  EXPECT_EQ(first->system_roots_parsed(), 0u);
  certs::TestCa stranger("Stranger CA");
  EXPECT_FALSE(first->verify_server_chain(server_of(stranger)));
  EXPECT_EQ(first->system_roots_parsed(), 0u);

  auto by_seven = server_of(*roots[7]);
  ASSERT_TRUE(first->verify_server_chain(by_seven));
  EXPECT_EQ(first->system_roots_parsed(), 1u);
  ASSERT_TRUE(second->verify_server_chain(server_of(*roots[7])));  // another chain, same root
  EXPECT_EQ(second->system_roots_parsed(), 1u);
  ASSERT_TRUE(second->verify_server_chain(server_of(*roots[11])));
  EXPECT_EQ(first->system_roots_parsed(), 2u);
  // The second anchors trust root 11 now; the first still decide for themselves, as before.
  EXPECT_TRUE(first->verify_server_chain(server_of(*roots[11])));
  EXPECT_FALSE(first->verify_server_chain(server_of(other_bundle)));
}

// What the store held when every root was parsed up front, it holds now: roots sharing one
// subject (a root renewed with a new key) each vouch for their own certificates, an intermediate
// among the roots is an anchor of its own, and a certificate among the roots is trusted itself.
TEST_F(SystemRootsTest, TheStoreJudgesAsIfItHeldEveryRoot) {
  certs::TestCa old_root("Shared Root Name");
  certs::TestCa new_root("Shared Root Name");
  certs::TestCa unlisted_root("Unlisted Root");
  certs::TestCa intermediate("Listed Intermediate", unlisted_root);
  auto pinned = certs::self_signed_server(std::string(build::kTlsServerName));
  auto anchors = anchors_of(old_root.certificate_pem() + new_root.certificate_pem() + intermediate.certificate_pem() +
                                pinned.certificate_pem,
                            bundle_ca_.certificate_pem());
  ASSERT_TRUE(anchors);
  EXPECT_TRUE(anchors->verify_server_chain(server_of(old_root)));
  EXPECT_TRUE(anchors->verify_server_chain(server_of(new_root)));
  EXPECT_TRUE(anchors->verify_server_chain(server_of(intermediate)));
  EXPECT_TRUE(anchors->verify_server_chain(pinned.certificate_pem));
  auto unlisted = anchors->verify_server_chain(server_of(unlisted_root));
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().message(), "the server's certificate is not trusted: unable to get local issuer certificate");
}

// The roots' text as found on disk, hostile items included: the roots end at the first item that
// does not read as a certificate (items of other kinds are passed over), and the trust settings of a "TRUSTED CERTIFICATE" are kept (a
// root the text rejects for TLS servers stays rejected when it is parsed later).
TEST_F(SystemRootsTest, TheRootsTextIsReadAsTheTlsLayerReadsIt) {
  certs::TestCa before("Before Root"), after("After Root"), rejected("Rejected Root"), trusted("Trusted Root");
  auto with_trust = [](const certs::TestCa& ca, bool reject) {
    BIO* in = BIO_new_mem_buf(ca.certificate_pem().data(), static_cast<int>(ca.certificate_pem().size()));
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    if (reject) {
      X509_add1_reject_object(cert, OBJ_nid2obj(NID_server_auth));
    } else {
      X509_add1_trust_object(cert, OBJ_nid2obj(NID_server_auth));
    }
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_AUX(out, cert);
    char* data = nullptr;
    long size = BIO_get_mem_data(out, &data);
    std::string pem(data, static_cast<size_t>(size));
    BIO_free(out);
    X509_free(cert);
    return pem;
  };
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAECAw==\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<const certs::TestCa*, bool>> verdicts;  // root, whether its server is trusted
  };
  const Case cases[] = {
      {"a broken certificate between two roots", before.certificate_pem() + broken + after.certificate_pem(),
       {{&before, true}, {&after, false}}},
      {"a key between two roots (passed over)", before.certificate_pem() + before.key_pem() + after.certificate_pem(),
       {{&before, true}, {&after, true}}},
      {"text that is no PEM at all", "garbage\n", {{&before, false}}},
      {"no text", "", {{&before, false}}},
      {"the same root twice", before.certificate_pem() + before.certificate_pem(), {{&before, true}}},
      {"trust settings", with_trust(rejected, true) + with_trust(trusted, false),
       {{&rejected, false}, {&trusted, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrustCache cache;
    RootsSource source{.version = [] { return Result<std::string>(std::string("v")); },
                       .read = [&] { return Result<std::string>(c.text); }};
    auto anchors = cache.anchors(source, bundle_ca_.certificate_pem());
    ASSERT_TRUE(anchors) << anchors.error().full();
    for (const auto& [root, trusted_server] : c.verdicts) {
      EXPECT_EQ(bool((*anchors)->verify_server_chain(server_of(*root))), trusted_server) << root->certificate_pem();
    }
    EXPECT_TRUE((*anchors)->verify_server_chain(server_of(bundle_ca_)));
  }
}

// Connections on many threads check chains to different roots at once through one set of anchors:
// each is judged right and each root is parsed once.
TEST_F(SystemRootsTest, ChecksOnManyThreadsParseEachRootOnce) {
  constexpr int kRoots = 8;
  std::vector<std::unique_ptr<certs::TestCa>> roots;
  std::string system_pem;
  std::vector<std::vector<std::string>> chains(kRoots);
  for (int i = 0; i < kRoots; ++i) {
    roots.push_back(std::make_unique<certs::TestCa>("Thread Root " + std::to_string(i)));
    system_pem += roots.back()->certificate_pem();
    // Different chains for every round, so that none is answered from what was remembered.
    for (int round = 0; round < 6; ++round) chains[i].push_back(server_of(*roots.back()));
  }
  auto anchors = anchors_of(system_pem, bundle_ca_.certificate_pem());
  ASSERT_TRUE(anchors);
  std::atomic<int> trusted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kRoots; ++t) {
    threads.emplace_back([&, t] {
      for (const auto& chain : chains[t % kRoots]) {
        if (anchors->verify_server_chain(chain)) ++trusted;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(trusted.load(), 2 * kRoots * 6);
  EXPECT_EQ(anchors->system_roots_parsed(), static_cast<uint64_t>(kRoots));
}

}  // namespace
}  // namespace korvan::grpc::client
