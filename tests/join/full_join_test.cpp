// A whole join against a loopback enrolment API, in a system tree of its own: what is stored,
// by whom, and what a refused answer leaves behind.
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "async/run.h"
#include "async/runtime.h"
#include "base/json.h"
#include "base/text.h"
#include "certs/test_ca.h"
#include "fs/temp_dir.h"
#include "join/flow.h"
#include "join/messages.h"
#include "build_config.h"
#include "config/identity.h"
#include "layout/layout.h"
#include "layout/system.h"
#include "update/transport.h"

namespace korvan::join {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using korvan::testing::run_task;

constexpr uid_t kOwner = 65534;

// Every file under `dir` with its bytes, for comparing a tree before and after.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    files[e.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

class FullJoin : public ::testing::Test {
 protected:
  FullJoin() {
    auto pair = ca_.issue_server("localhost");
    korvan::testing::write_file(certs_ / "cert.pem", pair.certificate_pem);
    korvan::testing::write_file(certs_ / "key.pem", pair.key_pem);
    server_ = std::make_unique<httplib::SSLServer>((certs_ / "cert.pem").c_str(), (certs_ / "key.pem").c_str());
    server_->Post("/api/v1/agent-join", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++requests_;
      body_ = req.body;
      if (answer_) {
        answer_(req, res);
        return;
      }
      auto doc = json::parse(req.body);
      const std::string key = doc->root()["key"].get<std::string>();
      auto der = text::base64_decode(key);
      json::Value a = json::Value::object();
      a["pairingToken"] = "  tok-123\n";
      a["caCertificates"] = ca_.certificate_pem();
      a["certificate"] = agent_ca_.issue_for(*der);
      a["account"] = "Acme\x07 Ltd";
      res.set_content(json::compact(a), "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(10ms);

    fs::create_directories(root_ / "etc/korvan");
    fs::create_directories(data_dir());
    EXPECT_EQ(::chown(data_dir().c_str(), kOwner, kOwner), 0);
    korvan::testing::write_file(root_ / "etc/korvan/agent.conf",
                                "QUILLMAR_DATA_DIR=" + data_dir().string() + "\nQUILLMAR_SERVER_HOST=old.example\n");
  }
  ~FullJoin() override {
    server_->stop();
    thread_.join();
  }

  fs::path data_dir() const { return root_ / "var/lib/korvan"; }
  std::string server() const { return "https://localhost:" + std::to_string(port_); }

  JoinResult<Joined> join_here(std::string code = " abcde-FGHJK ") {
    testing::ScopedExchange trust(ca_.certificate_pem(), nullptr);
    return run_task(rt_, join_installation_with(Installation::this_computer(), Code{std::move(code)}, server()));
  }

  korvan::testing::TempDir certs_;
  korvan::testing::TempDir root_dir_{0755};
  fs::path root_ = root_dir_.path();
  layout::testing::ScopedSystem system_{root_};
  korvan::testing::certs::TestCa ca_{"Enrolment Server CA"};
  korvan::testing::certs::TestCa agent_ca_{"Agent CA"};
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int requests_ = 0;
  std::string body_;
  std::function<void(const httplib::Request&, httplib::Response&)> answer_;
  async::Runtime rt_;
};

TEST_F(FullJoin, StoresTheAnswerAsTheDataDirectorysOwner) {
  auto joined = join_here();
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(joined->account, "Acme? Ltd");
  EXPECT_FALSE(joined->restart);
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(body_.starts_with(R"({"code":"abcde-FGHJK","agentId":")")) << body_;
    EXPECT_NE(body_.find(R"("needCertificate":true})"), std::string::npos);
  }
  for (const char* name : {"identity.json", "machine_key.pem", "machine_cert.pem"}) {
    struct stat st {};
    ASSERT_EQ(::stat((data_dir() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, kOwner) << name;
  }
  EXPECT_EQ(::geteuid(), 0u);
  const auto settings = snapshot(root_ / "etc/korvan");
  bool token_stored = false;
  bool ca_stored = false;
  for (const auto& [path, bytes] : settings) {
    if (bytes.find("tok-123") != std::string::npos) {
      token_stored = true;
      EXPECT_EQ(bytes.find("  tok-123"), std::string::npos) << path;
    }
    if (bytes.find(ca_.certificate_pem().substr(0, 80)) != std::string::npos) ca_stored = true;
  }
  EXPECT_TRUE(token_stored);
  EXPECT_TRUE(ca_stored);
}

TEST_F(FullJoin, RefusedAnswersChangeNothing) {
  // Identity and key are made by the first (refused) attempt; snapshots are taken after one.
  answer_ = [](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    res.set_content(R"({"code":"JOIN_CODE_INVALID"})", "application/json");
  };
  ASSERT_FALSE(join_here());
  const auto before_etc = snapshot(root_ / "etc");
  const auto before_data = snapshot(data_dir());

  const std::string ca = ca_.certificate_pem();
  const std::vector<std::pair<std::string, JoinError::Kind>> bodies = {
      {R"({"pairingToken":"a b","caCertificates":")" + ca + R"("})", JoinError::Kind::BadAnswer},
      {R"({"pairingToken":"")" + std::string(4097, 't') + R"(","caCertificates":"x"})", JoinError::Kind::BadAnswer},
      {R"({"pairingToken":"t","caCertificates":"no pem here"})", JoinError::Kind::BadAnswer},
      {R"({"pairingToken":"t","caCertificates":")" + ca + R"(-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n"})",
       JoinError::Kind::BadAnswer},
      {R"({"pairingToken":"t","caCertificates":")" + ca + R"(","certificate":"   "})", JoinError::Kind::NoCertificate},
      {R"({"pairingToken":"t","caCertificates":")" + ca + R"(","certificate":")" +
           agent_ca_.issue_for(korvan::testing::certs::public_key_of(korvan::testing::certs::new_key_pem())) + R"("})",
       JoinError::Kind::BadAnswer},
  };
  for (const auto& [body, kind] : bodies) {
    std::string escaped;
    for (char c : body) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    answer_ = [escaped](const httplib::Request&, httplib::Response& res) {
      res.set_content(escaped, "application/json");
    };
    auto r = join_here();
    ASSERT_FALSE(r) << body.substr(0, 60);
    EXPECT_EQ(r.error().kind(), kind) << r.error().message();
    EXPECT_EQ(snapshot(root_ / "etc"), before_etc);
    EXPECT_EQ(snapshot(data_dir()), before_data);
  }
}

TEST_F(FullJoin, SettingsThatCannotBeWrittenAreNotSavedAndTheCertificateStays) {
  // A directory where a file of the settings directory belongs makes the store fail late.
  fs::create_directories(root_ / "etc/korvan/pairing-token");
  fs::create_directories(root_ / "etc/korvan/agent.conf.configure-tmp");
  auto r = join_here();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), JoinError::Kind::NotSaved) << r.error().message();
  EXPECT_TRUE(fs::exists(data_dir() / "machine_cert.pem"));
}

