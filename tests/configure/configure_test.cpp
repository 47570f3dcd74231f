#include "configure/configure.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "build_config.h"
#include "layout/layout.h"
#include "layout/system.h"
#include "support/fs/temp_dir.h"
#include "support/privilege/as_user.h"

namespace korvan::configure {
namespace {

namespace fs = std::filesystem;
using korvan::testing::lstat_of;
using korvan::testing::read_file;
using korvan::testing::write_file;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Every entry under `dir` with its size and inode, to show that nothing changed.
std::set<std::string> snapshot(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    auto st = lstat_of(e.path());
    out.insert(fmt::format("{} {} {} {:o} {}", e.path().string(), st.st_ino, st.st_size, st.st_mode, st.st_mtim.tv_nsec));
  }
  return out;
}

constexpr std::string_view kCert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
constexpr std::string_view kKey = "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n";
constexpr std::string_view kHeader =
    "# Korvan Agent Configuration\n"
    "# Written by `korvan-agent configure`, which the installers run. One KEY=value per line.\n";

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class Configure : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    dir_ = root_ / "etc";
    fs::create_directory(dir_);
    conf_ = dir_ / "agent.conf";
    ::unsetenv("QUILLMAR_PAIRING_TOKEN");
  }
  void TearDown() override { ::unsetenv("QUILLMAR_PAIRING_TOKEN"); }

  Outcome run_with(std::vector<std::string> args, std::string stdin_text = "", bool with_config = true) {
    if (with_config) args.insert(args.begin(), {"--config", conf_.string()});
    std::istringstream in(stdin_text);
    std::ostringstream out, err;
    int status = run(args, Streams{in, out, err});
    return {status, out.str(), err.str()};
  }

  // The three TLS source files, outside the settings directory.
  void make_tls_sources() {
    write_file(root_ / "ca.src", kCert);
    write_file(root_ / "cert.src", kCert);
    write_file(root_ / "key.src", kKey);
  }
  std::vector<std::string> tls_args() {
    return {"--tls-ca-cert", (root_ / "ca.src").string(), "--tls-cert", (root_ / "cert.src").string(),
            "--tls-key", (root_ / "key.src").string()};
  }

  korvan::testing::TempDir tmp_{0755};  // nobody walks into it
  fs::path root_, dir_, conf_;
};

TEST_F(Configure, ArgumentLinesToStatusAndMessages) {
  write_file(conf_, "QUILLMAR_SERVER_PORT=50051\n");
  const std::string try_line = "Try 'korvan-agent configure --help'.\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, 2, "korvan-agent configure: unrecognised option '--bogus'\n" + try_line},
      {{"--bogus=1"}, 2, "korvan-agent configure: unrecognised option '--bogus'\n" + try_line},
      {{"-x=1"}, 2, "korvan-agent configure: unrecognised option '-x=1'\n" + try_line},
      {{"--update-url"}, 2, "korvan-agent configure: --update-url needs a URL, or \"\"\n" + try_line},
      {{"--server-host"}, 2, "korvan-agent configure: --server-host needs a host name\n" + try_line},
      {{"--pairing-token"}, 2,
       "korvan-agent configure: --pairing-token is not accepted: anything on a command line can be read by every "
       "account on this machine. Use --pairing-token-stdin or --pairing-token-env\n" + try_line},
      {{"--pairing-token=secret"}, 2,
       "korvan-agent configure: --pairing-token is not accepted: anything on a command line can be read by every "
       "account on this machine. Use --pairing-token-stdin or --pairing-token-env\n" + try_line},
      {{"--pairing-token-env", "--pairing-token-env"}, 2,
       "korvan-agent configure: give the pairing token one way, not two\n" + try_line},
      {{"--pairing-token-env", "--pairing-token-stdin"}, 2,
       "korvan-agent configure: give the pairing token one way, not two\n" + try_line},
      {{"--pairing-token-env"}, 2,
       "korvan-agent configure: QUILLMAR_PAIRING_TOKEN is not set: environment variable not found\n"},
      {{"--pairing-token-stdin"}, 2, "korvan-agent configure: pairing token refused: it is empty\n"},
      {{"--server-port", "0"}, 1,
       "korvan-agent configure: server port \"0\" refused: it is not a number from 1 to 65535\nNothing has been "
       "changed.\n"},
      {{"--server-port", "65536"}, 1,
       "korvan-agent configure: server port \"65536\" refused: it is not a number from 1 to 65535\nNothing has been "
       "changed.\n"},
      {{"--server-port=44a"}, 1,
       "korvan-agent configure: server port \"44a\" refused: it is not a number from 1 to 65535\nNothing has been "
       "changed.\n"},
      {{"--server-host", "[example]"}, 1,
       "korvan-agent configure: server host \"[example]\" refused: it has brackets around something that is not an "
       "IPv6 address\nNothing has been changed.\n"},
      {{"--update-url", "http://10.0.0.1"}, 1,
       "korvan-agent configure: update URL \"http://10.0.0.1\" refused: it is plain http:// to another machine (only "
       "127.0.0.1, localhost and [::1] may use http://). The agent sends its credential with every update check, "
       "so it only checks over https:// (plain http:// is for 127.0.0.1, localhost and [::1] alone)\nNothing has "
       "been changed.\n"},
      {{"--tls-ca-cert", "/x"}, 1,
       "korvan-agent configure: TLS needs all three of --tls-ca-cert, --tls-cert and --tls-key: an agent with only "
       "some of them cannot connect\nNothing has been changed.\n"},
  };
  const auto before = snapshot(root_);
  for (const auto& c : cases) {
    auto o = run_with(c.args);
    EXPECT_EQ(o.status, c.status) << c.args[2];
    EXPECT_EQ(o.err, c.err) << c.args[2];
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ(snapshot(root_), before);
}

