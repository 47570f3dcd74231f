// The host tools of the agent program (--host-status, --host-share, --authorize-share) against
// a scripted service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <string>

#include "service_peer/service_peer.h"
#include "support/async/eventually.h"
#include "support/fs/temp_dir.h"
#include "support/host_ui/fake_service.h"
#include "support/host_ui/socket_client.h"
#include "support/privilege/as_user.h"
#include "support/process/run_program.h"

namespace korvan::host_ui {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

const fs::path kAgent = KORVAN_AGENT_PATH;

class HostTools : public ::testing::Test {
 protected:
  testing::ProgramResult agent(const std::vector<std::string>& args, const fs::path& runtime_dir) {
    testing::ProgramOptions o;
    o.env["QUILLMAR_RUNTIME_DIR"] = runtime_dir.string();
    o.env["QUILLMAR_LOG_DIR"] = (dir / "logs").string();
    o.env["QUILLMAR_DATA_DIR"] = (dir / "data").string();
    o.env["KORVAN_APPROVED_BY"] = "ana";
    return testing::run_program(kAgent, args, o);
  }
  testing::TempDir dir;
};

TEST_F(HostTools, HostShareSendsTheRoleOrNull) {
  testing::FakeHostService service;
  const std::string share =
      "{\"type\":\"share\",\"code\":\"K-1\",\"role\":\"support\",\"expires_at\":7,\"hostname\":\"mac-1\"}\n";
  service.answer(share);
  service.answer(share);
  const std::string printed =
      "{\n  \"code\": \"K-1\",\n  \"role\": \"support\",\n  \"expires_at\": 7,\n  \"hostname\": \"mac-1\",\n"
      "  \"redeem_url\": null,\n  \"access_seconds\": null\n}\n";
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--host-share"}, {"--host-share", "viewer"}}) {
    auto r = agent(args, service.runtime_dir());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, printed);
  }
  // An option where the role goes is refused before the service is asked.
  EXPECT_EQ(agent({"--host-share", "-x"}, service.runtime_dir()).status, 2);
  EXPECT_THAT(service.requests(), ElementsAre("{\"type\":\"share\",\"role\":null,\"approved_by\":\"ana\"}\n",
                                              "{\"type\":\"share\",\"role\":\"viewer\",\"approved_by\":\"ana\"}\n"));
}

TEST_F(HostTools, HostShareWithoutAnAdministratorSaysToUseSudo) {
  testing::FakeHostService service;
  service.answer(
      "{\"type\":\"error\",\"message\":\"Sharing this computer needs an administrator of it to approve.\"}\n");
  auto r = agent({"--host-share", "support"}, service.runtime_dir());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      "Sharing this computer needs an administrator of it to approve. Run this again as root, with sudo.\n");
}

// The window shows the last line a root step writes: a failure is written as one line.
TEST_F(HostTools, AFailureIsWrittenOnOneLine) {
  testing::FakeHostService service;
  service.answer("{\"type\":\"error\",\"message\":\"The role\\n  is not known.\\r\\n\"}\n");
  auto r = agent({"--host-share", "x"}, service.runtime_dir());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "The role is not known.\n");
}

TEST_F(HostTools, HostStatusPrintsTwoSpaceJson) {
  testing::FakeHostService service;
  service.answer(
      "{\"type\":\"status\",\"hostname\":\"mac-1\",\"agent_id\":\"a-1\",\"agent_version\":\"0.1.129\",\"server\":"
      "\"https://s:1\",\"connected\":true,\"enrolled\":false,\"refusal\":null,\"policy\":{}}\n");
  service.answer("{\"type\":\"noted\"}\n");
  auto r = agent({"--host-status"}, service.runtime_dir());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("{\n  \"hostname\": \"mac-1\",\n  \"agent_id\": \"a-1\",\n"));
  EXPECT_THAT(r.out, ::testing::EndsWith("\n}\n"));
  r = agent({"--host-status"}, service.runtime_dir());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "unexpected reply from the service\n");
  EXPECT_THAT(service.requests(), ElementsAre("{\"type\":\"status\",\"version\":\"0.1.129\"}\n",
                                              "{\"type\":\"status\",\"version\":\"0.1.129\"}\n"));
}

TEST_F(HostTools, AuthorizeShare) {
  testing::FakeHostService service;
  service.answer("{\"type\":\"authorized\"}\n");
  auto r = agent({"--authorize-share", "support", "+12"}, service.runtime_dir());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Approved by ana: one share, as support, for the window 12.\n");
  r = agent({"--authorize-share", "support", "x"}, service.runtime_dir());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "the window argument is not a process id: invalid digit found in string\n");
  EXPECT_THAT(service.requests(), ElementsAre("{\"type\":\"authorize_share\",\"role\":\"support\",\"for_pid\":12,"
                                              "\"approved_by\":\"ana\"}\n"));
}

// A socket whose process is an ordinary user's: the step is refused with status 5 and the
// process is sent nothing.
TEST_F(HostTools, AuthorizeShareRefusedByAForeignProcessEndsWithFive) {
  testing::TempDir run{0755};
  const auto nobody = testing::account("nobody");
  ASSERT_EQ(::chown(run.path().c_str(), nobody.uid, nobody.gid), 0);
  const fs::path path = run / "host-ui.sock";
  std::future<std::string> foreign = std::async(std::launch::async, [&] {
    return testing::serve_once_as("nobody", path, 20);
  });
  ASSERT_TRUE(testing::eventually([&] {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }));
  auto r = agent({"--authorize-share", "support", "12"}, run.path());
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, std::string(service_peer::kRefusal) + "\n");
  EXPECT_EQ(foreign.get(), "received: []");
}

}  // namespace
}  // namespace korvan::host_ui
