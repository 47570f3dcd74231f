#include "update/release.h"

#include <sys/utsname.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/openssl.h"
#include "base/text.h"
#include "build_config.h"
#include "sshsig/ssh_signer.h"

namespace korvan::update::release {
namespace {

using ::korvan::testing::SshSigner;

const std::string kSha(64, 'a');
const std::string kNamespace(build::kReleaseSignatureNamespace);

std::string statement_for(std::string_view version, std::string_view platform = kPlatform) {
  return fmt::format(
      "korvan-release 1\nversion {}\nplatform {}\nfile agent quillmar-agent {} 1024\n"
      "file session-helper quillmar-session-helper {} 2048\n",
      version, platform, kSha, std::string(64, 'b'));
}

// ---- Versions ----

TEST(Version, StrictTextForm) {
  for (const char* ok : {"0.0.0", "0.1.129", "10.20.30", "4294967295.4294967295.4294967295"}) {
    auto v = Version::parse_strict(ok);
    ASSERT_TRUE(v) << ok;
    EXPECT_EQ(v->to_string(), ok);
    EXPECT_EQ(fmt::format("{}", *v), ok);
  }
  for (const char* bad : {"", ".", "..", "4294967296.0.0", "0.4294967296.0", "99999999999999999999.0.0", "01.2.3",
                          "1.02.3", "1.2.03", "1.2", "1", "1.2.3.4", "1.2.3.", "1..3", ".1.2.3", "1.2.3 ", " 1.2.3",
                          "+1.2.3", "-1.2.3", "v1.2.3", "1.2.3-rc1", "1.2.x", "1.2.3\n", "1.2.\xff", "１.2.3"}) {
    EXPECT_FALSE(Version::parse_strict(bad)) << text::debug_quoted(bad);
  }
}

TEST(Version, ReadingFailsWithTheCleanedText) {
  auto bad = Version::from_string("1.2.x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "1.2.x");
  const std::string long_text(100, '9');
  auto cut = Version::from_string(long_text);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), std::string(40, '9') + "...");
  auto control = Version::from_string("1.2\t3");
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error().message(), "1.2?3");
  EXPECT_EQ(Version::from_string("0.1.130").value(), (Version{0, 1, 130}));
}

TEST(Version, OrderIsNumericByPart) {
  EXPECT_GT((Version{0, 2, 0}), (Version{0, 1, 999}));
  EXPECT_GT((Version{1, 0, 0}), (Version{0, 999, 999}));
  EXPECT_FALSE((Version{0, 1, 129}) > (Version{0, 1, 129}));
  EXPECT_EQ((Version{0, 1, 129}), Version::parse_strict("0.1.129"));
  EXPECT_LT((Version{0, 1, 9}), (Version{0, 1, 10}));
}

// ---- Tokens, refusals, printable ----

TEST(Tokens, RolesAndClassesAreExactLowerCaseTokens) {
  EXPECT_EQ(Role::from_token("agent"), Role(Role::Agent));
  EXPECT_EQ(Role::from_token("session-helper"), Role(Role::SessionHelper));
  for (const char* bad : {"Agent", "agent ", "session_helper", "", "plugin"}) EXPECT_FALSE(Role::from_token(bad)) << bad;
  EXPECT_EQ(Role(Role::Agent).token(), "agent");
  EXPECT_EQ(Role(Role::SessionHelper).token(), "session-helper");

  EXPECT_EQ(RefusalClass::from_token("permanent"), RefusalClass(RefusalClass::Permanent));
  EXPECT_EQ(RefusalClass::from_token("transient"), RefusalClass(RefusalClass::Transient));
  EXPECT_FALSE(RefusalClass::from_token("Permanent"));
  EXPECT_FALSE(RefusalClass::from_token(""));
}

