#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "build_config.h"
#include "layout/layout.h"
#include "layout/system.h"
#include "support/fs/temp_dir.h"
#include "support/log/capture.h"
#include "support/privilege/as_user.h"

namespace korvan::config {
namespace {

namespace fs = std::filesystem;
using korvan::testing::TempDir;
using korvan::testing::write_file;
using ::testing::HasSubstr;

const char* const kVars[] = {
    "QUILLMAR_SERVER_HOST",     "QUILLMAR_SERVER_PORT",          "QUILLMAR_AGENT_ID",   "QUILLMAR_TLS_ENABLED",
    "QUILLMAR_DATA_DIR",        "QUILLMAR_MAX_BUFFERED_METRICS", "QUILLMAR_PAIRING_TOKEN",
    "QUILLMAR_PAIRING_TOKEN_FILE", "QUILLMAR_TLS_CA_CERT",        "QUILLMAR_TLS_CERT",   "QUILLMAR_TLS_KEY",
    "QUILLMAR_UPDATE_URL",      "HOME",                          "XDG_DATA_HOME",
};

// Every variable the configuration reads starts unset (XDG_DATA_HOME too), HOME points into the test's directory,
// and the previous environment comes back afterwards.
class ConfigEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      if (const char* old = std::getenv(v)) saved_[v] = old;
      ::unsetenv(v);
    }
    ::setenv("HOME", (tmp_ / "home").c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  fs::path default_dir() const { return tmp_ / "home/.local/share/korvan"; }

  TempDir tmp_;
  std::map<std::string, std::string> saved_;
};

TEST_F(ConfigEnv, DefaultsWithNoVariables) {
  log::Capture cap;
  Config c = Config::from_env();
  EXPECT_EQ(c.server_url, "http://" + std::string(build::kDefaultServerHost) + ":50051");
  EXPECT_FALSE(c.tls.enabled);
  EXPECT_EQ(c.data_dir, default_dir());
  EXPECT_EQ(c.max_buffered_metrics, 1000u);
  EXPECT_EQ(c.update_url, build::kDefaultUpdateUrl);
  EXPECT_EQ(c.pairing_token, std::nullopt);
  EXPECT_EQ(c.pairing_token_file, std::nullopt);
  EXPECT_EQ(c.tls.ca_cert, std::nullopt);
  EXPECT_EQ(c.tls.cert, std::nullopt);
  EXPECT_EQ(c.tls.key, std::nullopt);
  EXPECT_EQ(c.agent_id, c.identity.agent_id);
  EXPECT_TRUE(fs::exists(default_dir() / "identity.json"));
}

TEST_F(ConfigEnv, ValuesAreTakenUnchanged) {
  set("QUILLMAR_SERVER_HOST", "::1");
  set("QUILLMAR_SERVER_PORT", "not-a-port");
  set("QUILLMAR_DATA_DIR", (tmp_ / "data").string());
  set("QUILLMAR_AGENT_ID", "agent-from-env");
  set("QUILLMAR_TLS_CA_CERT", " /ca.pem");
  set("QUILLMAR_TLS_CERT", "/agent.pem");
  set("QUILLMAR_TLS_KEY", "");
  set("QUILLMAR_UPDATE_URL", "");
  Config c = Config::from_env();
  EXPECT_EQ(c.server_url, "http://::1:not-a-port");
  EXPECT_EQ(c.data_dir, tmp_ / "data");
  EXPECT_EQ(c.agent_id, "agent-from-env");
  EXPECT_EQ(c.identity.agent_id, "agent-from-env");
  EXPECT_EQ(c.tls.ca_cert, fs::path(" /ca.pem"));
  EXPECT_EQ(c.tls.cert, fs::path("/agent.pem"));
  EXPECT_EQ(c.tls.key, fs::path(""));
  EXPECT_EQ(c.update_url, "");

  set("QUILLMAR_SERVER_HOST", "");
  set("QUILLMAR_SERVER_PORT", "");
  EXPECT_EQ(Config::from_env().server_url, "http://:");
}

TEST_F(ConfigEnv, NonUtf8ValueCountsAsAbsent) {
  set("QUILLMAR_DATA_DIR", (tmp_ / "data").string());
  set("QUILLMAR_SERVER_PORT", "50\xff");
  set("QUILLMAR_MAX_BUFFERED_METRICS", "\xff");
  Config c = Config::from_env();
  EXPECT_EQ(c.server_url, "http://" + std::string(build::kDefaultServerHost) + ":50051");
  EXPECT_EQ(c.max_buffered_metrics, 1000u);
}

TEST_F(ConfigEnv, TlsSwitchValues) {
  set("QUILLMAR_DATA_DIR", (tmp_ / "data").string());
  set("QUILLMAR_SERVER_HOST", "h");
  const std::vector<std::pair<std::string, bool>> cases = {
      {"true", true}, {"TRUE", true}, {"tRuE", true}, {"1", true},      {"yes", false}, {"on", false},
      {"01", false},  {" true", false}, {"true ", false}, {"", false}, {"0", false},  {"false", false},
  };
  for (const auto& [value, on] : cases) {
    set("QUILLMAR_TLS_ENABLED", value);
    Config c = Config::from_env();
    EXPECT_EQ(c.tls.enabled, on) << '"' << value << '"';
    EXPECT_EQ(c.server_url, std::string(on ? "https" : "http") + "://h:50051") << value;
  }
}

TEST_F(ConfigEnv, MetricsCapNumbers) {
  set("QUILLMAR_DATA_DIR", (tmp_ / "data").string());
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {"+250", 250},
      {"250", 250},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 1000},
      {"100000000000000000000", 1000},
      {"-5", 1000},
      {"5 ", 1000},
      {" 5", 1000},
      {"", 1000},
      {"+", 1000},
      {"++5", 1000},
      {"1e3", 1000},
  };
  for (const auto& [value, cap] : cases) {
    set("QUILLMAR_MAX_BUFFERED_METRICS", value);
    EXPECT_EQ(Config::from_env().max_buffered_metrics, cap) << '"' << value << '"';
  }
}

