// The update engine against a loopback update API (cpp-httplib): the update check, downloads,
// whole ticks that stage in place or for the root step, and the loop on a clock moved by hand.
#include "update/updater.h"

#include <httplib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <asio/post.hpp>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "async/run.h"
#include "async/runtime.h"
#include "async/task.h"
#include "certs/test_ca.h"
#include "clock/manual_clock.h"
#include "env/scoped_env.h"
#include "fs/open_watch.h"
#include "fs/temp_dir.h"
#include "layout/layout.h"
#include "log/capture.h"
#include "privilege/as_user.h"
#include "update/child.h"
#include "update/memory.h"
#include "update/offer_fixture.h"
#include "update/update_api.h"

namespace korvan::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvan::testing::read_file;
using korvan::testing::run_task;
using korvan::testing::ScopedEnv;
using korvan::testing::SshSigner;
using korvan::testing::TempDir;
using korvan::testing::write_file;
using release::Refusal;
using release::Version;
using namespace update::testing;

const Version kRunning{0, 1, 129};

// DEBUG lines are seen while it lives.
class DebugLines {
 public:
  DebugLines() : before_(spdlog::default_logger()->level()) { spdlog::default_logger()->set_level(spdlog::level::debug); }
  ~DebugLines() { spdlog::default_logger()->set_level(before_); }

 private:
  spdlog::level::level_enum before_;
};

class UpdaterTest : public ::testing::Test {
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

  void SetUp() override {
    write_file(install_ / "korvan-agent", program_printing("0.1.129"));
    write_file(install_ / "korvan-session-helper", "old helper");
    fs::permissions(install_ / "korvan-agent", fs::perms(0755));
    secret_.replace("s3cret");
  }

  std::unique_ptr<Updater> updater_for(const UpdateApi& api, std::optional<std::string> ca = std::nullopt) {
    auto u = std::make_unique<Updater>(api.base(), "agent-1", secret_, UpdaterOptions{.clock = &clock_, .ca_pem = ca});
    u->set_data_dir(data_.path());
    u->set_layout_source([this](const fs::path& data_dir) {
      return stage::Layout::for_executable(install_ / "korvan-agent", data_dir);
    });
    return u;
  }

  std::vector<keys::ReleaseKey> keys() const { return keys_of(*a_, *b_); }

  uint8_t tick(Updater& u, uint8_t previous = 0) {
    return run_task(rt_, u.tick(keys(), [this] { restart_.set(); }, kRunning, previous), 60s);
  }
  Result<std::optional<AvailableUpdate>> check(Updater& u) { return run_task(rt_, u.check()); }

  memory::Memory memory() const {
    return memory::Memory::load(data_ / memory::kMemoryFile, memory::seconds_now(clock_));
  }
  std::vector<std::string> staging_names(const fs::path& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // A release of 0.1.130 with a session helper, served as the API offers it.
  ReleaseFiles offer_release(UpdateApi& api, const std::optional<std::string>& helper = "new helper") {
    ReleaseFiles r = make_release(*a_, "0.1.130", helper);
    api.offer(offer_for(r));
    api.serve("agent", r.agent);
    if (r.helper) api.serve("helper", *r.helper);
    return r;
  }

  static SshSigner* a_;
  static SshSigner* b_;
  static SshSigner* stranger_;
  // Wall time now: the staged-update marker's age is its file's age.
  ManualClock clock_{std::chrono::system_clock::now()};
  async::Runtime rt_;
  AgentSecretCell secret_;
  UpdateRestartFlag restart_;
  TempDir install_;
  TempDir data_;
};
SshSigner* UpdaterTest::a_ = nullptr;
SshSigner* UpdaterTest::b_ = nullptr;
SshSigner* UpdaterTest::stranger_ = nullptr;

// ---- The update check ----

TEST_F(UpdaterTest, CheckAsksOnlyWithACredentialAndReadsTheAnswer) {
  UpdateApi api;
  auto u = updater_for(api);

  AgentSecretCell empty;
  Updater no_secret(api.base(), "agent-1", empty, UpdaterOptions{.clock = &clock_});
  auto none = check(no_secret);
  ASSERT_TRUE(none) << none.error().full();
  EXPECT_FALSE(*none);
  EXPECT_TRUE(api.seen().empty());

  api.answer(204);
  auto no_offer = check(*u);
  ASSERT_TRUE(no_offer) << no_offer.error().full();
  EXPECT_FALSE(*no_offer);

  api.answer(500, "{}");
  auto failed = check(*u);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "update check returned 500 Internal Server Error");

  const ReleaseFiles r = make_release(*a_, "0.1.130", std::string("helper"));
  AvailableUpdate offered = offer_for(r);
  offered.mandatory = true;
  api.offer(offered);
  auto got = check(*u);
  ASSERT_TRUE(got) << got.error().full();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, offered);

  auto req = api.seen().back();
  EXPECT_EQ(req.get_header_value("X-Quillmar-Agent-Id"), "agent-1");
  EXPECT_EQ(req.get_header_value("X-Quillmar-Agent-Secret"), "s3cret");
}