TEST(Refusal, EveryKindHasItsStoredCodeAndClass) {
  struct Row {
    Refusal::Kind kind;
    const char* code;
    RefusalClass::Value refusal_class;
  };
  using R = Refusal;
  constexpr auto P = RefusalClass::Permanent;
  constexpr auto T = RefusalClass::Transient;
  const Row rows[] = {
      {R::BadSignature, "bad-signature", P},
      {R::UntrustedKey, "untrusted-key", P},
      {R::MalformedStatement, "malformed-statement", P},
      {R::UnknownCritical, "unknown-critical", P},
      {R::WrongPlatform, "wrong-platform", P},
      {R::NotNewer, "not-newer", P},
      {R::VersionMismatch, "version-mismatch", P},
      {R::MissingAgent, "missing-agent", P},
      {R::ShaMismatch, "sha-mismatch", P},
      {R::SizeMismatch, "size-mismatch", P},
      {R::HelperMismatch, "helper-mismatch", P},
      {R::WrongVersionOutput, "wrong-version-output", P},
      {R::MalformedOffer, "malformed-offer", P},
      {R::NoStatement, "no-statement", T},
      {R::Oversized, "oversized", T},
      {R::CandidateTimeout, "candidate-timeout", T},
      {R::CandidateSpawn, "candidate-spawn", T},
      {R::CandidateFailed, "candidate-failed", T},
      {R::Io, "io", T},
      {R::StagingUnsafe, "staging-unsafe", T},
      {R::MalformedRecord, "malformed-record", T},
      {R::PromotionMissing, "promotion-missing", T},
      {R::BudgetExceeded, "budget-exceeded", T},
      {R::Authenticode, "authenticode", P},
      {R::AuthenticodeUnchecked, "authenticode-unchecked", T},
      {R::AuthenticodeTimeout, "authenticode-timeout", T},
  };
  ASSERT_EQ(std::size(rows), Refusal::kKinds);
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    EXPECT_EQ(static_cast<size_t>(row.kind), i) << row.code;  // the order is the variant's number
    EXPECT_EQ(Refusal::code_of(row.kind), row.code);
    EXPECT_EQ(Refusal::class_of(row.kind), row.refusal_class) << row.code;
    EXPECT_EQ(Refusal::kind_from_code(row.code), row.kind);
  }
  EXPECT_FALSE(Refusal::kind_from_code("Bad-Signature"));
  EXPECT_FALSE(Refusal::kind_from_code(""));
}

TEST(Refusal, WrittenAsCodeAndDetail) {
  EXPECT_EQ(Refusal(Refusal::BadSignature).to_string(), "bad-signature");
  EXPECT_EQ(Refusal(Refusal::NoStatement, "ignored").to_string(), "no-statement");
  EXPECT_EQ(Refusal(Refusal::Io, "reading /x: gone").to_string(), "io: reading /x: gone");
  EXPECT_EQ(Refusal::not_newer({0, 1, 128}, {0, 1, 129}).to_string(), "not-newer: 0.1.128 is not newer than the running 0.1.129");
  EXPECT_EQ(Refusal::version_mismatch({0, 1, 130}, {0, 1, 131}).detail(), "the statement is for 0.1.130, the offer is 0.1.131");
  EXPECT_EQ(Refusal::promotion_missing({1, 2, 3}).to_string(), "promotion-missing: 1.2.3 was staged but never promoted");
  EXPECT_EQ(Refusal(Refusal::MissingAgent).detail(), "");

  // A refusal rides in an error and is found again by type.
  Error e = Refusal(Refusal::Oversized, "big").to_error().context("judging the release");
  ASSERT_NE(e.find<Refusal>(), nullptr);
  EXPECT_EQ(e.find<Refusal>()->kind(), Refusal::Oversized);
  EXPECT_EQ(e.full(), "judging the release: oversized: big");
}

TEST(Printable, CleansAndCutsByCharacter) {
  EXPECT_EQ(printable("a\tb\u0085c", 5), "a?b?c");
  EXPECT_EQ(printable("a\tb\u0085c", 50), "a?b?c");
  EXPECT_EQ(printable("héllo", 2), "hé...");
  EXPECT_EQ(printable("", 3), "");
  EXPECT_EQ(printable("abc", 3), "abc");
  EXPECT_EQ(printable("abcd", 3), "abc...");
  EXPECT_EQ(printable("\x7f\x1b[31m", 10), "??[31m");
}

// ---- Statement grammar ----