TEST_F(Configure, HelpText) {
  auto o = run_with({"--bogus-is-not-reached", "--help"}, "", false);
  EXPECT_EQ(o.status, 2);
  o = run_with({"-h", "--bogus"}, "", false);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.out.starts_with("korvan-agent configure [options]\n\nChanges the Korvan agent's settings in agent.conf"));
  EXPECT_NE(o.out.find("a host name or IP. Korvan's is " + std::string(build::kDefaultServerHost) + "\n"),
            std::string::npos);
  EXPECT_NE(o.out.find("address (Korvan's is " + std::string(build::kDefaultUpdateUrl) + "), or\n"), std::string::npos);
  EXPECT_NE(o.out.find("  --config PATH            The config file (default /etc/korvan/agent.conf)\n"),
            std::string::npos);
  EXPECT_TRUE(o.out.ends_with("  --help                   Print this message\n"));

  layout::testing::ScopedLayout legacy(layout::Layout::Legacy);
  o = run_with({"--help"}, "", false);
  EXPECT_TRUE(o.out.starts_with("quillmar-agent configure [options]\n"));
  EXPECT_NE(o.out.find("(default /etc/quillmar/agent.conf)"), std::string::npos);
  o = run_with({"--nope"});
  EXPECT_EQ(o.err, "quillmar-agent configure: unrecognised option '--nope'\nTry 'quillmar-agent configure --help'.\n");
}

TEST_F(Configure, NothingToChangeAndNewFile) {
  // No agent.conf yet: the header alone is written, mode 0640.
  auto o = run_with({});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, conf_.string() + ": nothing to change\n");
  EXPECT_EQ(read_file(conf_), kHeader);
  EXPECT_EQ(lstat_of(conf_).st_mode & 07777, 0640u);

  // Existing and unchanged: nothing written.
  auto before = snapshot(root_);
  o = run_with({});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, conf_.string() + ": nothing to change\n");
  EXPECT_EQ(snapshot(root_), before);
}