TEST_F(UpdaterTest, ManifestsThatAreRefused) {
  UpdateApi api;
  auto u = updater_for(api);
  const ReleaseFiles r = make_release(*a_, "0.1.130");
  const std::string good = manifest_of(offer_for(r));

  // Exactly at the cap is read; one byte more is not.
  std::string at_cap = good;
  at_cap.insert(at_cap.size() - 1, std::string(65536 - good.size(), ' '));
  ASSERT_EQ(at_cap.size(), 65536u);
  api.answer(200, at_cap);
  auto read = check(*u);
  ASSERT_TRUE(read) << read.error().full();
  EXPECT_TRUE(*read);
  api.answer(200, at_cap + " ");
  auto over = check(*u);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().full(), "the update manifest is larger than 65536 bytes");

  struct Case {
    const char* what;
    std::string body;
    std::string start;
  };
  json::Value no_sha = json::parse(good).value().root();
  no_sha.erase("sha256");
  json::Value unpadded = json::parse(good).value().root();
  std::string stmt = unpadded["statement"];
  while (!stmt.empty() && stmt.back() == '=') stmt.pop_back();
  unpadded["statement"] = stmt + "A";  // a length the padding rule refuses
  json::Value url_safe = json::parse(good).value().root();
  url_safe["statement"] = "-_-_";
  json::Value number = json::parse(good).value().root();
  number["statementSig"] = 5;
  const Case cases[] = {
      {"no sha256", json::compact(no_sha), "parsing the update manifest: missing field `sha256`"},
      {"statement missing its padding", json::compact(unpadded), "parsing the update manifest: "},
      {"statement in another alphabet", json::compact(url_safe), "parsing the update manifest: "},
      {"signatures not a string", json::compact(number), "parsing the update manifest: invalid type: integer `5`"},
      {"a key given twice", "{\"version\":\"0.1.130\",\"version\":\"0.1.131\",\"sha256\":\"x\"}",
       "parsing the update manifest: duplicate field `version`"},
      {"not JSON", "<html>", "parsing the update manifest: "},
  };
  for (const auto& c : cases) {
    api.answer(200, c.body);
    auto result = check(*u);
    ASSERT_FALSE(result) << c.what;
    EXPECT_TRUE(result.error().full().starts_with(c.start)) << c.what << ": " << result.error().full();
  }

  // A null statement and no signatures is a manifest without a statement.
  json::Value null_statement = json::parse(good).value().root();
  null_statement["statement"] = nullptr;
  null_statement.erase("statementSig");
  api.answer(200, json::compact(null_statement));
  auto parsed = check(*u);
  ASSERT_TRUE(parsed) << parsed.error().full();
  ASSERT_TRUE(*parsed);
  EXPECT_FALSE((*parsed)->statement);
  EXPECT_FALSE((*parsed)->statement_sig);
}

TEST_F(UpdaterTest, TheQueryCarriesExactlyItsPairsAndA2xxAcknowledgesTheLastEvent) {
  UpdateApi api;
  auto u = updater_for(api);
  const std::string keys_value = transport::keys_value(keys::release_keys());
  const std::string plain = "platform=" + std::string(release::kPlatform) + "&version=0.1.129&trust=enforcing&keys=" +
                            url::form_encode({{"k", keys_value}}).substr(2);

  api.answer(204);
  ASSERT_TRUE(check(*u));
  EXPECT_EQ(api.seen().back().target, "/api/v1/agent/update?" + plain);

  // With an event in the memory it goes as `last`; a 500 acknowledges nothing, a 204 does.
  memory::Memory m;
  m.push_event("refused:0.1.130:size-mismatch");
  ASSERT_TRUE(m.save(data_ / memory::kMemoryFile));
  api.answer(500);
  ASSERT_FALSE(check(*u));
  EXPECT_EQ(api.seen().back().target, "/api/v1/agent/update?" + plain + "&last=refused%3A0.1.130%3Asize-mismatch");
  EXPECT_EQ(memory().events.at(0).sent, 0);
  api.answer(204);
  ASSERT_TRUE(check(*u));
  EXPECT_EQ(memory().events.at(0).sent, 1);
  ASSERT_TRUE(check(*u));
  EXPECT_TRUE(memory().events.empty());
  EXPECT_EQ(api.seen().back().target, "/api/v1/agent/update?" + plain + "&last=refused%3A0.1.130%3Asize-mismatch");
}