TEST(ParseStatement, ReadsTheListedFiles) {
  auto parsed = parse_statement(statement_for("0.1.130"), kPlatform);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->version, (Version{0, 1, 130}));
  EXPECT_EQ(parsed->platform, kPlatform);
  EXPECT_EQ(parsed->agent.name, "quillmar-agent");
  EXPECT_EQ(parsed->agent.size, 1024u);
  EXPECT_EQ(parsed->agent.sha256_hex(), kSha);
  ASSERT_TRUE(parsed->helper);
  EXPECT_EQ(parsed->helper->name, "quillmar-session-helper");
  EXPECT_EQ(parsed->helper->size, 2048u);

  // CRLF line ends throughout read the same; the helper line is optional; other keywords,
  // unknown roles and fields after the size are ignored.
  std::string crlf = text::replace_all(statement_for("0.1.130"), "\n", "\r\n");
  auto same = parse_statement(crlf, kPlatform);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->agent, parsed->agent);
  EXPECT_EQ(same->helper, parsed->helper);

  auto lean = parse_statement("korvan-release 1\nfile plugin x y z\nnotes whatever  goes\x21\ncompress gz\n"
                              "platform " + std::string(kPlatform) + "\nfile agent quillmar-agent " + kSha +
                                  " 268435456 extra fields\nversion 1.0.0\n",
                              kPlatform);
  // "notes whatever  goes" has two spaces in a row: even an ignored line keeps the field rule.
  ASSERT_FALSE(lean);
  auto lean2 = parse_statement("korvan-release 1\nfile plugin x y z\nnotes anything goes\ncompress gz\n"
                               "platform " + std::string(kPlatform) + "\nfile agent quillmar-agent " + kSha +
                                   " 268435456 extra fields\nversion 1.0.0\n",
                               kPlatform);
  ASSERT_TRUE(lean2) << lean2.error();
  EXPECT_EQ(lean2->agent.size, 268435456u);
  EXPECT_FALSE(lean2->helper);
}

// The build takes only releases for the machine it runs on: the macOS name and the other Linux
// architecture are both someone else's.
TEST(ParseStatement, ThePlatformIsTheMachineThisRunsOn) {
  utsname machine{};
  ASSERT_EQ(::uname(&machine), 0);
  const std::string arch = machine.machine;
  ASSERT_TRUE(arch == "x86_64" || arch == "aarch64") << arch;
  EXPECT_EQ(kPlatform, arch == "x86_64" ? "linux-amd64" : "linux-arm64");

  const std::string other_linux = arch == "x86_64" ? "linux-arm64" : "linux-amd64";
  for (const std::string& foreign : {std::string("darwin-amd64"), std::string("darwin-arm64"), other_linux,
                                     std::string("Linux-amd64"), std::string(kPlatform) + "x"}) {
    auto parsed = parse_statement(statement_for("0.1.130", foreign), kPlatform);
    ASSERT_FALSE(parsed) << foreign;
    EXPECT_EQ(parsed.error().kind(), Refusal::WrongPlatform) << foreign;
  }
  EXPECT_TRUE(parse_statement(statement_for("0.1.130"), kPlatform));
}