TEST_F(ConfigEnv, PairingTokenRules) {
  set("QUILLMAR_DATA_DIR", (tmp_ / "data").string());
  fs::path file = tmp_ / "token";
  write_file(file, "file-token\n");

  set("QUILLMAR_PAIRING_TOKEN", "  spaced token  ");
  set("QUILLMAR_PAIRING_TOKEN_FILE", file.string());
  Config a = Config::from_env();
  EXPECT_EQ(a.pairing_token, "  spaced token  ");
  EXPECT_EQ(a.pairing_token_file, std::nullopt);

  // A blank token counts as absent: the file is used; its path is trimmed.
  set("QUILLMAR_PAIRING_TOKEN", " \t ");
  set("QUILLMAR_PAIRING_TOKEN_FILE", "  " + file.string() + " ");
  Config b = Config::from_env();
  EXPECT_EQ(b.pairing_token, "file-token");
  EXPECT_EQ(b.pairing_token_file, file);

  ::unsetenv("QUILLMAR_PAIRING_TOKEN");
  write_file(file, " \n");
  log::Capture cap;
  Config c = Config::from_env();
  EXPECT_EQ(c.pairing_token, std::nullopt);
  EXPECT_EQ(c.pairing_token_file, file);
  EXPECT_TRUE(cap.lines().empty());

  fs::path missing = tmp_ / "missing-token";
  set("QUILLMAR_PAIRING_TOKEN_FILE", missing.string());
  Config d = Config::from_env();
  EXPECT_EQ(d.pairing_token, std::nullopt);
  EXPECT_EQ(d.pairing_token_file, missing);
  EXPECT_TRUE(cap.contains("WARN", "Could not read pairing token file " + missing.string() +
                                       ": No such file or directory (os error 2)"));

  set("QUILLMAR_PAIRING_TOKEN_FILE", "   ");
  Config e = Config::from_env();
  EXPECT_EQ(e.pairing_token_file, std::nullopt);
}