TEST_F(Configure, SettingsAreEditedAndReported) {
  write_file(conf_, "# comment\r\nQUILLMAR_SERVER_PORT=\"50051\"\r\nexport QUILLMAR_SERVER_HOST=old\nOTHER=1");
  ASSERT_EQ(::chmod(conf_.c_str(), 0604), 0);
  auto o = run_with({"--server-port", "50051", "--server-host=[::1]", "--update-url", ""});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "QUILLMAR_SERVER_HOST: set to [::1]\n"
            "QUILLMAR_SERVER_PORT: \"50051\" -> 50051\n"
            "QUILLMAR_UPDATE_URL: set to (blank)\n");
  // Untouched lines keep their bytes, CR included; the last one gets its newline.
  EXPECT_EQ(read_file(conf_),
            "# comment\r\nQUILLMAR_SERVER_PORT=50051\nexport QUILLMAR_SERVER_HOST=old\nOTHER=1\n"
            "QUILLMAR_SERVER_HOST=[::1]\nQUILLMAR_UPDATE_URL=\n");
  EXPECT_EQ(lstat_of(conf_).st_mode & 07777, 0604u);  // the replaced file's mode is kept
  EXPECT_FALSE(fs::exists(dir_ / "agent.configure-tmp"));
}

TEST_F(Configure, InstallDefaults) {
  write_file(conf_, "QUILLMAR_UPDATE_URL=\n");
  auto o = run_with({"--install-defaults", "--server-port", "443"});
  EXPECT_EQ(o.status, 0) << o.err;
  const std::string token_path = (dir_ / "pairing-token").string();
  EXPECT_EQ(read_file(conf_), "QUILLMAR_UPDATE_URL=\nQUILLMAR_SERVER_PORT=443\nQUILLMAR_SERVER_HOST=" +
                                  std::string(build::kDefaultServerHost) + "\nQUILLMAR_PAIRING_TOKEN_FILE=" +
                                  token_path + "\nQUILLMAR_DATA_DIR=/var/lib/korvan\nQUILLMAR_LOG_DIR=/var/log/korvan\n");
}