TEST(ParseStatement, RefusesEveryBrokenRule) {
  const std::string agent = "file agent quillmar-agent " + kSha + " 10\n";
  const std::string head = "korvan-release 1\nversion 0.1.130\nplatform " + std::string(kPlatform) + "\n";
  struct Case {
    std::string statement;
    Refusal::Kind kind;
    std::string detail;
  };
  const Case cases[] = {
      {head + agent + "note\ttab\n", Refusal::MalformedStatement, "not printable ASCII"},
      {head + agent + "note \x80\n", Refusal::MalformedStatement, "not printable ASCII"},
      {std::string("korvan-release 1\n\0", 18), Refusal::MalformedStatement, "not printable ASCII"},
      {"", Refusal::MalformedStatement, "does not end with a line feed"},
      {head + "file agent quillmar-agent " + kSha + " 10", Refusal::MalformedStatement,
       "does not end with a line feed"},
      {"korvan-release 2\nversion 0.1.130\n", Refusal::MalformedStatement,
       "the first line is not \"korvan-release 1\""},
      {"\n", Refusal::MalformedStatement, "the first line is not \"korvan-release 1\""},
      {"korvan-release 1\r\r\n", Refusal::MalformedStatement, "the first line is not \"korvan-release 1\""},
      {head + agent + "note a\rb\n", Refusal::MalformedStatement, "a carriage return inside a line"},
      {head + agent + "\n", Refusal::MalformedStatement, "an empty line, or a field separated by more than one space"},
      {head + agent + " note\n", Refusal::MalformedStatement,
       "an empty line, or a field separated by more than one space"},
      {head + agent + "note \n", Refusal::MalformedStatement,
       "an empty line, or a field separated by more than one space"},
      {head + "version  0.1.130\n" + agent, Refusal::MalformedStatement,
       "an empty line, or a field separated by more than one space"},
      {head + agent + "korvan-release 1\n", Refusal::MalformedStatement, "a second korvan-release line"},
      {head + agent + "!compress gz\n", Refusal::UnknownCritical, "!compress"},
      {head + agent + "!\n", Refusal::UnknownCritical, "!"},
      {head + agent + "file\n", Refusal::MalformedStatement, "a file line with no role"},
      {head + "file agent quillmar-agent " + kSha + "\n", Refusal::MalformedStatement,
       "the agent file line needs a name, a sha256 and a size"},
      {head + "file agent quillmar-agent " + std::string(64, 'A') + " 10\n", Refusal::MalformedStatement,
       "the agent sha256 is not 64 lowercase hex digits"},
      {head + "file agent quillmar-agent " + std::string(63, 'a') + " 10\n", Refusal::MalformedStatement,
       "the agent sha256 is not 64 lowercase hex digits"},
      {head + "file session-helper quillmar-session-helper " + std::string(65, 'a') + " 10\n" + agent,
       Refusal::MalformedStatement, "the session-helper sha256 is not 64 lowercase hex digits"},
      {head + "file agent quillmar-agent " + kSha + " 0\n", Refusal::MalformedStatement,
       "the agent size is not a whole number from 1 to 268435456"},
      {head + "file agent quillmar-agent " + kSha + " 010\n", Refusal::MalformedStatement,
       "the agent size is not a whole number from 1 to 268435456"},
      {head + "file agent quillmar-agent " + kSha + " 268435457\n", Refusal::MalformedStatement,
       "the agent size is not a whole number from 1 to 268435456"},
      {head + "file agent quillmar-agent " + kSha + " 18446744073709551617\n", Refusal::MalformedStatement,
       "the agent size is not a whole number from 1 to 268435456"},
      {head + agent + agent, Refusal::MalformedStatement, "the agent file is listed twice"},
      {head + agent + "version 0.1.131\n", Refusal::MalformedStatement, "more than one version line"},
      {"korvan-release 1\nversion 0.1.130 x\n", Refusal::MalformedStatement, "the version line is not `version x.y.z`"},
      {"korvan-release 1\nversion\n", Refusal::MalformedStatement, "the version line is not `version x.y.z`"},
      {"korvan-release 1\nversion 1.2\n", Refusal::MalformedStatement, "\"1.2\" is not a version of the form x.y.z"},
      {"korvan-release 1\nversion \"1\\2\n", Refusal::MalformedStatement,
       "\"\\\"1\\\\2\" is not a version of the form x.y.z"},
      {"korvan-release 1\nversion " + std::string(50, '7') + "\n", Refusal::MalformedStatement,
       "\"" + std::string(40, '7') + "...\" is not a version of the form x.y.z"},
      {head + agent + "platform " + std::string(kPlatform) + "\n", Refusal::MalformedStatement,
       "more than one platform line"},
      {"korvan-release 1\nplatform a b\n", Refusal::MalformedStatement, "the platform line is not `platform <name>`"},
      {"korvan-release 1\nplatform " + std::string(kPlatform) + "\n" + agent, Refusal::MalformedStatement,
       "no version line"},
      {"korvan-release 1\nversion 0.1.130\n", Refusal::MalformedStatement, "no platform line"},
      {"korvan-release 1\nversion 0.1.130\nplatform darwin-arm64\n" + agent, Refusal::WrongPlatform,
       "the statement is for darwin-arm64, this build is " + std::string(kPlatform)},
      {head + "file agent korvan-agent " + kSha + " 10\n", Refusal::MalformedStatement,
       "the agent file is named korvan-agent, not quillmar-agent"},
      {head + "file session-helper quillmar-agent " + kSha + " 10\n" + agent, Refusal::MalformedStatement,
       "the session-helper file is named quillmar-agent, not quillmar-session-helper"},
      {head + "file session-helper quillmar-session-helper " + kSha + " 10\n", Refusal::MissingAgent, ""},
      {head, Refusal::MissingAgent, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_statement(c.statement, kPlatform);
    ASSERT_FALSE(parsed) << text::debug_quoted(c.statement);
    EXPECT_EQ(parsed.error().kind(), c.kind) << text::debug_quoted(c.statement) << " -> " << parsed.error();
    EXPECT_EQ(parsed.error().detail(), c.detail) << text::debug_quoted(c.statement);
  }
}

TEST(ParseStatement, SizesAndHashes) {
  for (const char* ok : {"1", "9", "268435456", "1000"}) EXPECT_TRUE(parse_size(ok)) << ok;
  EXPECT_EQ(parse_size("268435456"), 268435456u);
  for (const char* bad : {"", "0", "007", "268435457", "-1", "+1", "1 ", "1e3", "99999999999999999999999"}) {
    EXPECT_FALSE(parse_size(bad)) << bad;
  }
  auto sha = parse_sha256("00ff" + std::string(60, '1'));
  ASSERT_TRUE(sha);
  EXPECT_EQ((*sha)[0], 0x00);
  EXPECT_EQ((*sha)[1], 0xff);
  EXPECT_EQ((*sha)[2], 0x11);
  EXPECT_FALSE(parse_sha256("00FF" + std::string(60, '1')));
  EXPECT_FALSE(parse_sha256(std::string(64, 'g')));
  EXPECT_FALSE(parse_sha256(std::string(66, 'a')));
}

// ---- Signatures ----

// An SSH string: a 32-bit big-endian length and the bytes.
std::string ssh_string(std::string_view bytes) {
  const auto n = static_cast<uint32_t>(bytes.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + std::string(bytes);
}

std::string armor(std::string_view blob) {
  return "-----BEGIN SSH SIGNATURE-----\n" + text::base64_encode(blob) + "\n-----END SSH SIGNATURE-----\n";
}

// The fields of an SSHSIG blob, to rebuild one with a field changed.
struct SshSigFields {
  std::string magic = "SSHSIG";
  uint32_t version = 1;
  std::string public_key, name_space, reserved, hash, signature;
  std::string trailing;

  std::string blob() const {
    std::string v{0, 0, 0, static_cast<char>(version)};
    return magic + v + ssh_string(public_key) + ssh_string(name_space) + ssh_string(reserved) + ssh_string(hash) +
           ssh_string(signature) + trailing;
  }
};

SshSigFields fields_of(const std::string& armored) {
  const std::string_view begin = "-----BEGIN SSH SIGNATURE-----";
  const size_t from = armored.find(begin) + begin.size();
  const size_t to = armored.find("-----END SSH SIGNATURE-----");
  std::string body;
  for (char c : armored.substr(from, to - from)) {
    if (c != '\n') body += c;
  }
  std::string blob = text::base64_decode_string(body).value();
  size_t at = 10;
  auto next = [&] {
    uint32_t n = (uint32_t(uint8_t(blob[at])) << 24) | (uint32_t(uint8_t(blob[at + 1])) << 16) |
                 (uint32_t(uint8_t(blob[at + 2])) << 8) | uint32_t(uint8_t(blob[at + 3]));
    std::string s = blob.substr(at + 4, n);
    at += 4 + n;
    return s;
  };
  SshSigFields f;
  f.public_key = next();
  f.name_space = next();
  f.reserved = next();
  f.hash = next();
  f.signature = next();
  EXPECT_EQ(at, blob.size());
  return f;
}

class Signatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_ = new SshSigner;
    b_ = new SshSigner;
    stranger_ = new SshSigner;
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    delete stranger_;
  }

  std::vector<keys::ReleaseKey> trusted() const {
    return {keys::ReleaseKey{"korvan-release-a", a_->public_key()}, keys::ReleaseKey{"korvan-release-b", b_->public_key()}};
  }

  static SshSigner* a_;
  static SshSigner* b_;
  static SshSigner* stranger_;
  const std::string statement_ = statement_for("0.1.130");
};
SshSigner* Signatures::a_ = nullptr;
SshSigner* Signatures::b_ = nullptr;
SshSigner* Signatures::stranger_ = nullptr;