TEST_F(UpdaterTest, CredentialsWithLineBreaksAreNeverSentAndRedirectedHopsCarryNoSecret) {
  UpdateApi api;
  for (const auto& [id, secret] : std::vector<std::pair<std::string, std::string>>{
           {"agent-1", "s3cret\r\nX-Injected: 1"},
           {"agent-1", std::string("s3c\0ret", 7)},
           {"agent-1\n", "s3cret"},
       }) {
    AgentSecretCell cell;
    cell.replace(secret);
    Updater u(api.base(), id, cell, UpdaterOptions{.clock = &clock_});
    auto checked = run_task(rt_, u.check());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), "asking the backend for an update");
    auto fetched = run_task(rt_, u.fetch("/files/agent", release::FileSpec{"quillmar-agent", {}, 10}));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().kind(), Refusal::Io);
  }
  EXPECT_TRUE(api.seen().empty());

  // A server that moves the check elsewhere on itself gets the secret only on the first hop;
  // the same for a download.
  api.redirect_check_to("/moved/update");
  api.answer(204);
  auto u = updater_for(api);
  auto moved = check(*u);
  ASSERT_TRUE(moved) << moved.error().full();
  const std::string bytes = "file";
  api.serve("agent", bytes);
  auto fetched = run_task(rt_, u->fetch("/files/redirect/agent",
                                        release::FileSpec{"quillmar-agent", *release::parse_sha256(sha256_of(bytes)),
                                                          bytes.size()}));
  ASSERT_TRUE(fetched) << fetched.error();
  auto seen = api.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].path, "/api/v1/agent/update");
  EXPECT_EQ(seen[1].path, "/moved/update");
  EXPECT_EQ(seen[2].path, "/files/redirect/agent");
  EXPECT_EQ(seen[3].path, "/files/agent");
  for (size_t i : {0, 2}) EXPECT_EQ(seen[i].get_header_value("X-Quillmar-Agent-Secret"), "s3cret") << i;
  for (size_t i : {1, 3}) {
    EXPECT_FALSE(seen[i].has_header("X-Quillmar-Agent-Secret")) << seen[i].path;
    EXPECT_EQ(seen[i].get_header_value("X-Quillmar-Agent-Id"), "agent-1") << seen[i].path;
  }
}

TEST_F(UpdaterTest, ACheckOverHttpsTrustsTheGivenRoots) {
  UpdateApi api(true);
  const ReleaseFiles r = offer_release(api);
  auto u = updater_for(api, api.ca_pem());
  auto got = check(*u);
  ASSERT_TRUE(got) << got.error().full();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->version, "0.1.130");
  auto bytes = run_task(rt_, u->fetch("/files/agent", release::FileSpec{"quillmar-agent",
                                                                         *release::parse_sha256(sha256_of(r.agent)),
                                                                         r.agent.size()}));
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, r.agent);

  // Without the test's roots the server is not trusted.
  auto untrusted = updater_for(api);
  auto refused = check(*untrusted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "asking the backend for an update");
}

// ---- Downloads ----

TEST_F(UpdaterTest, ADownloadIsHeldToItsSignedSizeAndHash) {
  UpdateApi api;
  auto u = updater_for(api);
  const std::string bytes = program_printing("0.1.130");
  const release::FileSpec entry{"quillmar-agent", *release::parse_sha256(sha256_of(bytes)), bytes.size()};
  std::string differs = bytes;
  differs[3] ^= 1;
  struct Case {
    const char* what;
    std::string served;
    Serve how;
    Refusal::Kind kind;
    std::string detail;
  };
  const std::string longer =
      fmt::format("quillmar-agent is longer than the {} bytes the statement signed", bytes.size());
  const Case cases[] = {
      {"one byte longer, declared", bytes + "x", Serve::Exact, Refusal::SizeMismatch, longer},
      {"one byte longer, chunked", bytes + "x", Serve::Chunked, Refusal::SizeMismatch, longer},
      {"endless", "", Serve::Endless, Refusal::SizeMismatch, longer},
      {"one byte short", bytes.substr(1), Serve::Exact, Refusal::SizeMismatch, ""},
      {"same size, other bytes", differs, Serve::Chunked, Refusal::ShaMismatch, ""},
  };
  for (const auto& c : cases) {
    api.serve("agent", c.served, c.how);
    auto got = run_task(rt_, u->fetch("/files/agent", entry));
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind(), c.kind) << c.what << ": " << got.error();
    if (!c.detail.empty()) EXPECT_EQ(got.error().detail(), c.detail) << c.what;
  }
  api.serve("agent", bytes, Serve::Chunked);
  auto got = run_task(rt_, u->fetch("/files/agent", entry));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, bytes);

  auto missing = run_task(rt_, u->fetch("/files/none", entry));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Refusal(Refusal::Io, "downloading quillmar-agent returned 404 Not Found"));
  auto off = run_task(rt_, u->fetch("@evil.example/x", entry));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().kind(), Refusal::MalformedOffer);
  secret_.replace(std::nullopt);
  auto no_secret = run_task(rt_, u->fetch("/files/agent", entry));
  ASSERT_FALSE(no_secret);
  EXPECT_EQ(no_secret.error(), Refusal(Refusal::Io, "no credential to download with"));
}