TEST_F(Configure, PairingToken) {
  write_file(conf_, "A=1\n");
  // 4096 bytes after trimming are accepted, 4097 refused.
  std::string token(4096, 'a');
  auto o = run_with({"--pairing-token-stdin"}, "  " + token + "\n");
  EXPECT_EQ(o.status, 0) << o.err;
  const fs::path token_file = dir_ / "pairing-token";
  EXPECT_EQ(o.out, "QUILLMAR_PAIRING_TOKEN_FILE: set to " + token_file.string() +
                       "\nPairing token: written to " + token_file.string() +
                       " (delete it once the agent has enrolled)\n");
  EXPECT_EQ(read_file(token_file), token);
  EXPECT_EQ(lstat_of(token_file).st_mode & 07777, 0640u);

  o = run_with({"--pairing-token-stdin"}, token + "a");
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "korvan-agent configure: pairing token refused: it is longer than any token the backend issues\n");
  o = run_with({"--pairing-token-stdin"}, "ab cd");
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err,
            "korvan-agent configure: pairing token refused: it has characters a token never has (letters, digits, "
            "'.', '_', '-' and '=' only)\n");

  // An existing setting names the file; its shell quotes are removed, the key is not rewritten
  // when its text is unchanged.
  const fs::path other = root_ / "token-elsewhere";
  write_file(conf_, "QUILLMAR_PAIRING_TOKEN_FILE=" + other.string() + "\n");
  ::setenv("QUILLMAR_PAIRING_TOKEN", " tok.en=_- ", 1);
  o = run_with({"--pairing-token-env"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Pairing token: written to " + other.string() + " (delete it once the agent has enrolled)\n");
  EXPECT_EQ(read_file(other), "tok.en=_-");

  write_file(conf_, "QUILLMAR_PAIRING_TOKEN_FILE=\"" + other.string() + "\"\n");
  fs::remove(other);
  o = run_with({"--pairing-token-env"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(read_file(other), "tok.en=_-");
  EXPECT_FALSE(fs::exists(root_ / "\"token-elsewhere\""));
}

TEST_F(Configure, TlsFilesAreCopiedOnceAndChecked) {
  make_tls_sources();
  write_file(conf_, "");
  auto o = run_with(tls_args());
  EXPECT_EQ(o.status, 0) << o.err;
  const fs::path certs = dir_ / "certs";
  EXPECT_EQ(o.out, "QUILLMAR_TLS_ENABLED: set to true\n"
                   "QUILLMAR_TLS_CA_CERT: set to " + (certs / "ca.pem").string() + "\n"
                   "QUILLMAR_TLS_CERT: set to " + (certs / "agent.pem").string() + "\n"
                   "QUILLMAR_TLS_KEY: set to " + (certs / "agent-key.pem").string() + "\n"
                   "TLS: CA certificate, agent certificate, agent private key copied to " + certs.string() + "\n");
  EXPECT_EQ(read_file(certs / "agent-key.pem"), kKey);
  EXPECT_EQ(lstat_of(certs).st_mode & 07777, 0750u);

  // The same files again: no TLS line, nothing rewritten.
  auto before = snapshot(root_);
  o = run_with(tls_args());
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, conf_.string() + ": nothing to change\n");
  EXPECT_EQ(snapshot(root_), before);

  // Refusals, in the order CA, agent certificate, key; nothing written.
  const auto etc_before = snapshot(dir_);
  write_file(root_ / "cert.src", std::string(kCert) + std::string(kKey));
  o = run_with(tls_args());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "korvan-agent configure: the agent certificate at " + (root_ / "cert.src").string() +
                       " refused: it holds a private key, which must not travel with a certificate\nNothing has been "
                       "changed.\n");
  write_file(root_ / "cert.src", kCert);
  write_file(root_ / "key.src", kCert);
  o = run_with(tls_args());
  EXPECT_EQ(o.err, "korvan-agent configure: the agent private key at " + (root_ / "key.src").string() +
                       " refused: it is not a PEM private key (no BEGIN ... PRIVATE KEY line)\nNothing has been "
                       "changed.\n");
  write_file(root_ / "key.src", "-----BEGIN EC PRIVATE KEY-----\nMHcC\n-----END EC PRIVATE KEY-----\n");
  write_file(root_ / "cert.src", "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n");
  o = run_with(tls_args());
  EXPECT_TRUE(o.err.starts_with("korvan-agent configure: the agent certificate at " + (root_ / "cert.src").string() +
                                " refused: it is not valid PEM: "))
      << o.err;
  write_file(root_ / "cert.src", kCert);
  write_file(root_ / "ca.src", std::string(1048577, 'a'));
  o = run_with(tls_args());
  EXPECT_EQ(o.err, "korvan-agent configure: the CA certificate at " + (root_ / "ca.src").string() +
                       " refused: it is larger than any certificate or key\nNothing has been changed.\n");
  fs::remove(root_ / "ca.src");
  o = run_with(tls_args());
  EXPECT_EQ(o.err, "korvan-agent configure: could not read the CA certificate at " + (root_ / "ca.src").string() +
                       ": No such file or directory (os error 2)\nNothing has been changed.\n");
  EXPECT_EQ(snapshot(dir_), etc_before);
}

TEST_F(Configure, CaPemFromEnrolment) {
  Request req;
  req.config = conf_;
  req.ca_pem = std::string(kCert);
  auto lines = configure::apply(req, std::string("tok"));
  ASSERT_TRUE(lines) << fmt::format("{:#}", lines.error());
  EXPECT_EQ(read_file(dir_ / "certs" / "ca.pem"), kCert);
  EXPECT_EQ(read_file(dir_ / "pairing-token"), "tok");
  EXPECT_FALSE(value_of(read_file(conf_), "QUILLMAR_TLS_CERT"));
  EXPECT_EQ(value_of(read_file(conf_), "QUILLMAR_TLS_CA_CERT"), (dir_ / "certs" / "ca.pem").string());

  req.tls_key = root_ / "x";
  auto both = configure::apply(req, std::nullopt);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "a CA certificate is given on its own or with the shared certificate files, not both");
}

TEST_F(Configure, DryRunWritesNothing) {
  make_tls_sources();
  auto args = tls_args();
  args.push_back("--dry-run");
  args.push_back("--pairing-token-stdin");
  auto before = snapshot(root_);
  auto o = run_with(args, "token");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("QUILLMAR_TLS_ENABLED: set to true\n"));
  EXPECT_TRUE(o.out.ends_with(" (delete it once the agent has enrolled)\nDry run: nothing was written.\n"));
  EXPECT_EQ(snapshot(root_), before);
  EXPECT_FALSE(fs::exists(dir_ / "certs"));
}