TEST_F(Signatures, AcceptsWhatSshKeygenSignsUnderATrustedKey) {
  const auto keys = trusted();
  auto by_a = verify_signatures(statement_, a_->sign(statement_, kNamespace), keys);
  ASSERT_TRUE(by_a) << by_a.error();
  EXPECT_EQ(by_a->name, "korvan-release-a");
  auto by_b = verify_signatures(statement_, b_->sign(statement_, kNamespace), keys);
  ASSERT_TRUE(by_b) << by_b.error();
  EXPECT_EQ(by_b->name, "korvan-release-b");
  // Our fingerprint is the one OpenSSH prints.
  EXPECT_EQ(keys::fingerprint_of(a_->public_key()), a_->openssh_fingerprint());

  // Blocks may sit with any ASCII white space around and between them, and a body may hold
  // white space of every kind.
  std::string spaced = " \t\r\n\f" + stranger_->sign(statement_, kNamespace) + "\n\n" +
                       text::replace_all(b_->sign(statement_, kNamespace), "\n", " \r\n\t") + "\f ";
  auto found = verify_signatures(statement_, spaced, keys);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->name, "korvan-release-b");
}

TEST_F(Signatures, AnUntrustedValidKeyOutranksFailingBlocks) {
  const auto keys = trusted();
  const std::string unknown = stranger_->sign(statement_, kNamespace);
  const std::string failing = a_->sign("another statement\n", kNamespace);
  for (const std::string& file : {unknown + failing, failing + unknown}) {
    auto result = verify_signatures(statement_, file, keys);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Refusal::UntrustedKey);
    EXPECT_EQ(result.error().detail(), stranger_->openssh_fingerprint());
  }
  auto accepted = verify_signatures(statement_, unknown + failing + b_->sign(statement_, kNamespace), keys);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->name, "korvan-release-b");

  auto first_failure = verify_signatures(statement_, a_->sign(statement_, "other@example") + failing, keys);
  ASSERT_FALSE(first_failure);
  EXPECT_EQ(first_failure.error().kind(), Refusal::BadSignature);
  EXPECT_EQ(first_failure.error().detail(),
            "block 1: signed in namespace \"other@example\", not " + kNamespace);
  // With no trusted key at all, a valid block is an untrusted one.
  auto none_trusted = verify_signatures(statement_, a_->sign(statement_, kNamespace), {});
  ASSERT_FALSE(none_trusted);
  EXPECT_EQ(none_trusted.error().kind(), Refusal::UntrustedKey);
  EXPECT_EQ(none_trusted.error().detail(), a_->openssh_fingerprint());
}