// For the service, a new identity or a changed id is left for it to write; one already on disk
// as it is needs no writing.
TEST_F(ConfigEnv, DeferredSavingLeavesANewIdentityToTheCaller) {
  const fs::path data = tmp_ / "deferred";
  set("QUILLMAR_DATA_DIR", data.string());
  set("QUILLMAR_AGENT_ID", "");
  Config fresh = Config::from_env(Config::IdentitySaving::deferred);
  EXPECT_TRUE(fresh.identity_unsaved);
  EXPECT_FALSE(fresh.agent_id.empty());
  EXPECT_FALSE(fs::exists(data / "identity.json"));

  ASSERT_TRUE(fresh.identity.save(data));
  Config again = Config::from_env(Config::IdentitySaving::deferred);
  EXPECT_FALSE(again.identity_unsaved);
  EXPECT_EQ(again.agent_id, fresh.agent_id);

  set("QUILLMAR_AGENT_ID", "env-id");
  Config changed = Config::from_env(Config::IdentitySaving::deferred);
  EXPECT_TRUE(changed.identity_unsaved);
  EXPECT_EQ(changed.agent_id, "env-id");
  EXPECT_EQ(Config::from_env(Config::IdentitySaving::deferred).agent_id, "env-id");  // still not on disk
  Config now = Config::from_env();
  EXPECT_FALSE(now.identity_unsaved);
  EXPECT_EQ(config::identity::AgentIdentity::load_or_create(data, std::nullopt)->agent_id, "env-id");
}

TEST_F(ConfigEnv, IdentityThatCannotBeSavedIsHeldInMemory) {
  // An empty data directory is kept for the service, and nothing can be saved there.
  set("QUILLMAR_DATA_DIR", "");
  set("QUILLMAR_AGENT_ID", "env-id");
  log::Capture cap;
  Config a = Config::from_env();
  EXPECT_EQ(a.data_dir, fs::path(""));
  EXPECT_EQ(a.agent_id, "env-id");
  EXPECT_FALSE(a.identity.enrolled);
  ASSERT_FALSE(cap.lines().empty());
  EXPECT_EQ(cap.lines().back().level, "WARN");
  EXPECT_THAT(cap.lines().back().message, ::testing::StartsWith("Could not persist agent identity: failed to "));
  // Only the outermost message is logged.
  EXPECT_THAT(cap.lines().back().message, ::testing::Not(HasSubstr("os error")));

  set("QUILLMAR_AGENT_ID", "");
  Config b = Config::from_env();
  EXPECT_EQ(b.agent_id.size(), 36u);
  EXPECT_NE(b.agent_id, "env-id");
}

TEST(ReadTokenFile, TrimsAndRefusesNonUtf8) {
  TempDir tmp;
  write_file(tmp / "a", "\t tok\r\n");
  write_file(tmp / "b", "");
  write_file(tmp / "c", "tok\xff");
  EXPECT_EQ(read_token_file(tmp / "a").value(), "tok");
  EXPECT_EQ(read_token_file(tmp / "b").value(), std::nullopt);
  auto c = read_token_file(tmp / "c");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "stream did not contain valid UTF-8");
  auto d = read_token_file(tmp / "missing");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "No such file or directory (os error 2)");
}

TEST(ReadTokenFile, PermissionDeniedIsAnError) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  write_file(tmp / "token", "t");
  ::chmod((tmp / "token").c_str(), 0600);
  std::string out = korvan::testing::run_as_user("nobody", [&] {
    auto r = read_token_file(tmp / "token");
    return r ? std::string("read") : fmt::format("{:#}", r.error());
  });
  EXPECT_EQ(out, "Permission denied (os error 13)");
}

