#include "config/machine_key.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/text.h"
#include "config/server_roots.h"
#include "support/certs/test_ca.h"
#include "support/fs/temp_dir.h"
#include "support/log/capture.h"

namespace korvan::config::machine_key {
namespace {

namespace fs = std::filesystem;
namespace certs = korvan::testing::certs;
using korvan::testing::mode_of;
using korvan::testing::read_file;
using korvan::testing::TempDir;
using korvan::testing::write_file;
using log::Line;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const certs::TestCa& test_ca() {
  static const certs::TestCa ca("Korvan Test CA");
  return ca;
}

// A key file made once, copied into each test's data directory.
const std::string& stock_key_pem() {
  static const std::string pem = certs::new_key_pem();
  return pem;
}

MachineKey stock_key() { return MachineKey::from_pem(stock_key_pem()).value(); }

void install_key(const fs::path& data) {
  write_file(data / "machine_key.pem", stock_key_pem());
  ::chmod((data / "machine_key.pem").c_str(), 0600);
}

std::string sha256_hex(const std::vector<uint8_t>& bytes) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), d);
  return text::hex(std::span<const uint8_t>(d, sizeof d));
}

TEST(MachineKeyFile, FirstUseMakesAPkcs8KeyWithModeSixHundred) {
  TempDir tmp;
  fs::path data = tmp / "data";
  log::Capture cap;
  auto key = MachineKey::load_or_create(data);
  ASSERT_TRUE(key) << key.error().full();
  std::string text = read_file(data / "machine_key.pem");
  EXPECT_EQ(text, key->pem);
  EXPECT_THAT(text, StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_THAT(text, EndsWith("\n-----END PRIVATE KEY-----\n"));
  for (auto line : text::split(text, '\n')) EXPECT_LE(line.size(), 64u);
  EXPECT_EQ(mode_of(data / "machine_key.pem"), 0600);

  ASSERT_EQ(key->public_key.size(), 91u);
  const std::vector<uint8_t> header = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
                                       0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(key->public_key.begin(), key->public_key.begin() + 26), header);
  EXPECT_EQ(key->public_key[26], 0x04);
  EXPECT_EQ(key->public_key, certs::public_key_of(text));
  EXPECT_EQ(key->fingerprint(), sha256_hex(key->public_key));
  EXPECT_THAT(cap.lines(), ElementsAre(Line{"INFO", "Made this computer's own key (" + key->fingerprint().substr(0, 16) + ")"}));

  cap.clear();
  auto again = MachineKey::load_or_create(data);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key, key->public_key);
  EXPECT_TRUE(cap.lines().empty());
}

TEST(MachineKeyFile, DamagedKeyIsReportedAndLeftAsItIs) {
  const std::string cert = test_ca().certificate_pem();
  struct Case {
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"", "no key in the file"},
      {"not a key at all\n", "no key in the file"},
      {cert + stock_key_pem(), "not a PKCS#8 private key"},
      {"-----BEGIN EC PRIVATE KEY-----\nAAEC\n-----END EC PRIVATE KEY-----\n", "not a PKCS#8 private key"},
      {"-----BEGIN PRIVATE KEY-----\nAAEC\n", "the PRIVATE KEY item has no end line"},
      {"-----BEGIN PRIVATE KEY-----\nAAECAw==\n-----END PRIVATE KEY-----\n", "not an ECDSA P-256 key: "},
      {certs::new_key_pem("P-384"), "not an ECDSA P-256 key: the key is on another curve"},
      {certs::new_key_pem("RSA"), "not an ECDSA P-256 key: the key is not an EC key"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    fs::path file = tmp / "machine_key.pem";
    write_file(file, c.text);
    auto key = MachineKey::load_or_create(tmp.path());
    ASSERT_FALSE(key) << c.reason;
    EXPECT_THAT(key.error().full(),
                StartsWith(file.string() + " is not a key this agent can use; it has been left as it is: " + c.reason));
    EXPECT_EQ(read_file(file), c.text);
  }
}

TEST(MachineKeyFile, OpenKeyFileIsNarrowedAndUnreadableOneIsAnError) {
  TempDir tmp;
  write_file(tmp / "machine_key.pem", stock_key_pem());
  ::chmod((tmp / "machine_key.pem").c_str(), 0644);
  log::Capture cap;
  ASSERT_TRUE(MachineKey::load_or_create(tmp.path()));
  EXPECT_EQ(mode_of(tmp / "machine_key.pem"), 0600);
  EXPECT_EQ(cap.count("Tightened permissions on " + (tmp / "machine_key.pem").string() +
                      " from 644 to 600; it holds a credential"),
            1u);

  TempDir other;
  fs::create_directory(other / "machine_key.pem");
  auto dir = MachineKey::load_or_create(other.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().full(),
            "could not read " + (other / "machine_key.pem").string() + ": Is a directory (os error 21)");
}