TEST_F(FullJoin, BeforeAnyRequest) {
  // A pairing token in the settings, an enrolled identity: refused without a request.
  korvan::testing::write_file(root_ / "etc/korvan/agent.conf",
                              "QUILLMAR_DATA_DIR=" + data_dir().string() + "\nQUILLMAR_PAIRING_TOKEN=\" x \"\n");
  auto r = join_here();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), JoinError::Kind::TokenInSettings);
  korvan::testing::write_file(root_ / "etc/korvan/agent.conf",
                              "QUILLMAR_DATA_DIR=" + data_dir().string() + "\nQUILLMAR_PAIRING_TOKEN=\"\"\n" +
                                  "QUILLMAR_UPDATE_URL=\"\"\n");
  auto blank = run_task(rt_, join_installation_with(Installation::this_computer(), Code{"ABCDE"}, std::nullopt));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(),
            "This agent has no server address to join through: auto-update is off (QUILLMAR_UPDATE_URL is blank in " +
                (root_ / "etc/korvan/agent.conf").string() + "). Give the server's address with --server https://...");
  auto http = run_task(rt_, join_installation_with(Installation::this_computer(), Code{"ABCDE"},
                                                   std::string("http://127.0.0.1:8080")));
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().message(),
            "Joining needs an https:// address, not http://127.0.0.1:8080/. Give the server's address with --server "
            "https://...");
  // A FIFO where the settings file belongs is refused, not waited on.
  fs::remove(root_ / "etc/korvan/agent.conf");
  ASSERT_EQ(::mkfifo((root_ / "etc/korvan/agent.conf").c_str(), 0600), 0);
  auto fifo = join_here();
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind(), JoinError::Kind::LocalFailure);
  EXPECT_TRUE(fifo.error().message().starts_with("Could not read " + (root_ / "etc/korvan/agent.conf").string() + ": "))
      << fifo.error().message();
  fs::remove(root_ / "etc/korvan/agent.conf");
  korvan::testing::write_file(root_ / "etc/korvan/agent.conf", "QUILLMAR_DATA_DIR=" + data_dir().string() + "\n");
  fs::remove_all(data_dir());
  auto missing = join_here();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), JoinError::Kind::AgentNotInstalled);
  EXPECT_EQ(requests_, 0);
}