TEST_F(UpdaterTest, AServerSilentMidDownloadRunsIntoTheRequestTimeLimit) {
  UpdateApi api;
  auto u = updater_for(api);
  const std::string bytes(4096, 'z');
  api.serve("agent", bytes, Serve::StallHalfway);
  const release::FileSpec entry{"quillmar-agent", *release::parse_sha256(sha256_of(bytes)), bytes.size()};
  auto fetching = async::spawn(rt_.executor(), u->fetch("/files/agent", entry));
  ASSERT_TRUE(api.wait_for_hold());
  clock_.advance(599s);
  clock_.advance(2s);
  auto got = run_task(rt_, fetching.join());
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind(), Refusal::Io);
  EXPECT_TRUE(got->error().detail().starts_with("downloading quillmar-agent: ")) << got->error();
}

// ---- Ticks ----

TEST_F(UpdaterTest, AcceptedInPlace) {
  UpdateApi api;
  const ReleaseFiles r = offer_release(api);
  auto u = updater_for(api);
  log::Capture log;
  EXPECT_EQ(tick(*u), 1);
  EXPECT_TRUE(restart_.is_set());
  EXPECT_EQ(read_file(install_ / "korvan-agent"), r.agent);
  EXPECT_EQ(read_file(install_ / "korvan-agent.old"), program_printing("0.1.129"));
  EXPECT_EQ(read_file(install_ / "korvan-session-helper"), *r.helper);
  EXPECT_EQ(read_file(install_ / "korvan-session-helper.old"), "old helper");
  EXPECT_EQ(staging_names(install_.path()),
            (std::vector<std::string>{"korvan-agent", "korvan-agent.old", "korvan-session-helper",
                                      "korvan-session-helper.old"}));
  EXPECT_TRUE(log.contains("INFO", "Agent update available: 0.1.129 -> 0.1.130"));
  EXPECT_TRUE(log.contains("INFO", "Agent 0.1.130 is signed by korvan-release-a (" +
                                       keys::fingerprint_of(a_->public_key()) + "); fetching it"));
  EXPECT_TRUE(log.contains("INFO", fmt::format("Downloading quillmar-agent ({} bytes)", r.agent.size())));
  EXPECT_TRUE(log.contains("INFO", "Agent 0.1.130 staged; a restart will complete it"));

  // The next tick is told a release is staged: it asks nothing and logs nothing.
  const size_t requests = api.seen().size();
  log.clear();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(tick(*u, 1), 1);
  EXPECT_EQ(api.seen().size(), requests);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(UpdaterTest, StagingLeavesTheIoThreadFree) {
  // Writing, syncing and checking again a large release takes seconds; the one io thread serves
  // heartbeats, sessions and terminals meanwhile. Each staging is caught inside the open() of the
  // agent's first write, and a task on the io thread must still run.
  UpdateApi api;
  const std::string agent = program_printing("0.1.130") + "exit 0\n#" + std::string(4 << 20, 'x') + "\n";
  const ReleaseFiles r = make_release(*a_, "0.1.130", std::string("new helper"), agent);
  api.offer(offer_for(r));
  api.serve("agent", r.agent);
  api.serve("helper", *r.helper);
  const pid_t io_thread = run_task(rt_, []() -> async::Task<pid_t> { co_return ::gettid(); }());
  const std::vector<keys::ReleaseKey> release_keys = keys();
  const std::function<void()> restart = [this] { restart_.set(); };

  TempDir pending;
  for (bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "in place" : "for the root step");
    const fs::path staging = in_place ? install_.path() : pending.path();
    auto u = updater_for(api);
    u->set_layout_source([&](const fs::path& data_dir) {
      return stage::Layout{.executable = install_ / "korvan-agent",
                           .staging_dir = staging,
                           .data_dir = data_dir,
                           .run_version = child::run_candidate_version,
                           .in_place = in_place};
    });
    korvan::testing::OpenWatch watch(staging,
                                     [](std::string_view name) { return name == "quillmar-agent-0.1.130.new.part"; });
    auto ticking = async::spawn(rt_.executor(), u->tick(release_keys, restart, kRunning, 0));
    ASSERT_TRUE(watch.wait_held(60s));
    std::promise<void> ran;
    std::future<void> done = ran.get_future();
    asio::post(rt_.executor(), [&ran] { ran.set_value(); });
    const bool served = done.wait_for(30s) == std::future_status::ready;
    watch.release();
    EXPECT_TRUE(served) << "a task on the io thread waited for the staging";
    done.wait();
    auto ticked = run_task(rt_, ticking.join(), 120s);
    ASSERT_TRUE(ticked.has_value());
    EXPECT_EQ(*ticked, 1);

    std::set<std::string> names;
    for (const auto& open : watch.opens()) {
      names.insert(open.name);
      EXPECT_NE(open.tid, io_thread) << open.name << " was opened on the io thread";
    }
    EXPECT_TRUE(names.contains("quillmar-agent-0.1.130.new.part"));
    EXPECT_TRUE(names.contains("quillmar-session-helper-0.1.130.new.part"));
    if (in_place) {
      EXPECT_TRUE(names.contains("quillmar-agent-0.1.130.new"));  // checked again before the swap
      EXPECT_EQ(read_file(install_ / "korvan-agent"), r.agent);
    } else {
      EXPECT_TRUE(names.contains("pending-update.part"));
      EXPECT_EQ(read_file(pending / "quillmar-agent-0.1.130.new"), r.agent);
    }
  }
}