TEST(MachineKeyText, ShortFormNeverSplitsACharacter) {
  EXPECT_EQ(short_form("0123456789abcdef0123"), "0123456789abcdef");
  EXPECT_EQ(short_form("abc"), "abc");
  EXPECT_EQ(short_form(""), "");
  EXPECT_EQ(short_form("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"),
            "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
            "\xc3\xa9\xc3\xa9\xc3\xa9");
}

TEST(Certifies, FirstCertificateMustBeForTheKey) {
  MachineKey key = stock_key();
  std::string mine = test_ca().issue_for(key.public_key);
  std::string other = test_ca().issue_for(certs::public_key_of(certs::new_key_pem()));
  struct Case {
    std::string text;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {mine, ""},
      {"comment\n" + certs::new_key_pem() + mine, ""},
      {mine + other, ""},
      {other + mine, "it is a certificate for another key"},
      {other, "it is a certificate for another key"},
      {"", "there is no certificate in it"},
      {stock_key_pem(), "there is no certificate in it"},
      {"-----BEGIN CERTIFICATE-----\nAAECAw==\n-----END CERTIFICATE-----\n" + mine,
       "it is not a certificate this agent can read ("},
      {"-----BEGIN CERTIFICATE-----\n" + mine, "the CERTIFICATE item has no end line"},
  };
  for (const auto& c : cases) {
    auto r = certifies(c.text, key.public_key);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().full();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_THAT(r.error().full(), StartsWith(c.error));
    }
  }
  EXPECT_TRUE(check_certificate(mine, key));
  auto foreign = check_certificate(other, key);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().full(), "it is a certificate for another key");
}

TEST(MachineKeyFiles, StoreAndForget) {
  TempDir tmp;
  install_key(tmp.path());
  ASSERT_TRUE(store_certificate(tmp.path(), "as received"));
  EXPECT_EQ(read_file(tmp / "machine_cert.pem"), "as received");
  EXPECT_EQ(mode_of(tmp / "machine_cert.pem"), 0600);

  log::Capture cap;
  ASSERT_TRUE(forget_files(tmp.path()));
  EXPECT_THAT(cap.lines(), ElementsAre(Line{"INFO", "Removed " + (tmp / "machine_cert.pem").string()},
                                       Line{"INFO", "Removed " + (tmp / "machine_key.pem").string()}));
  EXPECT_FALSE(fs::exists(tmp / "machine_key.pem"));
  cap.clear();
  ASSERT_TRUE(forget_files(tmp.path()));
  EXPECT_TRUE(cap.lines().empty());
}

TEST(MachineKeyFiles, FailureOnTheCertificateKeepsTheKey) {
  TempDir tmp;
  install_key(tmp.path());
  write_file(tmp / "machine_cert.pem/inside", "");
  auto r = forget_files(tmp.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            "could not remove " + (tmp / "machine_cert.pem").string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(tmp / "machine_key.pem"));
}

// ---- MachineIdentity ----

class Identity : public ::testing::Test {
 protected:
  fs::path data() const { return tmp_ / "data"; }
  MachineIdentity make(bool tls = true, bool shared = false, std::optional<fs::path> ca = std::nullopt) {
    MachineIdentity id = MachineIdentity(data(), tls).trusting_ca_file(std::move(ca));
    id.set_shared_available(shared);
    return id;
  }
  // An identity holding the stock key and a certificate for it.
  MachineIdentity with_certificate(bool shared) {
    install_key(data());
    write_file(data() / "machine_cert.pem", test_ca().issue_for(stock_key().public_key));
    ::chmod((data() / "machine_cert.pem").c_str(), 0600);
    MachineIdentity id = make(true, shared);
    id.prepare();
    EXPECT_TRUE(id.certificate().has_value());
    return id;
  }
  fs::path write_ca(const std::string& text) {
    write_file(tmp_ / "ca.pem", text);
    return tmp_ / "ca.pem";
  }

  TempDir tmp_;
};

