#include "platform/trust_roots.h"

#include <openssl/x509.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fs/temp_dir.h"

namespace korvan::platform {
namespace {

namespace fs = std::filesystem;
using korvan::testing::write_file;

TEST(TrustRoots, DebianBundleFirstThenOpenSslDefault) {
  auto files = trusted_root_files();
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files.front(), fs::path("/etc/ssl/certs/ca-certificates.crt"));
  EXPECT_NE(std::find(files.begin(), files.end(), fs::path(X509_get_default_cert_file())), files.end());
  EXPECT_LE(files.size(), 2u);
}

TEST(TrustRoots, FirstBundleThatExistsIsRead) {
  korvan::testing::TempDir dir;
  const fs::path a = dir / "a.crt", b = dir / "b.crt", link = dir / "link.crt";
  write_file(b, "B");
  fs::create_symlink(dir / "gone.crt", link);  // a dangling link counts as missing
  auto r = trusted_roots_from({a, link, b});
  ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
  EXPECT_EQ(*r, "B");
  write_file(a, "A");
  EXPECT_EQ(trusted_roots_from({a, b}).value(), "A");
  // The usual bundles are links into the certificate store: followed.
  fs::remove(link);
  fs::create_symlink(b, link);
  EXPECT_EQ(trusted_roots_from({link, a}).value(), "B");
}

TEST(TrustRoots, NoBundleIsAClearError) {
  korvan::testing::TempDir dir;
  auto r = trusted_roots_from({dir / "a.crt", dir / "b.crt"});
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{:#}", r.error()),
            fmt::format("found no trusted root certificates on this computer: none of {}, {} exists (the "
                        "ca-certificates package installs them)",
                        (dir / "a.crt").string(), (dir / "b.crt").string()));
}

TEST(TrustRoots, ABundleThatIsNotAFileIsNotPassedOver) {
  korvan::testing::TempDir dir;
  write_file(dir / "good.crt", "G");
  for (const char* kind : {"dir", "fifo"}) {
    const fs::path odd = dir / fmt::format("{}.crt", kind);
    if (std::string_view(kind) == "dir") {
      fs::create_directory(odd);
    } else {
      ASSERT_EQ(::mkfifo(odd.c_str(), 0600), 0);  // must not hang the read
    }
    auto r = trusted_roots_from({odd, dir / "good.crt"});
    ASSERT_FALSE(r) << kind;
    EXPECT_THAT(fmt::format("{:#}", r.error()),
                ::testing::StartsWith("could not read the system's trusted roots from " + odd.string() + ": "));
  }
}

TEST(TrustRoots, ThisComputersRoots) {
  bool any = false;
  for (const auto& f : trusted_root_files()) any |= fs::exists(f);
  if (!any) GTEST_SKIP() << "no certificate bundle installed";
  auto r = system_trusted_roots();
  ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
  EXPECT_NE(r->find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

}  // namespace
}  // namespace korvan::platform
