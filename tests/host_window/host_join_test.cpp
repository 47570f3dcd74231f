#include "host_window/host_join.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "host_window/apply.h"
#include "support/env/scoped_env.h"
#include "support/host_ui/fake_service.h"

namespace korvan::host_ui::apply {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Outcome {
  int status;
  std::string out, err;
};

class HostJoin : public ::testing::Test {
 protected:
  Outcome run(std::string_view argument) {
    std::ostringstream out, err;
    const int status = host_join(argument, out, err, seams);
    return {status, out.str(), err.str()};
  }
  HostJoinSeams seams{.euid = [] { return uid_t{0}; },
                      .join = [this](const join::Credential& c, const std::function<void()>& notify) {
                        credentials.push_back(c);
                        if (!result) return result;
                        notify();
                        return result;
                      }};
  testing::FakeHostService service;
  std::vector<join::Credential> credentials;
  join::JoinResult<join::Joined> result = join::Joined{"Acme", std::nullopt};
};

TEST_F(HostJoin, NoArgumentOrNotRoot) {
  EXPECT_EQ(run("").status, 38);
  EXPECT_EQ(run("").err, "The window argument is not a process id.\n");
  seams.euid = [] { return uid_t{1000}; };
  const Outcome o = run("77");
  EXPECT_EQ(o.status, 20);
  EXPECT_EQ(o.err, join::JoinError::not_root().message() + "\n");
  EXPECT_THAT(service.requests(), ElementsAre());
}

TEST_F(HostJoin, ACodeFromTheServiceJoinsAndTellsTheServiceARestartComes) {
  service.answer("{\"type\":\"join\",\"code\":\"ABCDE-FGHJK\"}\n");
  service.answer("{\"type\":\"noted\"}\n");
  const Outcome o = run(" 77 ");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, (join::Joined{"Acme", std::nullopt}.message() + "\n"));
  ASSERT_EQ(credentials.size(), 1u);
  EXPECT_EQ(std::get<join::Code>(credentials[0]).text, "ABCDE-FGHJK");
  EXPECT_THAT(service.requests(),
              ElementsAre("{\"type\":\"take_join\",\"for_pid\":77}\n", "{\"type\":\"join_restarting\"}\n"));
}

TEST_F(HostJoin, EachAnswerKind) {
  struct Case {
    std::string answer;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"{\"type\":\"join_claim\",\"poll_secret\":\"abcdefghijklmnop1234\"}\n", 0, ""},
      {"{\"type\":\"join_claim\",\"poll_secret\":\"short\"}\n", 38, "Unexpected reply from the service.\n"},
      {"{\"type\":\"error\",\"message\":\"No join is staged\\nfor this window.\"}\n", 38,
       "No join is staged for this window.\n"},
      {"{\"type\":\"staged\"}\n", 38, "Unexpected reply from the service.\n"},
      {"garbage\n", 38, "unreadable reply from the service: "},
      {"", 38, "the service closed the connection without answering\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    service.answer(c.answer);
    if (c.status == 0) service.answer("{\"type\":\"noted\"}\n");
    const Outcome o = run("77");
    EXPECT_EQ(o.status, c.status);
    EXPECT_THAT(o.err, StartsWith(c.err));
  }
  // Only the usable claim reached the join.
  ASSERT_EQ(credentials.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<join::ClaimSecret>(credentials[0]));
}

TEST_F(HostJoin, JoinErrorsGiveTheirStatus) {
  struct Case {
    join::JoinError error;
    int status;
  };
  const Case cases[] = {
      {join::JoinError::not_root(), 20},        {join::JoinError::already_enrolled(), 24},
      {join::JoinError::not_saved("disk"), 36}, {join::JoinError::claim_gone(), 39},
      {join::JoinError::not_approved(), 40},    {join::JoinError::no_claim_api("korvan.example"), 41},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join_status(c.error), c.status);
    service.answer("{\"type\":\"join\",\"code\":\"ABCDE-FGHJK\"}\n");
    result = join::failed(c.error);
    const Outcome o = run("77");
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, apply::one_line(c.error.message()) + "\n");
  }
}

TEST_F(HostJoin, AFailedRestartIsThirtySeven) {
  service.answer("{\"type\":\"join\",\"code\":\"ABCDE-FGHJK\"}\n");
  service.answer("{\"type\":\"noted\"}\n");
  result = join::Joined{"Acme", join::RestartFailure{"systemctl ended with status 1", "systemctl restart x"}};
  const Outcome o = run("77");
  EXPECT_EQ(o.status, 37);
  EXPECT_EQ(o.err,
            "This computer has joined, but the agent could not be restarted to connect (systemctl ended with status "
            "1). Restart the computer, or run: systemctl restart x\n");
}

TEST_F(HostJoin, NoServiceIsThirtyEight) {
  testing::ScopedEnv gone("QUILLMAR_RUNTIME_DIR", "/nonexistent-korvan-test");
  const Outcome o = run("77");
  EXPECT_EQ(o.status, 38);
  EXPECT_THAT(o.err, StartsWith("connecting to the Korvan service - is it running?"));
  EXPECT_TRUE(credentials.empty());
}

}  // namespace
}  // namespace korvan::host_ui::apply