// The layout, the update memory and the staging folder are the file system's: a tick reads and
// writes them on the blocking pool, whether it refuses an offer or finds it not due yet.
TEST_F(UpdaterTest, ATickDoesItsFileWorkOffTheIoThread) {
  UpdateApi api;
  const ReleaseFiles r = offer_release(api);
  api.serve("agent", r.agent + "x");  // longer than signed: refused, and remembered
  const pid_t io_thread = run_task(rt_, []() -> async::Task<pid_t> { co_return ::gettid(); }());
  std::mutex mu;
  std::vector<pid_t> layout_threads;
  auto u = updater_for(api);
  u->set_layout_source([&](const fs::path& data_dir) {
    {
      std::lock_guard lock(mu);
      layout_threads.push_back(::gettid());
    }
    return stage::Layout::for_executable(install_ / "korvan-agent", data_dir);
  });
  korvan::testing::OpenWatch data_watch(data_.path(), [](std::string_view) { return false; });
  korvan::testing::OpenWatch install_watch(install_.path(), [](std::string_view) { return false; });

  EXPECT_EQ(tick(*u), 0);
  ASSERT_EQ(memory().entries.size(), 1u);
  EXPECT_EQ(tick(*u), 0);  // not due: the memory read, its last event acknowledged

  bool memory_opened = false;
  for (auto* watch : {&data_watch, &install_watch}) {
    for (const auto& open : watch->opens()) {
      memory_opened = memory_opened || open.name == memory::kMemoryFile;
      EXPECT_NE(open.tid, io_thread) << open.name << " was opened on the io thread";
    }
  }
  EXPECT_TRUE(memory_opened);
  std::lock_guard lock(mu);
  EXPECT_EQ(layout_threads.size(), 2u);
  for (pid_t tid : layout_threads) EXPECT_NE(tid, io_thread) << "the layout was looked up on the io thread";
}

TEST_F(UpdaterTest, DeferredAsTheServiceAccountOverARootOwnedBinaryDirectory) {
  UpdateApi api;
  const ReleaseFiles r = offer_release(api);
  TempDir install(0755);
  write_file(install / "korvan-agent", program_printing("0.1.129"));
  fs::permissions(install / "korvan-agent", fs::perms(0755));
  TempDir staging(0777);
  TempDir data(0777);
  ScopedEnv staging_env("QUILLMAR_UPDATE_STAGING_DIR", staging.path().string());

  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, staging.path().c_str(), IN_MOVED_TO), 0);
  const std::string out = korvan::testing::run_as_user("nobody", [&] {
    async::Runtime rt;
    AgentSecretCell cell;
    cell.replace("s3cret");
    Updater u(api.base(), "agent-1", cell, UpdaterOptions{.clock = &clock_});
    u.set_data_dir(data.path());
    u.set_layout_source(
        [&](const fs::path& data_dir) { return stage::Layout::for_executable(install / "korvan-agent", data_dir); });
    UpdateRestartFlag restart;
    log::Capture log;
    uint8_t result = run_task(rt, u.tick(keys_of(*a_, *b_), [restart] { restart.set(); }, kRunning, 0), 60s);
    std::string lines;
    for (const auto& l : log.lines()) lines += l.level + " " + l.message + "\n";
    return fmt::format("{} {}\n{}", result, restart.is_set(), lines);
  });
  EXPECT_TRUE(out.starts_with("1 true\n")) << out;
  const std::string moved = "WARN Staging updates in " + staging.path().string() +
                            ", but the root step only promotes from " +
                            ::korvan::layout::Layout::current().update_staging_dir().string() +
                            "; QUILLMAR_UPDATE_STAGING_DIR or QUILLMAR_DATA_DIR moves the first and not the second\n";
  EXPECT_NE(out.find(moved), std::string::npos) << out;
  EXPECT_NE(out.find("INFO Agent 0.1.130 staged in " + staging.path().string() +
                     "; the root step puts it in place at the next start\nINFO Agent 0.1.130 staged; a restart will "
                     "complete it\n"),
            std::string::npos)
      << out;

  // Renamed into place in this order, the record last.
  std::vector<std::string> names;
  alignas(inotify_event) char buf[65536];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if (ev->len > 0) names.emplace_back(ev->name);
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(watch);
  EXPECT_EQ(names, (std::vector<std::string>{"quillmar-agent-0.1.130.new", "quillmar-session-helper-0.1.130.new",
                                             "release-0.1.130.statement", "release-0.1.130.statement.sig",
                                             "pending-update"}));
  EXPECT_EQ(read_file(install / "korvan-agent"), program_printing("0.1.129"));
  EXPECT_EQ(read_file(staging / "quillmar-agent-0.1.130.new"), r.agent);
  EXPECT_EQ(read_file(staging / "release-0.1.130.statement"), r.statement);
  EXPECT_EQ(read_file(staging / "release-0.1.130.statement.sig"), r.signatures);
  auto record = record::parse_record(read_file(staging / "pending-update"));
  ASSERT_TRUE(record) << record.error();
  auto accepted = release::judge(r.statement, r.signatures, keys(), release::kPlatform, kRunning, Version{0, 1, 130});
  ASSERT_TRUE(accepted);
  const std::string judged = record::judged_key(*accepted, r.statement);
  EXPECT_EQ(record->key, judged);
  EXPECT_EQ(read_file(data / "update-staged"), "staged 0.1.130 " + judged + "\n");
}