TEST_F(FullJoin, TheCommandJoinsAndRestartsTheServiceOnce) {
  const fs::path record = root_ / "restart-args";
  const fs::path fake = root_ / "systemctl";
  korvan::testing::write_file(fake, "#!/bin/sh\necho \"$@\" >> " + record.string() + "\n");
  fs::permissions(fake, fs::perms::owner_all);
  testing::ScopedRestartProgram restart(fake.string());
  testing::ScopedExchange trust(ca_.certificate_pem(), nullptr);
  auto joined = join_then(Code{"abcde-fghjk"}, server(), {});
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_FALSE(joined->restart);
  EXPECT_EQ(korvan::testing::read_file(record), "restart com.korvan.agent.service\n");

  korvan::testing::write_file(fake, "#!/bin/sh\necho '  Unit not found.  ' >&2\necho >&2\nexit 5\n");
  fs::remove(data_dir() / "identity.json");
  auto failed_restart = join_then(Code{"abcde-fghjk"}, server(), {});
  ASSERT_TRUE(failed_restart) << failed_restart.error().message();
  ASSERT_TRUE(failed_restart->restart);
  EXPECT_EQ(failed_restart->restart->reason, "Unit not found.");
  EXPECT_EQ(failed_restart->restart->hint, "sudo systemctl restart com.korvan.agent.service");

  korvan::testing::write_file(fake, "#!/bin/sh\nexit 3\n");
  EXPECT_EQ(restart_service()->reason, "it exit status: 3");
}