TEST_F(Identity, FirstPrepareMakesTheKeyAndASecondChangesNothing) {
  MachineIdentity id = make();
  log::Capture cap;
  id.prepare();
  ASSERT_TRUE(id.key().has_value());
  std::string fp = id.key()->fingerprint().substr(0, 16);
  EXPECT_THAT(cap.lines(), ElementsAre(Line{"INFO", "Made this computer's own key (" + fp + ")"},
                                       Line{"INFO", "This computer's own key is " + fp}));
  EXPECT_EQ(mode_of(data() / "machine_key.pem"), 0600);
  EXPECT_FALSE(id.own_pair().has_value());
  EXPECT_EQ(id.public_key().size(), 91u);
  EXPECT_EQ(id.roots_version(), "");
  EXPECT_EQ(id.roots(), std::nullopt);

  cap.clear();
  id.prepare();
  EXPECT_TRUE(cap.lines().empty());
}

TEST_F(Identity, CertificateForTheKeyMakesTheOwnPair) {
  install_key(data());
  std::string cert = test_ca().issue_for(stock_key().public_key);
  write_file(data() / "machine_cert.pem", cert);
  ::chmod((data() / "machine_cert.pem").c_str(), 0644);
  MachineIdentity id = make();
  log::Capture cap;
  id.prepare();
  EXPECT_TRUE(cap.contains("INFO", "This computer's own key is " + stock_key().fingerprint().substr(0, 16) +
                                       ", with a certificate for it"));
  EXPECT_EQ(mode_of(data() / "machine_cert.pem"), 0600);
  auto pair = id.own_pair();
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->certificate, cert);
  EXPECT_EQ(pair->key, stock_key_pem());
}

TEST_F(Identity, CertificateForAnotherKeyIsNotUsed) {
  install_key(data());
  write_file(data() / "machine_cert.pem", test_ca().issue_for(certs::public_key_of(certs::new_key_pem())));
  MachineIdentity id = make();
  log::Capture cap;
  id.prepare();
  EXPECT_TRUE(cap.contains("WARN", "Not using " + (data() / "machine_cert.pem").string() +
                                       ": it is a certificate for another key"));
  EXPECT_TRUE(id.key().has_value());
  EXPECT_FALSE(id.certificate().has_value());
  EXPECT_FALSE(id.own_pair().has_value());
  EXPECT_TRUE(fs::exists(data() / "machine_cert.pem"));
}

TEST_F(Identity, DamagedKeyIsReportedOnceAndNeverReplaced) {
  write_file(data() / "machine_key.pem", "damaged");
  ::chmod((data() / "machine_key.pem").c_str(), 0600);
  MachineIdentity id = make();
  log::Capture cap;
  id.prepare();
  id.prepare();
  EXPECT_EQ(cap.lines().size(), 1u);
  EXPECT_TRUE(cap.contains("ERROR", "This computer's own key could not be loaded, so none is sent: " +
                                        (data() / "machine_key.pem").string() +
                                        " is not a key this agent can use; it has been left as it is: no key in the file"));
  EXPECT_EQ(read_file(data() / "machine_key.pem"), "damaged");
  EXPECT_FALSE(id.key().has_value());
  EXPECT_TRUE(id.public_key().empty());
}