TEST_F(Signatures, ReadsAtMostEightBlocks) {
  const auto keys = trusted();
  const std::string failing = a_->sign("another statement\n", kNamespace);
  std::string eight_then_good;
  for (int i = 0; i < 8; ++i) eight_then_good += failing;
  auto ninth = verify_signatures(statement_, eight_then_good + a_->sign(statement_, kNamespace), keys);
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().detail(), "block 1: the signature does not verify");
  // Whatever follows the eighth block is never examined, not even for its shape.
  auto junk_after = verify_signatures(statement_, eight_then_good + "junk", keys);
  EXPECT_EQ(junk_after.error().detail(), "block 1: the signature does not verify");

  std::string seven_then_good;
  for (int i = 0; i < 7; ++i) seven_then_good += failing;
  auto eighth = verify_signatures(statement_, seven_then_good + a_->sign(statement_, kNamespace), keys);
  ASSERT_TRUE(eighth) << eighth.error();
}

TEST_F(Signatures, RefusesMalformedFilesAndBlocks) {
  const auto keys = trusted();
  const std::string good = a_->sign(statement_, kNamespace);
  const SshSigFields f = fields_of(good);

  struct Case {
    std::string name;
    std::string file;
    std::string detail;
  };
  auto with = [&](auto change) {
    SshSigFields g = f;
    change(g);
    return armor(g.blob());
  };
  std::string unpadded = good;
  unpadded.erase(unpadded.find("=="), 2);
  std::string cut_body = good;
  cut_body.erase(cut_body.find("\n-----END") - 3, 3);
  // Eight symbols fewer is still base64, of a blob that ends early.
  std::string cut_blob = good;
  cut_blob.erase(cut_blob.find("\n-----END") - 8, 8);
  const std::string ed_sig_prefix = ssh_string("ssh-ed25519");
  const std::vector<Case> cases = {
      {"not utf-8", good + "\xff", "the signature file is not text"},
      {"empty", "", "no signature blocks"},
      {"white space only", " \n\t\r\f", "no signature blocks"},
      {"vertical tab is not white space", "\v" + good, "the signature file holds something other than signature blocks"},
      {"text between blocks", good + "x" + good, "the signature file holds something other than signature blocks"},
      {"no end line", "-----BEGIN SSH SIGNATURE-----\nAAAA\n", "a signature block has no end line"},
      {"missing padding", unpadded, "block 1: not valid base64"},
      {"truncated base64", cut_body, "block 1: not valid base64"},
      {"truncated blob", cut_blob, "block 1: truncated"},
      {"bad symbol", "-----BEGIN SSH SIGNATURE-----\nU1NI*0lH\n-----END SSH SIGNATURE-----", "block 1: not valid base64"},
      {"short magic", armor("SSHS"), "block 1: truncated"},
      {"wrong magic", armor("SSHSIH" + f.blob().substr(6)), "block 1: not an SSHSIG signature"},
      {"no version", armor("SSHSIG\0\0"), "block 1: truncated"},
      {"version 2", with([](SshSigFields& g) { g.version = 2; }), "block 1: SSHSIG version 2, not 1"},
      {"cut strings", armor(f.blob().substr(0, f.blob().size() - 10)), "block 1: truncated"},
      {"trailing", with([](SshSigFields& g) { g.trailing = "x"; }), "block 1: trailing bytes after the signature"},
      {"rsa key", with([](SshSigFields& g) { g.public_key = ssh_string("ssh-rsa") + ssh_string(std::string(32, 'k')); }),
       "block 1: the public key is not ssh-ed25519"},
      {"short key", with([](SshSigFields& g) { g.public_key = ssh_string("ssh-ed25519") + ssh_string("k"); }),
       "block 1: the public key is not 32 bytes"},
      {"key trailing", with([](SshSigFields& g) { g.public_key += "z"; }), "block 1: trailing bytes after the public key"},
      {"key truncated", with([](SshSigFields& g) { g.public_key = ssh_string("ssh-ed25519"); }), "block 1: truncated"},
      {"namespace", with([](SshSigFields& g) { g.name_space = "evil\"\\\n@x"; }),
       "block 1: signed in namespace \"evil\\\"\\\\?@x\", not " + kNamespace},
      {"namespace not utf-8", with([](SshSigFields& g) { g.name_space = "\xff"; }),
       "block 1: signed in namespace \"\xef\xbf\xbd\", not " + kNamespace},
      {"reserved", with([](SshSigFields& g) { g.reserved = "r"; }), "block 1: the reserved field is not empty"},
      {"hash", with([](SshSigFields& g) { g.hash = "sha256"; }), "block 1: hash algorithm \"sha256\", not sha512"},
      {"long hash", with([](SshSigFields& g) { g.hash = std::string(40, 'h'); }),
       "block 1: hash algorithm \"" + std::string(32, 'h') + "...\", not sha512"},
      {"signature type", with([](SshSigFields& g) { g.signature = ssh_string("ssh-rsa") + ssh_string(std::string(64, 's')); }),
       "block 1: the signature is not ssh-ed25519"},
      {"signature length",
       with([&](SshSigFields& g) { g.signature = ed_sig_prefix + ssh_string(std::string(63, 's')); }),
       "block 1: the signature is not 64 bytes"},
      {"signature trailing", with([](SshSigFields& g) { g.signature += "t"; }),
       "block 1: trailing bytes after the signature value"},
      {"signature truncated", with([&](SshSigFields& g) { g.signature = ed_sig_prefix; }), "block 1: truncated"},
      {"zero signature",
       with([&](SshSigFields& g) { g.signature = ed_sig_prefix + ssh_string(std::string(64, '\0')); }),
       "block 1: the signature does not verify"},
  };
  for (const auto& c : cases) {
    auto result = verify_signatures(statement_, c.file, keys);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), Refusal::BadSignature) << c.name;
    EXPECT_EQ(result.error().detail(), c.detail) << c.name;
  }
  // The untouched blob still verifies: the cases above fail for what they change.
  EXPECT_TRUE(verify_signatures(statement_, armor(f.blob()), keys));
}