TEST_F(UpdaterTest, AReleaseWaitingForTheRootStepIsNotFetchedAgain) {
  UpdateApi api;
  const ReleaseFiles r = offer_release(api);
  TempDir staging;
  auto u = updater_for(api);
  u->set_layout_source([&](const fs::path& data_dir) {
    return stage::Layout{.executable = install_ / "korvan-agent",
                         .staging_dir = staging.path(),
                         .data_dir = data_dir,
                         .run_version = child::run_candidate_version,
                         .in_place = false};
  });
  auto accepted = release::judge(r.statement, r.signatures, keys(), release::kPlatform, kRunning, Version{0, 1, 130});
  ASSERT_TRUE(accepted);
  write_file(data_ / "update-staged", "staged 0.1.130 " + record::judged_key(*accepted, r.statement) + "\n");
  DebugLines debug;
  log::Capture log;
  EXPECT_EQ(tick(*u), 0);
  EXPECT_TRUE(log.contains("DEBUG", "Not staging: agent 0.1.130 is staged and waiting for the root step"));
  EXPECT_EQ(api.count("/files/"), 0u);
  EXPECT_FALSE(restart_.is_set());
}

TEST_F(UpdaterTest, ABodyLongerThanSignedIsRememberedWithTheFetchBackOffAndLeavesNothing) {
  UpdateApi api;
  const ReleaseFiles r = offer_release(api);
  for (Serve how : {Serve::Exact, Serve::Chunked}) {
    fs::remove(data_ / memory::kMemoryFile);
    api.serve("agent", r.agent + "x", how);
    auto u = updater_for(api);
    log::Capture log;
    EXPECT_EQ(tick(*u), 0);
    EXPECT_TRUE(log.contains("WARN", fmt::format("Not installing agent 0.1.130: size-mismatch: quillmar-agent is "
                                                 "longer than the {} bytes the statement signed",
                                                 r.agent.size())));
    const memory::Memory m = memory();
    ASSERT_EQ(m.entries.size(), 1u);
    const memory::Entry& e = m.entries.begin()->second;
    EXPECT_EQ(e.code, "size-mismatch");
    EXPECT_EQ(e.refusal_class, "transient");
    EXPECT_EQ(e.next_try - e.first_seen, 900u);
    ASSERT_EQ(m.events.size(), 1u);
    EXPECT_EQ(m.events[0].event, "refused:0.1.130:size-mismatch");
    EXPECT_EQ(staging_names(install_.path()), (std::vector<std::string>{"korvan-agent", "korvan-session-helper"}));
    EXPECT_EQ(read_file(install_ / "korvan-agent"), program_printing("0.1.129"));
    EXPECT_FALSE(restart_.is_set());
  }
}

TEST_F(UpdaterTest, AFloodOfTicksDuringABackOffDownloadsNothing) {
  UpdateApi api;
  const ReleaseFiles r = offer_release(api);
  std::string differs = r.agent;
  differs[0] ^= 1;
  api.serve("agent", differs);
  auto u = updater_for(api);
  DebugLines debug;
  log::Capture log;
  EXPECT_EQ(tick(*u), 0);
  EXPECT_EQ(api.count("/files/agent"), 1u);
  log.clear();
  for (int i = 0; i < 30; ++i) EXPECT_EQ(tick(*u), 0);
  EXPECT_EQ(api.count("/files/"), 1u);
  EXPECT_EQ(log.count("Not staging: agent 0.1.130 was refused before (sha-mismatch) and is not due another look yet"),
            30u);
  EXPECT_EQ(log.count("Agent update available: 0.1.129 -> 0.1.130"), 30u);
  EXPECT_EQ(log.lines().size(), 60u);

  // Once the back-off has run, the release is looked at again.
  clock_.set_system(clock_.system_now() + 901s);
  api.serve("agent", r.agent);
  EXPECT_EQ(tick(*u), 1);
  EXPECT_EQ(read_file(install_ / "korvan-agent"), r.agent);
}

