#include "config/tls_roots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvan::grpc::client
