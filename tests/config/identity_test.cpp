#include "config/identity.h"

#include <sys/stat.h>
#include <unistd.h>


#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "support/fs/temp_dir.h"
#include "support/log/capture.h"
#include "support/privilege/as_user.h"

namespace korvan::config::identity {
namespace {

namespace fs = std::filesystem;
using korvan::testing::mode_of;
using korvan::testing::read_file;
using korvan::testing::TempDir;
using korvan::testing::write_file;
using ::testing::HasSubstr;

// Lower-case hyphenated version-4 UUID: 8-4-4-4-12 hex digits, version 4, RFC 4122 variant.
bool is_v4_uuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen != (s[i] == '-')) return false;
    if (!hyphen && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST(AgentIdentityFile, FirstLoadCreatesTwoMembersWithModeSixHundred) {
  TempDir tmp;
  fs::path data = tmp / "data";
  log::Capture cap;
  auto id = AgentIdentity::load_or_create(data, std::nullopt);
  ASSERT_TRUE(id) << id.error().full();
  EXPECT_TRUE(is_v4_uuid(id->agent_id)) << id->agent_id;
  EXPECT_FALSE(id->enrolled);
  EXPECT_EQ(read_file(data / "identity.json"), "{\n  \"agent_id\": \"" + id->agent_id + "\",\n  \"enrolled\": false\n}");
  EXPECT_EQ(mode_of(data / "identity.json"), 0600);
  EXPECT_EQ(mode_of(data), 0700);
  EXPECT_TRUE(cap.contains("INFO", "Generated new agent ID " + id->agent_id));

  // A second load finds the same id and writes nothing.
  auto again = AgentIdentity::load_or_create(data, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->agent_id, id->agent_id);
  EXPECT_EQ(cap.count("Generated new agent ID " + id->agent_id), 1u);
}

TEST(AgentIdentityFile, FullRecordRoundTripsByteExact) {
  TempDir tmp;
  AgentIdentity id{"7d1c8a4e-8f5b-4c1e-9a55-0c2f1e3d4b6a", "tenant-1", true, 1797292799, "s3cr\xc3\xa9t\"x"};
  ASSERT_TRUE(id.save(tmp.path()));
  const std::string expected =
      "{\n"
      "  \"agent_id\": \"7d1c8a4e-8f5b-4c1e-9a55-0c2f1e3d4b6a\",\n"
      "  \"tenant_id\": \"tenant-1\",\n"
      "  \"enrolled\": true,\n"
      "  \"enrolled_at\": 1797292799,\n"
      "  \"agent_secret\": \"s3cr\xc3\xa9t\\\"x\"\n"
      "}";
  EXPECT_EQ(read_file(tmp / "identity.json"), expected);
  auto back = AgentIdentity::load_or_create(tmp.path(), std::nullopt);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, id);
  EXPECT_EQ(read_file(tmp / "identity.json"), expected);
}

TEST(AgentIdentityFile, LenientReadsOfOptionalMembers) {
  struct Case {
    std::string text;
    AgentIdentity expected;
  };
  const std::vector<Case> cases = {
      {R"({"agent_id":"a"})", {"a", std::nullopt, false, std::nullopt, std::nullopt}},
      {R"({"agent_id":"a","tenant_id":null,"enrolled_at":null,"agent_secret":null,"enrolled":null})",
       {"a", std::nullopt, false, std::nullopt, std::nullopt}},
      {R"({"agent_id":"a","extra":{"x":[1,2]},"extra":3,"enrolled":true})",
       {"a", std::nullopt, true, std::nullopt, std::nullopt}},
      {"  {\"agent_id\":\"a\",\"enrolled_at\":-5}\n\t ", {"a", std::nullopt, false, -5, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto got = AgentIdentity::parse(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().full();
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

TEST(AgentIdentityFile, OnlyAgentIdIsLoadedAsItIsAndNotRewritten) {
  TempDir tmp;
  const std::string text = "{ \"agent_id\" : \"keep-me\" }\n";
  write_file(tmp / "identity.json", text);
  ::chmod((tmp / "identity.json").c_str(), 0600);
  auto id = AgentIdentity::load_or_create(tmp.path(), std::nullopt);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, (AgentIdentity{"keep-me", std::nullopt, false, std::nullopt, std::nullopt}));
  EXPECT_EQ(read_file(tmp / "identity.json"), text);
}

TEST(AgentIdentityFile, DamagedFilesAreReplacedWithANewIdentity) {
  struct Case {
    std::string text;
    std::string reason;  // part of the reader's error text
  };
  const std::vector<Case> cases = {
      {R"({"enrolled":true})", "agent_id"},
      {R"({"agent_id":"a","agent_id":"b"})", "duplicate field `agent_id`"},
      {R"({"agent_id":"a","enrolled":true,"enrolled":false})", "duplicate field `enrolled`"},
      {R"({"agent_id":5})", "invalid type"},
      {R"({"agent_id":"a","enrolled":"true"})", "invalid type"},
      {R"({"agent_id":"a","enrolled_at":1.5})", "invalid type"},
      {R"({"agent_id":"a","tenant_id":7})", "invalid type"},
      {R"({"agent_id":"a"} x)", "trailing characters"},
      {R"({"agent_id":"a")", ""},
      {"", ""},
      {"[]", ""},
      {"{\"agent_id\":\"\xff\"}", ""},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    fs::path file = tmp / "identity.json";
    write_file(file, c.text);
    ::chmod(file.c_str(), 0600);
    log::Capture cap;
    auto id = AgentIdentity::load_or_create(tmp.path(), std::nullopt);
    ASSERT_TRUE(id) << c.text;
    EXPECT_TRUE(is_v4_uuid(id->agent_id)) << c.text;
    EXPECT_FALSE(id->enrolled);
    auto lines = cap.lines();
    ASSERT_GE(lines.size(), 2u) << c.text;
    EXPECT_EQ(lines[0].level, "WARN");
    EXPECT_THAT(lines[0].message, HasSubstr("Could not read agent identity at " + file.string() + " ("));
    EXPECT_THAT(lines[0].message, HasSubstr("); creating a new one"));
    EXPECT_THAT(lines[0].message, HasSubstr(c.reason)) << c.text;
    EXPECT_EQ(read_file(file), AgentIdentity{id->agent_id}.to_json());
  }
}

TEST(AgentIdentityFile, OverrideRules) {
  TempDir tmp;
  AgentIdentity stored{"stored-id", "t", true, 100, "sec"};
  ASSERT_TRUE(stored.save(tmp.path()));
  const std::string before = read_file(tmp / "identity.json");

  auto same = AgentIdentity::load_or_create(tmp.path(), "stored-id");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, stored);
  auto empty = AgentIdentity::load_or_create(tmp.path(), "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->agent_id, "stored-id");
  EXPECT_EQ(read_file(tmp / "identity.json"), before);

  auto other = AgentIdentity::load_or_create(tmp.path(), "override-id");
  ASSERT_TRUE(other);
  AgentIdentity expected = stored;
  expected.agent_id = "override-id";
  EXPECT_EQ(*other, expected);
  auto reread = AgentIdentity::parse(read_file(tmp / "identity.json"));
  ASSERT_TRUE(reread);
  EXPECT_EQ(*reread, expected);
}

TEST(AgentIdentityFile, OpenFileIsNarrowedBeforeItIsRead) {
  TempDir tmp;
  fs::path file = tmp / "identity.json";
  write_file(file, R"({"agent_id":"a","enrolled":true})");
  ::chmod(file.c_str(), 0644);
  log::Capture cap;
  auto id = AgentIdentity::load_or_create(tmp.path(), std::nullopt);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->agent_id, "a");
  EXPECT_TRUE(id->enrolled);
  EXPECT_EQ(mode_of(file), 0600);
  EXPECT_TRUE(cap.contains("INFO", "Tightened permissions on " + file.string() + " from 644 to 600; it holds a credential"));
}

TEST(AgentIdentityFile, UnreadableFileIsAnErrorAndIsNeverReplaced) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  auto nobody = korvan::testing::account("nobody");
  fs::path data = tmp / "data";
  fs::create_directory(data);
  ::chown(data.c_str(), nobody.uid, nobody.gid);
  ::chmod(data.c_str(), 0700);
  const std::string text = R"({"agent_id":"precious","enrolled":true,"agent_secret":"s"})";
  write_file(data / "identity.json", text);
  ::chmod((data / "identity.json").c_str(), 0600);  // root's, unreadable for nobody

  std::string out = korvan::testing::run_as_user("nobody", [&] {
    auto id = AgentIdentity::load_or_create(data, std::nullopt);
    return id ? "loaded " + id->agent_id : fmt::format("{:#}", id.error());
  });
  EXPECT_EQ(out, "could not read " + (data / "identity.json").string() + ": Permission denied (os error 13)");
  EXPECT_EQ(read_file(data / "identity.json"), text);
  EXPECT_FALSE(fs::exists(data / "identity.tmp"));

  // The service's configuration holds no identity then, and takes it up once it can be read.
  out = korvan::testing::run_as_user("nobody", [&] {
    ::setenv("QUILLMAR_DATA_DIR", data.c_str(), 1);
    ::unsetenv("QUILLMAR_AGENT_ID");
    config::Config cfg = config::Config::from_env();
    if (!cfg.identity_unreadable || !cfg.identity_unreadable->has<UnreadableFile>()) return std::string("readable?");
    if (!cfg.agent_id.empty() || cfg.identity.enrolled) return "an identity: " + cfg.agent_id;
    return std::string("waiting");
  });
  EXPECT_EQ(out, "waiting");
  EXPECT_EQ(read_file(data / "identity.json"), text);
  EXPECT_FALSE(fs::exists(data / "identity.tmp"));
}

// What the service account can plant at identity.json for a root tool (--reset) to step on: a
// link to a file of root's, a FIFO, a directory. None is followed, waited on, changed or
// replaced; each is an UnreadableFile error.
TEST(AgentIdentityFile, PlantedLinksAndSpecialFilesAreNeitherFollowedNorReplaced) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& file, const fs::path& decoy);
    std::string cause;
  };
  const Case cases[] = {
      {"link to a root file", [](const fs::path& f, const fs::path& d) { fs::create_symlink(d, f); },
       "Too many levels of symbolic links (os error 40)"},
      {"fifo", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0666), 0); },
       "it is not a regular file"},
      {"directory", [](const fs::path& f, const fs::path&) { fs::create_directory(f); },
       "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path decoy = tmp / "passwd";  // the test's own stand-in for a system file
    const std::string decoy_text = R"({"agent_id":"root:x:0:0"})";
    write_file(decoy, decoy_text);
    ::chmod(decoy.c_str(), 0644);
    fs::path data = tmp / "data";
    fs::create_directory(data);
    const fs::path file = data / "identity.json";
    c.plant(file, decoy);

    log::Capture cap;
    auto id = AgentIdentity::load_or_create(data, std::nullopt);
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().has<UnreadableFile>());
    EXPECT_EQ(fmt::format("{:#}", id.error()), "could not read " + file.string() + ": " + c.cause);
    EXPECT_EQ(mode_of(decoy), 0644);
    EXPECT_EQ(read_file(decoy), decoy_text);
    EXPECT_EQ(fs::symlink_status(file).type() == fs::file_type::regular, false);
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "identity.tmp")));
    EXPECT_FALSE(cap.contains("INFO", "Tightened permissions on " + file.string() + " from 644 to 600; it holds a credential"));
  }
}