TEST_F(Configure, WriteFailures) {
  // No directory part: every check passes, the write fails, and no "Nothing has been changed".
  auto cwd = fs::current_path();
  fs::current_path(root_);
  auto o = run_with({"--config", "agent.conf"}, "", false);
  fs::current_path(cwd);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "korvan-agent configure: agent.conf has no directory\n");

  o = run_with({"--config", (root_ / "missing" / "agent.conf").string(), "--server-port", "1"}, "", false);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "korvan-agent configure: " + (root_ / "missing").string() +
                       " does not exist; install the agent first, or name the config with --config\n");

}

// On a fresh installation root's configure makes the layout's settings folder, root's and 0755;
// a folder named with --config is never made.
TEST_F(Configure, RootMakesTheSettingsFolderOfAFreshInstallation) {
  layout::testing::ScopedSystem system(root_);
  const fs::path settings = layout::Layout::current().settings_dir();
  ASSERT_FALSE(fs::exists(settings));
  const mode_t umask_was = ::umask(077);
  auto o = run_with({"--server-port", "1"}, "", false);
  ::umask(umask_was);
  EXPECT_EQ(o.status, 0) << o.err;
  auto st = lstat_of(settings);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_NE(read_file(settings / "agent.conf").find("QUILLMAR_SERVER_PORT=1\n"), std::string::npos);

  o = run_with({"--config", (root_ / "elsewhere" / "agent.conf").string(), "--server-port", "1"}, "", false);
  EXPECT_EQ(o.status, 1);
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
}

// What root's shell makes of `key` when the launch wrapper sources `conf` (with automatic
// export), or "<failed>" when sourcing fails.
std::string sourced(const fs::path& conf, const std::string& key) {
  auto quoted = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  const std::string command =
      "sh -c 'set -a; . \"$0\" || exit 9; printf %s \"${" + key + "-<unset>}\"' " + quoted(conf.string()) + " 2>/dev/null";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "<failed>";
  std::string out;
  char buf[512];
  while (size_t n = ::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "<failed>";
}

// Values configure writes come back from root's shell as they were meant, whatever they hold;
// none can end the assignment or run a command.
TEST_F(Configure, ValuesRoundTripThroughTheShell) {
  const fs::path marker = fs::current_path() / "ran";
  // Directory names that each need quoting in a shell; the TLS paths derive from them.
  const std::vector<std::string> names = {
      "a b", "it's", "say \"hi\"", "x;touch ran", "$HOME", "back\\slash", "tilde~:~x", "`id`",
  };
  make_tls_sources();
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const fs::path dir = root_ / name;
    fs::create_directory(dir);
    const fs::path conf = dir / "agent.conf";
    auto o = run_with({"--config", conf.string(), "--install-defaults"}, "", false);
    ASSERT_EQ(o.status, 0) << o.err;
    auto tls = tls_args();
    tls.insert(tls.begin(), {"--config", conf.string()});
    o = run_with(tls, "", false);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(sourced(conf, "QUILLMAR_PAIRING_TOKEN_FILE"), (dir / "pairing-token").string());
    EXPECT_EQ(sourced(conf, "QUILLMAR_TLS_CA_CERT"), (dir / "certs" / "ca.pem").string());
    EXPECT_EQ(sourced(conf, "QUILLMAR_TLS_KEY"), (dir / "certs" / "agent-key.pem").string());
    EXPECT_EQ(sourced(conf, "QUILLMAR_DATA_DIR"), "/var/lib/korvan");
    EXPECT_EQ(read_file(dir / "certs" / "ca.pem"), kCert);
  }
  EXPECT_FALSE(fs::exists(marker));
}