TEST_F(Identity, FailedAttemptsAlternateBetweenOwnAndSharedPairs) {
  MachineIdentity id = with_certificate(/*shared=*/true);
  log::Capture cap;
  std::vector<bool> presented;
  for (int i = 0; i < 4; ++i) {
    bool own = id.own_pair().has_value();
    presented.push_back(own);
    id.attempt_failed(own);
  }
  EXPECT_EQ(presented, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(cap.count("A connection presenting this computer's own certificate failed; the next one presents the "
                      "shared certificate"),
            2u);
  EXPECT_EQ(cap.lines().size(), 2u);

  // A failure, then a registration on the shared pair: back to the own pair.
  id.attempt_failed(true);
  ASSERT_FALSE(id.own_pair().has_value());
  id.registered(false);
  EXPECT_TRUE(id.own_pair().has_value());
}

// Once a registration has proven the own certificate, attempts that never reached the server
// (it is down) keep presenting it, so that its return costs one connection. Failures that did
// reach it alternate as before, and so does everything before the own certificate is proven or
// after another one is taken.
TEST_F(Identity, FailuresThatNeverReachedTheServerKeepAProvenOwnCertificate) {
  MachineIdentity id = with_certificate(/*shared=*/true);
  // Not proven yet: even unreached failures alternate.
  id.attempt_failed(true, /*server_reached=*/false);
  EXPECT_FALSE(id.own_pair().has_value());
  id.attempt_failed(false, false);
  ASSERT_TRUE(id.own_pair().has_value());

  id.registered(true);
  EXPECT_TRUE(id.own_proven());
  log::Capture cap;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(id.own_pair().has_value()) << i;
    id.attempt_failed(true, false);
  }
  EXPECT_TRUE(cap.lines().empty());

  // Reached and failed while presenting it: the shared pair is next, and the proof is gone.
  id.attempt_failed(true, true);
  EXPECT_FALSE(id.own_pair().has_value());
  EXPECT_FALSE(id.own_proven());
  EXPECT_EQ(cap.count("A connection presenting this computer's own certificate failed; the next one presents the "
                      "shared certificate"),
            1u);
  id.attempt_failed(false, false);
  EXPECT_TRUE(id.own_pair().has_value());

  // A registration on the shared pair proves nothing about the own certificate.
  id.attempt_failed(true, true);
  id.registered(false);
  EXPECT_FALSE(id.own_proven());
  id.attempt_failed(true, false);
  EXPECT_FALSE(id.own_pair().has_value());

  // Proven again; a certificate renewed for a connection that presented the own one keeps the
  // proof, one issued to a shared connection does not.
  id.registered(true);
  ASSERT_TRUE(id.own_proven());
  EXPECT_FALSE(id.adopt(test_ca().issue_for(id.key()->public_key, "renewed"), true));
  EXPECT_TRUE(id.own_proven());
  (void)id.adopt(test_ca().issue_for(id.key()->public_key, "via shared"), false);
  EXPECT_FALSE(id.own_proven());
  id.forget();
  EXPECT_FALSE(id.own_proven());
}

TEST_F(Identity, WithoutSharedPairTheOwnPairIsKeptQuietly) {
  MachineIdentity id = with_certificate(/*shared=*/false);
  log::Capture cap;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(id.own_pair().has_value());
    id.attempt_failed(true);
  }
  EXPECT_TRUE(cap.lines().empty());

  // Without a certificate nothing alternates either.
  TempDir other;
  MachineIdentity bare = MachineIdentity(other / "d", true);
  bare.set_shared_available(true);
  bare.prepare();
  bare.attempt_failed(false);
  EXPECT_FALSE(bare.shared_next());
}

TEST_F(Identity, AdoptWritesOnceAndOffersOneReconnect) {
  install_key(data());
  MachineIdentity id = make();
  id.prepare();
  std::string cert = test_ca().issue_for(stock_key().public_key);
  log::Capture cap;
  EXPECT_TRUE(id.adopt(cert, /*presented_own=*/false));
  EXPECT_EQ(read_file(data() / "machine_cert.pem"), cert);
  EXPECT_EQ(mode_of(data() / "machine_cert.pem"), 0600);
  EXPECT_EQ(id.own_pair().value().certificate, cert);

  // The same text again: no write, and no second reconnect.
  fs::remove(data() / "machine_cert.pem");
  EXPECT_FALSE(id.adopt(cert, false));
  EXPECT_FALSE(fs::exists(data() / "machine_cert.pem"));
  EXPECT_EQ(cap.count("Took the certificate the server issued for this computer's own key"), 1u);

  // A registration presenting the own pair allows one reconnect again.
  id.registered(true);
  EXPECT_FALSE(id.reconnect_offered());
  EXPECT_TRUE(id.adopt(cert, false));
  EXPECT_FALSE(id.adopt(cert, true));
}

TEST_F(Identity, AdoptRefusals) {
  install_key(data());
  MachineIdentity id = make();
  id.prepare();
  log::Capture cap;
  EXPECT_FALSE(id.adopt(test_ca().issue_for(certs::public_key_of(certs::new_key_pem())), false));
  EXPECT_TRUE(cap.contains("WARN", "Not using the certificate the server sent: it is a certificate for another key"));
  EXPECT_FALSE(id.adopt("garbage", false));
  EXPECT_TRUE(cap.contains("WARN", "Not using the certificate the server sent: there is no certificate in it"));
  EXPECT_FALSE(id.certificate().has_value());
  EXPECT_FALSE(fs::exists(data() / "machine_cert.pem"));

  // With TLS off no key is made, so a certificate cannot be taken.
  TempDir other;
  MachineIdentity off = MachineIdentity(other / "d", false);
  off.prepare();
  EXPECT_FALSE(fs::exists(other / "d/machine_key.pem"));
  cap.clear();
  EXPECT_FALSE(off.adopt(test_ca().issue_for(stock_key().public_key), false));
  EXPECT_THAT(cap.lines(),
              ElementsAre(Line{"WARN", "The server sent a certificate, but this agent sent no key; not using it"}));
}