TEST(SharedCertificate, BothFilesMustBeRegularFiles) {
  TempDir tmp;
  write_file(tmp / "agent.pem", "c");
  write_file(tmp / "agent-key.pem", "k");
  fs::create_directory(tmp / "dir");
  fs::create_symlink(tmp / "agent.pem", tmp / "link.pem");
  auto p = [&](const char* n) { return std::optional<fs::path>((tmp / n).string()); };
  struct Case {
    std::optional<fs::path> cert, key;
    bool expected;
  };
  const std::vector<Case> cases = {
      {p("agent.pem"), p("agent-key.pem"), true},
      {fs::path("  " + (tmp / "agent.pem").string() + " "), fs::path("\t" + (tmp / "agent-key.pem").string()), true},
      {p("link.pem"), p("agent-key.pem"), true},
      {fs::path("   "), p("agent-key.pem"), false},
      {p("agent.pem"), fs::path(""), false},
      {std::nullopt, p("agent-key.pem"), false},
      {p("agent.pem"), std::nullopt, false},
      {p("agent.pem"), p("dir"), false},
      {p("agent.pem"), p("missing.pem"), false},
      {p("missing.pem"), p("agent-key.pem"), false},
  };
  for (const auto& c : cases) {
    TlsConfig tls;
    tls.cert = c.cert;
    tls.key = c.key;
    EXPECT_EQ(tls.has_shared_certificate(), c.expected)
        << (c.cert ? c.cert->string() : "-") << " / " << (c.key ? c.key->string() : "-");
  }
}

TEST(DataDirFromOneFile, SettingsFileLines) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"QUILLMAR_DATA_DIR=/var/db/korvan\n", "/var/db/korvan"},
      {"QUILLMAR_DATA_DIR=\"/var/db/quillmar\"", "/var/db/quillmar"},
      {"QUILLMAR_DATA_DIR=\"\"/a b\"\"\r\n", "/a b"},
      {"QUILLMAR_DATA_DIR='/a'\n", "'/a'"},
      {"  QUILLMAR_DATA_DIR=  /spaced  \r\n", "/spaced"},
      {"QUILLMAR_DATA_DIR=/crlf\r\nQUILLMAR_DATA_DIR=/second\r\n", "/crlf"},
      {"QUILLMAR_DATA_DIR=\nQUILLMAR_DATA_DIR=/a\nQUILLMAR_DATA_DIR=/b\n", "/a"},
      {"QUILLMAR_DATA_DIR=\"\"\nQUILLMAR_DATA_DIR=/after-quotes", "/after-quotes"},
      {"export QUILLMAR_DATA_DIR=/x\n", std::nullopt},
      {"# QUILLMAR_DATA_DIR=/x\n", std::nullopt},
      {"QUILLMAR_DATA_DIR =/x\n", std::nullopt},
      {"QUILLMAR_DATA_DIRX=/x\n", std::nullopt},
      {"QUILLMAR_SERVER_HOST=h\n", std::nullopt},
      {"", std::nullopt},
      {"QUILLMAR_DATA_DIR=/x\xff\n", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    write_file(tmp / "agent.conf", c.text);
    EXPECT_EQ(data_dir_from_one_file(tmp / "agent.conf"), c.expected) << c.text;
  }
  EXPECT_EQ(data_dir_from_one_file("/nonexistent/agent.conf"), std::nullopt);
}

TEST(DataDirFromFiles, OwnFilesFirstOtherOnlyWhenNoneOfOwnExists) {
  TempDir tmp;
  fs::path own1 = tmp / "own1.conf", own2 = tmp / "own2.conf";
  fs::path other1 = tmp / "other1.conf", other2 = tmp / "other2.conf";
  write_file(other1, "# nothing\n");
  write_file(other2, "QUILLMAR_DATA_DIR=/from-other\n");
  {
    log::Capture cap;
    EXPECT_EQ(data_dir_from_files({own1, own2}, {other1, other2}), "/from-other");
    EXPECT_TRUE(cap.contains("WARN", "No settings file of this agent's install layout (" + own1.string() + ", " +
                                         own2.string() + "); using " + other2.string() + " instead"));
  }
  write_file(own2, "QUILLMAR_SERVER_HOST=h\n");
  {
    log::Capture cap;
    EXPECT_EQ(data_dir_from_files({own1, own2}, {other1, other2}), std::nullopt);
    EXPECT_TRUE(cap.lines().empty());
  }
  write_file(own2, "QUILLMAR_DATA_DIR=/own\n");
  EXPECT_EQ(data_dir_from_files({own1, own2}, {other1, other2}), "/own");
  fs::remove(other2);
  fs::remove(own2);
  log::Capture cap;
  EXPECT_EQ(data_dir_from_files({own1, own2}, {other1, other2}), std::nullopt);
  EXPECT_TRUE(cap.lines().empty());
}