// A token file named by an existing setting, quoted in any way the shell reads, is the file the
// token goes to; the setting is left as it was written (CRLF and all) and still reads back.
TEST_F(Configure, QuotedTokenFileSettingIsHonouredAndKept) {
  const fs::path spaced = root_ / "my dir" / "tok";
  fs::create_directory(root_ / "my dir");
  struct Case {
    std::string raw;
    fs::path file;
  };
  const std::string s = spaced.string();
  std::string backslashed;
  for (char c : s) backslashed += c == ' ' ? std::string("\\ ") : std::string(1, c);
  const std::vector<Case> cases = {
      {"\"" + s + "\"", spaced},
      {"'" + s + "'", spaced},
      {backslashed, spaced},
      {"'" + (root_ / "it").string() + "'\\''s'", root_ / "it's"},
      {"\"" + (root_ / "a").string() + "\\\"b\"  # a comment", root_ / "a\"b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const std::string text = "# Korvan\r\nQUILLMAR_PAIRING_TOKEN_FILE=" + c.raw + "\r\nQUILLMAR_SERVER_PORT=1\r\n";
    write_file(conf_, text);
    auto o = run_with({"--pairing-token-stdin", "--server-port", "2"}, "tok-1");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "QUILLMAR_SERVER_PORT: 1 -> 2\nPairing token: written to " + c.file.string() +
                         " (delete it once the agent has enrolled)\n");
    EXPECT_EQ(read_file(c.file), "tok-1");
    EXPECT_EQ(read_file(conf_),
              "# Korvan\r\nQUILLMAR_PAIRING_TOKEN_FILE=" + c.raw + "\r\nQUILLMAR_SERVER_PORT=2\n");
    fs::remove(c.file);
  }

  // A setting the shell would expand cannot name a file for certain: refused, nothing written.
  for (const std::string raw : {"$HOME/tok", "`id`", "/a;b", "~/tok", "/a b"}) {
    SCOPED_TRACE(raw);
    write_file(conf_, "QUILLMAR_PAIRING_TOKEN_FILE=" + raw + "\n");
    auto before = snapshot(root_);
    auto o = run_with({"--pairing-token-stdin"}, "tok-1");
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.find("which the shell would expand or run") != std::string::npos) << o.err;
    EXPECT_TRUE(o.err.ends_with("Nothing has been changed.\n")) << o.err;
    EXPECT_EQ(snapshot(root_), before);
  }
}

TEST_F(Configure, InstallDefaultsHonoursExportLines) {
  write_file(conf_, "export QUILLMAR_DATA_DIR=/srv/korvan\nexport\tQUILLMAR_LOG_DIR=/srv/log\n");
  auto o = run_with({"--install-defaults"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string text = read_file(conf_);
  EXPECT_EQ(text.find("QUILLMAR_DATA_DIR=/var/db/korvan"), std::string::npos) << text;
  EXPECT_EQ(text.find("QUILLMAR_LOG_DIR=/var/log/korvan"), std::string::npos) << text;
  EXPECT_EQ(sourced(conf_, "QUILLMAR_DATA_DIR"), "/srv/korvan");
  EXPECT_EQ(sourced(conf_, "QUILLMAR_LOG_DIR"), "/srv/log");
  EXPECT_EQ(sourced(conf_, "QUILLMAR_SERVER_PORT"), "50051");
}

// agent.conf is read by lines: a path through a folder named with a line break cannot be
// written into it, and nothing is written at all.
TEST_F(Configure, ValuesWithLineBreaksAreRefused) {
  const fs::path odd = root_ / "a\nb";
  fs::create_directory(odd);
  const fs::path conf = odd / "agent.conf";
  write_file(conf, "A=1\n");
  const auto before = snapshot(root_);
  std::istringstream in("token");
  std::ostringstream out, err;
  const std::vector<std::string> args = {"--config", conf.string(), "--pairing-token-stdin"};
  int status = run(args, Streams{in, out, err});
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.str().find("QUILLMAR_PAIRING_TOKEN_FILE would be \"" + root_.string() +
                           "/a\\nb/pairing-token\", which has a line break that agent.conf cannot hold"),
            std::string::npos)
      << err.str();
  EXPECT_EQ(snapshot(root_), before);
}

TEST(ConfFile, ShellWordAndValue) {
  struct Case {
    std::string value;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"/var/db/korvan", "/var/db/korvan"},
      {"[::1]", "[::1]"},
      {"https://h:1/p?q", "'https://h:1/p?q'"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"x;y", "'x;y'"},
      {"$HOME", "'$HOME'"},
      {"~root", "'~root'"},
      {"a\"b", "'a\"b'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(shell_word(c.value), c.written);
    EXPECT_EQ(shell_value(c.written), c.value);
  }
  EXPECT_EQ(shell_value("\"a\\$b\\\\c\\d\""), "a$b\\c\\d");
  EXPECT_EQ(shell_value("x  # note"), "x");
  for (const std::string raw : {"$x", "\"$x\"", "`x`", "a;b", "a b", "~", "a:~b", "'open", "\"open", "x\\", "a|b",
                                "a>b"}) {
    EXPECT_EQ(shell_value(raw), std::nullopt) << raw;
  }
}

TEST_F(Configure, OwnersAndModesAsRoot) {
  // A fresh installation directory that belongs to the service account: every new file takes
  // its owner, the key included although agent.conf does not exist when the key is written.
  ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNogroup), 0);
  make_tls_sources();
  auto args = tls_args();
  args.push_back("--pairing-token-stdin");
  auto o = run_with(args, "tok");
  ASSERT_EQ(o.status, 0) << o.err;
  for (auto p : {conf_, dir_ / "certs", dir_ / "certs" / "ca.pem", dir_ / "certs" / "agent.pem",
                 dir_ / "certs" / "agent-key.pem", dir_ / "pairing-token"}) {
    auto st = lstat_of(p);
    EXPECT_EQ(st.st_uid, kNobody) << p;
    EXPECT_EQ(st.st_gid, kNogroup) << p;
    EXPECT_EQ(st.st_mode & 07777, fs::is_directory(p) ? 0750u : 0640u) << p;
  }

  // The token file takes agent.conf's owner, not the directory's.
  ASSERT_EQ(::chown(conf_.c_str(), 0, 0), 0);
  o = run_with({"--pairing-token-stdin"}, "tok2");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(lstat_of(dir_ / "pairing-token").st_uid, 0u);
}