TEST_F(Signatures, SizesAreBoundedBeforeAnyParsing) {
  const auto keys = trusted();
  const std::string sig = a_->sign(statement_, kNamespace);
  auto big = verify_signatures(std::string(16385, 'x'), std::string(20000, 'y'), keys);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), Refusal::Oversized);
  EXPECT_EQ(big.error().detail(), "the statement is 16385 bytes, more than 16384");
  auto big_sig = verify_signatures(statement_, sig + std::string(16385 - sig.size(), '\n'), keys);
  ASSERT_FALSE(big_sig);
  EXPECT_EQ(big_sig.error().detail(), "the signature file is 16385 bytes, more than 16384");
  EXPECT_EQ(big_sig.error().refusal_class(), RefusalClass::Transient);

  // Exactly the limit goes on, for both files.
  const std::string full = statement_ + "note " + std::string(16384 - statement_.size() - 6, 'x') + "\n";
  ASSERT_EQ(full.size(), 16384u);
  const std::string full_sig = a_->sign(full, kNamespace);
  auto at_limit = verify_signatures(full, full_sig + std::string(16384 - full_sig.size(), ' '), keys);
  ASSERT_TRUE(at_limit) << at_limit.error();
}

TEST_F(Signatures, NoSingleByteChangeIsAccepted) {
  const auto keys = trusted();
  const std::string sig = a_->sign(statement_, kNamespace);
  ASSERT_TRUE(verify_signatures(statement_, sig, keys));
  for (size_t i = 0; i < statement_.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string changed = statement_;
      changed[i] = static_cast<char>(changed[i] ^ (1 << bit));
      EXPECT_FALSE(verify_signatures(changed, sig, keys)) << "statement byte " << i << " bit " << bit;
    }
  }
  for (size_t i = 0; i < sig.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string changed = sig;
      changed[i] = static_cast<char>(changed[i] ^ (1 << bit));
      EXPECT_FALSE(verify_signatures(statement_, changed, keys)) << "signature byte " << i << " bit " << bit;
    }
  }
}