TEST(AgentIdentityFile, FailedSaveIsTheError) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  fs::path data = tmp / "data";
  fs::create_directory(data);
  ::chmod(data.c_str(), 0755);  // root's: nobody can neither narrow nor write it
  std::string out = korvan::testing::run_as_user("nobody", [&] {
    auto id = AgentIdentity::load_or_create(data, "x");
    return id ? "loaded" : fmt::format("{:#}", id.error());
  });
  EXPECT_EQ(out, "failed to restrict " + data.string() + ": Operation not permitted (os error 1)");
}

TEST(AgentIdentityEnrolment, MarkEnrolledAndReset) {
  TempDir tmp;
  AgentIdentity id{"the-id", "old-tenant", false, std::nullopt, "old-secret"};
  int64_t before = text::unix_seconds_now();
  ASSERT_TRUE(id.mark_enrolled(tmp.path(), std::nullopt, std::nullopt));
  EXPECT_TRUE(id.enrolled);
  EXPECT_EQ(id.tenant_id, std::nullopt);
  EXPECT_EQ(id.agent_secret, "old-secret");
  ASSERT_TRUE(id.enrolled_at.has_value());
  EXPECT_GE(*id.enrolled_at, before);
  EXPECT_LE(*id.enrolled_at, text::unix_seconds_now());
  std::string file = read_file(tmp / "identity.json");
  EXPECT_THAT(file, ::testing::Not(HasSubstr("tenant_id")));
  EXPECT_THAT(file, HasSubstr("\"agent_secret\": \"old-secret\""));

  ASSERT_TRUE(id.mark_enrolled(tmp.path(), "tenant-2", "new-secret"));
  EXPECT_EQ(id.tenant_id, "tenant-2");
  EXPECT_EQ(id.agent_secret, "new-secret");

  ASSERT_TRUE(id.reset_enrolment(tmp.path()));
  EXPECT_EQ(id, (AgentIdentity{"the-id", std::nullopt, false, std::nullopt, std::nullopt}));
  EXPECT_EQ(read_file(tmp / "identity.json"), "{\n  \"agent_id\": \"the-id\",\n  \"enrolled\": false\n}");
}

TEST(AgentIdentityEnrolment, FailedSaveKeepsTheChangeInMemory) {
  TempDir tmp;
  write_file(tmp / "identity.json/blocker", "");  // a directory where the file belongs
  AgentIdentity id{"the-id"};
  auto st = id.mark_enrolled(tmp.path(), "t", "s");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to move " + (tmp / "identity.json").string() + " into place");
  EXPECT_TRUE(id.enrolled);
  EXPECT_EQ(id.agent_secret, "s");
}

}  // namespace
}  // namespace korvan::config::identity