TEST_F(UpdaterTest, RefusalsBeforeAndAfterTheDownload) {
  struct Case {
    const char* what;
    std::function<AvailableUpdate(UpdateApi&)> setup;
    std::string warn;       // the WARN line, or its start when it ends with "..."
    size_t downloads;
  };
  auto release = [&](std::string_view version, std::optional<std::string> helper = std::nullopt,
                     std::optional<std::string> agent = std::nullopt) {
    return make_release(*a_, version, std::move(helper), std::move(agent));
  };
  const Case cases[] = {
      {"a candidate printing another version",
       [&](UpdateApi& api) {
         ReleaseFiles r = release("0.1.130", std::nullopt, program_printing("0.1.131"));
         api.serve("agent", r.agent);
         return offer_for(r);
       },
       "Not installing agent 0.1.130: wrong-version-output...", 1},
      {"a candidate that does not run",
       [&](UpdateApi& api) {
         ReleaseFiles r = release("0.1.130", std::nullopt, std::string("#!/bin/sh\nexit 3\n"));
         api.serve("agent", r.agent);
         return offer_for(r);
       },
       "Not installing agent 0.1.130: candidate-failed...", 1},
      {"a helper the statement lists and the offer does not",
       [&](UpdateApi& api) {
         ReleaseFiles r = release("0.1.130", std::string("helper"));
         api.serve("agent", r.agent);
         AvailableUpdate o = offer_for(r);
         o.helper_sha256.reset();
         o.helper_download_url.reset();
         return o;
       },
       "Not installing agent 0.1.130: helper-mismatch: the statement lists a session helper and the offer does not "
       "agree",
       0},
      {"a helper the offer names and the statement does not",
       [&](UpdateApi& api) {
         ReleaseFiles r = release("0.1.130");
         api.serve("agent", r.agent);
         AvailableUpdate o = offer_for(r);
         o.helper_sha256 = sha256_of("helper");
         o.helper_download_url = "/files/helper";
         return o;
       },
       "Not installing agent 0.1.130: helper-mismatch: the statement lists no session helper and the offer does not "
       "agree",
       0},
      {"a forged signature",
       [&](UpdateApi& api) {
         ReleaseFiles r = make_release(*stranger_, "0.1.130");
         api.serve("agent", r.agent);
         return offer_for(r);
       },
       "Not installing agent 0.1.130: untrusted-key...", 0},
      {"a downgrade",
       [&](UpdateApi& api) {
         ReleaseFiles r = release("0.1.128");
         api.serve("agent", r.agent);
         return offer_for(r);
       },
       "Not installing agent 0.1.128: not-newer...", 0},
      {"a malformed version",
       [&](UpdateApi& api) {
         ReleaseFiles r = release("0.1.130");
         AvailableUpdate o = offer_for(r);
         o.version = "0.1";
         return o;
       },
       "Not installing agent -: malformed-offer: \"0.1\" is not a version of the form x.y.z", 0},
      {"the agent file missing on the server",
       [&](UpdateApi&) { return offer_for(release("0.1.130"), "/files/none"); },
       "Not installing agent 0.1.130: io: downloading quillmar-agent returned 404 Not Found", 1},
  };
  for (const auto& c : cases) {
    fs::remove(data_ / memory::kMemoryFile);
    UpdateApi api;
    api.offer(c.setup(api));
    auto u = updater_for(api);
    log::Capture log;
    EXPECT_EQ(tick(*u), 0) << c.what;
    bool found = false;
    for (const auto& line : log.lines()) {
      if (line.level != "WARN") continue;
      if (c.warn.ends_with("...")) {
        found |= line.message.starts_with(c.warn.substr(0, c.warn.size() - 3));
      } else {
        found |= line.message == c.warn;
      }
    }
    EXPECT_TRUE(found) << c.what;
    EXPECT_EQ(api.count("/files/"), c.downloads) << c.what;
    EXPECT_EQ(memory().entries.size(), 1u) << c.what;
    EXPECT_EQ(staging_names(install_.path()), (std::vector<std::string>{"korvan-agent", "korvan-session-helper"}))
        << c.what;
    EXPECT_EQ(read_file(install_ / "korvan-agent"), program_printing("0.1.129")) << c.what;
    EXPECT_FALSE(restart_.is_set()) << c.what;

    // Refused once, it is not looked at (or warned about) again while its back-off runs.
    log.clear();
    EXPECT_EQ(tick(*u), 0) << c.what;
    for (const auto& line : log.lines()) EXPECT_NE(line.level, "WARN") << c.what << ": " << line.message;
    EXPECT_EQ(api.count("/files/"), c.downloads) << c.what;
  }
}

TEST_F(UpdaterTest, NoCredentialOrAFailedCheckStagesNothing) {
  UpdateApi api;
  auto u = updater_for(api);
  secret_.replace(std::nullopt);
  log::Capture log;
  EXPECT_EQ(tick(*u), 0);
  EXPECT_TRUE(api.seen().empty());
  EXPECT_TRUE(log.lines().empty());

  secret_.replace("s3cret");
  api.answer(500);
  EXPECT_EQ(tick(*u), 0);
  EXPECT_TRUE(log.contains("WARN", "Update check failed: update check returned 500 Internal Server Error"));
  EXPECT_TRUE(memory().entries.empty());
}

// ---- The loop ----