// ---- Judging ----

TEST_F(Signatures, JudgeChecksSignatureThenStatementThenVersions) {
  const auto keys = trusted();
  const std::string sig = a_->sign(statement_, kNamespace);
  const Version running{0, 1, 129};

  auto accepted = judge(statement_, sig, keys, kPlatform, running, std::nullopt);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->key_name, "korvan-release-a");
  EXPECT_EQ(accepted->fingerprint, a_->openssh_fingerprint());
  EXPECT_EQ(accepted->version, (Version{0, 1, 130}));
  EXPECT_EQ(accepted->agent.size, 1024u);
  ASSERT_TRUE(accepted->helper);
  EXPECT_TRUE(judge(statement_, sig, keys, kPlatform, running, Version{0, 1, 130}));

  auto same = judge(statement_, sig, keys, kPlatform, Version{0, 1, 130}, std::nullopt);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), Refusal::not_newer({0, 1, 130}, {0, 1, 130}));
  auto mismatch = judge(statement_, sig, keys, kPlatform, running, Version{0, 1, 131});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), Refusal::version_mismatch({0, 1, 130}, {0, 1, 131}));

  // A statement that is signed but broken is refused for the statement, after the signature.
  const std::string arm = statement_for("0.1.130", "darwin-arm64");
  auto wrong_platform = judge(arm, a_->sign(arm, kNamespace), keys, kPlatform, running, std::nullopt);
  ASSERT_FALSE(wrong_platform);
  EXPECT_EQ(wrong_platform.error().kind(), Refusal::WrongPlatform);
  auto unsigned_broken = judge(arm, sig, keys, kPlatform, running, std::nullopt);
  ASSERT_FALSE(unsigned_broken);
  EXPECT_EQ(unsigned_broken.error().kind(), Refusal::BadSignature);
}

// ---- File and candidate checks ----

TEST(CheckBytes, SizeThenHash) {
  const std::string bytes = "hello";
  FileSpec listed{"quillmar-agent", *parse_sha256("2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"), 5};
  EXPECT_TRUE(check_bytes(bytes, listed));
  auto short_ = check_bytes("hell", listed);
  ASSERT_FALSE(short_);
  EXPECT_EQ(short_.error().to_string(), "size-mismatch: quillmar-agent is 4 bytes, the statement says 5");
  auto other = check_bytes("hellp", listed);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), Refusal::ShaMismatch);
  EXPECT_EQ(other.error().detail(),
            "quillmar-agent hashes to " + openssl::sha256_hex(std::span(reinterpret_cast<const uint8_t*>("hellp"), 5)) +
                ", the statement says 2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
}

TEST(CheckVersionOutput, OnlyTheLastWordOfTheFirstLineCounts) {
  const Version v{0, 1, 130};
  for (const char* ok : {"korvan-agent 0.1.130\n", "0.1.130", "korvan-agent 0.1.130 \r\nsecond line", "x\t0.1.130\r"}) {
    EXPECT_TRUE(check_version_output(ok, v)) << text::debug_quoted(ok);
  }
  struct Case {
    std::string output;
    std::string detail;
  };
  const Case cases[] = {
      {"", "printed \"\", expected 0.1.130"},
      {"   \n0.1.130\n", "printed \"   \", expected 0.1.130"},
      {"0.1.130 (build 7)\n", "printed \"0.1.130 (build 7)\", expected 0.1.130"},
      {"agent 0.1.1300\n", "printed \"agent 0.1.1300\", expected 0.1.130"},
      {"say \"hi\\\x1b\n", "printed \"say \\\"hi\\\\?\", expected 0.1.130"},
      {"\xff\xfe 0.1.130\n", "the output is not text"},
      {std::string(100, 'x') + "\n", "printed \"" + std::string(80, 'x') + "...\", expected 0.1.130"},
  };
  for (const auto& c : cases) {
    auto r = check_version_output(c.output, v);
    ASSERT_FALSE(r) << text::debug_quoted(c.output);
    EXPECT_EQ(r.error().kind(), Refusal::WrongVersionOutput);
    EXPECT_EQ(r.error().detail(), c.detail) << text::debug_quoted(c.output);
  }
  // A second line is never looked at, even when it is not text.
  EXPECT_TRUE(check_version_output("agent 0.1.130\n\xff", v));
}

}  // namespace
}  // namespace korvan::update::release