TEST_F(Configure, UnprivilegedRun) {
  // As an ordinary user in its own directory: files are written, owners are not touched.
  ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNogroup), 0);
  fs::path conf = conf_;
  std::string status = korvan::testing::run_as_user("nobody", [&] {
    std::vector<std::string> args = {"--config", conf.string(), "--server-port", "1"};
    std::istringstream in;
    std::ostringstream out, err;
    return std::to_string(run(args, Streams{in, out, err}));
  });
  EXPECT_EQ(status, "0");
  EXPECT_EQ(lstat_of(conf_).st_uid, kNobody);

  // In a directory it cannot write to, the write fails and names the temporary file.
  ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
  status = korvan::testing::run_as_user("nobody", [&] {
    std::vector<std::string> args = {"--config", conf.string(), "--server-port", "2"};
    std::istringstream in;
    std::ostringstream out, err;
    int rc = run(args, Streams{in, out, err});
    return std::to_string(rc) + " " + err.str();
  });
  EXPECT_EQ(status, "1 korvan-agent configure: could not write " +
                        (conf.parent_path() / "agent.configure-tmp").string() +
                        ": Permission denied (os error 13)\n");
}

TEST(ConfFile, ValueOfAndEdit) {
  const std::string text = "# QUILLMAR_A=commented\nQUILLMAR_A=1\r\n  QUILLMAR_A =\"two\"\nexport QUILLMAR_B=3\nB C=4\nnot an assignment";
  EXPECT_EQ(value_of(text, "QUILLMAR_A"), "\"two\"");
  EXPECT_EQ(value_of(text, "QUILLMAR_B"), std::nullopt);
  EXPECT_EQ(value_of(text, "quillmar_a"), std::nullopt);
  EXPECT_EQ(value_of("X==y \n", "X"), "=y ");

  const std::vector<std::pair<std::string, std::string>> settings = {{"QUILLMAR_A", "new"}, {"QUILLMAR_B", "b"}};
  auto e = edit(text, settings);
  EXPECT_EQ(e.text,
            "# QUILLMAR_A=commented\nQUILLMAR_A=new\nQUILLMAR_A=new\nexport QUILLMAR_B=3\nB C=4\nnot an assignment\n"
            "QUILLMAR_B=b\n");
  EXPECT_EQ(e.changes, (std::vector<Change>{{"QUILLMAR_A", "\"two\"", "new"}, {"QUILLMAR_B", std::nullopt, "b"}}));
  // The edited key reads back as the new value; editing again changes nothing.
  EXPECT_EQ(value_of(e.text, "QUILLMAR_A"), "new");
  auto again = edit(e.text, settings);
  EXPECT_EQ(again.text, e.text);
  EXPECT_TRUE(again.changes.empty());
  // Lines that are not edited keep their bytes and endings; a last line gets one newline.
  EXPECT_EQ(edit("a\r\nb\r\n", {}).text, "a\r\nb\r\n");
  EXPECT_EQ(edit("a", {}).text, "a\n");
  EXPECT_EQ(edit("K=1\nlast\r", settings).text, "K=1\nlast\r\nQUILLMAR_A=new\nQUILLMAR_B=b\n");

  // A key given twice ends with the value given last, whatever the file held before.
  const std::vector<std::pair<std::string, std::string>> twice = {{"K", "a"}, {"K", "b"}};
  auto t = edit("K=b\n", twice);
  EXPECT_EQ(t.text, "K=b\n");
  EXPECT_EQ(t.changes, (std::vector<Change>{{"K", "b", "a"}, {"K", "a", "b"}}));

  EXPECT_EQ((Change{"K", std::nullopt, ""}).describe(), "K: set to (blank)");
  EXPECT_EQ((Change{"K", "", "x"}).describe(), "K: (blank) -> x");
  EXPECT_EQ((Change{"K", "a", "b"}).describe(), "K: a -> b");
}