class ResolveDataDir : public ConfigEnv {
 protected:
  fs::path root() const { return tmp_ / "root"; }
};

TEST_F(ResolveDataDir, CurrentLayoutOwnFileWithoutLineGivesDefault) {
  layout::testing::ScopedSystem sys(root());
  write_file(root() / "etc/korvan/agent.conf", "QUILLMAR_SERVER_HOST=h\n");
  write_file(root() / "etc/quillmar/agent.env", "QUILLMAR_DATA_DIR=/var/db/quillmar\n");
  log::Capture cap;
  EXPECT_EQ(resolve_data_dir(), default_dir());
  EXPECT_TRUE(cap.lines().empty());
}

TEST_F(ResolveDataDir, CurrentLayoutFallsBackToLegacyFilesWithAWarning) {
  layout::testing::ScopedSystem sys(root());
  fs::path legacy = root() / "Library/Application Support/Quillmar/agent.conf";
  write_file(legacy, "QUILLMAR_DATA_DIR=\"/var/db/quillmar\"\n");
  log::Capture cap;
  EXPECT_EQ(resolve_data_dir(), fs::path("/var/db/quillmar"));
  EXPECT_TRUE(cap.contains("WARN", "No settings file of this agent's install layout (" +
                                       (root() / "etc/korvan/agent.conf").string() + "); using " + legacy.string() +
                                       " instead"));
}

TEST_F(ResolveDataDir, LegacyLayoutReadsItsTwoFilesInOrder) {
  layout::testing::ScopedSystem sys(root());
  layout::testing::ScopedLayout legacy(layout::Layout::Legacy);
  write_file(root() / "etc/quillmar/agent.env", "QUILLMAR_DATA_DIR=/from-env-file\n");
  write_file(root() / "etc/korvan/agent.conf", "QUILLMAR_DATA_DIR=/from-korvan\n");
  log::Capture cap;
  EXPECT_EQ(resolve_data_dir(), fs::path("/from-env-file"));
  EXPECT_TRUE(cap.lines().empty());
  write_file(root() / "Library/Application Support/Quillmar/agent.conf", "QUILLMAR_DATA_DIR=/from-app-support\n");
  EXPECT_EQ(resolve_data_dir(), fs::path("/from-app-support"));
  EXPECT_EQ(default_data_dir(), tmp_ / "home/.local/share/quillmar");
}

TEST_F(ResolveDataDir, EnvironmentWinsUnlessBlank) {
  layout::testing::ScopedSystem sys(root());
  write_file(root() / "etc/korvan/agent.conf", "QUILLMAR_DATA_DIR=/from-file\n");
  set("QUILLMAR_DATA_DIR", " /from-env ");
  EXPECT_EQ(resolve_data_dir(), fs::path(" /from-env "));
  set("QUILLMAR_DATA_DIR", "");
  EXPECT_EQ(resolve_data_dir(), fs::path("/from-file"));
  set("QUILLMAR_DATA_DIR", "  ");
  EXPECT_EQ(resolve_data_dir(), fs::path("/from-file"));
}

TEST_F(ConfigEnv, DefaultDataDirWithoutHomeVariableUsesTheAccountsHome) {
  ::unsetenv("HOME");
  // root's home from the user database.
  EXPECT_EQ(default_data_dir(), fs::path("/root/.local/share/korvan"));
}

TEST_F(ConfigEnv, DefaultDataDirFollowsAnAbsoluteXdgDataHome) {
  set("XDG_DATA_HOME", (tmp_ / "xdg").string());
  EXPECT_EQ(default_data_dir(), tmp_ / "xdg/korvan");
  {
    layout::testing::ScopedLayout legacy(layout::Layout::Legacy);
    EXPECT_EQ(default_data_dir(), tmp_ / "xdg/quillmar");
  }
  // Empty or relative values are not a data directory: the home's ".local/share" serves.
  for (const char* ignored : {"", "relative/share", "./share"}) {
    set("XDG_DATA_HOME", ignored);
    EXPECT_EQ(default_data_dir(), default_dir()) << ignored;
  }
}

}  // namespace
}  // namespace korvan::config