TEST(CheckInterval, FromTheEnvironment) {
  const std::pair<std::optional<std::string>, int64_t> cases[] = {
      {std::nullopt, 900}, {"0", 30},    {"29", 30},   {"30", 30},  {" 45 ", 45}, {"+60", 60},
      {"\t3600\n", 3600},  {"-5", 900},  {"1e3", 900}, {"", 900},   {"  ", 900},  {"+", 900},
      {"++5", 900},        {"5 5", 900}, {"0x40", 900}, {"18446744073709551616", 900},
      {"18446744073709551615", std::numeric_limits<int64_t>::max() / 1'000'000'000},
  };
  for (const auto& [value, seconds] : cases) {
    ScopedEnv env("QUILLMAR_UPDATE_CHECK_SECONDS", value);
    EXPECT_EQ(check_interval().count(), seconds) << value.value_or("(absent)");
  }
}

class Loop : public ::testing::Test {
 protected:
  // The loop sleeps `d` from now (not a request's time limit).
  bool asleep_for(std::chrono::seconds d) { return clock_.wait_for_deadline_at(clock_.steady_now() + d); }

  ManualClock clock_;
  async::Runtime rt_;
  ShutdownFlag shutdown_;
};

TEST_F(Loop, SleepsWholeSecondsInOneWaitAndEndsAtShutdown) {
  const std::pair<std::chrono::nanoseconds, std::chrono::seconds> cases[] = {{0ms, 1s}, {999ms, 1s}, {2500ms, 2s}};
  for (const auto& [d, whole] : cases) {
    auto sleeping = async::spawn(rt_.executor(), sleep_unless_shutdown(clock_, d, shutdown_));
    ASSERT_TRUE(asleep_for(whole));
    // One wake-up for the whole sleep, not one a second.
    EXPECT_EQ(clock_.pending_deadlines(), 1u);
    clock_.advance(whole - 1ms);
    EXPECT_EQ(clock_.pending_deadlines(), 1u);
    clock_.advance(1ms);
    EXPECT_TRUE(run_task(rt_, sleeping.join()).value());
  }
  // Shutdown ends an hour's sleep while the clock stands still.
  auto long_sleep = async::spawn(rt_.executor(), sleep_unless_shutdown(clock_, 3600s, shutdown_));
  ASSERT_TRUE(asleep_for(3600s));
  shutdown_.set();
  EXPECT_FALSE(run_task(rt_, long_sleep.join()).value());
  EXPECT_EQ(clock_.pending_deadlines(), 0u);
}

TEST_F(Loop, ReviewsBeforeTheFirstTickAndEndsOnShutdownWithoutAnotherTick) {
  UpdateApi api;
  TempDir pending;
  TempDir data;
  ScopedEnv staging_env("QUILLMAR_UPDATE_STAGING_DIR", pending.path().string());
  write_file(pending / "promotion-result", "promoted 0.1.129 -\n");
  std::atomic<int> result_seen_at_check{-1};
  api.on_check([&](const httplib::Request&) { result_seen_at_check = fs::exists(pending / "promotion-result"); });
  api.answer(204);

  AgentSecretCell cell;
  cell.replace("s3cret");
  auto u = std::make_shared<Updater>(api.base(), "agent-1", cell, UpdaterOptions{.clock = &clock_});
  u->set_data_dir(data.path());
  UpdateRestartFlag restart;
  log::Capture log;
  auto loop = async::spawn(rt_.executor(), run(u, shutdown_, restart));
  ASSERT_TRUE(asleep_for(900s));
  EXPECT_EQ(result_seen_at_check.load(), 0);
  EXPECT_EQ(api.count("/api/v1/agent/update"), 1u);
  EXPECT_TRUE(log.contains("INFO", "Checking for agent updates every 900 seconds"));
  EXPECT_TRUE(log.contains("INFO", "The root step put agent 0.1.129 in place"));

  // Half-way through the interval the service shuts down: the loop ends without the clock moving.
  clock_.advance(450s);
  ASSERT_TRUE(asleep_for(450s));
  shutdown_.set();
  run_task(rt_, loop.join());
  EXPECT_EQ(api.count("/api/v1/agent/update"), 1u);
  EXPECT_FALSE(restart.is_set());
}

TEST_F(Loop, ADisabledUpdaterSaysSoOnceAnHourAndNothingBeforeShutdown) {
  AgentSecretCell cell;
  auto u = std::make_shared<Updater>("http://updates.example.com", "agent-1", cell, UpdaterOptions{.clock = &clock_});
  ASSERT_TRUE(u->disabled());
  UpdateRestartFlag restart;
  log::Capture log;
  auto loop = async::spawn(rt_.executor(), run(u, shutdown_, restart));
  ASSERT_TRUE(asleep_for(3600s));
  clock_.advance(3599s);
  ASSERT_TRUE(asleep_for(1s));
  EXPECT_TRUE(log.lines().empty());
  clock_.advance(1s);
  ASSERT_TRUE(asleep_for(3600s));
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.contains("ERROR", "Agent updates are off: " + *u->disabled()));
  shutdown_.set();
  run_task(rt_, loop.join());
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace korvan::update