TEST_F(Identity, CertificateThatCannotBeStoredIsStillUsed) {
  install_key(data());
  MachineIdentity id = make();
  id.prepare();
  write_file(data() / "machine_cert.pem/inside", "");  // a directory where the file belongs
  std::string cert = test_ca().issue_for(stock_key().public_key);
  log::Capture cap;
  EXPECT_TRUE(id.adopt(cert, false));
  EXPECT_EQ(id.certificate(), cert);
  ASSERT_FALSE(cap.lines().empty());
  EXPECT_EQ(cap.lines()[0].level, "WARN");
  EXPECT_THAT(cap.lines()[0].message, StartsWith("Could not keep the certificate the server sent (failed to move "));
  EXPECT_THAT(cap.lines()[0].message, EndsWith("); using it until the agent restarts"));
}

TEST_F(Identity, ForgetRemovesFilesAndTheNextPrepareMakesANewKey) {
  MachineIdentity id = with_certificate(/*shared=*/true);
  id.attempt_failed(true);
  id.adopt(id.certificate().value(), false);
  std::string old_fp = id.key()->fingerprint();
  log::Capture cap;
  id.forget();
  EXPECT_FALSE(fs::exists(data() / "machine_cert.pem"));
  EXPECT_FALSE(fs::exists(data() / "machine_key.pem"));
  EXPECT_FALSE(id.key().has_value());
  EXPECT_FALSE(id.certificate().has_value());
  EXPECT_FALSE(id.shared_next());
  EXPECT_FALSE(id.reconnect_offered());
  id.prepare();
  ASSERT_TRUE(id.key().has_value());
  EXPECT_NE(id.key()->fingerprint(), old_fp);
}

TEST_F(Identity, ForgetFailureIsLoggedAndTheStateStillCleared) {
  MachineIdentity id = with_certificate(false);
  fs::remove(data() / "machine_cert.pem");
  write_file(data() / "machine_cert.pem/inside", "");
  log::Capture cap;
  id.forget();
  EXPECT_TRUE(cap.contains("WARN", "could not remove " + (data() / "machine_cert.pem").string() +
                                       ": Is a directory (os error 21)"));
  EXPECT_FALSE(id.key().has_value());
  EXPECT_TRUE(fs::exists(data() / "machine_key.pem"));
}

// ---- server roots through the identity ----

const std::vector<std::string>& server_cas() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) out.push_back(certs::TestCa("Server root " + std::to_string(i)).certificate_pem());
    return out;
  }();
  return v;
}

std::string version_of_text(const std::string& pem) { return server_roots::ServerRoots::parse(pem).value().version; }

TEST_F(Identity, AdoptServerRootsStoresUnderTheCaName) {
  fs::path ca = write_ca(test_ca().certificate_pem());
  MachineIdentity id = make(true, false, ca);
  std::string roots = server_cas()[0] + server_cas()[1];
  std::string version = version_of_text(roots);
  log::Capture cap;
  EXPECT_TRUE(id.adopt_server_roots(roots, version));
  EXPECT_THAT(cap.lines(), ElementsAre(Line{"INFO", "Took the server's roots (" + version.substr(0, 16) +
                                                        "); trusted from the next connection as well as the ca file"}));
  EXPECT_EQ(id.roots(), roots);
  EXPECT_EQ(id.roots_version(), version);
  auto name = server_roots::anchors_named(test_ca().certificate_pem()).value();
  EXPECT_EQ(read_file(data() / "server-roots.pem"), "# korvan-ca: " + name + "\n" + roots);

  // The same set again: nothing.
  cap.clear();
  EXPECT_FALSE(id.adopt_server_roots(server_cas()[1] + server_cas()[0], version));
  EXPECT_TRUE(cap.lines().empty());

  // A new identity under the same CA file loads the kept set.
  MachineIdentity next = make(true, false, ca);
  next.prepare();
  EXPECT_TRUE(cap.contains("INFO", "Trusting the server's roots (" + version.substr(0, 16) + ") as well as the ca file"));
  EXPECT_EQ(next.roots(), roots);
}