TEST_F(FullJoin, TheAddressComesFromTheServerOptionTheSettingsOrTheDefault) {
  const fs::path conf = root_ / "etc/korvan/agent.conf";
  const Installation here{conf, conf, data_dir()};
  struct Case {
    std::string settings;  // empty: no settings file
    std::optional<std::string> server;
    std::string address_or_sentence;
  };
  const std::string refusal = update::transport::check_base_url("ftp://x.example").error().message();
  const Case cases[] = {
      {"", std::nullopt, update::transport::check_base_url(build::kDefaultUpdateUrl)->href()},
      {"QUILLMAR_UPDATE_URL=https://a.example\nQUILLMAR_UPDATE_URL=\"\"\n", std::nullopt,
       "This agent has no server address to join through: auto-update is off (QUILLMAR_UPDATE_URL is blank in " +
           conf.string() + "). Give the server's address with --server https://..."},
      {"QUILLMAR_UPDATE_URL=\"https://b.example:8443\"\n# QUILLMAR_UPDATE_URL=\n", std::nullopt,
       "https://b.example:8443/"},
      {"QUILLMAR_UPDATE_URL=ftp://x.example\n", std::string("https://c.example"), "https://c.example/"},
      {"QUILLMAR_UPDATE_URL=ftp://x.example\n", std::nullopt,
       "The update address in " + conf.string() + " cannot be joined through: " + refusal +
           ". Give the server's address with --server https://..."},
      {"QUILLMAR_PAIRING_TOKEN=\"\"\n", std::string("https://d.example"), "https://d.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    fs::remove(conf);
    if (!c.settings.empty()) korvan::testing::write_file(conf, c.settings);
    auto ready = Ready::prepare(here, c.server);
    if (ready) {
      EXPECT_EQ(ready->base.href(), c.address_or_sentence);
      EXPECT_FALSE(ready->agent_id.empty());
      EXPECT_EQ(ready->key.public_key.size(), 91u);
    } else {
      EXPECT_EQ(ready.error().message(), c.address_or_sentence);
    }
  }
}

TEST_F(FullJoin, AnEnrolledIdentityWithATenantIsAlreadyInAnAccount) {
  const fs::path conf = root_ / "etc/korvan/agent.conf";
  const Installation here{conf, conf, data_dir()};
  ASSERT_TRUE(Ready::prepare(here, server()));
  auto identity = config::identity::AgentIdentity::load_or_create(data_dir(), std::nullopt);
  ASSERT_TRUE(identity);
  ASSERT_TRUE(identity->mark_enrolled(data_dir(), std::nullopt, std::nullopt));
  EXPECT_TRUE(Ready::prepare(here, server())) << "enrolled without a tenant still joins";
  ASSERT_TRUE(identity->mark_enrolled(data_dir(), std::string("tenant-1"), std::nullopt));
  auto r = Ready::prepare(here, server());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), JoinError::Kind::AlreadyEnrolled);
}

TEST_F(FullJoin, TheLegacyLayoutReadsItsFirstExistingSettingsFile) {
  layout::testing::ScopedLayout legacy(layout::Layout::Legacy);
  Installation none = Installation::this_computer();
  EXPECT_EQ(none.config_file, root_ / "etc/quillmar/agent.conf");
  EXPECT_EQ(none.settings_file, none.config_file);
  korvan::testing::write_file(root_ / "etc/quillmar/agent.env", "X=1\n");
  EXPECT_EQ(Installation::this_computer().settings_file, root_ / "etc/quillmar/agent.env");
  korvan::testing::write_file(root_ / "Library/Application Support/Quillmar/agent.conf", "X=1\n");
  Installation both = Installation::this_computer();
  EXPECT_EQ(both.settings_file, root_ / "Library/Application Support/Quillmar/agent.conf");
  EXPECT_EQ(both.config_file, root_ / "etc/quillmar/agent.conf");
  EXPECT_EQ(JoinError::not_root().message().substr(0, 19), "quillmar-agent join");
}

TEST_F(FullJoin, KilledMidStoreNothingIsHalfWritten) {
  ASSERT_TRUE(join_here());  // identity and key exist from here on
  const fs::path conf = root_ / "etc/korvan/agent.conf";
  const std::string original = "QUILLMAR_DATA_DIR=" + data_dir().string() + "\n";
  for (int round = 0; round < 12; ++round) {
    fs::remove(data_dir() / "machine_cert.pem");
    korvan::testing::write_file(conf, original);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      async::Runtime rt;
      testing::ScopedExchange trust(ca_.certificate_pem(), nullptr);
      auto r = rt.block_on(join_installation_with(Installation::this_computer(), Code{"ABCDE"}, server()));
      ::_exit(r ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (fs::exists(data_dir() / "machine_cert.pem")) {
      const std::string cert = korvan::testing::read_file(data_dir() / "machine_cert.pem");
      EXPECT_TRUE(cert.starts_with("-----BEGIN CERTIFICATE-----")) << round;
      EXPECT_TRUE(cert.ends_with("-----END CERTIFICATE-----\n")) << round;
    }
    const std::string now = korvan::testing::read_file(conf);
    EXPECT_TRUE(now == original || (now.starts_with(original.substr(0, 18)) && now.ends_with("\n") &&
                                    now.find("QUILLMAR_DATA_DIR=" + data_dir().string() + "\n") != std::string::npos))
        << round << ": " << now;
  }
}

}  // namespace
}  // namespace korvan::join