TEST(Checks, HostPortAndUpdateAddress) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> hosts = {
      {"example.com", std::nullopt},
      {"a-.", std::nullopt},
      {"[::1]", std::nullopt},
      {"::1", std::nullopt},
      {"", "it is empty"},
      {std::string(254, 'a'), "it is longer than a host name can be"},
      {"[::g]", "it is not a host name, and not a valid IPv6 address"},
      {"[example]", "it has brackets around something that is not an IPv6 address"},
      {"exa_mple", "it has characters a host name never has (letters, digits, '.' and '-' only)"},
      {"-a.b", "it is not a well-formed host name"},
      {"a..b", "it is not a well-formed host name"},
      // The address ends at no NUL: what follows one is part of the value.
      {std::string("::1\0;reboot", 11), "it is not a host name, and not a valid IPv6 address"},
      {std::string("[::1\0]", 6), "it is not a host name, and not a valid IPv6 address"},
  };
  for (const auto& [value, problem] : hosts) EXPECT_EQ(host_problem(value), problem) << value;

  for (std::string ok : {"1", "00443", "65535"}) EXPECT_EQ(port_problem(ok), std::nullopt) << ok;
  for (std::string bad : {"0", "65536", "000000", "4a", "", "+1"})
    EXPECT_EQ(port_problem(bad), "it is not a number from 1 to 65535") << bad;

  const std::vector<std::pair<std::string, std::string>> urls = {
      {"", ""},
      {"https://updates.example.com/base", ""},
      {"HTTP://LocalHost:8080/x", ""},
      {"http://[::1]:1", ""},
      {"https://[fe80::1]", ""},
      {"https://u@h", "userinfo"},
      {"https://h?x", "characters"},
      {"ftp://h", "scheme"},
      {"https://[::1", "ipv6"},
      {"https://[::z]", "ipv6"},
      {"https://h]x", "ipv6"},
      {"https://", "host"},
      {"https://:80", "host"},
      {"https://[]", "host"},
      {"https://h:0", "port"},
      {"https://h:", "port"},
      {"https://[::1]x", "port"},
      {"http://10.0.0.1", "plain-http"},
  };
  for (const auto& [value, code] : urls) {
    auto problem = update_url_problem(value);
    if (code.empty()) {
      EXPECT_EQ(problem, std::nullopt) << value;
    } else {
      ASSERT_TRUE(problem) << value;
      EXPECT_TRUE(problem->starts_with(code + ": ")) << value << " -> " << *problem;
    }
  }
  EXPECT_EQ(update_url_problem("https://[::1"), "ipv6: its [address] is not closed");
}

}  // namespace
}  // namespace korvan::configure