TEST_F(Identity, AdoptServerRootsRefusalsKeepTheHeldSet) {
  fs::path ca = write_ca(test_ca().certificate_pem());
  MachineIdentity id = make(true, false, ca);
  std::string first = server_cas()[0];
  ASSERT_TRUE(id.adopt_server_roots(first, version_of_text(first)));
  log::Capture cap;

  std::string second = server_cas()[1];
  std::string claimed = "\xc3\xa9" + std::string(20, 'f');  // a server's text, not split mid-character
  EXPECT_FALSE(id.adopt_server_roots(second, claimed));
  EXPECT_TRUE(cap.contains("WARN", "Not keeping the roots the server sent: they are " +
                                       version_of_text(second).substr(0, 16) + ", and the server called them \xc3\xa9" +
                                       std::string(15, 'f')));
  EXPECT_FALSE(id.adopt_server_roots(certs::new_key_pem(), "x"));
  EXPECT_TRUE(cap.contains("WARN", "Not keeping the roots the server sent: the roots hold something that is not a "
                                   "certificate"));
  EXPECT_FALSE(id.adopt_server_roots("", ""));
  EXPECT_EQ(id.roots(), first);
  EXPECT_EQ(cap.lines().size(), 2u);
}

TEST_F(Identity, RootsTheTlsLayerRefusesAreNotKept) {
  // The CA file names its one good certificate, but TLS cannot read the bundle it makes.
  fs::path ca = write_ca(test_ca().certificate_pem() + "-----BEGIN CERTIFICATE-----\nAAECAw==\n-----END CERTIFICATE-----\n");
  MachineIdentity id = make(true, false, ca);
  log::Capture cap;
  std::string roots = server_cas()[2];
  EXPECT_FALSE(id.adopt_server_roots(roots, version_of_text(roots)));
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_THAT(cap.lines()[0].message,
              StartsWith("Not keeping the roots the server sent: this agent's TLS cannot use them: "));
  EXPECT_FALSE(fs::exists(data() / "server-roots.pem"));
}

TEST_F(Identity, WithoutUsableCaFileNoRootsAreTaken) {
  std::string roots = server_cas()[0];
  {
    MachineIdentity id = make(true, false, std::nullopt);
    log::Capture cap;
    id.prepare();
    EXPECT_FALSE(id.adopt_server_roots(roots, version_of_text(roots)));
    EXPECT_EQ(cap.count("Not keeping the roots the server sent"), 0u);
    for (const auto& l : cap.lines()) EXPECT_THAT(l.message, ::testing::Not(HasSubstr("roots")));
  }
  fs::path ca = write_ca("no certificate here\n");
  MachineIdentity id = make(true, false, ca);
  log::Capture cap;
  id.prepare();
  EXPECT_FALSE(id.adopt_server_roots(roots, version_of_text(roots)));
  EXPECT_FALSE(id.adopt_server_roots(roots, version_of_text(roots)));
  EXPECT_EQ(cap.count("The ca file " + ca.string() +
                      " holds no certificate this agent can read, so no server roots are used"),
            1u);
  EXPECT_FALSE(fs::exists(data() / "server-roots.pem"));
}

TEST_F(Identity, TlsOffTakesNoRoots) {
  fs::path ca = write_ca(test_ca().certificate_pem());
  MachineIdentity id = make(false, false, ca);
  log::Capture cap;
  std::string roots = server_cas()[0];
  EXPECT_FALSE(id.adopt_server_roots(roots, version_of_text(roots)));
  EXPECT_TRUE(cap.lines().empty());
}

TEST_F(Identity, KeptRootsForAnotherCaAreReportedOnce) {
  write_file(data() / "server-roots.pem", "# korvan-ca: someone-else\n" + server_cas()[0]);
  fs::path ca = write_ca(test_ca().certificate_pem());
  MachineIdentity id = make(true, false, ca);
  log::Capture cap;
  id.prepare();
  id.prepare();
  EXPECT_EQ(cap.count("Not using the kept server roots: " + (data() / "server-roots.pem").string() +
                      " was kept for another ca file than this agent's"),
            1u);
  EXPECT_EQ(id.roots(), std::nullopt);

  // The next set the server sends replaces it.
  std::string roots = server_cas()[1];
  EXPECT_TRUE(id.adopt_server_roots(roots, version_of_text(roots)));
  EXPECT_EQ(id.roots(), roots);
}

}  // namespace
}  // namespace korvan::config::machine_key
